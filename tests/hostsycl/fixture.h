// Every hostsycl test starts from the default catalogue, with no fault armed and no pending error.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include "support/grids.h"

namespace hostsycl_test {

namespace hst = hostsycl::testing;

// The fixture calls hst::reset in both SetUp and TearDown, so devices a test adds and settings it
// changes, such as the thread count, are cleared before and after it.
class HostSycl : public ::testing::Test {
protected:
    void SetUp() override { hst::reset(); }
    void TearDown() override { hst::reset(); }

    // Only the name is set; every other field keeps its default. Tests that need a memory limit or
    // an error flag change that field on the returned copy before handing it to hst::add_device.
    static hst::simulated_device gpu(const char* name = "Test GPU") {
        hst::simulated_device s;
        s.name = name;
        return s;
    }
};

// Collects the errors one delivery hands to a queue's handler.
struct error_log {
    // Each call of the handler appends one inner vector, so batches.size() counts deliveries and
    // total() counts individual errors across all of them.
    std::vector<std::vector<std::exception_ptr>> batches;
    sycl::async_handler handler() {
        // The lambda captures this, so the error_log must outlive every queue built with this
        // handler.
        return [this](sycl::exception_list list) {
            batches.emplace_back();
            for (auto& e : list) batches.back().push_back(e);
        };
    }
    std::size_t total() const {
        std::size_t n = 0;
        for (auto& b : batches) n += b.size();
        return n;
    }
};

// The error code is read by rethrowing the pointer. Anything that is not a sycl::exception maps to
// errc::success, so a test expecting a SYCL code fails its comparison instead of escaping with an
// exception.
inline sycl::errc code_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const sycl::exception& ex) {
        return static_cast<sycl::errc>(ex.code().value());
    } catch (...) {
    }
    return sycl::errc::success;
}

inline std::vector<float> random_grid(std::size_t n, unsigned seed) {
    return test_grids::uniform(n, seed, -100.0f, 100.0f);
}

// The comparison is bytewise, so 0.0f and -0.0f differ and identical NaNs match. Tests use it
// where results must be bit-identical, not merely close.
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace hostsycl_test
