// The three middle values of a median disc, two ways that give the same bits.
//
// The defining order is a 256-slot bitonic network over the samples padded with the filler;
// sorting 9 real samples that way costs the same as sorting 213. For ordinary samples (no NaN,
// no -0, none above the filler) the padded sort is just the sorted samples followed by fillers,
// and sorted floats are unique bit for bit, so any network that sorts the samples alone picks
// the same three values. NaN and signed zeros compare unordered or equal, so there the outcome
// depends on the network's exact comparator order: such discs keep the 256-slot network.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace median_filter {

// Sample slots past the disc hold this, so they sort after every ordinary height.
inline constexpr float filler = 1e8f;
// Deliberately not exactly one third: a constant grid shrinks by this factor per pass.
inline constexpr float third = 0.333333f;
inline constexpr int32_t max_radius = 8;

// Cells (i, j) with i*i + j*j <= r*r + 2 for i, j in -r..r.
constexpr uint32_t disc_cells(int32_t r) {
    uint32_t n = 0;
    for (int32_t i = -r; i <= r; ++i)
        for (int32_t j = -r; j <= r; ++j)
            if (i * i + j * j <= r * r + 2) ++n;
    return n;
}

namespace detail {

inline constexpr unsigned full_slots = 256;

// Orders each pair (low[t], high[t]) ascending, or descending, swapping only when strictly out
// of order (never equal values, never a NaN). Written as bitwise selects without branches so
// the loop vectorises.
template <unsigned J, bool Descending>
inline void order_pairs(float* low, float* high) {
    for (unsigned t = 0; t < J; ++t) {
        const float a = low[t], b = high[t];
        const uint32_t ai = sycl::bit_cast<uint32_t>(a), bi = sycl::bit_cast<uint32_t>(b);
        const uint32_t swap = 0u - uint32_t(Descending ? a < b : a > b);
        low[t] = sycl::bit_cast<float>((ai & ~swap) | (bi & swap));
        high[t] = sycl::bit_cast<float>((bi & ~swap) | (ai & swap));
    }
}

// Bitonic network over all slots: for k = 2, 4, ..., Slots and j = k/2, ..., 1, slot i (bit
// j clear) and slot i + j are ordered ascending where i & k is 0 and descending otherwise.
// Inside a block of 2j slots the direction is the same; k and j are compile-time constants.
template <unsigned Slots, unsigned K, unsigned J>
inline void bitonic_step(float* s) {
    for (unsigned base = 0; base < Slots; base += 2 * J) {
        if ((base & K) == 0)
            order_pairs<J, false>(s + base, s + base + J);
        else
            order_pairs<J, true>(s + base, s + base + J);
    }
    if constexpr (J > 1) bitonic_step<Slots, K, J / 2>(s);
}

template <unsigned Slots, unsigned K = 2>
inline void bitonic_sort(float* s) {
    bitonic_step<Slots, K, K / 2>(s);
    if constexpr (K < Slots) bitonic_sort<Slots, K * 2>(s);
}

inline float sum_of_middle(const float* sorted, unsigned n) {
    const unsigned m = n / 2;
    return ((sorted[m + 1] + sorted[m]) + sorted[m - 1]) * third;
}

// The defining form: n samples (3 <= n <= 256) padded with the filler, all 256 slots sorted.
inline float middle_of_full_network(const float* samples, unsigned n) {
    float s[full_slots];
    for (unsigned k = 0; k < n; ++k) s[k] = samples[k];
    for (unsigned k = n; k < full_slots; ++k) s[k] = filler;
    bitonic_sort<full_slots>(s);
    return sum_of_middle(s, n);
}

// A sample a sorting network of the samples alone may place differently from the full one.
inline bool unusual_sample(float v) {
    return !(v <= filler) || sycl::bit_cast<uint32_t>(v) == 0x80000000u;
}

// Batcher's odd-even merge sort of n slots, every comparator putting the smaller value in the
// lower slot, with the comparators that cannot reach the slots m - 1 .. m + 1 dropped.
struct comparator {
    uint8_t low, high;
};

template <class Visit>
constexpr void batcher_network(unsigned n, Visit visit) {
    for (unsigned p = 1; p < n; p += p)
        for (unsigned k = p; k > 0; k /= 2)
            for (unsigned j = k % p; j + k < n; j += k + k)
                for (unsigned i = 0; i < k && i + j + k < n; ++i)
                    if ((i + j) / (p + p) == (i + j + k) / (p + p)) visit(i + j, i + j + k);
}

constexpr unsigned batcher_size(unsigned n) {
    unsigned c = 0;
    batcher_network(n, [&](unsigned, unsigned) { ++c; });
    return c;
}

template <unsigned N>
struct pruned_network {
    comparator list[batcher_size(N)]{};
    unsigned count = 0;
};

template <unsigned N>
constexpr pruned_network<N> build_selection_network() {
    static_assert(N >= 3 && N <= full_slots);
    constexpr unsigned total = batcher_size(N);
    comparator all[total]{};
    unsigned c = 0;
    batcher_network(N, [&](unsigned a, unsigned b) { all[c++] = comparator{uint8_t(a), uint8_t(b)}; });
    bool needed[N]{};
    needed[N / 2 - 1] = needed[N / 2] = needed[N / 2 + 1] = true;
    bool keep[total]{};
    for (unsigned t = total; t-- > 0;) {
        if (!needed[all[t].low] && !needed[all[t].high]) continue;
        keep[t] = true;
        needed[all[t].low] = needed[all[t].high] = true;
    }
    pruned_network<N> out;
    for (unsigned t = 0; t < total; ++t)
        if (keep[t]) out.list[out.count++] = all[t];
    return out;
}

template <unsigned N>
inline constexpr pruned_network<N> selection_network = build_selection_network<N>();

// Sorts far enough that slots m - 1 .. m + 1 of s[0..N) hold their sorted values, for W
// neighbouring cells at once (s[slot][lane]); only valid for discs without unusual samples.
// The two rows of a comparator are always different slots; saying so lets the lanes vectorise
// without an aliasing check.
template <unsigned W>
inline void order_rows(float* __restrict low, float* __restrict high) {
#pragma GCC unroll 16
    for (unsigned w = 0; w < W; ++w) {
        const float a = low[w], b = high[w];
        const uint32_t ai = sycl::bit_cast<uint32_t>(a), bi = sycl::bit_cast<uint32_t>(b);
        const uint32_t swap = 0u - uint32_t(a > b);
        low[w] = sycl::bit_cast<float>((ai & ~swap) | (bi & swap));
        high[w] = sycl::bit_cast<float>((bi & ~swap) | (ai & swap));
    }
}

template <unsigned N, unsigned W>
inline void select_middle(float (*s)[W]) {
    constexpr const pruned_network<N>& net = selection_network<N>;
    for (unsigned t = 0; t < net.count; ++t) order_rows<W>(s[net.list[t].low], s[net.list[t].high]);
}

// The same value as middle_of_full_network for a disc of N samples, whatever they hold.
template <unsigned N>
inline float middle_of_disc(const float* samples) {
    float s[N][1];
    bool unusual = false;
    for (unsigned k = 0; k < N; ++k) {
        s[k][0] = samples[k];
        unusual |= unusual_sample(samples[k]);
    }
    if (unusual) return middle_of_full_network(samples, N);
    select_middle<N, 1>(s);
    const unsigned m = N / 2;
    return ((s[m + 1][0] + s[m][0]) + s[m - 1][0]) * third;
}

}  // namespace detail
}  // namespace median_filter
