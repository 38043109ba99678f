// Asynchronous device errors: the handler of every queue the library makes, and the two
// process-wide flags it shares with the memory probe and the export frame.
#pragma once

#include <atomic>

#include <sycl/sycl.hpp>

namespace velun {

// Set while the memory probe delivers errors that its own test allocation may have raised:
// the handler then discards the whole batch it is given and clears the flag.
extern std::atomic<bool> drop_next_async_errors;
// Set by the handler for every error it reports; cleared by the export frame before a run.
extern std::atomic<bool> async_error_occurred;

// Each SYCL error of the batch goes to log_error of the device layer's bridge as
// "Caught asynchronous SYCL exception: <text>" and sets async_error_occurred. An error of any
// other type leaves the handler (with the rest of the batch) to whoever asked for delivery.
void queue_async_handler(sycl::exception_list errors);

// Covers a memory probe: errors delivered inside the scope are dropped, and the drop flag is
// cleared when the scope ends, so it can never swallow a later, unrelated device error.
class dropping_async_errors {
public:
    dropping_async_errors() { drop_next_async_errors = true; }
    ~dropping_async_errors() { drop_next_async_errors = false; }
    dropping_async_errors(const dropping_async_errors&) = delete;
    dropping_async_errors& operator=(const dropping_async_errors&) = delete;
};

}  // namespace velun
