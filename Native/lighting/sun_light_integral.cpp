/*
 * Integrates direct sunlight over a span of days. sun_samples picks one jittered time per equal
 * slice of the span and turns it into a sun elevation and azimuth. It keeps directions passing the
 * ambient-ray filter and weights each by an exponential of the extinction. SunLightIntegral sweeps
 * these weighted rays with the occlusion kernel over a downsampled grid with its own normals,
 * resolves the rows and upsamples to full size.
 */
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/lighting_record.h"
#include "interop/resampling.h"
#include "lighting/lighting.h"
#include "lighting/lighting_kernels.h"
#include "lighting/sweep_stages.h"

namespace ispc_lighting {

namespace {

constexpr float rad = 0.017453292f;

float next_uniform(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return float(uint32_t(s * 0x2545F381u)) * 0x1p-32f;
}

float day_span(const Parameters& p) { return float(velun::sun_day_span(p)); }

}  // namespace

SunSamples sun_samples(const Parameters& p) {
    const float days = day_span(p);
    SunSamples s;
    s.count = sun_sample_count(p);
    s.rays.resize(uint64_t(s.count));
    s.weights.resize(size_t(s.count));
    const float k = p.extinction / 0.17850628f;
    const float phi = p.latitude * rad;
    uint32_t state = 0xA2351342u;
    float o = 0.5f;
    for (int32_t j = 0; j < s.count; ++j) {
        // o averages a fresh uniform with its previous value, so it stays in [0, 1] and each
        // sample falls inside its own slice. For example, with 4 samples over 2 days, sample 1 at
        // o = 0.5 lands at first_day + 0.75.
        o = (next_uniform(state) + o) * 0.5f;
        const float time = (days * (float(j) + o)) / float(s.count) + float(p.first_day);
        const int32_t d = int32_t(time);
        const float delta = std::sin((float(d + 284) * 0.98630136f) * rad) * 23.45f * rad;
        // Hours from noon times 15, so noon gives 0 and keeps the 180 azimuth below.
        const float ha = ((time - float(d)) * 24.0f - 12.0f) * 15.0f;
        const float e = std::asin((std::cos(phi) * std::cos(delta)) * std::cos(ha * rad) + std::sin(phi) * std::sin(delta)) / rad;
        float azimuth = 180.0f;
        if (ha != 0.0f) {
            const float c = (std::sin(delta) * std::cos(phi) - (std::sin(phi) * std::cos(delta)) * std::cos(ha * rad)) /
                            std::cos(e * rad);
            // Rounding can carry the cosine just past 1 near the meridian.
            azimuth = std::acos(std::clamp(c, -1.0f, 1.0f)) / rad;
            if (ha > 0.0f) azimuth = 360.0f - azimuth;
        }
        const float3 direction = sun_direction(e, p.azimuth + azimuth);
        // This jitter changes only the weight, never the direction.
        const float jittered = e + (next_uniform(state) * 0.5f - 0.25f);
        const float x = direction.x, y = direction.y, z = direction.z;
        // Both uniforms are drawn before this test, so a rejection never shifts later samples.
        // Rejected samples still count in s.count and act as unlit.
        if (!(z > -0.15f) || (x == 0.0f && y == 0.0f)) continue;
        const size_t n = size_t(s.kept++);
        s.rays.ray_dx[n] = x, s.rays.ray_dy[n] = y, s.rays.ray_dz[n] = z;
        s.rays.ray_offset_x[n] = 0.5f, s.rays.ray_offset_y[n] = 0.5f;
        const float sigma = std::max(0.0f, float(std::sin(double(jittered) * 0.0174532925199433)));
        // Sigma 0 makes the denominator 0.025, giving exp(-40k); sigma 1 makes it about 1, giving
        // exp(-k).
        s.weights[n] = std::exp(-k / (sigma + 0.025f * std::exp(sigma * -11.0f)));
    }
    return s;
}

float3 sun_direction(float elevation, float azimuth) {
    const double a = double(azimuth) * 0.0174532925199433, el = double(elevation) * 0.0174532925199433;
    // (sin a, -cos a) is a unit horizontal vector, so adding tan(el) vertically and normalising
    // yields elevation el; azimuth 0 faces -y.
    float dz = float(std::tan(el));
    // A sun at the zenith comes out of asinf and the degree factors a hair past 90 degrees, where
    // the tangent turns negative and would point it into the ground.
    if (elevation > 0.0f && dz < 0.0f) dz = -dz;
    const float dx = float(std::sin(a)), dy = float(-std::cos(a));
    const float inv = 1.0f / std::sqrt((dx * dx + dy * dy) + dz * dz);
    return float3{dx * inv, dy * inv, dz * inv};
}

int32_t sun_sample_count(const Parameters& p) {
    const float days = day_span(p);
    // One day gives 666 samples and 365 days give 1989.
    return int32_t((days * 2000.0f) / (days + 2.0f));
}

void Lighting::SunLightIntegral(Parameters params, const float* heights, float* out) {
    const SunSamples sun = sun_samples(params);
    const Map<float> full(Resolution{params.width, params.height}, const_cast<float*>(heights));
    const auto half = resampling::downsample_map_magic(&full);
    const int32_t w2 = half->width, h2 = half->height;
    Parameters coarse = params;
    coarse.width = w2;
    coarse.height = h2;
    std::vector<float> nx(size_t(half->cells())), ny(nx.size()), nz(nx.size());
    compute_normals(coarse, half->data, nx.data(), ny.data(), nz.data());
    std::vector<int32_t> hits(nx.size(), 0);
    Map<float> result(Resolution{w2, h2});
    const float cell_size = cell_size_of(params.extent, w2, params.height_scale);
    const int32_t items = w2 * sun.kept;
    const TaskSplit split = split_tasks(items, hardware_threads(), lighting_kernels::lane_count());
    const RaySet& r = sun.rays;
    tbb::parallel_for(int32_t(0), split.task_count, [&](int32_t t) {
        lighting_kernels::sweep_ao(half->data, hits.data(), nx.data(), ny.data(), nz.data(), w2, r.ray_dx.data(),
                                   r.ray_dy.data(), r.ray_dz.data(), r.ray_offset_x.data(), r.ray_offset_y.data(),
                                   sun.weights.data(), cell_size, t, split.chunk_size, split.items_of(t));
    });
    // The count stays below 2000, so the shift fits in 32 bits. A weight-1 sample with n . d = 1
    // adds 2^18, worth 2.68 / count after scaling.
    const float scale = 0.67f / float(sun.count << 16);
    tbb::parallel_for(int32_t(0), h2, [&](int32_t y) {
        lighting_kernels::resolve_ao_row(w2, hits.data(), result.data, scale, y);
    });
    tbb::parallel_for(int32_t(0), params.height, [&](int32_t y) {
        for (int32_t x = 0; x < params.width; ++x)
            out[int64_t(y) * params.width + x] = result.sample_upsampled(int2(x, y));
    });
}

}  // namespace ispc_lighting
