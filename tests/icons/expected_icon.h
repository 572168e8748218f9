// What an IconBlock must hold after an image was extracted into it, computed from the
// image bytes independently of the extractor.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "task/records.h"

namespace testkit {

inline std::vector<uint8_t> BlockBytes(const IconBlock& icon) {
    std::vector<uint8_t> b(IconBlockSize);
    EncodeIconBlock(icon, b.data());
    return b;
}

// The block `before` after a 32x32 image (1 or 4 bits per pixel) was put into it.
inline std::vector<uint8_t> ExpectedBlock(const std::vector<uint8_t>& before,
                                          const std::vector<uint8_t>& image) {
    std::vector<uint8_t> b = before;
    const int bitCount = image[14] | (image[15] << 8);
    const size_t size = bitCount == 1 ? 304 : 744;
    PutWord(b.data(), static_cast<int16_t>(bitCount));
    PutWord(b.data() + 2, static_cast<int16_t>(size));
    std::memcpy(b.data() + 4, image.data(), size);
    for (size_t row = 0; row < 32; ++row)
        std::memcpy(b.data() + 624 + 4 * row, image.data() + size - 128 + 4 * (31 - row), 4);
    return b;
}

}  // namespace testkit
