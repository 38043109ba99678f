/* Velun.Native: every export and record of the CPU library. */
#ifndef VELUN_NATIVE_H
#define VELUN_NATIVE_H

#include "interop_bridge.h"
#include "erosion.h"
#include "hydrology.h"
#include "mathx.h"
#include "mesh.h"
#include "blur.h"
#include "native_lighting.h"

#endif
