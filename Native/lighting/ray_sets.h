#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ispc_lighting {

struct float3 {
    float x, y, z;
};

// Rays the line sweeps trace: entry i is a direction and a start offset inside a cell.
struct RaySet {
    std::vector<float> ray_dx, ray_dy, ray_dz, ray_offset_x, ray_offset_y;

    // New entries are 0; entries past n are dropped.
    void resize(uint64_t n);
    uint64_t size() const { return ray_dx.size(); }
};

// The working mesh of icosphere_vertices: faces are edge triples, edges know their halves.
struct IcosphereMesh {
    struct Edge {
        int32_t a, b, midpoint, first_half, second_half;
    };
    std::vector<std::array<int32_t, 3>> faces;
    std::vector<Edge> edges;
    std::vector<float3> vertices;
};

// The unit vertices of the icosahedron subdivided `level` times (none below 1): 10 * 4^level + 2.
std::vector<float3> icosphere_vertices(int32_t level);

// Sun rays toward `light` (as given, not normalised): mode -8 and -4 are fixed sub-cell starts
// along `light`; mode m >= 0 is the centre ray and m rings of 6i rays spread over the sun's
// `diameter` (degrees; 0 or NaN: all along `light`); any other negative mode gives the centre ray.
// A vertical light rings around the x axis. Returns the ray count, 3m(m+1)+1 for m >= 0.
int64_t direct_sun_rays(RaySet& rays, const float light[3], int32_t mode, float diameter);

struct AmbientCount {
    int32_t kept;   // the first `kept` entries are the directions in use
    int32_t total;  // directions generated, rejected ones counting as unlit
};

// Directions of the icosphere at `level` pointing above -0.15 and not straight up.
AmbientCount direct_ambient_rays(RaySet& rays, int32_t level);

}  // namespace ispc_lighting
