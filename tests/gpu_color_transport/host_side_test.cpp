// Seeding, shuffles, directions and the batch plan against the plain twin and hand values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "color_transport/color_transport.h"
#include "color_transport/seeding.h"
#include "gpu_color_transport/naive_color_transport.h"

namespace {

using naive_ct::Field;

using naive_ct::bits;

// Adapts the library seeder to the twin's form. A non-null density turns the per-cell draw on and
// keeps a cell when the draw u is below its density. The lambda dereferences density, so it relies
// on the flag being false whenever density is null.
std::vector<sycl::float2> library_points(int W, int H, uint32_t seed, const Field* density) {
    return color_transport::seed_points(W, H, seed, density != nullptr,
                                        [&](int32_t y, int32_t x, float u) { return u < density->at(y, x); });
}

// Compares bit patterns, not values, so a one-ulp difference fails and NaN or signed zero must
// match exactly. The size assertion stops the loop before it reads past the shorter vector.
void expect_same_points(const std::vector<sycl::float2>& a, const std::vector<naive_ct::Point>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(bits(a[i].x()), bits(b[i].x)) << i;
        EXPECT_EQ(bits(a[i].y()), bits(b[i].y)) << i;
    }
}

TEST(ColorTransportSeeding, MatchesTheTwinWithAndWithoutDensity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Field density(7, 5);
    // One case per outcome of the twin's test !(u < d): 0 and -1 never pass, and 1.5 always
    // passes. NaN compares false and never passes. 1.0 fails whenever the draw rounds up to
    // exactly 1.
    const float values[] = {0.0f, -1.0f, 1.5f, nan, 0.5f, 1.0f, 0.25f};
    for (size_t i = 0; i < density.cells(); ++i) density.v[i] = values[i % 7];
    // The seeds cover the zero replacement and both ends of the 32-bit range.
    for (uint32_t seed : {0u, 1u, 0xA2351342u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        expect_same_points(library_points(7, 5, seed, nullptr), naive_ct::seed_points(7, 5, seed, nullptr));
        expect_same_points(library_points(7, 5, seed, &density), naive_ct::seed_points(7, 5, seed, &density));
    }
    // Seed 0 draws the stream of 0xA2351342.
    expect_same_points(library_points(7, 5, 0, &density), naive_ct::seed_points(7, 5, 0xA2351342u, &density));
}

TEST(ColorTransportSeeding, EveryPointLiesInsideItsCellAndDensityDecides) {
    // Every other cell has density 0, which no draw in [0, 1] is below. So exactly the two cells
    // with density above 1 seed, and the -1 cell never does.
    Field density(6, 4, 0.0f);
    density.at(1, 2) = 1.5f;   // always
    density.at(3, 5) = 2.0f;   // always
    density.at(2, 0) = -1.0f;  // never
    const auto points = library_points(6, 4, 3u, &density);
    // Cells are scanned row by row, so row 1, column 2 comes before row 3, column 5. Truncating a
    // coordinate gives its cell because the offset stays in [0.1, 0.9].
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(int(points[0].x()), 2);
    EXPECT_EQ(int(points[0].y()), 1);
    EXPECT_EQ(int(points[1].x()), 5);
    EXPECT_EQ(int(points[1].y()), 3);
    for (const auto& p : library_points(9, 9, 11u, nullptr)) {
        // Each offset is value times 0.8 / 2^32, added to cell + 0.1, so it lies in [0.1, 0.9].
        // The bounds leave a small margin for float rounding of the sum.
        const float fx = p.x() - std::floor(p.x()), fy = p.y() - std::floor(p.y());
        EXPECT_GE(fx, 0.0999f);
        EXPECT_LE(fx, 0.9001f);
        EXPECT_GE(fy, 0.0999f);
        EXPECT_LE(fy, 0.9001f);
    }
    // The first draw is the row: the hand-computed first point of seed 1.
    uint32_t r = naive_ct::xs(1u);
    // With seed 1 and no density, cell (0, 0) takes one xorshift step for its row. So y = value *
    // spread + 0.1, with the same spread constant and float(0) + 0.1 = 0.1f.
    const float py = std::fma(float(naive_ct::value(r)), 1.86264518e-10f, 0.1f);
    const auto first = library_points(3, 3, 1u, nullptr)[0];
    EXPECT_EQ(bits(first.y()), bits(py));
}

TEST(ColorTransportShuffle, FollowsTheRejectionRuleForEverySeed) {
    // Both sides draw from mt19937 seeded with the raw seed, 0 included. n = 1 draws nothing and n
    // = 2 always accepts its draw. Larger n reach bounds where the rejection branch can fire.
    for (uint32_t seed : {0u, 1u, 14u, 12345u, 0xFFFFFFFFu}) {
        for (size_t n : {size_t(1), size_t(2), size_t(33), size_t(1000)}) {
            std::vector<uint32_t> a(n), b(n);
            for (size_t i = 0; i < n; ++i) a[i] = b[i] = uint32_t(i);
            color_transport::shuffle(a, seed);
            naive_ct::shuffle(b, seed);
            EXPECT_EQ(a, b) << "seed " << seed << ", n " << n;
        }
    }
}

TEST(ColorTransportDirections, UnitTableShuffledWithSeedPlus14) {
    // The twin shuffles with seed + 14 in 32-bit arithmetic, so 0xFFFFFFF2 wraps to 0 and
    // 0xFFFFFFFF to 13. This checks that the library wraps the same way.
    for (uint32_t seed : {0u, 3u, 0xFFFFFFF2u, 0xFFFFFFFFu}) {
        const auto lib = color_transport::shuffled_directions(seed);
        const auto twin = naive_ct::directions(seed);
        ASSERT_EQ(lib.size(), 32u);
        for (size_t k = 0; k < 32; ++k) {
            EXPECT_EQ(bits(lib[k].x()), bits(twin[k].x)) << seed << " " << k;
            EXPECT_EQ(bits(lib[k].y()), bits(twin[k].y)) << seed << " " << k;
        }
    }
    // Entries 8 and 16 of the unshuffled table, bit for bit, found wherever the shuffle put them.
    const auto table = color_transport::shuffled_directions(0);
    // The shuffle can move any entry, so these are searched for by value. The tiny nonzero
    // components are compared by bits, and the exact plus or minus 1 components by value.
    bool found8 = false, found16 = false;
    for (const auto& d : table) {
        found8 |= bits(d.x()) == bits(-4.37113883e-08f) && d.y() == 1.0f;
        found16 |= d.x() == -1.0f && bits(d.y()) == bits(-8.74227766e-08f);
    }
    EXPECT_TRUE(found8);
    EXPECT_TRUE(found16);
}

// One expected plan: batch size and per-batch tail from plan_batches, then the batch count and the
// first batch's split into short and full walkers.
struct PlanCase {
    int32_t N, W, H;
    float path_length;
    int64_t batch;
    int32_t tail;
    int batches;
    int32_t first_short, first_full;
};

TEST(ColorTransportBatchPlan, SplitsAsPlanned) {
    // Worked for the first case: batch = (100 + 31) / 32 = 4 and tail = min(100, 262144) / 32 = 3.
    // That gives 25 batches of 4, each split 4 - 3 = 1 short and 3 full. For a million points the
    // tail caps at 8192, and 31250 - 8192 = 23058.
    const PlanCase cases[] = {
        // batch 4, 25 batches, one short walker each.
        {100, 10, 10, 1.0f, 4, 3, 25, 1, 3},
        // Below 32 points nothing walks the full allowance.
        {20, 5, 4, 1.0f, 1, 0, 20, 1, 0},
        // 32 divides N: no short walker.
        {6400, 80, 80, 1.0f, 200, 200, 32, 0, 200},
        // Above 262144 at most 8192 full walkers per batch.
        {1000000, 1000, 1000, 1.0f, 31250, 8192, 32, 23058, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.N);
        ColorTransportParameters p{};
        p.width = c.W;
        p.height = c.H;
        p.path_length = c.path_length;
        const auto plan = color_transport::plan_batches(c.N, p);
        EXPECT_EQ(plan.batch, c.batch);
        EXPECT_EQ(plan.tail, c.tail);
        int count = 0;
        int64_t walkers = 0;
        // Steps through batch starts the way the run does. The last batch may be shorter, and the
        // walker totals must still add up to N.
        for (int64_t start = 0; start < c.N; start += plan.batch) {
            const auto s = color_transport::split_batch(plan, start);
            if (start == 0) {
                EXPECT_EQ(s.short_walkers, c.first_short);
                EXPECT_EQ(s.full_walkers, c.first_full);
            }
            EXPECT_LE(s.full_walkers, 8192);
            walkers += s.short_walkers + s.full_walkers;
            ++count;
        }
        EXPECT_EQ(count, c.batches);
        EXPECT_EQ(walkers, c.N);
        // Exact float equality needs the plan to form the allowance the same way. W = 10 gives 12
        // steps, so short_steps is 12. W = 1000 gives 1002, and short_steps is capped at 16.
        EXPECT_EQ(plan.full_steps, std::fma(float(c.W), c.path_length, 2.0f));
        EXPECT_EQ(plan.short_steps, std::min(plan.full_steps, 16.0f));
    }
}

// The blend factor moves R = (S + L)(c1 + tail) / D toward N / D by 0.25 + 0.7 N / cells.
TEST(ColorTransportBatchPlan, BlendFactorAgainstAHostComputation) {
    struct Row {
        int32_t N, W, H;
        float path_length;
        int32_t c1;
    };
    // The c1 values are each plan's first short count. The extra c1 = 0 row for a million points
    // does not match the twin's first batch, so that row checks only the formula.
    for (const Row& r : {Row{100, 10, 10, 1.0f, 1}, Row{20, 5, 4, 0.2f, 1}, Row{6400, 80, 80, 2.0f, 0},
                         Row{1000000, 1000, 1000, 0.05f, 23058}, Row{1000000, 1000, 1000, 0.05f, 0}}) {
        ColorTransportParameters p{};
        p.width = r.W;
        p.height = r.H;
        p.path_length = r.path_length;
        const auto plan = color_transport::plan_batches(r.N, p);
        // Worked for the first row: L = S = 12, tail 3, D = 12 + 36 = 48, R = 24 * 4 / 48 = 2, t =
        // 0.95 and N / D is about 2.083. So the expected factor is about 2.079.
        const double L = double(r.W) * r.path_length + 2.0, S = std::min(L, 16.0);
        const double D = r.c1 * S + L * plan.tail;
        const double R = (S + L) * (r.c1 + plan.tail) / D;
        const double t = 0.25 + 0.7 * r.N / (double(r.W) * r.H);
        const double expected = R - t * (R - r.N / D);
        const float alpha = color_transport::blend_factor(plan, r.c1);
        EXPECT_NEAR(alpha, expected, 1e-5 * std::fabs(expected) + 1e-6) << r.N << " " << r.c1;
        // And bit for bit with the twin's recipe in the first batch.
        const auto twin = naive_ct::batches(r.N, p);
        // Bits are compared only when the row's c1 is the twin's first-batch c1, since alpha
        // depends on c1.
        if (twin[0].c1 == r.c1) {
            EXPECT_EQ(bits(alpha), bits(twin[0].alpha));
        }
    }
}

TEST(ColorTransportRecord, PickupIntervalAndOwnColourWeight) {
    // Persistence 0 makes both terms vanish. At 1, the exponential term gives the height and 400 *
    // 0.05^2 = 1 gives it again, hence 200. At 0.5, below 0.95, only the exponential term remains.
    ColorTransportParameters p{};
    p.height = 100;
    p.color_persistence = 0.0f;
    EXPECT_EQ(color_transport::pickup_interval(p), 0.0f);
    p.color_persistence = 1.0f;  // both terms give the height
    EXPECT_NEAR(color_transport::pickup_interval(p), 200.0f, 0.01f);
    p.color_persistence = 0.5f;
    EXPECT_NEAR(color_transport::pickup_interval(p), 100.0 * (std::exp(2.5) - 1.0) / (std::exp(5.0) - 1.0), 1e-3);
    // 16 / (1.9 + 0.1) - 14 = -6, the same beta the twin's run uses in its blend.
    p.transport_strength = 1.9f;
    EXPECT_NEAR(color_transport::own_colour_weight(p), -6.0f, 1e-5f);
}

// A walk allowance of exactly 131072 steps runs; one step more, or an overflowing one, is refused.
TEST(ColorTransportRecord, WalkStepLimit) {
    // With 16 columns the allowance 16 * path_length + 2 is 131070 + 2 = 131072 at 8191.875. One
    // float step up, the exact 131072.0078125 is a tie that rounds to even, back to 131072. So the
    // refused row goes two steps up, giving 131072.015625.
    struct Row {
        float path_length;
        bool accepted;
    };
    float grid[4] = {};
    for (const Row r : {Row{8191.875f, true}, Row{std::nextafter(std::nextafter(8191.875f, 1e9f), 1e9f), false},
                        Row{8192.0f, false}, Row{1e30f, false}}) {
        SCOPED_TRACE(r.path_length);
        ColorTransportParameters p{};
        p.width = 16;
        p.height = 16;
        p.path_length = r.path_length;
        p.transport_strength = 0.5f;
        if (r.accepted)
            EXPECT_NO_THROW(color_transport::check_run(p, grid, grid, grid, grid));
        else
            EXPECT_THROW(color_transport::check_run(p, grid, grid, grid, grid), std::invalid_argument);
    }
}

}  // namespace
