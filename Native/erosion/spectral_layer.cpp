#include "erosion/spectral_layer.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <tbb/parallel_for.h>

#include "common/large_buffer.h"
#include "interop/resampling.h"

namespace parallel_erosion {

namespace {

// A level's own grids are fresh memory: large pages and a clearing spread over the workers keep
// their first-touch faults from costing as much as the erosion itself.
template <class T>
std::unique_ptr<Map<T>> owned_map(Resolution r, bool zeroed) {
    auto map = std::make_unique<Map<T>>(r);
    large_buffer::advise_huge_pages(map->data, size_t(r.cells()) * sizeof(T));
    if (zeroed) {
        tbb::parallel_for(0, r.height, [&](int y) {
            std::memset(static_cast<void*>(map->at(0, y)), 0, size_t(r.width) * sizeof(T));
        });
    }
    return map;
}

// Map::sample_upsampled along one fine row: the two coarse rows it reads are found once, and
// columns clear of the edges skip the clamps. Every value has the same bits as the map's own.
class UpsampledRow {
public:
    UpsampledRow(const Map<float>& coarse, int y) : coarse_(coarse), y_(y) {
        const int cy = std::clamp(y >> 1, 0, coarse.height - 1);
        const int ny = std::clamp((y & 1) ? cy + 1 : cy - 1, 0, coarse.height - 1);
        near_ = coarse.at(0, cy);
        far_ = coarse.at(0, ny);
    }
    // Fine columns from 2 to inner_end() - 1 read only columns inside the coarse row.
    int inner_end() const { return 2 * coarse_.width - 2; }
    float inner(int x) const {
        const int cx = x >> 1, nx = (x & 1) ? cx + 1 : cx - 1;
        return (((9.0f * near_[cx] + 3.0f * near_[nx]) + 3.0f * far_[cx]) + far_[nx]) * 0.0625f;
    }
    float edge(int x) const { return coarse_.sample_upsampled(int2(x, y_)); }

private:
    const Map<float>& coarse_;
    int y_;
    const float* near_;
    const float* far_;
};

// Runs `cell(x, inner)` over a fine row of `width` columns; `inner` (std::true_type or
// std::false_type) tells whether column x is clear of the coarse edges.
template <class Cell>
void for_fine_columns(int width, int inner_end, const Cell& cell) {
    const int begin = std::min(2, width), end = std::max(begin, std::min(width, inner_end));
    for (int x = 0; x < begin; ++x) cell(x, std::false_type{});
    for (int x = begin; x < end; ++x) cell(x, std::true_type{});
    for (int x = end; x < width; ++x) cell(x, std::false_type{});
}

template <bool inner>
float upsampled(const UpsampledRow& row, int x) {
    if constexpr (inner) {
        return row.inner(x);
    } else {
        return row.edge(x);
    }
}

}  // namespace

SpectralLayer::SpectralLayer(Resolution r, float* g1, float* g2, float* g3, float* g4, float* g5, float* g6)
    : resolution(r) {
    heights = std::make_unique<Map<float>>(r, g1);
    flow_map = std::make_unique<Map<float>>(r, g3);
    deposition = std::make_unique<Map<float>>(r, g4);
    activity_mask = std::make_unique<Map<float>>(r, g5);
    erosion = std::make_unique<Map<float>>(r, g6);
    if (g2 != nullptr) spawn_mask = std::make_unique<Map<float>>(r, g2);
}

SpectralLayer::SpectralLayer(SpectralLayer* f, bool cleared) : resolution(f->resolution >> 1), finer(f) {
    heights = resampling::downsample_map_magic(f->heights.get());
    erosion = owned_map<float>(resolution, cleared);
    deposition = owned_map<float>(resolution, cleared);
    activity_mask = owned_map<float>(resolution, cleared);
    if (f->spawn_mask) spawn_mask = resampling::downsample_map_magic_sharp(f->spawn_mask.get());

    f->residual = owned_map<float>(f->resolution, false);
    const Map<float>& fine = *f->heights;
    const Map<float>& coarse = *heights;
    Map<float>& residual_map = *f->residual;
    tbb::parallel_for(0, f->resolution.height, [&](int y) {
        const UpsampledRow up(coarse, y);
        const float* fine_row = fine.at(0, y);
        float* out = residual_map.at(0, y);
        for_fine_columns(f->resolution.width, up.inner_end(), [&](int x, auto inner) {
            out[x] = fine_row[x] - upsampled<inner>(up, x);
        });
    });
}

// Every field is written here, so the fresh map needs no clearing of its own.
void SpectralLayer::gather_cell_grids() {
    changes = owned_map<ChangeCell>(resolution, false);
    tbb::parallel_for(0, resolution.height, [&](int y) {
        ChangeCell* cells = changes->at(0, y);
        const float* d = deposition->at(0, y);
        const float* a = activity_mask->at(0, y);
        const float* e = erosion->at(0, y);
        if (flow_map) {
            const float* f = flow_map->at(0, y);
            for (int x = 0; x < resolution.width; ++x) cells[x] = ChangeCell{0, 0, f[x], d[x], a[x], e[x]};
        } else {
            for (int x = 0; x < resolution.width; ++x) cells[x] = ChangeCell{0, 0, 0.0f, d[x], a[x], e[x]};
        }
    });
}

void SpectralLayer::scatter_cell_grids(float activity_decay, bool finished_flow) {
    tbb::parallel_for(0, resolution.height, [&](int y) {
        const ChangeCell* cells = changes->at(0, y);
        float* d = deposition->at(0, y);
        float* a = activity_mask->at(0, y);
        float* e = erosion->at(0, y);
        for (int x = 0; x < resolution.width; ++x) {
            d[x] = cells[x].deposition;
            a[x] = std::max(0.0f, cells[x].activity - activity_decay * cells[x].flow);
            e[x] = cells[x].erosion;
        }
        if (flow_map) {
            float* f = flow_map->at(0, y);
            if (finished_flow) {
                for (int x = 0; x < resolution.width; ++x) f[x] = std::min(1.0f, 0.001f * cells[x].flow);
            } else {
                for (int x = 0; x < resolution.width; ++x) f[x] = cells[x].flow;
            }
        }
    });
    changes.reset();
}

void SpectralLayer::reconstruct_previous_layer(int y, float s, int level_index) {
    SpectralLayer& f = *finer;
    const UpsampledRow up_heights(*heights, y), up_deposition(*deposition, y), up_activity(*activity_mask, y),
        up_erosion(*erosion, y);
    const float* residual_row = f.residual->at(0, y);
    float* heights_row = f.heights->at(0, y);
    float* deposition_row = f.deposition->at(0, y);
    float* activity_row = f.activity_mask->at(0, y);
    float* erosion_row = f.erosion->at(0, y);
    for_fine_columns(f.resolution.width, up_heights.inner_end(), [&](int x, auto inner) {
        float c = upsampled<inner>(up_heights, x);
        const float d = residual_row[x];
        float e = upsampled<inner>(up_deposition, x);
        float a = upsampled<inner>(up_activity, x);
        const float g = upsampled<inner>(up_erosion, x);
        if (e > 0.0f) {
            if (e <= d) {
                // The detail reappears only in proportion to how little the coarse level eroded.
                c += std::max(0.1f, std::min(1.0f, s / g)) * (d - e);
                e = 0.0f;
                a = 0.0f;
            } else if (d > 0.0f) {
                const float h = std::min(2.0f * s / e - 0.25f, 1.0f) * d;
                c += h;
                e -= h;
            }
        } else {
            c += d;
        }
        deposition_row[x] = e;
        activity_row[x] = level_index > 2 ? 0.0f : a;
        erosion_row[x] = std::max(0.0f, g - d);
        heights_row[x] = c;
    });
}

}  // namespace parallel_erosion
