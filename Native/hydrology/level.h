#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/large_buffer.h"
#include "interop/map.h"

namespace hydrology {

// Gaussian weights at offsets -2..2 (row, column); constant, shared by every run. Visible to
// the compiler, so the samplers' weights and weight sums fold into the code.
inline constexpr float gaussian_5x5[5][5] = {
    {0.003765f, 0.015019f, 0.023792f, 0.015019f, 0.003765f},
    {0.015019f, 0.059912f, 0.094907f, 0.059912f, 0.015019f},
    {0.023792f, 0.094907f, 0.150342f, 0.094907f, 0.023792f},
    {0.015019f, 0.059912f, 0.094907f, 0.059912f, 0.015019f},
    {0.003765f, 0.015019f, 0.023792f, 0.015019f, 0.003765f},
};
// The table's sum: the divisor of the decimation.
inline constexpr float gaussian_sum = 0.99999803f;

// Below this many cells a pass costs less than waking the thread team. Every pass writes
// its rows independently, so the result is the same either way.
inline constexpr int64_t min_parallel_cells = 16384;
inline bool worth_threads(int64_t cols, int64_t rows) { return cols * rows >= min_parallel_cells; }

// Raw storage for a map whose cells are all written before they are read: no zero-fill, and
// large blocks get huge pages, since faulting in fresh 4 KiB pages costs as much as the flood.
template <class T>
struct block_deleter {
    size_t cells = 0;
    void operator()(T* p) const noexcept { large_buffer::allocator<T>().deallocate(p, cells); }
};
template <class T>
using block_ptr = std::unique_ptr<T, block_deleter<T>>;

// A map over `storage`, which is made for it (contents undefined) and must outlive it.
template <class T>
std::unique_ptr<Map<T>> block_map(Resolution r, block_ptr<T>& storage);
// Zeroes fresh storage with the thread team: on the calling thread alone, the first touch of
// a large grid's pages is a serial stretch as long as a coarse level's flood.
template <class T>
void zero_by_team(Map<T>& map);

// The step from a cell to its parent as one byte, and back. A flood parent is always a
// neighbour or the cell itself; anything else would be coded as staying put.
inline uint8_t downstream_code(int32_t dx, int32_t dy) {
    const bool step = dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1;
    return step ? uint8_t((dx + 1) + 3 * (dy + 1)) : uint8_t(4);
}
inline int32_t downstream_dx(uint8_t code) { return int32_t(code % 3) - 1; }
inline int32_t downstream_dy(uint8_t code) { return int32_t(code / 3) - 1; }

struct HeapEntry {
    float height;
    int32_t x;
    int32_t y;
};

// One level of the hydrology pyramid: the grids the flood, the traces and the breaching
// work on. The root wraps the host's heights; every coarser level owns a decimated copy.
class Level {
public:
    // The root over the host's grid (not owned). With `work_maps_on_demand` this level and
    // every coarser one leave carve, base carve, river flow and scratch to prepare_work_maps.
    Level(int32_t size, float* host_heights, bool noise_enabled, bool work_maps_on_demand = false);
    // The next coarser level of `finer`: decimated heights, and the finer level's residuals.
    explicit Level(Level& finer);
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    int32_t size() const { return resolution.width; }

    // Row y of `coarse` from `fine` by the 5 x 5 Gaussian, fine indices clamped.
    static void downsample_row(const Map<float>& fine, Map<float>& coarse, int32_t y);
    // The transposed Gaussian: value of fine cell (x, y) from the coarse cells whose fine
    // positions lie within 2 of it, normalised by the weights used.
    static float sample_upsampled(const Map<float>& coarse, int32_t x, int32_t y);
    // Rebuilds the finer level's heights (and base heights) from this level and its residuals.
    void reconstruct_finer();
    // Allocates what only the flood and the traces use, when the level's turn comes, so
    // the whole pyramid never holds them at once.
    void prepare_flood();
    // Frees what only the flood and the traces read, once a level is past them.
    void release_flood_maps();
    // Frees the visit states, which nothing past the flood reads.
    void release_visit_state();
    // Frees the parents once the traces need only their step codes.
    void release_parents();
    // Step codes (contents undefined) for drainage_directions to write.
    void prepare_downstream();
    // Frees the residuals once the coarser level has rebuilt this one.
    void release_residuals();
    // Carve, base carve and river flow (zero) when the level's traces come, so levels
    // waiting their turn hold only heights and residuals.
    void prepare_work_maps();
    // Scratch (contents undefined) once the grids that need not coexist with it are gone.
    void prepare_scratch();

    std::unique_ptr<Map<float>> river_flow;         // noise (rivers) only
    std::unique_ptr<Map<float>> carve;
    std::unique_ptr<Map<float>> scratch;
    std::unique_ptr<Map<float>> base_carve;         // noise only
    std::unique_ptr<Map<float2>> flow_direction;    // noise (rivers) only
    std::vector<HeapEntry> heap;
    std::unique_ptr<Map<int2>> parent;
    // Rivers only: each cell's parent as a step code, (dx + 1) + 3 (dy + 1), so the traces
    // follow parent chains through a byte per cell instead of eight.
    std::unique_ptr<Map<uint8_t>> downstream;
    std::unique_ptr<Map<uint8_t>> visit_state;
    std::unique_ptr<Map<float>> residual;
    std::unique_ptr<Map<float>> heights;
    Resolution resolution;
    Level* finer = nullptr;
    bool has_coarser = true;
    std::unique_ptr<Map<float>> base_heights;       // noise only
    std::unique_ptr<Map<float>> base_residual;      // noise only
    int32_t level_index = 0;
    bool noise_enabled = false;
    bool work_maps_on_demand = false;

private:
    void allocate_maps();
    // Own the parent and visit-state cells; the maps above only view them.
    block_ptr<int2> parent_block_;
    block_ptr<uint8_t> visit_block_;
    block_ptr<float2> flow_block_;
    block_ptr<uint8_t> downstream_block_;
};

}  // namespace hydrology
