/*
 * Shared helpers for the mathx tests. Text holds a returned message in a unique_ptr whose deleter
 * is MathX_FreeErrorMessage. grid_info fills a zeroed MathXGridInfo with a size and a 0/1 range
 * flag. bits returns a float's raw 32-bit pattern.
 */
#pragma once

#include <velun/mathx.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mathx_test {

// Owns a returned text, so a failing assertion does not leak it.
struct Text {
    std::unique_ptr<char, void (*)(char*)> ptr{nullptr, MathX_FreeErrorMessage};
    explicit Text(char* t) : ptr(t, MathX_FreeErrorMessage) {}
    bool empty() const { return ptr == nullptr; }
    std::string str() const { return ptr ? std::string(ptr.get()) : std::string(); }
};

inline MathXGridInfo grid_info(int32_t width, int32_t height, bool unit_range) {
    MathXGridInfo info{};
    info.width = width;
    info.height = height;
    info.unit_range = unit_range ? 1 : 0;
    return info;
}

inline uint32_t bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

}  // namespace mathx_test
