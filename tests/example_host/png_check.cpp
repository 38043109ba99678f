/*
 * Reads and writes PNG files straight through libpng. read_png opens the file and has decode pull
 * the header facts and the whole image into one malloc'd buffer. It then unpacks 8- or 16-bit
 * greyscale, or 8-bit RGB, into PngFacts::samples and frees the buffer. libpng errors reach decode
 * through on_error, which copies the message into a Failure and longjmps back to decode's setjmp.
 * There the partial buffers are freed and false is returned, and read_png puts the path in front
 * of the message. write_test_png fills a byte ramp and saves it with libpng's simplified writer.
 */
#include "png_check.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace {

// Carries libpng's error text out of decode; snprintf cuts any message longer than 199 characters.
struct Failure {
    char text[200] = {};
};

void on_error(png_structp png, png_const_charp message) {
    auto* f = static_cast<Failure*>(png_get_error_ptr(png));
    std::snprintf(f->text, sizeof f->text, "%s", message);
    // Never returns: control goes back to the setjmp in decode, which returns false.
    png_longjmp(png, 1);
}
// Ignores warnings, so only errors make a read fail.
void on_warning(png_structp, png_const_charp) {}

// Nothing with a destructor lives between setjmp and the jumps.
bool decode(std::FILE* file, PngFacts* facts, Failure* failure, unsigned char** out_bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // volatile because both are assigned after setjmp and read again after a longjmp to it;
    // without it their values there would be indeterminate.
    unsigned char* volatile bytes = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(bytes);
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);
    facts->width = w;
    facts->height = h;
    facts->bit_depth = depth;
    facts->colour_type = colour;
    // Must follow png_read_info so that png_get_rowbytes below reflects the updated info; no
    // transforms are set, so rows keep the file's packed layout, e.g. 16-bit grey at width 10
    // gives 20 bytes.
    png_read_update_info(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    bytes = static_cast<unsigned char*>(std::malloc(row_bytes * h));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    for (png_uint_32 y = 0; y < h; ++y)
        rows[y] = bytes + y * row_bytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    std::free(rows);
    // Ownership of bytes passes to the caller, which frees it.
    png_destroy_read_struct(&png, &info, nullptr);
    *out_bytes = bytes;
    return true;
}

}  // namespace

PngFacts read_png(const std::string& path) {
    PngFacts facts;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        facts.error = "cannot open " + path;
        return facts;
    }
    Failure failure;
    unsigned char* bytes = nullptr;
    const bool ok = decode(file, &facts, &failure, &bytes);
    std::fclose(file);
    if (!ok) {
        facts.error = path + ": " + failure.text;
        return facts;
    }
    // libpng hands 16-bit samples most significant byte first, so bytes 0x12 and 0x34 become
    // 0x1234.
    if (facts.colour_type == PNG_COLOR_TYPE_GRAY && (facts.bit_depth == 8 || facts.bit_depth == 16)) {
        const size_t n = size_t(facts.width) * facts.height;
        facts.samples.resize(n);
        for (size_t i = 0; i < n; ++i)
            facts.samples[i] = facts.bit_depth == 16 ? uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]) : bytes[i];
    } else if (facts.colour_type == PNG_COLOR_TYPE_RGB && facts.bit_depth == 8) {
        // Any other colour type or depth leaves samples empty but still reports ok.
        facts.samples.assign(bytes, bytes + size_t(facts.width) * facts.height * 3);
    }
    std::free(bytes);
    facts.ok = true;
    return facts;
}

// Pixel byte i is i * 7 modulo 256, e.g. i = 40 gives 24; any channels value other than 3 selects
// grey.
bool write_test_png(const std::string& path, uint32_t width, uint32_t height, int channels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    const size_t n = size_t(width) * height * size_t(channels);
    auto* pixels = static_cast<unsigned char*>(std::malloc(n));
    for (size_t i = 0; i < n; ++i)
        pixels[i] = static_cast<unsigned char>(i * 7);
    const int ok = png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, nullptr);
    std::free(pixels);
    return ok != 0;
}
