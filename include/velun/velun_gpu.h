/* Velun.AdaptiveCpp, Velun.AdaptiveCpp.HIP and Velun.oneAPI: every export and record of the
 * GPU library (all three builds export the same functions). */
#ifndef VELUN_GPU_H
#define VELUN_GPU_H

#include "interop_bridge.h"
#include "erosion.h"
#include "lighting.h"
#include "lighting_gpu.h"
#include "devices.h"
#include "median_filter.h"
#include "thermal.h"
#include "mesh_rasterizer.h"
#include "color_transport.h"
#include "flow.h"
#include "dunes.h"
#include "debris.h"

#endif
