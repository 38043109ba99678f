/*
 * Holds the two process-wide flags and the async handler given to every queue. The handler drops
 * one batch while a memory probe has asked it to, and otherwise logs each SYCL error and raises
 * async_error_occurred.
 */
#include "device/async_errors.h"

#include <exception>
#include <string>

#include "device/unit_bridge.h"

namespace velun {

constinit std::atomic<bool> drop_next_async_errors{false};
constinit std::atomic<bool> async_error_occurred{false};

void queue_async_handler(sycl::exception_list errors) {
    // exchange reads and clears the flag in one step, so at most one batch is dropped per setting.
    if (drop_next_async_errors.exchange(false)) return;
    for (const std::exception_ptr& error : errors) {
        try {
            std::rethrow_exception(error);
        } catch (const sycl::exception& e) {
            device_layer::report_error(std::string("Caught asynchronous SYCL exception: ") + e.what());
            async_error_occurred = true;
        }
    }
}

}  // namespace velun
