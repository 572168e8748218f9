/*
 * Builds 16-bit Windows (NE) executables in memory and makes the icon images that go into them.
 * IconFromPixelArt and MakeIconImage assemble an image as header, colour table, XOR rows and AND
 * rows; WithCoreHeader rewrites such an image with the shorter header and table. BuildNeModule
 * writes the resource table with data offsets of 0, joins it to the stub and the other tables,
 * then appends the resource data and patches offsets and lengths into the finished file. The field
 * positions noted in the first pass drive the second, so both must walk groups and images in the
 * same order.
 */
#include "tools/nemodule/nemodule.h"

#include <filesystem>
#include <fstream>

#include "platform/resources.h"
#include "tools/lebytes/lebytes.h"

namespace nemodule {

namespace {

using Bytes = std::vector<uint8_t>;

using lebytes::Append16;
using lebytes::Put16;
using lebytes::Put32;

// A length byte, then the characters without a terminator. One byte counts no further than 255, so
// a longer string is cut there to keep count and contents in step.
void AppendPascal(Bytes& b, const std::string& s) {
    const size_t n = s.size() > 255 ? 255 : s.size();
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// The head of a type record in the resource table: the type id, the count of its
// resources and four reserved bytes.
void AppendTypeHead(Bytes& table, uint32_t type, uint32_t count) {
    Append16(table, type);
    Append16(table, count);
    Append16(table, 0);
    Append16(table, 0);
}

// A resource of a type record: offset and length (0 until the data is placed), flags,
// the id 0x8001 + index (an integer id), four reserved bytes. Returns where the offset
// field stands.
size_t AppendResource(Bytes& table, uint32_t flags, size_t index) {
    const size_t at = table.size();
    Append16(table, 0);
    Append16(table, 0);
    Append16(table, flags);
    Append16(table, static_cast<uint32_t>(0x8001 + index));
    Append16(table, 0);
    Append16(table, 0);
    return at;
}

// Pads with zeros to the next multiple of unit and adds nothing when the size already is one. The
// unit must not be 0.
void AlignTo(Bytes& b, size_t unit) {
    while (b.size() % unit != 0) b.push_back(0);
}

// Bytes in one bitmap row, rounded up to whole 32-bit words as DIB rows are: 32 pixels of 4 bits
// take 16 bytes, 33 pixels of 1 bit take 8.
int RowStride(int width, int bitCount) { return ((width * bitCount + 31) / 32) * 4; }

// The height is stored doubled because an icon's header counts XOR and AND rows together: 64 for a
// picture of 32 rows. Fields not set here stay 0, among them the compression field, where 0 means
// uncompressed.
Bytes InfoHeader(int width, int height, int bitCount, uint32_t bitsSize) {
    Bytes h(40, 0);
    Put32(h, 0, 40);
    Put32(h, 4, static_cast<uint32_t>(width));
    Put32(h, 8, static_cast<uint32_t>(height * 2));
    Put16(h, 12, 1);
    Put16(h, 14, static_cast<uint32_t>(bitCount));
    Put32(h, 20, bitsSize);
    return h;
}

// Takes the colour as 0xRRGGBB and stores it blue first: 0xFF8000 becomes 00 80 FF 00.
void AppendRgbQuad(Bytes& b, DWORD rgb) {
    b.push_back(static_cast<uint8_t>(rgb & 0xFF));          // blue
    b.push_back(static_cast<uint8_t>((rgb >> 8) & 0xFF));   // green
    b.push_back(static_cast<uint8_t>((rgb >> 16) & 0xFF));  // red
    b.push_back(0);
}

// Writes an entry for each index the bit count can express, because the pixel rows are found by
// skipping a table of that size. With one bit, entry 1 is white, which is why IconFromPixelArt
// sets a bit for a bright pixel.
void AppendColourTable(Bytes& b, int bitCount) {
    if (bitCount == 1) {
        AppendRgbQuad(b, 0x000000);
        AppendRgbQuad(b, 0xFFFFFF);
        return;
    }
    const int entries = 1 << bitCount;
    for (int i = 0; i < entries; ++i) {
        if (i < 16) {
            AppendRgbQuad(b, IconPalette16[i]);
        } else {
            // Past the first 16 entries the table goes on in greys whose level is the index
            // itself: entry 0x20 is 0x202020.
            const auto g = static_cast<DWORD>(i & 0xFF);
            AppendRgbQuad(b, (g << 16) | (g << 8) | g);
        }
    }
}

// The count ends up in a single directory byte, which cannot hold 256, so 8 bits and more give 0.
int ColourCountFor(int bitCount) {
    if (bitCount >= 8) return 0;
    return 1 << bitCount;
}

// Compares weighted brightness with the middle of the range in whole numbers; the weights add up
// to 1000, hence 128 * 1000. Pure green gives 587 * 255 = 149685 and is bright, pure red 299 * 255
// = 76245 and is not.
bool IsBright(int index) {
    const DWORD c = IconPalette16[index & 15];
    const int r = static_cast<int>((c >> 16) & 0xFF);
    const int g = static_cast<int>((c >> 8) & 0xFF);
    const int b = static_cast<int>(c & 0xFF);
    return 299 * r + 587 * g + 114 * b >= 128 * 1000;
}

// Anything but a hex digit gives -1, so blanks and stray characters become transparent pixels as
// '.' does.
int PaletteIndex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // transparent
}

}  // namespace

// The pixel bytes are arithmetic on position and seed. As 13 and 31 are odd, different seeds give
// different bytes modulo 256 at the same position: the first XOR byte is 1 for seed 0 and 14 for
// seed 1. The AND rows carry a pattern too, so the mask has no meaningful shape.
IconImage MakeIconImage(int width, int height, int bitCount, uint8_t seed) {
    IconImage image;
    image.width = width;
    image.height = height;
    image.bitCount = bitCount;
    image.colorCount = ColourCountFor(bitCount);
    const int xorStride = RowStride(width, bitCount);
    const int andStride = RowStride(width, 1);
    // Covers both sets of rows: a 32x32 image of 4 bits has (16 + 4) * 32 = 640 bytes.
    const auto bitsSize = static_cast<uint32_t>((xorStride + andStride) * height);
    image.bytes = InfoHeader(width, height, bitCount, bitsSize);
    AppendColourTable(image.bytes, bitCount);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < xorStride; ++col)
            image.bytes.push_back(static_cast<uint8_t>(row * 7 + col * 3 + seed * 13 + 1));
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < andStride; ++col)
            image.bytes.push_back(static_cast<uint8_t>(row * andStride + col + seed * 31));
    return image;
}

// Reads the art into a grid first, since the art runs top down and the bitmap bottom up. Short or
// missing rows are filled with transparent pixels, so a null art gives a wholly transparent image.
// Width and height keep the 32 that IconImage starts with.
IconImage IconFromPixelArt(const char* art, int bitCount) {
    const int size = 32;
    int pixels[32][32];
    bool transparent[32][32];
    const char* p = art;
    for (int row = 0; row < size; ++row) {
        for (int col = 0; col < size; ++col) {
            char c = '.';
            // The pointer does not step over a line end here, so a short row cannot take pixels
            // from the next one.
            if (p != nullptr && *p != '\0' && *p != '\n') c = *p++;
            const int index = PaletteIndex(c);
            pixels[row][col] = index < 0 ? 0 : index;
            transparent[row][col] = index < 0;
        }
        // Drops what stands beyond column 32 and steps over the newline, so the next row begins on
        // its own line.
        if (p != nullptr) {
            while (*p != '\0' && *p != '\n') ++p;
            if (*p == '\n') ++p;
        }
    }
    IconImage image;
    // Depths other than 1 are made 4; the row writer below knows just these two.
    image.bitCount = bitCount == 1 ? 1 : 4;
    image.colorCount = ColourCountFor(image.bitCount);
    const int xorStride = RowStride(size, image.bitCount);
    const int andStride = RowStride(size, 1);
    image.bytes = InfoHeader(size, size, image.bitCount,
                             static_cast<uint32_t>((xorStride + andStride) * size));
    AppendColourTable(image.bytes, image.bitCount);
    for (int fileRow = 0; fileRow < size; ++fileRow) {
        const int row = size - 1 - fileRow;  // bottom row first
        Bytes line(static_cast<size_t>(xorStride), 0);
        for (int col = 0; col < size; ++col) {
            if (image.bitCount == 4) {
                // Two pixels share a byte, the left one in the high half: indexes 1 and 10 make
                // 0x1A. A transparent pixel is written as index 0 and marked in the AND rows.
                const auto v = static_cast<uint8_t>(pixels[row][col] & 15);
                line[static_cast<size_t>(col / 2)] |=
                    static_cast<uint8_t>(col % 2 == 0 ? v << 4 : v);
            } else if (!transparent[row][col] && IsBright(pixels[row][col])) {
                // The leftmost pixel is the highest bit: column 10 sets 0x20 in byte 1.
                line[static_cast<size_t>(col / 8)] |= static_cast<uint8_t>(0x80 >> (col % 8));
            }
        }
        image.bytes.insert(image.bytes.end(), line.begin(), line.end());
    }
    // The AND rows follow in the same bottom-up order; a set bit marks a transparent pixel.
    for (int fileRow = 0; fileRow < size; ++fileRow) {
        const int row = size - 1 - fileRow;
        Bytes line(static_cast<size_t>(andStride), 0);
        for (int col = 0; col < size; ++col)
            if (transparent[row][col])
                line[static_cast<size_t>(col / 8)] |= static_cast<uint8_t>(0x80 >> (col % 8));
        image.bytes.insert(image.bytes.end(), line.begin(), line.end());
    }
    return image;
}

// Only the bytes change; the size, colour count and dir* overrides are copied along.
IconImage WithCoreHeader(const IconImage& image) {
    IconImage core = image;
    // An image too short for its header, or below for its colour table, comes back unchanged,
    // which keeps the later reads inside the bytes.
    if (image.bytes.size() < 40) return core;
    const int bitCount = image.bytes[14] | (image.bytes[15] << 8);
    // With 4 bits there are 16 entries, so the pixel rows start at 40 + 64 = 104 here and at 12 +
    // 48 = 60 in the result. Above 8 bits no table is expected.
    const size_t entries = bitCount <= 8 ? (size_t{1} << bitCount) : 0;
    const size_t tableEnd = 40 + entries * 4;
    if (image.bytes.size() < tableEnd) return core;
    Bytes b(12, 0);
    Put32(b, 0, 12);
    Put16(b, 4, static_cast<uint32_t>(image.width));
    Put16(b, 6, static_cast<uint32_t>(image.height * 2));
    Put16(b, 8, 1);
    Put16(b, 10, static_cast<uint32_t>(bitCount));
    // The shorter table has three bytes per colour, so the reserved fourth one is dropped.
    for (size_t i = 0; i < entries; ++i) {
        b.push_back(image.bytes[40 + 4 * i]);
        b.push_back(image.bytes[40 + 4 * i + 1]);
        b.push_back(image.bytes[40 + 4 * i + 2]);
    }
    b.insert(b.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(tableEnd),
             image.bytes.end());
    core.bytes = b;
    return core;
}

std::vector<uint8_t> BuildNeModule(const std::vector<IconGroup>& groups,
                                   const BuildOptions& options, Layout* layout) {
    const size_t unit = size_t{1} << options.alignShift;
    // The MZ header takes 64 bytes, including the offset field at 60, so the NE header cannot
    // start earlier.
    const uint32_t ne = options.neHeaderOffset < 64 ? 64 : options.neHeaderOffset;

    Bytes file(ne, 0);
    if (options.mzSignature) {
        file[0] = 'M';
        file[1] = 'Z';
    }
    // The size of the MZ part as bytes in its last 512-byte page and number of pages: 0x80 gives
    // 128 and 1.
    Put16(file, 2, ne % 512);
    Put16(file, 4, (ne + 511) / 512);
    Put16(file, 8, 4);       // header paragraphs
    Put16(file, 24, 0x40);   // e_lfarlc: a new-format executable
    Put32(file, 60, ne);
    static const char stub[] = "\x0E\x1F\xBA\x0E\x00\xB4\x09\xCD\x21\xB8\x01\x4C\xCD\x21"
                               "This program needs Windows.\r\n$";
    // Leaves out the literal's closing zero and stops at the NE header, so a low header offset
    // shortens the stub.
    for (size_t i = 0; i + 1 < sizeof stub && 64 + i < ne; ++i)
        file[64 + i] = static_cast<uint8_t>(stub[i]);

    // The resource table: built relative to its own start.
    Bytes table;
    std::vector<size_t> groupOffsetFields;  // positions of rnOffset/rnLength in table
    std::vector<size_t> imageOffsetFields;
    std::vector<size_t> otherOffsetFields;
    std::vector<size_t> groupNameFields;
    size_t imageCount = 0;
    for (const auto& g : groups) imageCount += g.images.size();
    // Limits the records only. Images beyond the limit still get their data and their directory
    // entries below.
    size_t imageRecords = imageCount;
    if (options.iconRecordLimit >= 0 && static_cast<size_t>(options.iconRecordLimit) < imageCount)
        imageRecords = static_cast<size_t>(options.iconRecordLimit);

    Append16(table, options.alignShift);
    for (size_t t = 0; t < options.otherTypes.size(); ++t) {
        AppendTypeHead(table, options.otherTypes[t], 1);
        otherOffsetFields.push_back(AppendResource(table, 0x1C30, t));
    }
    auto writeGroups = [&] {
        if (groups.empty()) return;
        AppendTypeHead(table, 0x800E,
                       options.groupRecordCount.value_or(static_cast<uint16_t>(groups.size())));
        for (size_t i = 0; i < groups.size(); ++i) {
            const size_t at = AppendResource(table, 0x1C30, i);
            groupOffsetFields.push_back(at);
            // The id is the fourth word of a record, 6 bytes in; a named group has it replaced
            // below.
            groupNameFields.push_back(at + 6);
        }
    };
    auto writeImages = [&] {
        if (imageRecords == 0) return;
        AppendTypeHead(table, 0x8003,
                       options.iconRecordCount.value_or(static_cast<uint16_t>(imageRecords)));
        for (size_t i = 0; i < imageRecords; ++i)
            imageOffsetFields.push_back(AppendResource(table, 0x1C10, i));
    };
    if (options.imagesFirst) {
        writeImages();
        writeGroups();
    } else {
        writeGroups();
        writeImages();
    }
    Append16(table, 0);  // end of the type records
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].name.empty()) continue;
        // A name is referred to by its offset from the start of the resource table. The high bit
        // is then clear, which tells it from an integer id.
        Put16(table, groupNameFields[i], static_cast<uint32_t>(table.size()));
        AppendPascal(table, groups[i].name);
    }
    table.push_back(0);  // end of the resource names

    const uint32_t headerSize = 64;
    // The *Rel offsets count from the NE header. They are worked out ahead of the bytes, so they
    // must match the order in which tail is filled below.
    const uint32_t rsrcRel = headerSize + options.resourceTableGap;
    const uint32_t tableSize = options.noResourceTable ? 0 : static_cast<uint32_t>(table.size());
    const uint32_t restabRel = rsrcRel + tableSize;

    Bytes resident;
    AppendPascal(resident, options.moduleName);
    Append16(resident, 0);
    resident.push_back(0);
    const uint32_t modtabRel = restabRel + static_cast<uint32_t>(resident.size());
    const uint32_t imptabRel = modtabRel;  // no module references
    const uint32_t enttabRel = imptabRel + 1;
    const uint32_t afterEntries = enttabRel + 2;

    // NE header.
    Bytes header(headerSize, 0);
    header[0] = 'N';
    header[1] = 'E';
    header[2] = 5;  // linker version
    header[3] = 10;
    Put16(header, 4, enttabRel);
    Put16(header, 6, 2);
    Put16(header, 12, 0x0302);  // multiple data, Windows application
    Put16(header, 14, 2);       // automatic data segment
    Put16(header, 16, 0x1000);  // heap
    Put16(header, 18, 0x2000);  // stack
    Put16(header, 34, options.noResourceTable ? 0 : 1);
    // Without a resource table this equals the resident-name offset, the mark of a module that has
    // no resources.
    Put16(header, 36, options.noResourceTable ? restabRel : rsrcRel);
    Put16(header, 38, restabRel);
    Put16(header, 40, modtabRel);
    Put16(header, 42, imptabRel);
    Put16(header, 50, options.alignShift);
    header[54] = 2;                // Windows
    Put16(header, 62, 0x030A);     // expected Windows version 3.10

    Bytes tail;  // everything from the NE header on
    tail.insert(tail.end(), header.begin(), header.end());
    tail.resize(rsrcRel, 0);
    if (!options.noResourceTable) tail.insert(tail.end(), table.begin(), table.end());
    tail.insert(tail.end(), resident.begin(), resident.end());
    tail.push_back(0);  // import names: empty
    tail.push_back(0);  // entry table: empty
    tail.push_back(0);
    (void)afterEntries;
    // Non-resident names, with their file offset in the header.
    const uint32_t nrestab = ne + static_cast<uint32_t>(tail.size());
    // Unlike the offsets above, this one counts from the start of the file. It is known only now,
    // and tail begins with the header, so it is patched at 44.
    Put32(tail, 44, nrestab);
    Bytes nonResident;
    AppendPascal(nonResident, options.moduleName + " test program");
    Append16(nonResident, 0);
    nonResident.push_back(0);
    Put16(tail, 32, static_cast<uint32_t>(nonResident.size()));
    tail.insert(tail.end(), nonResident.begin(), nonResident.end());

    file.insert(file.end(), tail.begin(), tail.end());

    Layout local;
    local.resourceTable = ne + rsrcRel;
    // The table has been copied into file by now, so patches go there; changing table would have
    // no effect.
    auto tableAt = [&](size_t field) { return static_cast<size_t>(ne + rsrcRel) + field; };
    // Appends one resource on an aligned boundary and, when it has a record, stores offset and
    // length in units of 1 << alignShift. With a shift of 4, 744 bytes at 0x1A0 are recorded as
    // 0x1A and 47, the length rounded up.
    auto placeData = [&](const Bytes& data, size_t offsetField, bool recorded) -> uint32_t {
        AlignTo(file, unit);
        const auto at = static_cast<uint32_t>(file.size());
        file.insert(file.end(), data.begin(), data.end());
        AlignTo(file, unit);
        if (recorded && !options.noResourceTable) {
            Put16(file, tableAt(offsetField), static_cast<uint32_t>(at >> options.alignShift));
            Put16(file, tableAt(offsetField) + 2,
                  static_cast<uint32_t>((data.size() + unit - 1) >> options.alignShift));
        }
        return at;
    };

    if (!options.noResourceTable) {
        for (size_t t = 0; t < otherOffsetFields.size(); ++t)
            placeData(Bytes(16, static_cast<uint8_t>(0xA0 + t)), otherOffsetFields[t], true);
        size_t imageNumber = 0;
        for (size_t i = 0; i < groups.size(); ++i) {
            const auto& g = groups[i];
            Bytes dir;
            Append16(dir, 0);
            Append16(dir, 1);
            Append16(dir, g.idCount.value_or(static_cast<uint16_t>(g.images.size())));
            for (const auto& image : g.images) {
                // A width or height of 256 becomes 0 in the byte, which is how icon directories
                // write 256.
                dir.push_back(image.dirWidth.value_or(static_cast<uint8_t>(image.width)));
                dir.push_back(image.dirHeight.value_or(static_cast<uint8_t>(image.height)));
                dir.push_back(
                    image.dirColorCount.value_or(static_cast<uint8_t>(image.colorCount)));
                dir.push_back(0);
                Append16(dir, 1);
                Append16(dir, static_cast<uint32_t>(image.bitCount));
                const uint32_t bytesInRes =
                    image.dirBytesInRes.value_or(static_cast<uint32_t>(image.bytes.size()));
                Append16(dir, bytesInRes & 0xFFFF);
                Append16(dir, bytesInRes >> 16);
                // Numbers run on across the groups from 1 and match the ids of the image records:
                // the third image is 3 here and 0x8003 there.
                Append16(dir, static_cast<uint32_t>(++imageNumber));
            }
            local.groupDirectories.push_back(placeData(dir, groupOffsetFields[i], true));
        }
        size_t n = 0;
        for (const auto& g : groups) {
            for (const auto& image : g.images) {
                // Walks the images in the order the directories numbered them. One without a
                // record is still placed and listed in the layout, and its 0 field position goes
                // unused.
                const bool recorded = n < imageOffsetFields.size();
                local.imageOffsets.push_back(
                    placeData(image.bytes, recorded ? imageOffsetFields[n] : 0, recorded));
                ++n;
            }
        }
    }

    // Cuts last, so the layout may name offsets beyond the end of a shortened file.
    if (options.truncateAt > 0 && options.truncateAt < file.size()) file.resize(options.truncateAt);
    if (layout != nullptr) *layout = local;
    return file;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::error_code error;
    const std::filesystem::path target(path);
    // The error is not looked at: when the folder could not be made, opening the file fails and
    // reports it.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace nemodule
