#include "device/queues.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

#include "device/async_errors.h"
#include "device/selection.h"
#include "device/unit_bridge.h"

namespace velun {

namespace {

// The platform's null device; never a file in the working directory.
constexpr const char* null_device_path = "/dev/null";

// std::cerr points at this stream's buffer from the first CreateSyclQueue on. At unload the
// original buffer goes back before the file closes, so std::cerr never outlives its buffer.
class NullErrorStream {
public:
    NullErrorStream() : file_(null_device_path), original_(std::cerr.rdbuf()) {}
    ~NullErrorStream() {
        std::lock_guard lock(mutex_);
        if (std::cerr.rdbuf() == file_.rdbuf()) std::cerr.rdbuf(original_);
    }
    NullErrorStream(const NullErrorStream&) = delete;
    NullErrorStream& operator=(const NullErrorStream&) = delete;

    void attach() {
        std::lock_guard lock(mutex_);
        std::cerr.rdbuf(file_.rdbuf());
    }

private:
    std::mutex mutex_;
    std::ofstream file_;
    std::streambuf* original_;
};

NullErrorStream& null_stream() {
    static NullErrorStream stream;
    return stream;
}

}  // namespace

void begin_queue_creation(const InteropBridge& bridge) {
    device_layer::unit_bridge.store(bridge);
    null_stream().attach();
}

std::unique_ptr<sycl::queue> make_cpu_queue() {
    return std::make_unique<sycl::queue>(sycl::cpu_selector_v, queue_async_handler,
                                         sycl::property_list{sycl::property::queue::in_order()});
}

std::unique_ptr<sycl::queue> make_device_queue(const sycl::device& device) {
    return std::make_unique<sycl::queue>(device, queue_async_handler,
                                         sycl::property_list{sycl::property::queue::in_order()});
}

}  // namespace velun

VELUN_API VelunSyclQueue* CreateSyclQueue(const char* device_id, const InteropBridge* bridge) {
    if (!bridge) return nullptr;
    try {
        velun::begin_queue_creation(*bridge);
        if (!device_id) return nullptr;
        if (std::strcmp(device_id, "cpu") == 0) return velun::make_cpu_queue().release();
        velun::WantedDevice wanted;
        if (!velun::WantedDevice::from_fields(velun::split_device_id(device_id), wanted)) return nullptr;
        if (!velun::accepts_id(wanted)) return nullptr;
        return velun::open_matching_device(wanted).release();
    } catch (...) {
        // SYCL errors while listing or opening, and anything else, refuse the id alike.
        return nullptr;
    }
}

VELUN_API void DestroySyclQueue(VelunSyclQueue* queue) {
    if (!queue) return;
    // Pending errors are delivered here rather than inside the queue's destructor, where one
    // that is not a SYCL error (and so leaves the handler) would end the process.
    try {
        queue->throw_asynchronous();
    } catch (...) {
    }
    try {
        delete queue;
    } catch (...) {
    }
}
