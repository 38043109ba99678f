#pragma once

#include <cstdint>

#include "interop/isa_level.h"

namespace hydrology {

// The builds of FastNoiseSIMD a processor can get, numbered as that library numbers them. Its
// AVX2 build fuses the corner falloff and the octave sum into FMAs, so its values differ from
// the SSE builds' in the last bits.
enum class noise_level : int32_t { sse2 = 1, sse41 = 2, avx2 = 3 };

// The build that library picks for a processor: AVX2 with FMA and the operating system's AVX
// state, else SSE4.1, else SSE2 (it has no scalar build on x86-64 and no AVX-512 build here).
noise_level noise_level_from(const velun::cpuid_words& words);

// noise_level_from(velun::read_cpuid_words()), probed once per process.
noise_level detected_noise_level();

// FastNoiseSIMD's simplex fractal noise (fractal Brownian motion, lacunarity 2, gain 0.5, the
// sum scaled by the fractal bounding), value for value as the given build computes it.
class simplex_fractal_noise {
public:
    simplex_fractal_noise(int32_t seed, float frequency, int octaves, noise_level level = detected_noise_level());

    float at(float x, float y, float z) const;
    // One row of a noise set: x = 0 .. count - 1 at (y, z), scale 1.
    void fill_row(float* out, int32_t count, float y, float z) const;

    // One octave of unscaled simplex noise at a point, in about -1..1.
    static float single(int32_t seed, float x, float y, float z, noise_level level = detected_noise_level());

private:
    int32_t seed_;
    float frequency_;
    int octaves_;
    noise_level level_;
    float bounding_;
};

}  // namespace hydrology
