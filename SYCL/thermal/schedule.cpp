/*
 * Turns the record into a level count, a fractional share and a round factor. Each level's rounds
 * and work follow from these three values.
 */
#include "thermal/schedule.h"

#include <cmath>
#include <cstdint>

namespace thermal {

int max_levels(std::int64_t rows, std::int64_t columns) {
    int levels = 1;
    // A 5 by 8 grid halves to 2 by 4, then to 1 by 2, giving 3 levels.
    while (rows >= 2 && columns >= 2) {
        rows >>= 1;
        columns >>= 1;
        ++levels;
    }
    return levels;
}

float Schedule::strength(int k) const {
    const float x = std::fmax(0.0f, (float(k) - 2.5f) + fraction);
    // The result is 2 to the minus this exponent: x = 0 gives strength 1, and a large x gives
    // about 2^-(x - 1/6).
    const float exponent = std::fma(std::exp(-6.0f * x), 1.0f / 6.0f, x - 1.0f / 6.0f);
    return std::exp(-0.6931472f * exponent);
}

float Schedule::rounds(int k) const {
    const float c = k > 0 ? 1.0f : fraction;
    return std::ceil((c * factor) * strength(k));
}

std::uint64_t Schedule::work(int k, std::uint64_t cells) const {
    // Saturated instead of converted blindly: a negative, huge or undefined round count must
    // not turn into an undefined conversion or a wrapped total.
    const float r = rounds(k);
    std::int64_t whole = 0;
    if (r >= 2147483647.0f)
        whole = 2147483647;
    else if (r > 0.0f)
        whole = std::int32_t(r);
    return std::uint64_t(whole) * cells;
}

Schedule make_schedule(const Parameters& p) {
    // Width 1024, feature size 8 and extent 1024 give q = 3, hence 2 coarser levels and fraction
    // 1.
    float q = std::log2((float(p.width) * p.feature_size) / p.extent);
    const float bound = float(max_levels(p.height, p.width));
    if (q > bound) q = bound;
    const float level_count = std::ceil(q);

    Schedule s;
    s.coarser_levels = level_count > 1.0f ? int(level_count) - 1 : 0;
    // Below 1, exp(q - 1) maps q into a share between 0 and 1.
    const float v = q >= 1.0f ? q : std::exp(q - 1.0f);
    s.fraction = v - std::floor(v);
    if (s.fraction == 0.0f) s.fraction = 1.0f;
    s.factor = 2560.0f * p.duration;
    return s;
}

}  // namespace thermal
