// Host-side numbers of the erosion schedule: the soft clamp of the feature size, the level
// count, the per-level rounds and strengths and the particle batch size. All in single
// precision, in the order the results depend on.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <velun/erosion.h>

namespace parallel_erosion {

// Smooth cap on feature_size / extent above 0.2: continuous with slope 1 at 0.2 and never
// reaching 0.36666667.
inline float clamp_feature_ratio(float b) {
    if (b > 0.2f) {
        b = 0.36666667f - 0.16666667f / std::fma(6.0f, b, -0.20000005f);
    }
    return b;
}

inline float clamped_feature_size(float feature_size, float extent) {
    return clamp_feature_ratio(feature_size * (1.0f / extent)) * extent;
}

// log2 of how many cells of the root the (clamped) feature spans, halved.
inline float log2_ratio_of(float feature_size, float extent, int32_t width) {
    return std::log2((feature_size * 0.5f) * (static_cast<float>(width) * (1.0f / extent)));
}

inline float shape_offset_of(float shape_scale) {
    if (shape_scale == 0.0f || std::isnan(shape_scale)) {
        return 100.0f;
    }
    return std::log2(1.0f / shape_scale);
}

// How often rows and columns can both be halved before one of them reaches 0, counting the
// root: the level count is bounded by this so no level is empty.
inline int max_level_count(int64_t rows, int64_t columns) {
    int64_t smaller = rows < columns ? rows : columns;
    int levels = 0;
    while (smaller >= 1) {
        ++levels;
        smaller >>= 1;
    }
    return levels;
}

// The fractional position of the root between two octaves; 1 when it sits exactly on one.
inline float schedule_fraction(float log2_ratio) {
    const float v = log2_ratio >= 1.0f ? log2_ratio : std::exp(log2_ratio - 1.0f);
    const float g = v - std::floor(v);
    return g == 0.0f ? 1.0f : g;
}

// base^(x - 1/r + e^(-r x) / r), with ln(base) and 1/r given as the single-precision
// constants of each curve.
inline float schedule_factor(float x, float rate, float inverse_rate, float ln_base) {
    return std::exp(ln_base * std::fma(std::exp(-rate * x), inverse_rate, x - inverse_rate));
}

inline float schedule_x(float fraction, int level, float offset) {
    return std::fmax(0.0f, fraction + (static_cast<float>(level) - offset));
}

// ceilf into an int without undefined conversions: NaN or negative gives 0 or the negative
// count (no round runs), huge values saturate.
inline int ceil_to_int(float value) {
    const float c = std::ceil(value);
    if (!(c == c)) {
        return 0;
    }
    if (c >= 2147483647.0f) {
        return std::numeric_limits<int>::max();
    }
    if (c <= -2147483648.0f) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(c);
}

inline int rounds_of_level(float rounds_factor, float fraction, int level) {
    const float factor = schedule_factor(schedule_x(fraction, level, 3.5f), 0.75f, 1.3333334f, -0.6931472f);
    return ceil_to_int((rounds_factor * (level > 0 ? 1.0f : fraction)) * factor);
}

inline float level_strength_of(float erosion_strength, float fraction, int level) {
    return erosion_strength * schedule_factor(schedule_x(fraction, level, 2.0f), 1.2f, 0.8333333f, -0.5108256f);
}

inline float level_shape_strength_of(float shape_amount, float fraction, int level, float shape_offset) {
    const float x = std::fmax(0.0f, fraction + (static_cast<float>(level - 1) - shape_offset));
    return shape_amount * schedule_factor(x, 10.0f, 0.1f, -0.9162907f);
}

inline float level_shape_gain_of(float fraction, int level) {
    return std::fmax(schedule_factor(schedule_x(fraction, level, 1.0f), 10.0f, 0.1f, 0.6931472f), 1.0f);
}

// About one particle per 256 cells, at least one.
inline uint32_t batch_size(uint64_t rows, uint64_t columns) {
    const uint64_t n = (rows * columns) >> 8;
    if (n < 2) {
        return 1;
    }
    return n > 0x7fffffffu ? 0x7fffffffu : static_cast<uint32_t>(n);
}

}  // namespace parallel_erosion
