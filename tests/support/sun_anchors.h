// Sun positions and sun weights worked by hand, one table for the twins of both lighting
// libraries: each twin keeps its own arithmetic, and both must land on these values.
#pragma once

#include <cstdint>

namespace sun_anchors {

// d = declination, E = elevation, A = azimuth. d = 23.45 deg sin(0.98630136 deg (day + 284)),
// in radians 0.40928 sin(0.0172142 day + 4.88883):
// day 81: d = 23.45 sin(360 deg) = 0 (equinox); day 172: d = 23.45 sin(449.75 deg) = 23.45 deg;
// day 355: d = 23.45 sin(630.25 deg) = -23.45 deg (23.449783 at both solstices);
// day 266: d = 23.45 sin(542.46575 deg) = -1.008871 deg, falling by 0.4 deg a day.
// Noon (hour angle 0): E = 90 - |lat - d|, A = 180. Six hours from noon (hour angle -+90):
// sin E = sin(lat) sin d, cos A' = cos(lat) sin d / cos E. The direction is
// (sin a cos E, -cos a cos E, sin E), a = A + offset.
struct Position {
    const char* what;
    float latitude;
    int32_t day;
    float fraction;  // of the day, noon at 0.5
    float offset;    // the record's azimuth
    float elevation, azimuth, dir[3];  // the azimuth before the offset
};

inline constexpr Position positions[] = {
    // E = 90, A = 180: straight up (E rounds to exactly 90 here).
    {"equator, equinox noon", 0.0f, 81, 0.5f, 0.0f, 90.0f, 180.0f, {0.0f, 0.0f, 1.0f}},
    // E = 90 - 45 + 23.449783 = 68.449783; (0, cos E, sin E) = (0, 0.3673166, 0.9300960).
    {"45N, midsummer noon", 45.0f, 172, 0.5f, 0.0f, 68.449783f, 180.0f, {0.0f, 0.3673166f, 0.9300960f}},
    // sin E = 0.70711 * 0.39791 = 0.28139, E = 16.343165; cos A = 0.70711 * 0.39791 / 0.95960 = 0.29324,
    // A = 72.948064; (0.95604 * 0.95960, -0.29324 * 0.95960, 0.28139) = (0.9174092, -0.2813897, 0.2813897).
    {"45N, midsummer 6h", 45.0f, 172, 0.25f, 0.0f, 16.343165f, 72.948064f, {0.9174092f, -0.2813897f, 0.2813897f}},
    // The same sun with the record's azimuth 30: a = 102.948064,
    // (0.97456 * 0.95960, 0.22406 * 0.95960, 0.28139) = (0.9351945, 0.2150140, 0.2813897).
    {"45N, midsummer 6h, offset 30", 45.0f, 172, 0.25f, 30.0f, 16.343165f, 72.948064f,
     {0.9351945f, 0.2150140f, 0.2813897f}},
    // sin E = (-0.5)(-0.39791) = 0.19896, E = 11.476885; cos A' = 0.86603 * (-0.39791) / 0.98001 = -0.35163,
    // A' = 110.589009, afternoon: A = 360 - 110.589009 = 249.410991 (west-south-west).
    {"30S, southern midsummer 18h", -30.0f, 355, 0.75f, 0.0f, 11.476885f, 249.410991f,
     {-0.9174092f, 0.3446306f, 0.1989726f}},
    // E = 90 - 45 - 1.008871 = 43.991129; (0, cos E, sin E) = (0, 0.7194473, 0.6945470). Where the
    // declination changes fastest, its period and day offset move E the most: 365.001 in place of 365
    // in the day's factor alone, or 284.001 in place of 284, move it by 3.0e-4 or 4.0e-4 degrees (the
    // solstices above hold the amplitude: 23.449 in place of 23.45 moves them by 1e-3).
    {"45N, autumn noon", 45.0f, 266, 0.5f, 0.0f, 43.991129f, 180.0f, {0.0f, 0.7194473f, 0.6945470f}},
};

// What single precision leaves of the values above: the sine's argument (8 to 11 radians) rounds
// to 5e-7, 1e-5 degrees of declination; a float near 250 degrees holds 1.5e-5; and each function
// call adds an ulp or so, on any processor.
constexpr float angle_tolerance = 1e-4f;
// 1e-4 degrees, as a direction.
constexpr float direction_tolerance = 2e-6f;

// sigma = max(0, sin(elevation + jitter)), weight = exp(-extinction / 0.178506 / (sigma + 0.025 e^(-11 sigma))).
// Overhead with extinction 0.2: exp(-1.12041 / (1 + 0.025 e^-11)) = 0.32615;
// 10 degrees up with extinction 0.3: sigma = 0.17365, 0.025 e^(-1.9101) = 0.0037015,
// exp(-1.68061 / 0.17735) = exp(-9.4762) = 7.6650e-5; below the horizon: exp(-1.68061 / 0.025) = 6.38e-30;
// extinction 0 weighs 1 even 8 degrees down.
struct Weight {
    float elevation, jitter, extinction;
    float weight, tolerance;
};

// Day spans over which each library's samples must be its twin's, bit for bit.
struct Span {
    int32_t first, last;
    float latitude, azimuth, extinction;
};

inline constexpr Span spans[] = {
    {172, 172, 45.0f, 0.0f, 0.2f},   // one day
    {300, 30, 30.0f, 33.0f, 0.0f},   // over the end of the year
    {1, 365, 60.0f, -20.0f, 0.35f},  // the whole year, with long polar nights dropped
    {80, 86, -35.0f, 180.0f, 0.1f},  // southern latitude, turned around
    {350, 355, 80.0f, 10.0f, 0.2f},  // the sun below the cut-off all the time
};

inline constexpr Weight weights[] = {
    {90.0f, 0.0f, 0.2f, 0.32615f, 1e-5f},
    {9.9f, 0.1f, 0.3f, 7.6650e-5f, 2e-8f},
    {-3.0f, 0.2f, 0.3f, 6.38e-30f, 1e-31f},
    {-8.0f, -0.25f, 0.0f, 1.0f, 0.0f},
};

}  // namespace sun_anchors
