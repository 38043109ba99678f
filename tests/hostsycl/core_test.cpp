// Index spaces, vec and math, kernels over ranges on the host CPU device, buffers and USM.
#include "hostsycl/fixture.h"

namespace hostsycl_test {
namespace {

using Core = HostSycl;

// Checks the core of the host runtime on the default host CPU device. Index types are linearised
// in row-major order. vec has its padded layout and elementwise arithmetic, and math builtins are
// compared against known values on scalars and vecs. Kernels over ranges and nd_ranges are shown
// to reach each item exactly once with the right group and local ids. Data moves through buffers,
// whose scope ends to write results back, and through device USM with explicit memcpy. The host
// device's fixed info answers are checked last.
TEST_F(Core, IndexSpacesLineariseRowMajor) {
    sycl::range<2> r(3, 5);
    EXPECT_EQ(r.size(), 15u);
    sycl::id<2> i(2, 4);
    EXPECT_EQ(i[0], 2u);
    // Range subtraction works element by element.
    EXPECT_EQ((r - sycl::range<2>(1, 1)), sycl::range<2>(2, 4));
    sycl::nd_range<2> nd(sycl::range<2>(64, 96), sycl::range<2>(32, 32));
    // Group range is global divided by local in each dimension: 64/32 = 2 and 96/32 = 3.
    EXPECT_EQ(nd.get_group_range(), sycl::range<2>(2, 3));
}

TEST_F(Core, VecLayoutAndArithmetic) {
    // A three-element vec is padded to four floats, 16 bytes.
    static_assert(sizeof(sycl::vec<float, 3>) == 16);
    static_assert(sizeof(sycl::vec<float, 2>) == 8);
    sycl::float3 a(1.0f, 2.0f, 3.0f), b(4.0f, 5.0f, 6.0f);
    // (1,2,3) * 2 + (4,5,6) gives (6, 9, 12).
    sycl::float3 c = a * 2.0f + b;
    EXPECT_EQ(c.x(), 6.0f);
    EXPECT_EQ(c.y(), 9.0f);
    EXPECT_EQ(c.z(), 12.0f);
    // 1*4 + 2*5 + 3*6 = 32.
    EXPECT_FLOAT_EQ(sycl::dot(a, b), 32.0f);
    EXPECT_FLOAT_EQ(sycl::length(sycl::float2(3.0f, 4.0f)), 5.0f);
    // (0,3,4) has length 5, so y becomes 3/5.
    sycl::float3 n = sycl::normalize(sycl::float3(0.0f, 3.0f, 4.0f));
    EXPECT_FLOAT_EQ(n.y(), 0.6f);
    EXPECT_EQ(sycl::fma(2.0f, 3.0f, 1.0f), 7.0f);
    EXPECT_EQ(sycl::clamp(5.0f, 0.0f, 1.0f), 1.0f);
    EXPECT_EQ(sycl::min(3, 2), 2);
    EXPECT_EQ(sycl::mix(0.0f, 10.0f, 0.25f), 2.5f);
    // step(edge, x) gives 0 when x is below edge.
    EXPECT_EQ(sycl::step(1.0f, 0.5f), 0.0f);
    // fmin works per element: min(1,3) = 1 and min(5,2) = 2.
    EXPECT_EQ(sycl::fmin(sycl::float2(1, 5), sycl::float2(3, 2)).y(), 2.0f);
}

TEST_F(Core, MathBuiltinsOnScalarsAndVecs) {
    struct row {
        const char* name;
        float got, want;
    };
    const float pi = 3.14159265f;
    const row rows[] = {
        {"sqrt", sycl::sqrt(16.0f), 4.0f},
        {"fabs", sycl::fabs(-2.5f), 2.5f},
        {"floor", sycl::floor(-1.5f), -2.0f},
        {"ceil", sycl::ceil(-1.5f), -1.0f},
        {"exp", sycl::exp(0.0f), 1.0f},
        {"log2", sycl::log2(8.0f), 3.0f},
        {"pow", sycl::pow(2.0f, 10.0f), 1024.0f},
        {"atan", sycl::atan(1.0f), pi / 4},
        {"atan2 (y, x)", sycl::atan2(1.0f, 0.0f), pi / 2},
        {"sin", sycl::sin(pi / 2), 1.0f},
        {"cos", sycl::cos(0.0f), 1.0f},
        {"fmin", sycl::fmin(2.0f, -3.0f), -3.0f},
        {"fmax", sycl::fmax(2.0f, -3.0f), 2.0f},
        {"fmin ignores NaN", sycl::fmin(std::nanf(""), 1.0f), 1.0f},
        {"min", sycl::min(2.0f, -3.0f), -3.0f},
        {"max", sycl::max(2.0f, -3.0f), 2.0f},
        {"clamp low", sycl::clamp(-5.0f, -1.0f, 1.0f), -1.0f},
        {"clamp high", sycl::clamp(5.0f, -1.0f, 1.0f), 1.0f},
        {"clamp NaN", sycl::clamp(std::nanf(""), -1.0f, 1.0f), -1.0f},
        {"mix", sycl::mix(2.0f, 4.0f, 0.75f), 3.5f},
        {"step below edge", sycl::step(1.0f, 0.999f), 0.0f},
        {"step at edge", sycl::step(1.0f, 1.0f), 1.0f},
        {"fma", sycl::fma(0.1f, 10.0f, -1.0f), std::fma(0.1f, 10.0f, -1.0f)},
        {"length", sycl::length(sycl::float3(2.0f, 3.0f, 6.0f)), 7.0f},
        {"dot", sycl::dot(sycl::float2(1.0f, 2.0f), sycl::float2(3.0f, 4.0f)), 11.0f},
        {"distance", sycl::distance(sycl::float2(1.0f, 1.0f), sycl::float2(4.0f, 5.0f)), 5.0f},
    };
    // All rows share an absolute tolerance of 1e-6, which covers the rounded pi-based rows.
    for (const auto& r : rows) EXPECT_NEAR(r.got, r.want, 1e-6f) << r.name;
    // fma is one rounding: differs from the separately rounded product and sum.
    EXPECT_NE(sycl::fma(0.1f, 10.0f, -1.0f), 0.1f * 10.0f - 1.0f);

    const sycl::float3 v(-1.5f, 2.25f, 9.0f);
    const sycl::float3 f = sycl::floor(v), a = sycl::fabs(v), q = sycl::sqrt(sycl::fabs(v));
    EXPECT_EQ(f.x(), -2.0f);
    EXPECT_EQ(f.z(), 9.0f);
    EXPECT_EQ(a.x(), 1.5f);
    EXPECT_EQ(q.z(), 3.0f);
    const sycl::float3 m = sycl::max(v, sycl::float3(0.0f)), c = sycl::clamp(v, 0.0f, 3.0f);
    EXPECT_EQ(m.x(), 0.0f);
    EXPECT_EQ(c.z(), 3.0f);
    const sycl::float3 x = sycl::cross(sycl::float3(1, 0, 0), sycl::float3(0, 1, 0));
    EXPECT_EQ(x.z(), 1.0f);
    EXPECT_EQ(sycl::normalize(sycl::float2(0.0f, -2.0f)).y(), -1.0f);
    // Conversion to int truncates toward zero: 2.7 becomes 2 and -2.7 becomes -2.
    const sycl::int2 iv = sycl::float2(2.7f, -2.7f).convert<int>();
    EXPECT_EQ(iv.x(), 2);
    EXPECT_EQ(iv.y(), -2);
    sycl::float2 acc(1.0f, 2.0f);
    acc += sycl::float2(1.0f, 1.0f);
    // (1,2) + (1,1) = (2,3), then doubled to (4,6). So -acc has y = -6, and 4/4 = 1.
    acc *= 2.0f;
    EXPECT_EQ((-acc).y(), -6.0f);
    EXPECT_EQ((acc / sycl::float2(4.0f, 2.0f)).x(), 1.0f);
}

TEST_F(Core, RangeKernelCoversEveryItemOnce) {
    // A 37 x 53 grid whose sizes divide evenly into no common group size.
    sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
    const std::size_t h = 37, w = 53;
    std::vector<int> hits(h * w, 0);
    {
        sycl::buffer<int, 2> buf(hits.data(), sycl::range<2>(h, w));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor a(buf, cgh, sycl::read_write);
            // Each item adds its row-major linear id + 1 to a zero-filled cell. A cell reached
            // twice would hold 2(i + 1), and a cell never reached would hold 0.
            cgh.parallel_for(buf.get_range(), [=](sycl::item<2> it) { a[it] += int(it.get_linear_id()) + 1; });
        });
    }
    // The buffer's scope has ended, so its contents are written back into hits before this check.
    for (std::size_t i = 0; i < h * w; ++i) ASSERT_EQ(hits[i], int(i) + 1) << i;
}

TEST_F(Core, NdRangeWithoutBarrierSeesGroupIds) {
    sycl::queue q;
    const std::size_t n = 256;
    std::vector<std::size_t> group(n), local(n);
    {
        sycl::buffer<std::size_t, 1> g(group.data(), sycl::range<1>(n)), l(local.data(), sycl::range<1>(n));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor ga(g, cgh, sycl::write_only, sycl::no_init);
            sycl::accessor la(l, cgh, sycl::write_only, sycl::no_init);
            cgh.parallel_for(sycl::nd_range<1>(n, 32), [=](sycl::nd_item<1> it) {
                ga[it.get_global_id()] = it.get_group(0);
                la[it.get_global_id()] = it.get_local_id(0);
            });
        });
    }
    // With groups of 32, item 70 is in group 70 / 32 = 2 at local id 70 % 32 = 6.
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(group[i], i / 32);
        EXPECT_EQ(local[i], i % 32);
    }
}

TEST_F(Core, UsmCopiesRoundTrip) {
    sycl::queue q;
    std::vector<float> in = random_grid(1000, 1), out(1000, 0.0f);
    float* d = sycl::malloc_device<float>(1000, q);
    ASSERT_NE(d, nullptr);
    q.memcpy(d, in.data(), 1000 * sizeof(float));
    q.parallel_for(sycl::range<1>(1000), [=](sycl::id<1> i) { d[i] = d[i] * 2.0f; });
    // Waiting on the final copy makes out readable before the device memory is freed.
    q.memcpy(out.data(), d, 1000 * sizeof(float)).wait();
    sycl::free(d, q);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], in[i] * 2.0f);
}

TEST_F(Core, HostDeviceAnswers) {
    sycl::device d(sycl::cpu_selector_v);
    EXPECT_EQ(d.get_info<sycl::info::device::name>(), "AdaptiveCpp OpenMP host device");
    EXPECT_EQ(d.get_info<sycl::info::device::vendor>(), "the AdaptiveCpp project");
    EXPECT_EQ(d.get_info<sycl::info::device::vendor_id>(), 4294967295u);
    EXPECT_EQ(d.get_info<sycl::info::device::driver_version>(), "1.2");
    EXPECT_EQ(d.get_info<sycl::info::device::version>(), "<native-cpu>");
    // The host device reports SIZE_MAX as its global memory size and a single sub-group size of 1.
    EXPECT_EQ(d.get_info<sycl::info::device::global_mem_size>(), std::uint64_t(SIZE_MAX));
    EXPECT_EQ(d.get_info<sycl::info::device::sub_group_sizes>(), std::vector<std::size_t>{1});
    EXPECT_TRUE(d.get_info<sycl::info::device::host_unified_memory>());
    EXPECT_TRUE(d.has(sycl::aspect::usm_device_allocations));
    EXPECT_TRUE(d.has(sycl::aspect::usm_host_allocations));
    EXPECT_EQ(d.get_backend(), sycl::backend::omp);
    EXPECT_TRUE(d.is_cpu());
}

}  // namespace
}  // namespace hostsycl_test
