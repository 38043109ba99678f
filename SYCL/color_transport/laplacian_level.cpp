#include "color_transport/laplacian_level.h"

#include "common/resampling.h"

namespace color_transport {
namespace {

// The four coarse cells a fine cell is built from, 9/16 from the one above it. The coarse
// index is clamped so a fine grid of odd extent reads inside its coarse grid.
struct CoarseTaps {
    size_t cy, cx, ny, nx;
};

CoarseTaps coarse_taps(size_t y, size_t x, size_t rows, size_t columns) {
    const int last_row = int(rows) - 1, last_column = int(columns) - 1;
    const int cy = sycl::min(int(y >> 1), last_row), cx = sycl::min(int(x >> 1), last_column);
    const int ny = sycl::clamp((y & 1) != 0 ? cy + 1 : cy - 1, 0, last_row);
    const int nx = sycl::clamp((x & 1) != 0 ? cx + 1 : cx - 1, 0, last_column);
    return {size_t(cy), size_t(cx), size_t(ny), size_t(nx)};
}

// 9a + 3b + 3c + d of the four taps, before the division by 16.
template <class Accessor>
float tap_sum(const Accessor& g, const CoarseTaps& t) {
    return sycl::fma(3.0f, g[sycl::id<2>(t.ny, t.cx)] + g[sycl::id<2>(t.cy, t.nx)],
                     sycl::fma(9.0f, g[sycl::id<2>(t.cy, t.cx)], g[sycl::id<2>(t.ny, t.nx)]));
}

}  // namespace

void delete_laplacian_level::operator()(LaplacianLevel* level) const { delete level; }

bool can_make_child(sycl::range<2> extent) {
    if (extent.size() == 1) return true;
    return extent[0] >= 2 && extent[1] >= 2 && extent[0] % 2 == 0 && extent[1] % 2 == 0;
}

LaplacianLevel::LaplacianLevel(const Grid& values_, sycl::queue& queue_)
    : queue(&queue_), extent(values_.get_range()), finer(nullptr), values(values_), detail(extent), raised(extent) {}

LaplacianLevel::LaplacianLevel(const Grid& values_, sycl::queue& queue_, LaplacianLevel* finer_)
    : LaplacianLevel(values_, queue_) {
    finer = finer_;
    queue->submit([&](sycl::handler& h) {
        sycl::accessor out(raised, h, sycl::write_only, sycl::no_init);
        h.parallel_for(extent, [=](sycl::item<2> it) { out[it] = 0.0f; });
    });
}

LaplacianLevelPtr LaplacianLevel::make_coarser() {
    // A single cell is its own coarser level.
    Grid coarse = resampling::downsample_magic(values, *queue);
    queue->submit([&](sycl::handler& h) {
        sycl::accessor fine(values, h, sycl::read_only);
        sycl::accessor k(coarse, h, sycl::read_only);
        sycl::accessor out(detail, h, sycl::write_only, sycl::no_init);
        const sycl::range<2> cr = coarse.get_range();
        h.parallel_for(extent, [=](sycl::item<2> it) {
            const CoarseTaps t = coarse_taps(it[0], it[1], cr[0], cr[1]);
            out[it] = sycl::fma(0.0625f, -tap_sum(k, t), fine[it]);
        });
    });
    return LaplacianLevelPtr(new LaplacianLevel(coarse, *queue, this));
}

void LaplacianLevel::rebuild_finer() {
    LaplacianLevel& f = *finer;
    queue->submit([&](sycl::handler& h) {
        sycl::accessor coarse(values, h, sycl::read_only);
        sycl::accessor marks(raised, h, sycl::read_only);
        sycl::accessor fine_detail(f.detail, h, sycl::read_only);
        sycl::accessor fine(f.values, h, sycl::read_write);
        const sycl::range<2> cr = extent;
        h.parallel_for(f.extent, [=](sycl::item<2> it) {
            const CoarseTaps t = coarse_taps(it[0], it[1], cr[0], cr[1]);
            // Any raised source weighs at least 1/16: the detail only returns where none was.
            const float m = tap_sum(marks, t) * 0.0625f;
            fine[it] = sycl::fma(0.0625f, tap_sum(coarse, t), m < 0.001f ? fine_detail[it] : -0.0f);
        });
    });
}

}  // namespace color_transport
