// Device rules of the two AdaptiveCpp builds (CUDA with host fallback, and HIP): one record
// format, one discrete-GPU rule, one scan examination that differs only in the architecture test.
#pragma once

#include <optional>

#include <sycl/sycl.hpp>

#include "device/device_info.h"

namespace velun::adaptivecpp_family {

// The trial queue's handler: SYCL errors are swallowed (the unchanged sum then answers false).
void discard_sycl_errors(sycl::exception_list errors);

// Memory (asked first) and device USM, the record, then, unless the driver is outdated, the
// build's architecture test and the trial kernel.
std::optional<DeviceRecord> examine(const sycl::device& device, bool (*is_supported_architecture)(const sycl::device&));

}  // namespace velun::adaptivecpp_family
