#pragma once

namespace parallel_erosion {

// The level schedule shared by rounds, strengths and shaping: a soft ramp in the level index k
// whose phase comes from the fractional part of q (the log2 of feature size over cell size).
float schedule_curve(int k, float q, float offset, float rate, float base, bool scale_first);

}  // namespace parallel_erosion
