// Moving twin fields to and from device grids for the dune kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <sycl/sycl.hpp>

#include "common/usm_ptr.h"
#include "gpu_dunes/naive_dunes.h"
#include "support/gpu_devices.h"
#include "support/same_bits.h"

namespace dunes_test {

using naive_dunes::Field;
using Grid = velun::usm_ptr<float, 2>;

// Builds a device grid of H rows by W columns and copies the field in; the wait finishes the copy
// before the grid is returned.
inline Grid to_device(sycl::queue& q, const Field& f) {
    Grid g(sycl::range<2>(size_t(f.H), size_t(f.W)), q);
    q.memcpy(g.get(), f.v.data(), f.v.size() * sizeof(float)).wait();
    return g;
}

// Field takes width then height, so range()[1] is W and range()[0] is H, the reverse of the grid's
// order.
inline Field from_device(Grid& g) {
    Field f(int(g.range()[1]), int(g.range()[0]));
    f.v = gpu_test::read_back(g);
    return f;
}

using test_grids::same_bits;

// Compares the two fields' values bit for bit.
inline ::testing::AssertionResult same_bits(const Field& a, const Field& b) { return same_bits(a.v, b.v); }

}  // namespace dunes_test
