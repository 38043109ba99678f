#include "hydrology/level.h"

#include <algorithm>
#include <cmath>

namespace hydrology {

namespace {
// Level grids are fresh memory, mostly used once: huge pages keep the first touch of their
// millions of 4 KiB pages from costing as much as the flood.
std::unique_ptr<Map<float>> fresh_grid(Resolution r) {
    auto grid = std::make_unique<Map<float>>(r);
    large_buffer::advise_huge_pages(grid->data, size_t(r.cells()) * sizeof(float));
    return grid;
}

inline int32_t clamp_index(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Coarse taps of one fine coordinate: an even one meets three coarse cells (offsets 2, 0,
// -2), an odd one two (offsets 1, -1). Returns the tap count.
int upsample_taps(int32_t v, int32_t coarse_max, int32_t index[3], int offset[3]) {
    if ((v & 1) == 0) {
        const int32_t c = v / 2;
        index[0] = clamp_index(c - 1, coarse_max);
        index[1] = clamp_index(c, coarse_max);
        index[2] = clamp_index(c + 1, coarse_max);
        offset[0] = 2;
        offset[1] = 0;
        offset[2] = -2;
        return 3;
    }
    index[0] = clamp_index((v - 1) / 2, coarse_max);
    index[1] = clamp_index((v + 1) / 2, coarse_max);
    offset[0] = 1;
    offset[1] = -1;
    return 2;
}
struct Taps {
    int32_t index[3];
    int offset[3];
    int count;
};

Taps taps_of(int32_t v, int32_t coarse_max) {
    Taps t;
    t.count = upsample_taps(v, coarse_max, t.index, t.offset);
    return t;
}

// The taps of every fine column, found once per pass instead of once per cell.
std::vector<Taps> column_taps(int32_t fine_cols, const Map<float>& coarse) {
    std::vector<Taps> columns(static_cast<size_t>(fine_cols));
    for (int32_t x = 0; x < fine_cols; ++x) columns[size_t(x)] = taps_of(x, coarse.resolution.width - 1);
    return columns;
}

// The tap offsets follow from the tap count alone, so each of the four shapes is unrolled
// with its weights known; the sums keep the order of the general loop.
template <int NX, int NY>
inline float sample_shape(const Map<float>& coarse, const Taps& tx, const Taps& ty) {
    float sum = 0.0f, weight = 0.0f;
#pragma GCC unroll 3
    for (int j = 0; j < NY; ++j) {
        const float* row = coarse.at(0, ty.index[j]);
        const int oy = NY == 3 ? 2 - 2 * j : 1 - 2 * j;
#pragma GCC unroll 3
        for (int i = 0; i < NX; ++i) {
            const int ox = NX == 3 ? 2 - 2 * i : 1 - 2 * i;
            const float w = gaussian_5x5[oy + 2][ox + 2];
            sum += w * row[tx.index[i]];
            weight += w;
        }
    }
    return sum / weight;
}

inline float sample_taps(const Map<float>& coarse, const Taps& tx, const Taps& ty) {
    if (tx.count == 3) return ty.count == 3 ? sample_shape<3, 3>(coarse, tx, ty) : sample_shape<3, 2>(coarse, tx, ty);
    return ty.count == 3 ? sample_shape<2, 3>(coarse, tx, ty) : sample_shape<2, 2>(coarse, tx, ty);
}
}  // namespace

Level::Level(int32_t size, float* host_heights, bool noise, bool on_demand)
    : resolution{size, size}, noise_enabled(noise), work_maps_on_demand(on_demand) {
    heights = std::make_unique<Map<float>>(resolution, host_heights);
    allocate_maps();
    if (noise_enabled) base_heights = fresh_grid(resolution);
}

Level::Level(Level& f)
    : resolution(f.resolution >> 1),
      finer(&f),
      level_index(f.level_index + 1),
      noise_enabled(f.noise_enabled),
      work_maps_on_demand(f.work_maps_on_demand) {
    heights = fresh_grid(resolution);
    allocate_maps();
    if (noise_enabled) base_heights = fresh_grid(resolution);

    const int32_t rows = resolution.height;
#pragma omp parallel for schedule(static) if (worth_threads(resolution.width, rows))
    for (int32_t y = 0; y < rows; ++y) {
        downsample_row(*f.heights, *heights, y);
        if (noise_enabled) downsample_row(*f.base_heights, *base_heights, y);
    }

    const int32_t fine_rows = f.resolution.height, fine_cols = f.resolution.width;
    const std::vector<Taps> columns = column_taps(fine_cols, *heights);
#pragma omp parallel for schedule(static) if (worth_threads(fine_cols, fine_rows))
    for (int32_t y = 0; y < fine_rows; ++y) {
        const Taps ty = taps_of(y, resolution.height - 1);
        for (int32_t x = 0; x < fine_cols; ++x) {
            const Taps& tx = columns[size_t(x)];
            *f.residual->at(x, y) = *f.heights->at(x, y) - sample_taps(*heights, tx, ty);
            if (noise_enabled)
                *f.base_residual->at(x, y) = *f.base_heights->at(x, y) - sample_taps(*base_heights, tx, ty);
        }
    }
}

void Level::allocate_maps() {
    if (!work_maps_on_demand) {
        prepare_work_maps();
        prepare_scratch();
    }
    if (noise_enabled) base_residual = fresh_grid(resolution);
    residual = fresh_grid(resolution);
}

namespace {
// A zero grid whose pages the thread team touches first, not the calling thread alone.
std::unique_ptr<Map<float>> zero_grid(Resolution r) {
    auto grid = fresh_grid(r);
    const int32_t rows = r.height, cols = r.width;
#pragma omp parallel for schedule(static) if (worth_threads(cols, rows))
    for (int32_t y = 0; y < rows; ++y) std::fill_n(grid->at(0, y), cols, 0.0f);
    return grid;
}
}  // namespace

void Level::prepare_work_maps() {
    if (!carve) carve = zero_grid(resolution);
    if (noise_enabled) {
        if (!river_flow) river_flow = zero_grid(resolution);
        if (!base_carve) base_carve = zero_grid(resolution);
    }
}

void Level::prepare_scratch() {
    // Every pass that uses it writes all of it first.
    if (!scratch) scratch = fresh_grid(resolution);
}

namespace {
template <class T>
block_ptr<T> allocate_block(Resolution r) {
    const size_t cells = size_t(r.cells());
    return block_ptr<T>(large_buffer::allocator<T>().allocate(cells), block_deleter<T>{cells});
}
}  // namespace

template <class T>
std::unique_ptr<Map<T>> block_map(Resolution r, block_ptr<T>& storage) {
    storage = allocate_block<T>(r);
    return std::make_unique<Map<T>>(r, storage.get());
}

template <class T>
void zero_by_team(Map<T>& map) {
    const int32_t rows = map.resolution.height, cols = map.resolution.width;
#pragma omp parallel for schedule(static) if (worth_threads(cols, rows))
    for (int32_t y = 0; y < rows; ++y) std::fill_n(map.at(0, y), cols, T{});
}

template std::unique_ptr<Map<float2>> block_map(Resolution, block_ptr<float2>&);
template void zero_by_team(Map<float2>&);
template void zero_by_team(Map<int2>&);
template void zero_by_team(Map<uint8_t>&);

void Level::prepare_flood() {
    // The heap grows with the flood's front, far below the cell count; no reserve.
    // The flood queues every interior cell once, writing its parent then; the border's
    // parents are read only by passes that write them first. The team still touches every
    // page first: faulting them in (huge pages compacted on demand) inside the flood is serial.
    if (!parent) {
        parent = block_map(resolution, parent_block_);
        zero_by_team(*parent);
    }
    if (!visit_state) {
        visit_state = block_map(resolution, visit_block_);
        zero_by_team(*visit_state);
    }
    if (noise_enabled && !flow_direction) {
        flow_direction = block_map(resolution, flow_block_);
        zero_by_team(*flow_direction);
    }
}

void Level::downsample_row(const Map<float>& fine, Map<float>& coarse, int32_t y) {
    const int32_t fw = fine.resolution.width - 1, fh = fine.resolution.height - 1;
    const float* rows[5];
    for (int dr = -2; dr <= 2; ++dr) rows[dr + 2] = fine.at(0, clamp_index(2 * y + dr, fh));
    float* out = coarse.at(0, y);
    const auto sample = [&](int32_t x, auto column) {
        float sum = 0.0f;
#pragma GCC unroll 5
        for (int r = 0; r < 5; ++r)
#pragma GCC unroll 5
            for (int c = 0; c < 5; ++c) sum += gaussian_5x5[r][c] * rows[r][column(c)];
        out[x] = sum / gaussian_sum;
    };
    for (int32_t x = 0; x < coarse.resolution.width; ++x) {
        // Only the outermost columns reach past the edge; the rest read straight across.
        if (x >= 1 && 2 * x + 2 <= fw) {
            sample(x, [x](int c) { return 2 * x - 2 + c; });
        } else {
            sample(x, [x, fw](int c) { return clamp_index(2 * x - 2 + c, fw); });
        }
    }
}

float Level::sample_upsampled(const Map<float>& coarse, int32_t x, int32_t y) {
    return sample_taps(coarse, taps_of(x, coarse.resolution.width - 1), taps_of(y, coarse.resolution.height - 1));
}

void Level::reconstruct_finer() {
    Level& f = *finer;
    const int32_t rows = f.resolution.height, cols = f.resolution.width;
    const std::vector<Taps> columns = column_taps(cols, *heights);
#pragma omp parallel for schedule(static) if (worth_threads(cols, rows))
    for (int32_t y = 0; y < rows; ++y) {
        const Taps ty = taps_of(y, resolution.height - 1);
        for (int32_t x = 0; x < cols; ++x) {
            const Taps& tx = columns[size_t(x)];
            *f.heights->at(x, y) = sample_taps(*heights, tx, ty) + *f.residual->at(x, y);
            if (noise_enabled) {
                const float r = *f.base_residual->at(x, y);
                // Details below the coarse surface fade where rivers ran, so beds stay smooth.
                const float k = r > 0.0f ? 1.0f : std::exp(-0.25f * sample_taps(*river_flow, tx, ty));
                *f.base_heights->at(x, y) = sample_taps(*base_heights, tx, ty) + k * r;
            }
        }
    }
}

void Level::release_flood_maps() {
    std::vector<HeapEntry>().swap(heap);
    release_parents();
    downstream.reset();
    downstream_block_.reset();
    release_visit_state();
    flow_direction.reset();
    flow_block_.reset();
}

void Level::release_parents() {
    parent.reset();
    parent_block_.reset();
}

void Level::prepare_downstream() {
    if (!downstream) downstream = block_map(resolution, downstream_block_);
}

void Level::release_visit_state() {
    visit_state.reset();
    visit_block_.reset();
}

void Level::release_residuals() {
    residual.reset();
    base_residual.reset();
}

}  // namespace hydrology
