#include "thermal/kernels.h"

namespace thermal {
namespace {

// A neighbour's offset as a type, so each visit compiles with constant offsets and weight.
template <int DY, int DX>
struct Offset {
    static constexpr int dy = DY, dx = DX;
    static constexpr bool diagonal = DX != 0 && DY != 0;
};

// Neighbours are visited row by row (dy, then dx); the order fixes the last bits of the sums.
template <class Visit>
[[gnu::always_inline]] inline void for_each_neighbour(Visit&& visit) {
    visit(Offset<-1, -1>{});
    visit(Offset<-1, 0>{});
    visit(Offset<-1, 1>{});
    visit(Offset<0, -1>{});
    visit(Offset<0, 1>{});
    visit(Offset<1, -1>{});
    visit(Offset<1, 0>{});
    visit(Offset<1, 1>{});
}

inline bool is_interior(std::uint32_t y, std::uint32_t x, std::uint32_t H, std::uint32_t W) {
    return x != 0 && y != 0 && x + 1 < W && y + 1 < H;
}

// The transport kernels read eight neighbours in up to five grids per cell: through plain row-major
// pointers, each neighbour costs one index for all grids instead of one per grid.
template <class Accessor>
inline auto* data_of(const Accessor& a) {
    return a.template get_multi_ptr<sycl::access::decorated::no>().get();
}

// Linear index of cell `i`'s neighbour O in rows of W cells.
template <class O>
inline std::size_t at(std::size_t i, std::size_t W, O) {
    return std::size_t(std::ptrdiff_t(i) + O::dy * std::ptrdiff_t(W) + O::dx);
}

// v, or +0 when `keep` is false. A mask on the bits, because compilers turn a plain select into
// a branch, and which neighbours lie lower or sent material is a coin toss on rough terrain.
inline float kept_or_zero(float v, bool keep) {
    const std::uint32_t mask = keep ? ~std::uint32_t(0) : 0u;
    return sycl::bit_cast<float>(sycl::bit_cast<std::uint32_t>(v) & mask);
}

// The positive part of v: fmax(v, 0) for every value arithmetic can give (a quiet NaN and -0
// both yield +0).
inline float positive_part(float v) { return kept_or_zero(v, v > 0.0f); }

// A drop weighted for its neighbour: orthogonal drops are used as they are.
template <class O>
inline float weighted_drop(float drop, O) {
    return positive_part(O::diagonal ? drop * diagonal_weight : drop);
}

// Net change t of a cell's material: its departing (negative) amount plus the arrivals less the
// removed fraction, then the step applied to both the surface and the layer.
template <class Read, class ReadWrite, class Write, class Mask>
void settle_cell(sycl::id<2> cell, float arrived, float h, const Read& loose, const ReadWrite& next_loose,
                 const Write& next_heights, const Mask& removal_mask, float removal, bool use_mask, bool directed) {
    const float m = use_mask ? removal_mask[cell] : 1.0f;
    const float kept = -sycl::fma(removal, m, -1.0f);
    const float t = sycl::fma(kept, arrived, next_loose[cell]);
    const float k = directed ? directed_step : plain_step;
    next_heights[cell] = sycl::fma(k, t, h);
    next_loose[cell] = sycl::fma(k, t, loose[cell]);
}

template <class Write, class Mask>
void apply_weathering(sycl::id<2> cell, float slope, float curvature, const WeatheringValues& v, float rate,
                      const Write& loose, const Write& weathering, const Mask& mask) {
    const float old = loose[cell];
    float w = weathered_amount(slope, curvature, old, v, rate);
    if (v.use_mask) w = w * mask[cell];
    loose[cell] = old + w;
    weathering[cell] = weathering[cell] + w;
}

// Scaled gradient a directed round follows: stretched below the talus slope, shrunk with the
// cube of the ratio above it.
inline sycl::float2 direction_of(float slope, sycl::float2 gradient, const WeatheringValues& v) {
    const float t = v.slope_scale * slope;
    if (!(t > 0.5f * v.talus_slope)) return sycl::float2(0.0f, 0.0f);
    const float q = v.talus_slope / t;
    const float f = q * (v.talus_slope < t ? q * q : 1.0f);
    return sycl::float2(gradient.x() * f, gradient.y() * f);
}

// Sum of interior cell i's weighted drops towards its eight neighbours.
inline float plain_outflow(std::size_t i, std::size_t W, float c, const float* heights) {
    float sum = 0.0f;
    for_each_neighbour([&](auto o) { sum += weighted_drop(c - heights[at(i, W, o)], o); });
    return sum;
}

// The same with every drop biased by the cell's direction (X, Y).
inline float directed_outflow(std::size_t i, std::size_t W, float c, float X, float Y, const float* heights) {
    float sum = 0.0f;
    for_each_neighbour([&](auto o) {
        const float drop = ((c - heights[at(i, W, o)]) + float(o.dx) * X) + float(o.dy) * Y;
        sum += weighted_drop(drop, o);
    });
    return sum;
}

// What an interior cell at height c receives from its higher neighbours in a plain round;
// `sends(n, sent)` says whether neighbour n gave anything. A share that was not sent is
// replaced by +0 rather than branched around (the senders vary from cell to cell, so the
// branch is a coin toss): the sum starts at +0 and never becomes -0, so adding +0 leaves it as
// it was.
template <class Sends>
float plain_arrivals(std::size_t i, std::size_t W, float c, const float* heights, const float* loose,
                     const float* outflow, const Sends& sends) {
    float arrived = 0.0f;
    for_each_neighbour([&](auto o) {
        const std::size_t n = at(i, W, o);
        const float sent = outflow[n];
        const float share = weighted_drop(heights[n] - c, o) * sycl::fmin(loose[n], sent) / sent;
        arrived += kept_or_zero(share, sends(n, sent));
    });
    return arrived;
}

}  // namespace

void submit_weathering(sycl::queue& queue, Grid& heights, Grid& loose, Grid& weathering, Grid& weathering_mask,
                       Grid& slope, const WeatheringValues& values) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor msk{weathering_mask, h, sycl::read_only};
        sycl::accessor lse{loose, h, sycl::read_write};
        sycl::accessor wth{weathering, h, sycl::read_write};
        sycl::accessor slp{slope, h, sycl::write_only};
        const WeatheringValues v = values;
        h.parallel_for(heights.get_range(), [=](sycl::item<2> item) {
            float s, c;
            sycl::float2 g;
            find_slope_and_curvature(item.get_id(), hgt, s, c, g);
            slp[item.get_id()] = s;
            apply_weathering(item.get_id(), s, c, v, plain_weathering_rate, lse, wth, msk);
        });
    });
}

void submit_directed_weathering(sycl::queue& queue, Grid& heights, Grid& loose, Grid& weathering,
                                Grid& weathering_mask, Grid& direction_x, Grid& direction_y,
                                const WeatheringValues& values) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor msk{weathering_mask, h, sycl::read_only};
        sycl::accessor lse{loose, h, sycl::read_write};
        sycl::accessor wth{weathering, h, sycl::read_write};
        sycl::accessor dxa{direction_x, h, sycl::write_only};
        sycl::accessor dya{direction_y, h, sycl::write_only};
        const WeatheringValues v = values;
        h.parallel_for(heights.get_range(), [=](sycl::item<2> item) {
            float s, c;
            sycl::float2 g;
            find_slope_and_curvature(item.get_id(), hgt, s, c, g);
            const sycl::float2 d = direction_of(s, g, v);
            dxa[item.get_id()] = d.x();
            dya[item.get_id()] = d.y();
            apply_weathering(item.get_id(), s, c, v, directed_weathering_rate, lse, wth, msk);
        });
    });
}

void submit_outflow(sycl::queue& queue, Grid& heights, Grid& loose, Grid& slope, Grid& outflow, Grid& next_loose,
                    float talus_threshold) {
    const auto range = heights.get_range();
    const auto H = std::uint32_t(range[0]), W = std::uint32_t(range[1]);
    queue.submit([&](sycl::handler& h) {
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor lse{loose, h, sycl::read_only};
        sycl::accessor slp{slope, h, sycl::read_only};
        sycl::accessor out{outflow, h, sycl::write_only};
        sycl::accessor nxt{next_loose, h, sycl::write_only};
        h.parallel_for(range, [=](sycl::item<2> item) {
            const auto y = std::uint32_t(item[0]), x = std::uint32_t(item[1]);
            const sycl::id<2> cell = item.get_id();
            float sum = 0.0f;
            if (slp[cell] > talus_threshold && is_interior(y, x, H, W))
                sum = plain_outflow(std::size_t(y) * W + x, W, hgt[cell], data_of(hgt));
            out[cell] = sum;
            nxt[cell] = -sycl::fmin(lse[cell], sum);
        });
    });
}

void submit_gather(sycl::queue& queue, Grid& loose, Grid& slope, Grid& heights, Grid& removal_mask, Grid& outflow,
                   Grid& next_loose, Grid& next_heights, float talus_threshold, float removal, bool use_removal_mask,
                   bool directed) {
    const auto range = heights.get_range();
    const auto H = std::uint32_t(range[0]), W = std::uint32_t(range[1]);
    queue.submit([&](sycl::handler& h) {
        sycl::accessor lse{loose, h, sycl::read_only};
        sycl::accessor slp{slope, h, sycl::read_only};
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor msk{removal_mask, h, sycl::read_only};
        sycl::accessor out{outflow, h, sycl::read_only};
        sycl::accessor nxt{next_loose, h, sycl::read_write};
        sycl::accessor nhg{next_heights, h, sycl::write_only};
        h.parallel_for(range, [=](sycl::item<2> item) {
            const auto y = std::uint32_t(item[0]), x = std::uint32_t(item[1]);
            const sycl::id<2> cell = item.get_id();
            const float c = hgt[cell];
            float arrived = 0.0f;
            if (is_interior(y, x, H, W)) {
                const float* slopes = data_of(slp);
                arrived = plain_arrivals(std::size_t(y) * W + x, W, c, data_of(hgt), data_of(lse), data_of(out),
                                         [&](std::size_t n, float sent) {
                                             return !(slopes[n] <= talus_threshold || sent <= 0.0f);
                                         });
            }
            settle_cell(cell, arrived, c, lse, nxt, nhg, msk, removal, use_removal_mask, directed);
        });
    });
}

void submit_directed_outflow(sycl::queue& queue, Grid& heights, Grid& loose, Grid& direction_x, Grid& direction_y,
                             Grid& outflow, Grid& next_loose) {
    const auto range = heights.get_range();
    const auto H = std::uint32_t(range[0]), W = std::uint32_t(range[1]);
    queue.submit([&](sycl::handler& h) {
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor lse{loose, h, sycl::read_only};
        sycl::accessor dxa{direction_x, h, sycl::read_only};
        sycl::accessor dya{direction_y, h, sycl::read_only};
        sycl::accessor out{outflow, h, sycl::write_only};
        sycl::accessor nxt{next_loose, h, sycl::write_only};
        h.parallel_for(range, [=](sycl::item<2> item) {
            const auto y = std::uint32_t(item[0]), x = std::uint32_t(item[1]);
            const sycl::id<2> cell = item.get_id();
            float sum = 0.0f;
            if (is_interior(y, x, H, W))
                sum = directed_outflow(std::size_t(y) * W + x, W, hgt[cell], dxa[cell], dya[cell], data_of(hgt));
            out[cell] = sum;
            nxt[cell] = -sycl::fmin(lse[cell], sum);
        });
    });
}

void submit_directed_gather(sycl::queue& queue, Grid& loose, Grid& heights, Grid& outflow, Grid& direction_x,
                            Grid& direction_y, Grid& removal_mask, Grid& next_loose, Grid& next_heights,
                            float removal, bool use_removal_mask, bool directed) {
    const auto range = heights.get_range();
    const auto H = std::uint32_t(range[0]), W = std::uint32_t(range[1]);
    queue.submit([&](sycl::handler& h) {
        sycl::accessor lse{loose, h, sycl::read_only};
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor out{outflow, h, sycl::read_only};
        sycl::accessor dxa{direction_x, h, sycl::read_only};
        sycl::accessor dya{direction_y, h, sycl::read_only};
        sycl::accessor msk{removal_mask, h, sycl::read_only};
        sycl::accessor nxt{next_loose, h, sycl::read_write};
        sycl::accessor nhg{next_heights, h, sycl::write_only};
        h.parallel_for(range, [=](sycl::item<2> item) {
            const auto y = std::uint32_t(item[0]), x = std::uint32_t(item[1]);
            const sycl::id<2> cell = item.get_id();
            const float c = hgt[cell];
            float arrived = 0.0f;
            if (is_interior(y, x, H, W)) {
                const std::size_t i = std::size_t(y) * W + x;
                const float *h = data_of(hgt), *l = data_of(lse), *sent_of = data_of(out);
                const float *X = data_of(dxa), *Y = data_of(dya);
                for_each_neighbour([&](auto o) {
                    const std::size_t n = at(i, W, o);
                    const float sent = sent_of[n];
                    // The sender's own drop towards this cell, with the sender's direction; +0
                    // in place of a share not sent, as in the plain gather.
                    const float drop = ((h[n] - c) - float(o.dx) * X[n]) - float(o.dy) * Y[n];
                    const float share = weighted_drop(drop, o) * sycl::fmin(l[n], sent) / sent;
                    arrived += kept_or_zero(share, !(sent <= 0.0f));
                });
            }
            settle_cell(cell, arrived, c, lse, nxt, nhg, msk, removal, use_removal_mask, directed);
        });
    });
}

void submit_clear(sycl::queue& queue, Grid& loose, Grid& weathering) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor lse{loose, h, sycl::write_only};
        sycl::accessor wth{weathering, h, sycl::write_only};
        h.parallel_for(loose.get_range(), [=](sycl::item<2> item) {
            lse[item.get_id()] = 0.0f;
            wth[item.get_id()] = 0.0f;
        });
    });
}

void submit_detail(sycl::queue& queue, Grid& heights, Grid& coarse_heights, Grid& detail) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor crs{coarse_heights, h, sycl::read_only};
        sycl::accessor dtl{detail, h, sycl::write_only};
        h.parallel_for(heights.get_range(), [=](sycl::item<2> item) {
            const auto y = std::uint32_t(item[0]), x = std::uint32_t(item[1]);
            dtl[item.get_id()] = sycl::fma(upsample_sum(crs, y, x), -0.0625f, hgt[item.get_id()]);
        });
    });
}

void submit_reconstruction(sycl::queue& queue, const ReconstructionGrids& g, float cell_scale,
                           bool use_removal_mask, float removal) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor fh{g.fine_heights, h, sycl::read_write};
        sycl::accessor ch{g.coarse_heights, h, sycl::read_only};
        sycl::accessor fl{g.fine_loose, h, sycl::write_only};
        sycl::accessor cl{g.coarse_loose, h, sycl::read_only};
        sycl::accessor fw{g.fine_weathering, h, sycl::write_only};
        sycl::accessor cw{g.coarse_weathering, h, sycl::read_only};
        sycl::accessor fd{g.fine_detail, h, sycl::read_only};
        sycl::accessor fm{g.fine_removal_mask, h, sycl::read_only};
        sycl::accessor cm{g.coarse_removal_mask, h, sycl::read_only};
        const float s = cell_scale;
        h.parallel_for(g.fine_heights.get_range(), [=](sycl::item<2> item) {
            const auto y = std::uint32_t(item[0]), x = std::uint32_t(item[1]);
            const sycl::id<2> cell = item.get_id();
            const float Hc = upsample_sum(ch, y, x) * 0.0625f;
            const float L = upsample_sum(cl, y, x) * 0.0625f;
            const float weathering_sum = upsample_sum(cw, y, x);
            const float Wt = weathering_sum * 0.0625f;
            const float d = fd[cell];
            // The coarse loose layer buries the fine detail; only what rises above it shows,
            // damped where the coarse level weathered strongly.
            float height, layer;
            if (L <= 0.0f) {
                height = Hc + d;
                layer = L;
            } else if (L - d > 0.0f) {
                height = Hc;
                layer = L - d;
            } else {
                const float twice_weathered = 0.125f * weathering_sum;
                const float factor = sycl::fmin(s / sycl::fmax(twice_weathered, s), 1.0f);
                height = sycl::fma(factor, d - L, Hc);
                layer = 0.0f;
            }
            float mf = 1.0f, mc = 1.0f;
            if (use_removal_mask) {
                mf = fm[cell];
                mc = upsample_sum(cm, y, x) * 0.0625f;
            }
            const float a = sycl::fmin(2.0f * sycl::fmax(mf - mc, 0.0f), 1.0f) * removal;
            const float removed = (a > 0.0f && layer > 0.0f) ? a * layer : 0.0f;
            fl[cell] = layer - removed;
            fh[cell] = height - removed;
            fw[cell] = Wt;
        });
    });
}

void submit_copy(sycl::queue& queue, Grid& source, Grid& destination) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor src{source, h, sycl::read_only};
        sycl::accessor dst{destination, h, sycl::write_only};
        h.parallel_for(source.get_range(), [=](sycl::item<2> item) { dst[item.get_id()] = src[item.get_id()]; });
    });
}

}  // namespace thermal
