#include "erosion/spectral_layer.h"

#include <algorithm>
#include <cstring>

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
        for (int x = 0; x < f->resolution.width; ++x) {
            *residual_map.at(x, y) = *fine.at(x, y) - coarse.sample_upsampled(int2(x, y));
        }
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
    for (int x = 0; x < f.resolution.width; ++x) {
        const int2 p(x, y);
        float c = heights->sample_upsampled(p);
        const float d = *f.residual->at(x, y);
        float e = deposition->sample_upsampled(p);
        float a = activity_mask->sample_upsampled(p);
        const float g = erosion->sample_upsampled(p);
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
        *f.deposition->at(x, y) = e;
        *f.activity_mask->at(x, y) = level_index > 2 ? 0.0f : a;
        *f.erosion->at(x, y) = std::max(0.0f, g - d);
        *f.heights->at(x, y) = c;
    }
}

}  // namespace parallel_erosion
