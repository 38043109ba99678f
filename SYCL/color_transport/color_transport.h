// The colour transport simulation object: the host's grids as buffers, the device-only working
// grids, and the run (pit filling, seeding, batches of walks, blends).
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include <velun/color_transport.h>
#include <velun/interop_bridge.h>

#include "color_transport/laplacian_level.h"
#include "common/simulation_base.h"

namespace color_transport {

using Points = sycl::buffer<sycl::float2, 1>;

// Throws std::invalid_argument for a record or grids the simulation cannot run on; the export
// turns that into 3 and an "Error: ..." text before any grid is touched.
void check_run(const Parameters& parameters, const float* heights, const float* color1, const float* color2,
               const float* color3);

class ColorTransport : public SimulationBase {
public:
    // Reports progress 0. `density` and `path_length_scale` may be null (one-cell buffers).
    ColorTransport(sycl::queue& queue, const Parameters& parameters, float* heights, float* color1, float* color2,
                   float* color3, float* density, float* path_length_scale, const InteropBridge& bridge);
    ColorTransport(const ColorTransport&) = delete;
    ColorTransport& operator=(const ColorTransport&) = delete;
    // Buffers go in reverse order; the colour grids are written back as they go.
    ~ColorTransport() = default;

    void process();

    // One pass: cells with at most one lower neighbour rise to their second-lowest neighbour
    // and are marked in `raised` (never cleared here).
    void fill_pits(Grid& values, Grid& scratch, Grid& raised);
    // The same pass without marks, taking the larger of the cell and that neighbour.
    void fill_pits(Grid& values, Grid& scratch);
    // Fills the pits of filled_heights over a pyramid, coarsest level first.
    void fill_pits_multilevel();

    // One work item per particle points[first + i]; each deposit adds its colour to the sums and
    // 1 to the weight. `steps` is the launch's step allowance.
    void color_transport_full(Points& points, std::uint32_t first, std::uint32_t count, float steps, Grid& heights,
                              Grid& color1, Grid& color2, Grid& color3, Grid& sum1, Grid& sum2, Grid& sum3,
                              Grid& weight, Points& directions, Grid& path_length_scale);
    // The deterministic walk: start colour kept, the table's directions in turn.
    void color_transport(Points& points, std::uint32_t first, std::uint32_t count, float steps, Grid& heights,
                         Grid& color1, Grid& color2, Grid& color3, Grid& sum1, Grid& sum2, Grid& sum3, Grid& weight,
                         Points& directions, Grid& path_length_scale);

    sycl::queue queue_;
    sycl::range<2> extent;
    Parameters parameters;
    Grid input_heights;
    Grid filled_heights;
    Grid color1;
    Grid color2;
    Grid color3;
    Grid sum1;
    Grid sum2;
    Grid sum3;
    Grid weight;
    Grid density;
    Grid path_length_scale;

private:
    void copy_heights();
    void clear_sums();
    void blend(float alpha, float beta, float rate, float gain);
};

}  // namespace color_transport
