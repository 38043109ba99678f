/*
 * Integrates sunlight over a span of days for a terrain. sun_positions samples times through the
 * span with a fixed-seed xorshift and converts each time to a sun direction through declination,
 * elevation and azimuth. It drops directions below the z cut or pointing straight up, and weights
 * the rest by extinction and elevation. sun_light_integral loads these into buffers, traces them
 * over a half-resolution copy of the heights with raytrace_ao_sl, and upsamples the result onto
 * every full-resolution output cell. SunLightIntegral calls check_sun_light first, which rejects
 * sizes the half-resolution sweep cannot take.
 */
#include "lighting/sun_light.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/create_buffer.h"
#include "common/lighting_record.h"
#include "common/resampling.h"
#include "lighting/surface.h"
#include "lighting/sweep.h"
#include "lighting/sweeps.h"

namespace lighting {
namespace {

constexpr float degrees = 57.29578f;
constexpr float radians = 0.017453292f;

float declination(std::int32_t day) { return 0.40927973f * std::sin(0.017214207f * float(day) + 4.8888345f); }

// The acos argument is clamped: rounding can carry it just past 1 near noon and the poles.
float azimuth_of(float phi, float delta, float hour_angle, float elevation_radians) {
    // A zero hour angle returns 180 at once, without the division below.
    if (hour_angle == 0.0f) return 180.0f;
    const float hr = hour_angle * radians;
    const float c = (std::cos(phi) * std::sin(delta) - (std::cos(delta) * std::cos(hr)) * std::sin(phi)) /
                    std::cos(elevation_radians);
    const float a = std::acos(std::clamp(c, -1.0f, 1.0f)) * degrees;
    // Positive hour angles, which come from hours after 12, mirror the acos result, so their
    // azimuths run from 180 towards 360.
    return hour_angle > 0.0f ? 360.0f - a : a;
}

float elevation_of(float phi, float delta, float hour_angle) {
    const float hr = hour_angle * radians;
    const float s = std::cos(phi) * (std::cos(delta) * std::cos(hr)) + std::sin(phi) * std::sin(delta);
    return std::asin(std::clamp(s, -1.0f, 1.0f));
}

std::uint32_t draw(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state * 0x2545F381u - 1u;
}

}  // namespace

std::int32_t day_span(const Parameters& p) {
    // A last day before the first wraps into the next year. First 350 and last 10 run from 350 to
    // 375, a span of 26; first 10 and last 20 give a span of 11.
    const std::int64_t last = p.last_day < p.first_day ? std::int64_t(p.last_day) + 365 : p.last_day;
    const std::int64_t d = last - p.first_day + 1;
    return std::int32_t(std::clamp<std::int64_t>(d, INT32_MIN, INT32_MAX));
}

std::int32_t position_count(std::int32_t days) {
    const float d = float(days);
    // The count grows with the span but stays below 2000: one day gives 666, and 365 days give
    // 1989.
    return std::int32_t(d * 2000.0f / (d + 2.0f));
}

void sun_position(float latitude, std::int32_t day, float hour, float& azimuth, float& elevation) {
    const float delta = declination(day);
    // Hour 12 gives a zero hour angle, and hour 0 gives -180.
    const float h = 15.0f * hour - 180.0f;
    const float phi = latitude * radians;
    const float e = elevation_of(phi, delta, h);
    elevation = e * degrees;
    azimuth = azimuth_of(phi, delta, h, e);
}

sycl::vec<float, 3> sun_direction(float elevation, float azimuth) {
    constexpr double to_radians = 0.0174532925199433;
    float te = float(std::tan(double(elevation) * to_radians));
    // A sun at the zenith comes out of asin and the degree factors a hair past 90 degrees, where
    // the tangent turns negative and would point it into the ground.
    if (elevation > 0.0f && te < 0.0f) te = -te;
    const float ca = float(std::cos(double(azimuth) * to_radians));
    const float sa = float(std::sin(double(azimuth) * to_radians));
    const float length = std::sqrt(te * te + sa * sa + ca * ca);
    // Worked example: azimuth 180 and elevation 0 give (0, 1, 0). Before normalisation the vector
    // has horizontal length 1 and height tan(elevation).
    return {sa / length, -ca / length, te / length};
}

SunPositions sun_positions(const Parameters& p) {
    const std::int32_t days = day_span(p);
    SunPositions out;
    out.count = position_count(days);
    std::uint32_t state = 0xA2351342u;
    float o = 0.5f;
    const float inv = 1.0f / float(out.count);
    const float first = float(p.first_day), span = float(days);
    // A negative or NaN extinction would give weights above 1 and increments beyond 32 bits.
    const float extinction = p.extinction > 0.0f ? p.extinction : 0.0f;
    const float q = extinction * 5.6020436f;
    const float phi = p.latitude * radians;
    for (std::int32_t i = 0; i < out.count; ++i) {
        // o blends each draw with the previous o. Sample i sits at (i + o) / count of the span, so
        // the samples move through the days in order, about span / count apart.
        o = (float(draw(state)) * 2.3283064e-10f + o) * 0.5f;
        const float t = first + inv * ((o + float(i)) * span);
        const std::int32_t day = std::int32_t(t);
        const float f = t - float(day);
        const float delta = declination(day);
        // f is the fraction of the day, and f = 0.5 maps to a zero hour angle.
        const float h = 360.0f * f - 180.0f;
        const float e = elevation_of(phi, delta, h);
        const float E = e * degrees;
        // The record's azimuth rotates every sun direction by the same angle.
        const sycl::vec<float, 3> d = sun_direction(E, azimuth_of(phi, delta, h, e) + p.azimuth);
        // The jitter is drawn before the skip test, so the draw stream, and every later o, is the
        // same whether or not this position is kept.
        const float jitter = float(draw(state)) * 1.1641532e-10f - 0.25f;
        // Skipped positions still count in out.count, so count and directions.size() can differ.
        if (!(d.z() > -0.15f) || (d.x() == 0.0f && d.y() == 0.0f)) continue;
        const float sigma = std::fmax(0.0f, std::sin((E + jitter) * radians));
        out.directions.push_back(d);
        // With q = 0 every weight is 1. For q > 0 the weight rises with elevation towards exp(-q);
        // at sigma = 0 the divisor is 0.025.
        out.weights.push_back(std::exp(-q / (sigma + 0.025f * std::exp(-11.0f * sigma))));
    }
    return out;
}

void check_sun_light(const Parameters& p, const float* heights, const float* output) {
    if (!heights || !output) throw std::invalid_argument("SunLightIntegral needs the heights and the output grid");
    if (p.width < 2 || p.height < 2) throw std::invalid_argument("SunLightIntegral needs at least 2 x 2 cells");
    // Only the halves must match: a 5 x 4 grid passes because both sides halve to 2.
    if ((p.width >> 1) != (p.height >> 1))
        throw std::invalid_argument("SunLightIntegral needs a square half-resolution grid");
    if ((p.width >> 1) > max_sweep_width)
        throw std::invalid_argument("SunLightIntegral needs a half-resolution grid narrower than 32768 cells");
    if (velun::sun_day_span(p) < 1) throw std::invalid_argument("SunLightIntegral needs a span of at least one day");
    const std::string problem = velun::sun_integral_record_problem(p);
    if (!problem.empty()) throw std::invalid_argument(problem);
}

void sun_light_integral(sycl::queue& queue, const float* heights_host, float* output_host, const Parameters& p) {
    const sycl::range<2> full(size_t(p.height), size_t(p.width));
    // The heights are only read, and the host handed them as constant.
    Grid heights = velun::create_buffer(const_cast<float*>(heights_host), full, queue, false);
    Grid output = velun::create_buffer(output_host, full, queue, true);

    const SunPositions positions = sun_positions(p);
    const std::int32_t N = positions.count;
    const std::int32_t K = std::int32_t(positions.directions.size());
    // The buffers hold N entries, but only the K kept positions are written, and K is the count
    // passed to the tracer.
    Directions directions{sycl::range<1>(size_t(N))};
    Offsets offsets{sycl::range<1>(size_t(N))};
    sycl::buffer<float, 1> weights{sycl::range<1>(size_t(N))};
    {
        sycl::host_accessor d(directions, sycl::write_only);
        sycl::host_accessor o(offsets, sycl::write_only);
        sycl::host_accessor w(weights, sycl::write_only);
        for (std::int32_t i = 0; i < K; ++i) {
            d[size_t(i)] = positions.directions[size_t(i)];
            o[size_t(i)] = sycl::vec<float, 2>{0.5f, 0.5f};
            w[size_t(i)] = positions.weights[size_t(i)];
        }
    }

    Grid half_heights = resampling::downsample_magic(heights, queue);
    const sycl::range<2> half = half_heights.get_range();
    NormalGrid normals(half);
    CountGrid photon_map(half);
    Parameters halved = p;
    halved.width = p.width / 2;
    halved.height = p.height / 2;
    // The normals and the photon map are built at half resolution and are given the halved record.
    compute_normals_and_init_photonmap(halved, half_heights, photon_map, normals, queue);
    Grid result(half);
    // The divisor uses N, every sampled position, not the K that were kept.
    const float scale = 0.67f / float(std::int32_t(std::uint32_t(N) << 16));
    raytrace_ao_sl(halved, half_heights, normals, result, photon_map, directions, offsets, weights, queue, K, scale);

    // Every output cell is written: the last row and column of odd sizes take the clamped
    // coarse cell.
    queue.submit([&](sycl::handler& h) {
        sycl::accessor r(result, h, sycl::read_only);
        sycl::accessor out(output, h, sycl::write_only, sycl::no_init);
        const std::int64_t rows = std::int64_t(half[0]), cols = std::int64_t(half[1]);
        h.parallel_for(full, [=](sycl::item<2> it) {
            const std::int64_t y = std::int64_t(it[0]), x = std::int64_t(it[1]);
            // These are the same 9-3-3-1 weights as the hybrid upsampling. Full row 3 reads centre
            // row 1 and neighbour row 2, each clamped to rows - 1.
            const std::int64_t cy = sycl::min(y / 2, rows - 1), cx = sycl::min(x / 2, cols - 1);
            const std::int64_t ny = sycl::clamp(y / 2 + ((y & 1) ? 1 : -1), std::int64_t(0), rows - 1);
            const std::int64_t nx = sycl::clamp(x / 2 + ((x & 1) ? 1 : -1), std::int64_t(0), cols - 1);
            auto at = [&](std::int64_t ry, std::int64_t rx) { return r[size_t(ry)][size_t(rx)]; };
            const float v = (9.0f * at(cy, cx) + 3.0f * (at(cy, nx) + at(ny, cx)) + at(ny, nx)) * 0.0625f;
            // Negative upsampled values are written as 0.
            out[it] = v > 0.0f ? v : 0.0f;
        });
    });
}

}  // namespace lighting
