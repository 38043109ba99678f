#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <velun/hydrology.h>

#include "hydrology/level.h"
#include "hydrology/random15.h"
#include "interop/map.h"
#include "interop/progress_reporter.h"

namespace hydrology {

struct PathPoint {
    int32_t x;
    int32_t y;
    float height;
    float base_height;
};

// The defaults a context starts with; the rivers export replaces them with the host's record.
inline constexpr RiversParameters default_rivers_parameters = {0, 0, 0, 0.2f, 0.2f, 200, 0.5f, 0.0f, 1, {0, 0, 0}, 0};

// Levels below the root for a size and a fractional level count: (int)count, capped so
// that the coarsest level keeps at least 2 x 2 cells, and never below 0.
int32_t capped_level_count(int32_t size, double count);
// ln(size) / ln2f - 3 + extra, ln2f the single-precision ln 2 widened to double: slightly
// above ln 2, so a power of two 2^k gives just under k - 3 + extra.
double level_count_estimate(int32_t size, double extra);

// The shared context of river generation and hydrological correction; lives on the
// export's stack for one call.
class Hydrology : public ProgressReporter {
public:
    explicit Hydrology(const InteropBridge& bridge);
    Hydrology(const Hydrology&) = delete;
    Hydrology& operator=(const Hydrology&) = delete;
    ~Hydrology();

    // --- shared ---
    void create_random_directions(int32_t seed);
    // The root over `grid` (not owned), as the current level; see Level for the work maps.
    Level& build_root(int32_t size, float* grid, bool work_maps_on_demand = false);
    // level_count - 1 levels below the root, each announced as work; the last is the coarsest.
    void build_coarser_levels(int32_t level_count);
    // Drops the current (coarsest remaining) level; its finer level becomes current.
    void delete_current_level();
    void raise_single_pit(Level& level, int32_t x, int32_t y);
    void raise_single_pits(Level& level);
    static void min_blur(const Map<float>& in, Map<float>& out);
    static void copy_grid(const Map<float>& in, Map<float>& out);

    // --- drainage flood ---
    static void heap_push(std::vector<HeapEntry>& heap, HeapEntry e);
    static HeapEntry heap_pop(std::vector<HeapEntry>& heap);
    static void seed_border(Level& level);
    void flood(Level& level, bool with_flow_direction);
    // The flood's body over flat cell indices of type Cell (uint32_t or uint64_t); `flood`
    // takes the narrowest that holds the level's cells.
    template <class Cell>
    void flood_cells(Level& level, bool with_flow_direction);

    // --- hydrological correction ---
    void hydrological_correction(float* grid, int32_t size);
    void breach_pits(Level& level);

    // --- rivers ---
    void generate_rivers(int32_t size, float* heights, const float* source_weights);
    // Seeds and floods `level`, then forms its normalised flow directions from the parents.
    void flood_drainage(Level& level);
    // The flood's flow vector of every cell from its parent, normalised; a cell whose parent
    // is itself (a border cell nobody queued) keeps none; and every cell's parent step code.
    static void drainage_directions(Level& level);
    void draw_sources(int32_t size, const float* source_weights);
    void add_noise(Level& root, float strength);
    void write_directions(Level& root);
    void finish_beds_and_banks(Level& root);
    void trace_level(Level& level);
    void trace_river(Level& level, int32_t x, int32_t y);
    void meander_river(Level& level, float x, float y, int32_t trace);
    void smooth_path(Level& level);
    void steer_direction(Level& level, int32_t x, int32_t y, float blend);
    static float smoothed_base_height(const Level& level, int32_t x, int32_t y);
    static void smooth_raised_carve(const Map<float>& in, const Map<float>& base, const Map<float>& river_flow,
                                    Map<float>& out);
    static void deepen_channels(Level& level);
    static void normalize_directions(Map<float2>& directions);
    // With `spare`, the new grid is written into it (allocated when null) and the two are
    // exchanged, so repeated passes reuse one buffer.
    static void smooth_masked(std::unique_ptr<Map<float>>& grid, const Map<float>& mask, bool all, bool zero_empty,
                              float centre, float outside, std::unique_ptr<Map<float>>* spare = nullptr);
    static void smooth_masked(std::unique_ptr<Map<float2>>& grid, const Map<float>& mask, bool all, bool zero_empty,
                              float centre, float outside, std::unique_ptr<Map<float2>>* spare = nullptr);
    static void smooth_water_surface(const Map<float>& mask, std::unique_ptr<Map<float>>& surface,
                                     const Map<float>& heights, std::unique_ptr<Map<float>>* spare = nullptr);
    static void smooth_banks(const Map<float>& heights, const Map<float>& river_flow, const Map<float>& surface,
                             Map<float>& out);

    // Host output grids of the rivers run (null for the correction), and the owned flow vectors.
    std::unique_ptr<Map<float>> river_mask, river_depth, water_surface;
    std::unique_ptr<Map<float2>> flow_vectors;
    std::unique_ptr<Map<float>> direction_r, direction_g, direction_b;

    RiversParameters rivers = default_rivers_parameters;
    CorrectionParameters correction{};

    Level* current_level = nullptr;
    std::vector<float2> sources;
    std::vector<PathPoint> path;
    std::array<float2, 32> directions{};
    bool noise_enabled = false;
    int32_t flood_pass = -1;
    random15 random;

private:
    // Owns the chain: levels[i] has level_index i; the back is the current level.
    std::vector<std::unique_ptr<Level>> levels_;
    // Storage of the flow vectors and of their smoothing's spare grid.
    block_ptr<float2> flow_vectors_block_, spare_block_;
};

}  // namespace hydrology
