/*
 * Evaluates the shared level curve. The phase g is the fractional part of q, or of exp(q - 1) when
 * q is below 1. A whole value counts as g = 1, so q = 3 gives g = 1. Level k is then shifted back
 * by 1 - g and by the offset before the soft ramp.
 */
#include "erosion/schedule_curve.h"

#include <algorithm>
#include <cmath>

namespace parallel_erosion {

float schedule_curve(int k, float q, float offset, float rate, float base, bool scale_first) {
    const float v = q >= 1.0f ? q : std::exp(q - 1.0f);
    float g = v - std::floor(v);
    if (g == 0.0f) g = 1.0f;
    const float x = std::max(0.0f, float(k) - (1.0f - g) - offset);
    const float inverse_rate = 1.0f / rate;
    const float value = std::exp(((x - inverse_rate) + std::exp(-x * rate) / rate) * std::log(base));
    // With scale_first set, only level 0 and below are scaled by the phase.
    return (k <= 0 && scale_first) ? value * g : value;
}

}  // namespace parallel_erosion
