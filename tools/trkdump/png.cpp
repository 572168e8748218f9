/*
 * Turns a decoded 32 by 32 icon picture into PNG bytes in memory, then either writes them to a
 * file or wraps them as a Base64 data URI. Both ways share one encoder, which reports failure as
 * an empty vector. No state is kept between calls.
 */
#include "tools/trkdump/png.h"

#include <png.h>

#include <fstream>

namespace trkdump {

namespace {

// libpng hands over its output in pieces; the io pointer is the vector given to png_set_write_fn,
// so appending keeps them in stream order.
void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Passed instead of null, for which libpng would use its own flush and treat the vector as a FILE.
void NoFlush(png_structp) {}

}  // namespace

std::vector<uint8_t> EncodePng(const IconPixels& pixels) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return out;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return out;
    }
    std::vector<uint8_t> rows(32 * 32 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint32_t p = pixels[i];
        // Shifts give R, G, B, A order on any host: 0x80FF4020 becomes FF 40 20 80.
        rows[4 * i + 0] = static_cast<uint8_t>(p >> 16);
        rows[4 * i + 1] = static_cast<uint8_t>(p >> 8);
        rows[4 * i + 2] = static_cast<uint8_t>(p);
        rows[4 * i + 3] = static_cast<uint8_t>(p >> 24);
    }
    png_bytep rowPointers[32];
    for (int y = 0; y < 32; ++y) rowPointers[y] = rows.data() + y * 32 * 4;
    // A libpng error in the calls below jumps back here; out may then hold part of a PNG, so a new
    // empty vector is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, AppendToVector, NoFlush);
    png_set_IHDR(png, info, 32, 32, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rowPointers);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

bool WritePng(const std::filesystem::path& file, const IconPixels& pixels) {
    const std::vector<uint8_t> bytes = EncodePng(pixels);
    // Checked before opening, so a failed encoding does not truncate an existing file.
    if (bytes.empty()) return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string Base64(const std::vector<uint8_t>& bytes) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 because size() - 2 would wrap for inputs under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 |
                           static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One byte left: 4D gives "TQ==".
    if (i + 1 == bytes.size()) {
        const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 |
                           static_cast<uint32_t>(bytes[i + 1]) << 8;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string PngDataUri(const IconPixels& pixels) {
    return "data:image/png;base64," + Base64(EncodePng(pixels));
}

}  // namespace trkdump
