#pragma once

#include <cstdint>

namespace hydrology {

// A private 15-bit linear congruential generator (values 0..32767), seeded like srand.
// Each context owns one, so concurrent calls neither share nor race on a process-wide state,
// and the draws are the same on every platform.
class random15 {
public:
    static constexpr int max_value = 32767;

    void seed(int32_t s) { state_ = uint32_t(s); }
    int next() {
        state_ = state_ * 1103515245u + 12345u;
        return int((state_ >> 16) & 0x7fffu);
    }

private:
    uint32_t state_ = 1;
};

}  // namespace hydrology
