/* Devices and queues of the GPU libraries: the device list, the record that describes one
 * device, and the queue handle every GPU export takes first. */
#ifndef VELUN_DEVICES_H
#define VELUN_DEVICES_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "interop_bridge.h"

/* The queue handle: a heap-allocated SYCL queue inside the GPU libraries (which define
 * VELUN_GPU_LIBRARY), an opaque pointer to every host. The runtimes declare their queue in
 * different namespaces, so it is never forward-declared here. */
#if defined(__cplusplus) && defined(VELUN_GPU_LIBRARY)
#include <sycl/sycl.hpp>
typedef sycl::queue VelunSyclQueue;
#else
typedef struct VelunSyclQueue VelunSyclQueue;
#endif

/* What a DeviceInfo describes (32-bit signed). */
#ifdef __cplusplus
enum class DeviceKind : int32_t {
    None = 0,          /* Velun.oneAPI: neither CPU, GPU nor accelerator */
    Cpu = 1,           /* a CPU on the "Native" backend (the host device) */
    OtherCpu = 2,      /* a CPU of any other backend */
    IntegratedGpu = 3, /* a GPU sharing memory with the host (AdaptiveCpp builds: or named "...Graphics...") */
    DiscreteGpu = 4,
    Accelerator = 5,   /* AdaptiveCpp builds: neither CPU nor GPU */
};
#define VELUN_DEVICE_KIND(name, value) (DeviceKind::name)
#else
typedef int32_t DeviceKind;
#define VELUN_DEVICE_KIND(name, value) (value)
#endif
#define VELUN_DEVICE_KIND_NONE VELUN_DEVICE_KIND(None, 0)
#define VELUN_DEVICE_KIND_CPU VELUN_DEVICE_KIND(Cpu, 1)
#define VELUN_DEVICE_KIND_OTHER_CPU VELUN_DEVICE_KIND(OtherCpu, 2)
#define VELUN_DEVICE_KIND_INTEGRATED_GPU VELUN_DEVICE_KIND(IntegratedGpu, 3)
#define VELUN_DEVICE_KIND_DISCRETE_GPU VELUN_DEVICE_KIND(DiscreteGpu, 4)
#define VELUN_DEVICE_KIND_ACCELERATOR VELUN_DEVICE_KIND(Accelerator, 5)

/* One device, 56 bytes. Every text is NUL-terminated and owned by the library: release the
 * record (or the array holding it) with the matching Free export, never with free(). */
typedef struct DeviceInfo {
    const char* label;       /* always "" */
    DeviceKind kind;
    const char* backend;     /* "CUDA", "HIP", "Level Zero", "OpenCL", "Native" or "Unknown" */
    const char* vendor;      /* the processor's vendor string for the host device */
    const char* name;        /* the processor's brand string for the host device */
    const char* vendor_id;   /* unsigned decimal, no leading zeros */
    uint8_t reserved;        /* always 0 */
    uint8_t driver_outdated; /* 1: listed, but CreateSyclQueue refuses it until the driver is updated */
} DeviceInfo;

VELUN_STATIC_ASSERT(sizeof(DeviceInfo) == 56, "DeviceInfo is 56 bytes");
VELUN_STATIC_ASSERT(sizeof(DeviceKind) == 4, "DeviceKind is 32 bits");
VELUN_STATIC_ASSERT(offsetof(DeviceInfo, label) == 0, "DeviceInfo.label at 0");
VELUN_STATIC_ASSERT(offsetof(DeviceInfo, kind) == 8, "DeviceInfo.kind at 8");
VELUN_STATIC_ASSERT(offsetof(DeviceInfo, backend) == 16, "DeviceInfo.backend at 16");
VELUN_STATIC_ASSERT(offsetof(DeviceInfo, vendor) == 24, "DeviceInfo.vendor at 24");
VELUN_STATIC_ASSERT(offsetof(DeviceInfo, name) == 32, "DeviceInfo.name at 32");
VELUN_STATIC_ASSERT(offsetof(DeviceInfo, vendor_id) == 40, "DeviceInfo.vendor_id at 40");
VELUN_STATIC_ASSERT(offsetof(DeviceInfo, reserved) == 48, "DeviceInfo.reserved at 48");
VELUN_STATIC_ASSERT(offsetof(DeviceInfo, driver_outdated) == 49, "DeviceInfo.driver_outdated at 49");

/* Lists every usable device of this build; a device whose driver is too old is listed with
 * driver_outdated = 1 and not tried.
 *   Velun.AdaptiveCpp: every backend but HIP; 1 GiB and device allocations, CUDA from sm_60,
 *     a passing trial kernel. Drivers: CUDA below 12040, HIP below 60033231 are outdated.
 *   Velun.AdaptiveCpp.HIP: HIP GPUs only, 1 GiB and device allocations, architecture exactly
 *     gfx1030, gfx1031, gfx1032, gfx1100, gfx1101 or gfx1102, a passing trial kernel.
 *   Velun.oneAPI: every device: available, 1 GiB, kernel execution (Level Zero exempt) and
 *     device allocations, a trial kernel without asynchronous errors. Intel OpenCL integrated
 *     GPUs whose driver's third.fourth fields are below 101.4313 are outdated.
 * writes: *devices = an array of *count records (non-null, possibly empty), freed by FreeDevices.
 * Sends "Device scan started (AdaptiveCpp)" (both AdaptiveCpp builds) or "(oneAPI)", then
 * "Device scan finished", to log_info of the bridge of the latest CreateSyclQueue (none before
 * the first).
 * Writes null and 0 first; they stay if the devices cannot be listed. A null argument: nothing. */
VELUN_API void GetDevices(DeviceInfo** devices, int32_t* count);

/* Releases an array from GetDevices with all its texts. Null is ignored. */
VELUN_API void FreeDevices(DeviceInfo* devices);

/* Describes the device of a queue from CreateSyclQueue; release with FreeDeviceInfo.
 * returns null on failure (text through log_error of the latest CreateSyclQueue's bridge)
 * or for a null queue. */
VELUN_API DeviceInfo* GetDeviceInfo(VelunSyclQueue* queue);

/* Releases a record from GetDeviceInfo. Null is ignored. */
VELUN_API void FreeDeviceInfo(DeviceInfo* info);

/* Opens an in-order queue on the device named by `device_id`: "cpu" (exactly) for the host
 * processor, or kind word, backend, vendor, name and vendor id of a listed record joined by
 * "/". On every call with a bridge, stores it as the bridge for scan messages and asynchronous
 * device errors ("Caught asynchronous SYCL exception: ..." through log_error), and points the
 * standard error stream at the null device.
 * A device whose record cannot be read is never the one named; the search goes on past it.
 * returns the handle (release with DestroySyclQueue), or null, without a message, when no
 * device matches, the device's driver is outdated, the id has fewer than five fields, or
 * `device_id` is null; Velun.AdaptiveCpp also refuses the backend "HIP", and
 * Velun.AdaptiveCpp.HIP every kind but integrated and discrete GPU. Any error: null.
 * A null bridge: null, and nothing is stored. */
VELUN_API VelunSyclQueue* CreateSyclQueue(const char* device_id, const InteropBridge* bridge);

/* Delivers the queue's pending asynchronous errors (to log_error, as above) and releases it.
 * Null is ignored. */
VELUN_API void DestroySyclQueue(VelunSyclQueue* queue);

#endif
