// DeviceInfo records and the pieces every GPU build's device rules are made of: the record's
// texts, name hash, processor texts, backend names, number reading and the trial kernel. Which
// rules a build applies is its selection unit's business (device/selection.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

#include <velun/devices.h>

#include "device/sycl_adapter.h"

namespace velun {

// Driver versions below these are outdated (CUDA: 12.4, HIP: 6.0.32831).
inline constexpr int cuda_min_driver = 12040;
inline constexpr int hip_min_driver = 60033231;
// The scan ignores devices with less global memory than this.
inline constexpr uint64_t min_global_mem_bytes = 1073741824;  // 1 GiB

// A DeviceInfo the library keeps in its own lists: owns (and frees) its five texts.
class DeviceRecord {
public:
    DeviceRecord() = default;
    explicit DeviceRecord(const DeviceInfo& adopted) : info_(adopted) {}
    DeviceRecord(DeviceRecord&& other) noexcept : info_(other.info_) { other.info_ = {}; }
    DeviceRecord& operator=(DeviceRecord&& other) noexcept;
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;
    ~DeviceRecord() { free_texts(info_); }

    const DeviceInfo& info() const { return info_; }
    DeviceInfo& info() { return info_; }

    // Builds a record from texts; throws std::bad_alloc when a copy cannot be made.
    static DeviceRecord from(DeviceKind kind, const std::string& backend, const std::string& vendor,
                             const std::string& name, const std::string& vendor_id, bool driver_outdated);

    // Frees the texts of a record and nulls them.
    static void free_texts(DeviceInfo& info) noexcept;
    // A second record with its own copies of every text; throws std::bad_alloc.
    static void copy_into(const DeviceInfo& source, DeviceInfo& target);

private:
    DeviceInfo info_{};
};

// h = h * 33 + c from 5385, bytes taken as signed 8-bit values, modulo 2^32.
uint32_t name_hash(const char* text);
inline constexpr uint32_t native_backend_hash = 0xF8D70BF0;  // name_hash("Native")

// The processor's identification texts from CPUID ("" where CPUID does not exist).
std::string cpu_brand_string();
std::string cpu_vendor_string();

// Display name of the device's backend: "CUDA", "HIP", "Level Zero", "OpenCL", "Native" or
// "Unknown".
std::string backend_name(const sycl::device& device);
// The same name for a backend already read.
std::string backend_name(sycl_adapter::device_backend backend);

// Reads a driver or architecture number as std::stoi does: leading blanks and a sign allowed,
// reading stops at the first non-digit; throws when no number starts the text or it does not
// fit in 32 bits.
int read_decimal(const std::string& text);

// name + "/" + vendor id: identifies a device within one scan.
std::string device_key(const sycl::device& device);

// Runs c = a + b on one element on a queue with `trial_handler`, then waits and delivers the
// queue's errors; an attempt that throws is run once more. True when the sum reads 3; never throws.
bool test_device(const sycl::device& device, const sycl::async_handler& trial_handler);

// The handed-out array: records preceded by their count, freed by FreeDevices.
// Throws std::bad_alloc (with nothing left allocated) when it cannot be built.
DeviceInfo* make_device_array(const std::vector<DeviceRecord>& records);

}  // namespace velun
