#include <velun/blur.h>

#include "blur/fastblur.h"
#include "interop/native_frame.h"

namespace {

// One byte per cell: the figure the host budgets with, not the scratch grid's four.
// Accepted sizes are at least 2, so the figure always exists.
int64_t reported_bytes(const fastblur::Parameters& p) {
    return velun::memory_figure(p.width, p.height, 1).value_or(velun::min_reported_bytes);
}

}  // namespace

VELUN_API bool FastBlur_Process(const FastBlurParameters* parameters, float* grid) {
    if (parameters == nullptr || grid == nullptr) return false;
    const fastblur::Parameters local = *parameters;
    if (!fastblur::accepts(local, local.radius)) return false;
    return velun::run_reporting_export(reported_bytes(local), false, [&] {
        fastblur::fastblur(local, local.passes, grid);
        return true;
    });
}

VELUN_API bool FastBlur4_Process(const FastBlurParameters* parameters, float* grid) {
    if (parameters == nullptr || grid == nullptr) return false;
    const fastblur::Parameters local = *parameters;
    if (!fastblur::accepts(local, fastblur::four_pass_radius(local.radius))) return false;
    return velun::run_reporting_export(reported_bytes(local), false, [&] {
        fastblur::fastblur(local, grid);
        return true;
    });
}
