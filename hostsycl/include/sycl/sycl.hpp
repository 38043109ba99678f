// The host SYCL 2020 runtime: kernels run on CPU threads of this process.
#pragma once

#include "hostsycl/exception.hpp"
#include "hostsycl/index_space.hpp"
#include "hostsycl/vec.hpp"
#include "hostsycl/math.hpp"
#include "hostsycl/properties.hpp"
#include "hostsycl/device.hpp"
#include "hostsycl/reduction.hpp"
#include "hostsycl/handler.hpp"
#include "hostsycl/buffer.hpp"
#include "hostsycl/queue.hpp"
#include "hostsycl/usm.hpp"
#include "hostsycl/atomic.hpp"
