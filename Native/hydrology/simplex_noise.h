#pragma once

#include <cstdint>

namespace hydrology {

// Seeded 3-D simplex noise with fractal Brownian motion (lacunarity 2, gain 0.5, the sum
// scaled back into about -1..1). Plain scalar float code: the same bytes on every
// processor, whatever instruction set it has.
class simplex_fractal_noise {
public:
    simplex_fractal_noise(int32_t seed, float frequency, int octaves)
        : seed_(seed), frequency_(frequency), octaves_(octaves) {}

    float at(float x, float y, float z) const;
    // One row of a noise set: x = 0 .. count - 1 at (y, z), scale 1.
    void fill_row(float* out, int32_t count, float y, float z) const;

    // One octave of unscaled simplex noise at a point, in about -1..1.
    static float single(int32_t seed, float x, float y, float z);

private:
    int32_t seed_;
    float frequency_;
    int octaves_;
};

}  // namespace hydrology
