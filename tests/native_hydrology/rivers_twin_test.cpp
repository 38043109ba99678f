// Rivers end to end against the plain twin of the run from the pyramid on. The twin takes the
// noisy and clean root terrain, the sources and the directions from the library's own earlier
// steps (the noise generator and the draws are pinned by their own tests), so it stays valid
// whatever noise the module makes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <velun/hydrology.h>

#include "hydrology/hydrology.h"
#include "hydrology_test_support.h"
#include "interop/native_bridge.h"
#include "naive_rivers.h"
#include "support/same_bits.h"

namespace {

using hydrology::Hydrology;
using hydrology::Level;

naive_rivers::Inputs inputs_of(const HydrologyRiversParameters& p, const std::vector<float>& terrain,
                               const float* weights) {
    naive_rivers::Inputs in;
    in.n = p.size;
    Hydrology context(velun::do_nothing_bridge);
    context.rivers = p;
    context.noise_enabled = true;
    context.create_random_directions(p.seed);
    context.random.seed(p.seed);
    context.draw_sources(p.size, weights);
    for (const auto& s : context.sources) in.sources.push_back({s.x, s.y});
    for (size_t i = 0; i < 32; ++i) in.directions[i] = {context.directions[i].x, context.directions[i].y};
    std::vector<float> grid = terrain;
    Level& root = context.build_root(p.size, grid.data(), true);
    context.add_noise(root, p.variation * p.variation * 0.025f * 1.5f + 0.005f);
    const size_t cells = size_t(p.size) * size_t(p.size);
    in.noisy.assign(root.heights->data, root.heights->data + cells);
    in.clean.assign(root.base_heights->data, root.base_heights->data + cells);
    return in;
}

struct TwinCase {
    std::string name;
    int32_t n, extra_levels;
    float variation, meander;
    uint8_t use_water_surface;
    bool weighted;
    int32_t sources = 30;
    float density = 0.5f;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class RiversTwin : public ::testing::TestWithParam<TwinCase> {};

TEST_P(RiversTwin, MatchesThePlainRunFromThePyramidOn) {
    const TwinCase& c = GetParam();
    HydrologyRiversParameters p{};
    p.size = p.height = c.n;
    p.seed = 42;
    p.meander = c.meander;
    p.depth = 0.4f;
    p.source_count = c.sources;
    p.river_density = c.density;
    p.variation = c.variation;
    p.use_water_surface = c.use_water_surface;
    p.extra_levels = c.extra_levels;
    const std::vector<float> terrain = hydrology_test::pitted_terrain(c.n, 5u);
    std::vector<float> weights = hydrology_test::random_grid(c.n, c.n, 9u);
    const float* w = c.weighted ? weights.data() : nullptr;

    const naive_rivers::Outputs twin = naive_rivers::run(inputs_of(p, terrain, w), p);

    std::vector<float> heights = terrain;
    std::vector<float> out[6];
    for (auto& o : out) o.assign(terrain.size(), -7.0f);
    ASSERT_EQ(Rivers(&p, heights.data(), w, out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data(),
                     out[5].data(), velun::do_nothing_bridge),
              0);
    const std::pair<const char*, std::pair<const std::vector<float>*, const std::vector<float>*>> grids[] = {
        {"heights", {&heights, &twin.heights}},       {"river mask", {&out[0], &twin.mask}},
        {"river depth", {&out[1], &twin.depth}},      {"water surface", {&out[2], &twin.water_surface}},
        {"direction r", {&out[3], &twin.direction_r}}, {"direction g", {&out[4], &twin.direction_g}},
        {"direction b", {&out[5], &twin.direction_b}},
    };
    for (const auto& [name, g] : grids) EXPECT_TRUE(test_grids::same_bits(*g.first, *g.second)) << name << " vs twin";
    // Rivers ran: the comparison covers carved cells, not only untouched terrain.
    int64_t river_cells = 0;
    for (float m : twin.mask) river_cells += m == 1.0f;
    EXPECT_GT(river_cells, int64_t(c.n));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RiversTwin,
    ::testing::Values(
        // 64 with one extra level: levels 64, 32, 16; the root is flooded third.
        TwinCase{"three levels with path smoothing", 64, 1, 0.3f, 0.2f, 1, false},
        // Two extra levels: four floods, so the last smoothing runs twice per grid.
        TwinCase{"four levels, weighted sources, cut beds", 64, 2, 0.5f, 0.6f, 0, true},
        // No variation: no path records, noise strength 0.005.
        TwinCase{"no variation", 48, 1, 0.0f, 0.3f, 1, false},
        // Enough root traces that channels carry more than 20, where the momentum and the
        // pull away from the flow gradient act.
        TwinCase{"many sources", 64, 1, 0.2f, 0.5f, 1, false, 240},
        // From 171 cells on, steering also looks one parent step downstream.
        TwinCase{"steering looks downstream", 256, 0, 0.3f, 0.4f, 1, false},
        // Meander 1 lowers the flow above which every step re-steers to 80; 600 root traces on 64
        // cells carry the main channels well past it.
        TwinCase{"wide meander, steered past the flow threshold", 64, 1, 0.2f, 1.0f, 1, false, 600},
        // From 512 cells on, the root traces each source (n / 512) x density x 4000 / count times:
        // 80 traces here (0.02 x 4000 / 30 = 2.67 per source) where a smaller grid takes 30.
        TwinCase{"root traces every source more than once", 512, 0, 0.3f, 0.2f, 1, false, 30, 0.02f}),
    [](const ::testing::TestParamInfo<TwinCase>& info) {
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

}  // namespace
