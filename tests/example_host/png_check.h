// Reads what the example host wrote, independently of the host's own PNG code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngFacts {
    bool ok = false;
    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = -1;
    std::vector<uint16_t> samples;  // greyscale, or 8-bit RGB as r, g, b per pixel; decoded in full
};

PngFacts read_png(const std::string& path);

// Writes an 8-bit image of `channels` 1 (grey) or 3 (RGB) with a simple gradient.
bool write_test_png(const std::string& path, uint32_t width, uint32_t height, int channels);
