/*
 * Reads greyscale PNG heightmaps into Grids of 0..1 floats and writes grids back as 16-bit
 * greyscale, 8-bit (optionally shaded) greyscale or 8-bit RGB PNGs through libpng. The raw read
 * and write helpers hold libpng's setjmp/longjmp error handling in plain C-style code. A
 * PngFailure passed as libpng's error pointer carries the message out, and the public functions
 * turn it into HostError. Grid values are mapped into 0..1 through a ValueRange, typically from
 * finite_range, before they are quantized.
 */
#include "png_io.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velun_host {
namespace {

// libpng reports errors by longjmp; these C-style helpers keep every C++ object outside the
// setjmp scope so that nothing with a destructor is jumped over.
struct PngFailure {
    // A fixed buffer lets the error callback store the message without allocating.
    // Zero-initialising it starts the message empty.
    char text[256] = {};
};

// Receives the PngFailure through libpng's error pointer, stores the message, then longjmps back
// to the setjmp in read_raw or write_raw. libpng requires an error handler not to return.
void on_png_error(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->text, sizeof failure->text, "%s", message ? message : "unknown libpng error");
    png_longjmp(png, 1);
}

// Warnings are dropped, so only errors reach the caller.
void on_png_warning(png_structp, png_const_charp) {}

struct RawImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int bit_depth = 0;  // after expanding 1, 2 and 4 bits to 8
    int colour_type = -1;
    unsigned char* bytes = nullptr;  // malloc'd, big-endian samples for 16 bits
};

// 2^28 = 268,435,456 cells, 4 bytes each as floats. A 16384 x 16384 image is exactly this many and
// is still accepted, because the test is "greater than".
constexpr uint64_t max_cells = uint64_t(1) << 28;  // 1 GiB of floats

// Reads the header, and the samples only when the image is greyscale and of a sane size.
bool read_raw(std::FILE* file, RawImage* out, PngFailure* failure) {
    // `failure` becomes the error pointer that on_png_error writes into.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(failure->text, sizeof failure->text, "cannot start libpng");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(failure->text, sizeof failure->text, "cannot start libpng");
        return false;
    }
    // volatile because both are assigned after setjmp and read on the longjmp path, where ordinary
    // locals changed after setjmp have indeterminate values.
    unsigned char* volatile bytes = nullptr;
    png_bytep* volatile rows = nullptr;
    // Nonzero only when on_png_error jumps back. free is given null for any buffer not yet
    // allocated, and failure->text is already filled.
    if (setjmp(png_jmpbuf(png))) {
        std::free(bytes);
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    out->width = width;
    out->height = height;
    out->colour_type = colour;
    // For non-greyscale or oversized images it still returns true with bytes left null. The caller
    // tells these apart by colour_type and bytes, having already filled width, height and colour
    // type.
    if (colour != PNG_COLOR_TYPE_GRAY || uint64_t(width) * height > max_cells) {
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    }
    // The expansion and interlace handling must be set before png_read_update_info so that the row
    // size and png_read_image both reflect them.
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // 16-bit samples stay 2 bytes and 1, 2, 4 and 8-bit samples become 1 byte, so a 1000-wide
    // 16-bit row is 2000 bytes.
    const int out_depth = depth == 16 ? 16 : 8;
    const size_t row_bytes = size_t(width) * (out_depth / 8);
    bytes = static_cast<unsigned char*>(std::malloc(row_bytes * height));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    // png_error longjmps to the handler above, which frees whichever buffer was allocated.
    if (!bytes || !rows) png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = bytes + y * row_bytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    // Only the row pointers are freed here; ownership of `bytes` passes to `out` and the caller
    // must free it.
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    out->bit_depth = out_depth;
    out->bytes = bytes;
    return true;
}

// Writes `height` rows laid out back to back, each width x channels x depth/8 bytes. Three
// channels means RGB and anything else greyscale, and 16-bit samples must already be big-endian.
// The caller keeps ownership of `bytes`.
bool write_raw(std::FILE* file, uint32_t width, uint32_t height, int depth, int channels,
               const unsigned char* bytes, PngFailure* failure) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(failure->text, sizeof failure->text, "cannot start libpng");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(failure->text, sizeof failure->text, "cannot start libpng");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, depth, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t row_bytes = size_t(width) * size_t(channels) * size_t(depth / 8);
    for (uint32_t y = 0; y < height; ++y)
        png_write_row(png, bytes + y * row_bytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Used only for the "not greyscale" error message, so plain greyscale has no name of its own.
const char* colour_name(int colour) {
    switch (colour) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return "greyscale with alpha";
        case PNG_COLOR_TYPE_RGB:
            return "RGB";
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return "RGBA";
        case PNG_COLOR_TYPE_PALETTE:
            return "palette";
        default:
            return "not greyscale";
    }
}

// On any failure the partial file is removed before throwing. fclose is checked too, since data
// still buffered can fail to write at close. Only the grid's width and height are used.
void write_file(const std::string& path, const Grid& grid, int depth, const std::vector<unsigned char>& bytes,
                int channels = 1) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw HostError("cannot write " + path + ": " + std::strerror(errno));
    PngFailure failure;
    const bool ok =
        write_raw(file, uint32_t(grid.width), uint32_t(grid.height), depth, channels, bytes.data(), &failure);
    const bool closed = std::fclose(file) == 0;
    if (!ok || !closed) {
        std::remove(path.c_str());
        throw HostError("cannot write " + path + ": " + (ok ? std::string("write failed") : failure.text));
    }
}

// value -> 0..1 over the range, NaN to 0.
float unit(float v, ValueRange r) {
    // v == v is false only for NaN. A span of 0 or less maps everything to 0. For example v = 0.5
    // over 0 .. 2 gives 0.25, and infinities clamp to 0 or 1.
    if (!(v == v)) return 0.0f;
    const float span = r.high - r.low;
    const float t = span > 0.0f ? (v - r.low) / span : 0.0f;
    return std::clamp(t, 0.0f, 1.0f);
}

}  // namespace

// Checking the 8-byte signature first gives a clear "not a PNG" message. The file is rewound
// afterwards because png_sig_bytes is not set, so libpng reads the signature itself.
Grid read_heightmap(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw HostError("cannot read " + path + ": " + std::strerror(errno));
    unsigned char signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, file);
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        std::fclose(file);
        throw HostError(path + " is not a PNG file");
    }
    std::rewind(file);
    RawImage raw;
    PngFailure failure;
    const bool ok = read_raw(file, &raw, &failure);
    // The file is closed before the error checks, so every path below leaves it closed.
    std::fclose(file);
    if (!ok) throw HostError("cannot read " + path + ": " + failure.text);
    if (raw.colour_type != PNG_COLOR_TYPE_GRAY)
        throw HostError(path + " is not a greyscale PNG (" + colour_name(raw.colour_type) +
                        "); a heightmap is a 16-bit greyscale PNG");
    if (!raw.bytes)
        throw HostError(path + " is too large (" + std::to_string(raw.width) + " x " + std::to_string(raw.height) +
                        ")");
    Grid grid(int(raw.width), int(raw.height));
    const size_t n = grid.size();
    // 16-bit samples are big-endian pairs: bytes 0x80, 0x00 give 32768 / 65535, about 0.50001.
    // 8-bit samples divide by 255, so an expanded 1-bit image maps to exactly 0 and 1.
    if (raw.bit_depth == 16) {
        for (size_t i = 0; i < n; ++i)
            grid.cells[i] = float((unsigned(raw.bytes[2 * i]) << 8) | raw.bytes[2 * i + 1]) / 65535.0f;
    } else {
        for (size_t i = 0; i < n; ++i)
            grid.cells[i] = float(raw.bytes[i]) / 255.0f;
    }
    std::free(raw.bytes);
    return grid;
}

// Ignores NaN and infinities. If no finite value exists or all finite values are equal, it returns
// a default-constructed ValueRange instead of a zero-width one.
ValueRange finite_range(const Grid& grid) {
    float low = INFINITY, high = -INFINITY;
    for (float v : grid.cells) {
        if (!std::isfinite(v)) continue;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (!(low < high)) return {};
    return {low, high};
}

void write_png16(const std::string& path, const Grid& grid, ValueRange range) {
    std::vector<unsigned char> bytes(grid.size() * 2);
    for (size_t i = 0; i < grid.size(); ++i) {
        const auto v = uint16_t(std::lround(unit(grid.cells[i], range) * 65535.0f));
        bytes[2 * i] = uint8_t(v >> 8);
        bytes[2 * i + 1] = uint8_t(v & 0xFF);
    }
    write_file(path, grid, 16, bytes);
}

// Unshaded output is the scaled value itself. Shaded output is 35% value plus 65% Lambert light
// from a fixed upper-left direction. The light vector (-0.5, -0.5, 0.7071) has length 1, so a flat
// cell gets light 0.7071 and grey 0.35v + 0.46.
void write_preview(const std::string& path, const Grid& grid, ValueRange range, bool shaded) {
    std::vector<unsigned char> bytes(grid.size());
    const int w = grid.width, h = grid.height;
    // Relief in the shading is exaggerated in proportion to the grid size, so small and large
    // previews of one terrain look alike.
    const float relief = 0.15f * float(std::max(w, h));
    const float lx = -0.5f, ly = -0.5f, lz = 0.7071068f;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float v = unit(grid.at(x, y), range);
            float grey = v;
            if (shaded) {
                // Central differences with edge clamping, so border cells use a one-sided
                // difference instead of reading outside the grid.
                const float dx =
                    unit(grid.at(std::min(x + 1, w - 1), y), range) - unit(grid.at(std::max(x - 1, 0), y), range);
                const float dy =
                    unit(grid.at(x, std::min(y + 1, h - 1)), range) - unit(grid.at(x, std::max(y - 1, 0)), range);
                // (-dx, -dy, 1) scaled by relief is the surface normal. For a 1024-wide grid
                // relief is 153.6, so small slopes in 0..1 units still tilt it visibly.
                const float nx = -dx * relief, ny = -dy * relief;
                const float len = std::sqrt(nx * nx + ny * ny + 1.0f);
                const float light = std::max(0.0f, (nx * lx + ny * ly + lz) / len);
                grey = 0.35f * v + 0.65f * light;
            }
            bytes[size_t(x) + size_t(y) * size_t(w)] = uint8_t(std::lround(std::clamp(grey, 0.0f, 1.0f) * 255.0f));
        }
    }
    write_file(path, grid, 8, bytes);
}

// All three channels share one range, so their relative levels are kept. Samples are interleaved
// R, G, B per cell, and the red grid's size sets the image size.
void write_rgb_preview(const std::string& path, const Grid& red, const Grid& green, const Grid& blue,
                       ValueRange range) {
    std::vector<unsigned char> bytes(red.size() * 3);
    const Grid* channels[3] = {&red, &green, &blue};
    for (size_t i = 0; i < red.size(); ++i)
        for (int c = 0; c < 3; ++c)
            bytes[3 * i + size_t(c)] = uint8_t(std::lround(unit(channels[c]->cells[i], range) * 255.0f));
    write_file(path, red, 8, bytes, 3);
}

}  // namespace velun_host
