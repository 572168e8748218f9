// Writer of NE executables that carry icon resources, for tests and for the build of
// the setup's own program file. The files are laid out as Windows 3.x programs are: an
// MZ stub whose e_lfanew (offset 60) names the NE header, the header with its table
// offsets, the resource table (alignment shift, type records, 12-byte name records,
// resource names), the resident-name table and the resource data. Options let a test
// produce damaged or unusual files on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nemodule {

// One icon image: the resource bytes as an icon resource stores them (a bitmap header,
// the colour table, the XOR bits and the AND bits, height doubled, rows bottom up) and
// what its directory entry reports. The dir* fields, when set, make the directory entry
// say something else than the image is (a lying directory).
struct IconImage {
    std::vector<uint8_t> bytes;
    int width = 32;
    int height = 32;
    int colorCount = 16;  // as the directory entry reports it: 0 for 256 colours
    int bitCount = 4;
    std::optional<uint8_t> dirWidth;
    std::optional<uint8_t> dirHeight;
    std::optional<uint8_t> dirColorCount;
    std::optional<uint32_t> dirBytesInRes;
};

// A named icon group ("ZEZIZEDO"); an empty name gives a numbered resource.
struct IconGroup {
    std::string name;
    std::vector<IconImage> images;
    std::optional<uint16_t> idCount;  // when set, the directory header claims this count
};

inline IconGroup MakeGroup(std::string name, std::vector<IconImage> images) {
    IconGroup group;
    group.name = std::move(name);
    group.images = std::move(images);
    return group;
}

struct BuildOptions {
    bool mzSignature = true;           // false: the file does not begin with "MZ"
    uint32_t neHeaderOffset = 0x80;    // e_lfanew
    bool noResourceTable = false;      // ne_rsrctab equal to ne_restab
    uint32_t resourceTableGap = 0;     // bytes between the NE header and the resource table
    uint16_t alignShift = 4;           // rscAlignShift
    bool imagesFirst = false;          // the 0x8003 type record before the 0x800E one
    std::vector<uint16_t> otherTypes;  // further type records (one resource each), first
    int iconRecordLimit = -1;          // >= 0: only this many 0x8003 name records
    std::optional<uint16_t> iconRecordCount;   // claim in the 0x8003 type record
    std::optional<uint16_t> groupRecordCount;  // claim in the 0x800E type record
    size_t truncateAt = 0;             // > 0: the file is cut to this many bytes
    std::string moduleName = "TESTPROG";
};

// Where things landed in the file the builder made (file offsets).
struct Layout {
    uint32_t resourceTable = 0;               // e_lfanew + ne_rsrctab
    std::vector<uint32_t> groupDirectories;   // per group
    std::vector<uint32_t> imageOffsets;       // per image, groups in order
};

std::vector<uint8_t> BuildNeModule(const std::vector<IconGroup>& groups,
                                   const BuildOptions& options = {},
                                   Layout* layout = nullptr);

// A 32x32 image from the pixel art of platform/resources.h (32 rows of 32 characters,
// '0'-'9'/'A'-'F' palette indexes, '.' transparent). bitCount 4: the standard 16-colour
// palette; bitCount 1: black and white, a palette colour counting as white when bright.
IconImage IconFromPixelArt(const char* art, int bitCount);

// Images with a pattern that depends on seed, so that images can be told apart.
// bitCount 1, 4 or 8 (8: 256 colours, colorCount 0); any width and height.
IconImage MakeIconImage(int width, int height, int bitCount, uint8_t seed);
inline IconImage MakeMonoImage(uint8_t seed, int width = 32, int height = 32) {
    return MakeIconImage(width, height, 1, seed);
}
inline IconImage Make16ColorImage(uint8_t seed, int width = 32, int height = 32) {
    return MakeIconImage(width, height, 4, seed);
}

// The same picture behind a 12-byte BITMAPCOREHEADER (with RGBTRIPLE colours) instead
// of a 40-byte BITMAPINFOHEADER.
IconImage WithCoreHeader(const IconImage& image);

// Writes bytes to a host file (parent folders are created). False on an error.
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace nemodule
