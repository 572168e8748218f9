// Folder files and icon blocks built byte by byte for the inspector's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "task/records.h"

namespace folderbytes {

// The title must fit its 129-byte field with the terminator, so at most 128 characters. The other
// values appear literally in the expected dumps of the inspector's tests and change together with
// them.
inline std::vector<uint8_t> Header(const char* title) {
    FolderHeader h{};
    std::strcpy(h.Title, title);
    std::strcpy(h.Code, "G");
    std::strcpy(h.Text, "NIL");
    std::strcpy(h.ShortText, "NIL");
    h.FirstNumber = 420;
    h.SecondNumber = 230;
    const int16_t words[10] = {-1, -1, 0, 0, 1, 1, 0, 1, 0, 1};
    std::memcpy(h.Words, words, sizeof words);
    std::vector<uint8_t> out(FolderHeaderSize);
    EncodeFolderHeader(h, out.data());
    return out;
}

// Lowest byte first: 40 is written as 28 00 00 00.
inline void PutDword(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// colourAt(x, y) gives the palette index of the pixel x, y (y = 0 the top row);
// transparentAt(x, y) its AND bit.
template <typename Colour, typename Transparent>
IconBlock Icon(int bpp, Colour colourAt, Transparent transparentAt) {
    IconBlock b{};
    b.BitCount = static_cast<int16_t>(bpp);
    // 304 = 40 header + 8 colour table + 128 XOR + 128 mask bytes; 744 = 40 + 64 + 512 + 128. Only
    // 1 and 4 bits per pixel give a consistent block.
    b.ImageSize = static_cast<int16_t>(bpp == 1 ? 304 : 744);
    uint8_t* image = b.Image;
    PutDword(image, 40);
    PutDword(image + 4, 32);
    // The height is twice the 32 rows because an icon's bitmap header counts the XOR and the AND
    // rows together.
    PutDword(image + 8, 64);
    image[12] = 1;
    image[14] = static_cast<uint8_t>(bpp);
    const int colours = bpp == 4 ? 16 : 2;
    uint8_t* table = image + 40;
    for (int i = 0; i < colours; ++i) {
        // The value is 0xRRGGBB and the table wants blue, green, red; the fourth byte stays 0 from
        // the initialisation of b.
        const DWORD rgb = bpp == 4 ? IconPalette16[i] : (i ? 0xFFFFFF : 0);
        table[4 * i] = static_cast<uint8_t>(rgb);
        table[4 * i + 1] = static_cast<uint8_t>(rgb >> 8);
        table[4 * i + 2] = static_cast<uint8_t>(rgb >> 16);
    }
    uint8_t* bits = table + 4 * colours;
    const int rowBytes = bpp == 4 ? 16 : 4;
    for (int y = 0; y < 32; ++y) {
        uint8_t* row = bits + (31 - y) * rowBytes;  // bottom row first
        for (int x = 0; x < 32; ++x) {
            // Bits are ORed into zeroed rows. At 4 bits an even x takes the high half of its byte,
            // so x = 5 is the low half of byte 2; at 1 bit x = 10 is 0x20 in byte 1. A 4-bit index
            // must stay within 0 to 15 or it spills into its neighbour.
            const int c = colourAt(x, y);
            if (bpp == 4)
                row[x / 2] = static_cast<uint8_t>(row[x / 2] | (x % 2 ? c : c << 4));
            else if (c)
                row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
            // Mask rows run from the top down, unlike the colour rows above.
            if (transparentAt(x, y))
                b.AndMask[y * 4 + x / 8] =
                    static_cast<uint8_t>(b.AndMask[y * 4 + x / 8] | (0x80 >> (x % 8)));
        }
    }
    return b;
}

inline void AppendItem(std::vector<uint8_t>& file, const char* title, const char* path,
                       const char* third, const IconBlock& icon) {
    FolderItem item{};
    std::strcpy(item.Title, title);
    std::strcpy(item.Path, path);
    std::strcpy(item.Third, third);
    item.FirstWord = -1;
    item.SecondWord = 0;
    item.ThirdWord = -199;
    item.FourthWord = -199;
    const size_t at = file.size();
    // The pointers are taken after the resize, which may move the buffer. The first item after a
    // header lands at 308, the second at 1456.
    file.resize(at + FolderItemRecordSize);
    EncodeFolderItem(item, file.data() + at);
    EncodeIconBlock(icon, file.data() + at + FolderItemSize);
}

// A 16-colour icon of diagonal stripes with a transparent top-left corner.
inline IconBlock StripesIcon() {
    return Icon(4, [](int x, int y) { return (x + y) % 16; },
                [](int x, int y) { return x < 4 && y < 4; });
}

// A monochrome checkerboard of 4-pixel squares, transparent in its last column.
inline IconBlock CheckerIcon() {
    return Icon(1, [](int x, int y) { return ((x / 4) + (y / 4)) % 2; },
                [](int x, int) { return x == 31; });
}

}  // namespace folderbytes
