#include "common/export_frame.h"

#include <algorithm>
#include <cstdint>

#include "device/async_errors.h"
#include "device/device_info.h"
#include "device/selection.h"
#include "device/unit_bridge.h"

namespace velun {

bool has_enough_device_memory(sycl::queue& queue, size_t bytes) {
    if (queue.get_device().is_cpu()) return true;
    // Errors delivered while the scope lives are the probe's own and are dropped; the flag is
    // cleared when it ends, so a later, unrelated device error is still reported.
    dropping_async_errors probe_scope;
    bool enough = false;
    void* probe = nullptr;
    try {
        if (bytes <= SIZE_MAX - size_t(probe_headroom_bytes)) {
            probe = sycl::malloc_device(bytes + size_t(probe_headroom_bytes), queue);
            // A runtime that also raises an asynchronous error for the failed allocation has it
            // discarded here, while the drop flag is set.
            queue.throw_asynchronous();
            enough = probe != nullptr;
        }
    } catch (...) {
        try {
            queue.throw_asynchronous();
        } catch (...) {
        }
        enough = false;
    }
    if (probe != nullptr) {
        try {
            sycl::free(probe, queue);
        } catch (...) {
        }
    }
    return enough;
}

std::string device_display_name(const sycl::queue& queue) {
    std::string name = queue.get_device().get_info<sycl::info::device::name>();
    if (name == "hipSYCL OpenMP host device") return cpu_brand_string();
    return name;
}

int64_t device_memory_figure(const sycl::device& device, int64_t estimate) {
    if (is_discrete_gpu(device)) return min_device_figure;
    return std::max(estimate, min_device_figure);
}

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    size_t pos = 0;
    while (pos < pattern.size()) {
        const size_t mark = pattern.find("{}", pos);
        if (mark == std::string_view::npos || value == values.end()) break;
        out.append(pattern.substr(pos, mark - pos));
        out.append(*value++);
        pos = mark + 2;
    }
    out.append(pattern.substr(std::min(pos, pattern.size())));
    return out;
}

namespace frame_detail {

namespace {

enum class text_slot { error, memory_error };

void report(BridgeCopy& unit, text_slot slot, std::string text) noexcept {
    try {
        if (slot == text_slot::memory_error)
            report_memory_error(unit, std::move(text));
        else
            report_error(unit, std::move(text));
    } catch (...) {
    }
}

// A value for a message that may itself fail to be found (a lost device).
template <class Get>
std::string or_empty(Get&& get) noexcept {
    try {
        return get();
    } catch (...) {
        return std::string();
    }
}

}  // namespace

int32_t begin(frame_state& state, int32_t width, int32_t height, int64_t bytes_per_cell) noexcept {
    if (bytes_per_cell < 0) return 3;
    const int64_t cells = width < 1 || height < 1 ? 0 : int64_t(width) * int64_t(height);
    // No device holds an estimate beyond 64 bits.
    const bool overflows = bytes_per_cell != 0 && cells > INT64_MAX / bytes_per_cell;
    return begin_estimate(state, width, height, overflows ? -1 : cells * bytes_per_cell);
}

int32_t begin_estimate(frame_state& state, int32_t width, int32_t height, int64_t estimate) noexcept {
    try {
        if (state.queue == nullptr || state.bridge == nullptr || state.unit == nullptr) return 3;
        if (width < 1 || height < 1) return 3;
        // Refused before the probe, so the answer does not depend on the device's memory. An
        // export that stores no bridge sends the text to whatever its unit copy holds.
        if (too_many_cells(width, height)) {
            if (state.report == memory_report::on) state.unit->store(*state.bridge);
            report(*state.unit, text_slot::error, format_text("Error: {}", {too_many_cells_text}));
            return 3;
        }
        if (estimate < 0) return 2;
        if (!has_enough_device_memory(*state.queue, size_t(estimate))) return 2;
        if (state.report == memory_report::on) {
            state.figure = device_memory_figure(state.queue->get_device(), estimate);
            state.unit->store(*state.bridge);
            // Set first: a host whose callback throws has counted the figure all the same.
            state.allocated_reported = true;
            with_defaults(*state.bridge).memory_allocated(state.figure);
        }
        async_error_occurred = false;
        return go_on;
    } catch (...) {
        // Before the run nothing has been built: no text, the host's grids untouched.
        return end(state, 3);
    }
}

int32_t begin_unprobed(frame_state& state) noexcept {
    if (state.queue == nullptr || state.bridge == nullptr || state.unit == nullptr) return 3;
    try {
        state.unit->store(*state.bridge);
    } catch (...) {
        return 3;
    }
    async_error_occurred = false;
    return go_on;
}

int32_t finish(frame_state& state, int32_t status) {
    state.queue->wait();
    state.queue->throw_asynchronous();
    return async_error_occurred ? 3 : status;
}

int32_t fail(frame_state& state, std::exception_ptr error) noexcept {
    sycl::queue& queue = *state.queue;
    auto name = [&] { return or_empty([&] { return device_display_name(queue); }); };
    auto backend = [&] { return or_empty([&] { return backend_name(queue.get_device()); }); };
    try {
        std::rethrow_exception(error);
    } catch (const sycl::exception& e) {
        if (e.code() == sycl::make_error_code(sycl::errc::memory_allocation)) {
            report(*state.unit, text_slot::memory_error,
                   format_text("Memory allocation error on device {} ({}): {}", {name(), backend(), e.what()}));
            return 2;
        }
        report(*state.unit, text_slot::error,
               format_text("Runtime error on device {} ({}): {}", {name(), backend(), e.what()}));
        return 3;
    } catch (const std::exception& e) {
        report(*state.unit, text_slot::error, format_text("Error: {}", {e.what()}));
        return 3;
    } catch (...) {
        report(*state.unit, text_slot::error, "Unknown exception occurred.");
        return 3;
    }
}

int32_t end(frame_state& state, int32_t result) noexcept {
    if (state.allocated_reported) {
        try {
            state.unit->load().memory_released(state.figure);
        } catch (...) {
        }
    }
    return result;
}

}  // namespace frame_detail

}  // namespace velun
