// The NE writer that the icon tests and the distribution build rely on: the files it
// makes must read back as the NE layout says.
#include <gtest/gtest.h>

#include <string>

#include "tools/nemodule/nemodule.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a little-endian word. at() throws when the file ends too early, so a badly built module
// fails its test instead of being read past its end.
uint32_t W(const Bytes& b, size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
uint32_t D(const Bytes& b, size_t at) { return W(b, at) | (W(b, at + 2) << 16); }

// One type of the resource table. offsets and ids run in parallel: index i in both is the same
// resource.
struct TypeRecord {
    uint32_t type;
    std::vector<uint32_t> offsets;  // file offsets
    std::vector<uint32_t> ids;
};

// Takes the NE header's place from the double word at 60 and adds the word at NE + 36 to reach the
// table. Each type is an 8-byte head with its 12-byte records behind it, and a type of zero ends
// the list. tableAt goes back to the caller because NameAt counts from there.
std::vector<TypeRecord> ReadTable(const Bytes& file, uint32_t& tableAt) {
    const uint32_t ne = D(file, 60);
    tableAt = ne + W(file, ne + 36);
    const uint32_t shift = W(file, tableAt);
    std::vector<TypeRecord> types;
    size_t p = tableAt + 2;
    while (W(file, p) != 0) {
        TypeRecord t{W(file, p), {}, {}};
        const uint32_t count = W(file, p + 2);
        p += 8;
        for (uint32_t i = 0; i < count; ++i, p += 12) {
            // Offsets are stored in units of 1 << shift: with a shift of 4, a stored 0x20 means
            // file offset 0x200.
            t.offsets.push_back(W(file, p) << shift);
            t.ids.push_back(W(file, p + 6));
        }
        types.push_back(t);
    }
    return types;
}

// A name is a length byte and then that many characters. Pass only ids with the 0x8000 bit clear;
// with it set, an id is a number and not an offset.
std::string NameAt(const Bytes& file, uint32_t tableAt, uint32_t id) {
    const size_t at = tableAt + id;
    return std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       file.begin() + static_cast<std::ptrdiff_t>(at + 1 + file.at(at)));
}

TEST(NeModule, GroupsImagesAndDirectoriesReadBack) {
    std::vector<nemodule::IconGroup> groups = {
        {"FIRST", {nemodule::Make16ColorImage(1), nemodule::MakeMonoImage(2)}, {}},
        {"SECOND", {nemodule::Make16ColorImage(3, 16, 16)}, {}},
    };
    nemodule::Layout layout;
    const Bytes file = nemodule::BuildNeModule(groups, {}, &layout);
    ASSERT_EQ(file[0], 'M');
    ASSERT_EQ(file[1], 'Z');
    const uint32_t ne = D(file, 60);
    EXPECT_EQ(file[ne], 'N');
    EXPECT_EQ(file[ne + 1], 'E');
    // NE + 38 places the resident name table, which comes after the resources; equal words mean an
    // empty resource table.
    EXPECT_NE(W(file, ne + 36), W(file, ne + 38));
    uint32_t tableAt = 0;
    const auto types = ReadTable(file, tableAt);
    ASSERT_EQ(types.size(), 2u);
    // 0x8000 marks a numeric type: 14 is an icon group, 3 a single icon.
    EXPECT_EQ(types[0].type, 0x800Eu);
    EXPECT_EQ(types[1].type, 0x8003u);
    ASSERT_EQ(types[0].offsets.size(), 2u);
    ASSERT_EQ(types[1].offsets.size(), 3u);
    EXPECT_EQ(NameAt(file, tableAt, types[0].ids[0]), "FIRST");
    EXPECT_EQ(NameAt(file, tableAt, types[0].ids[1]), "SECOND");
    EXPECT_EQ(types[0].offsets[0], layout.groupDirectories[0]);

    // Directory of the first group: two entries, 32x32x16 then 32x32x2, sizes 744, 304.
    const uint32_t dir = types[0].offsets[0];
    // The directory's 6-byte head has the count at 4. Entries take 14 bytes, so the second starts
    // at 6 + 14 = 20; within an entry the colour count is at 2 and the size at 8.
    EXPECT_EQ(W(file, dir + 4), 2u);
    EXPECT_EQ(file[dir + 6], 32);
    EXPECT_EQ(file[dir + 7], 32);
    EXPECT_EQ(file[dir + 8], 16);
    EXPECT_EQ(D(file, dir + 6 + 8), 744u);
    EXPECT_EQ(file[dir + 20 + 2], 2);
    EXPECT_EQ(D(file, dir + 20 + 8), 304u);
    // Second group's image is 16x16.
    EXPECT_EQ(file[types[0].offsets[1] + 6], 16);

    // Images stand where the icon records say, byte for byte.
    for (size_t i = 0; i < 3; ++i) {
        // Icon records run on through the groups: 0 and 1 belong to the first, 2 to the second.
        const auto& image = i < 2 ? groups[0].images[i] : groups[1].images[0];
        ASSERT_EQ(types[1].offsets[i], layout.imageOffsets[i]);
        EXPECT_TRUE(std::equal(image.bytes.begin(), image.bytes.end(),
                               file.begin() + types[1].offsets[i]));
    }
    // 744 is 40 header + 64 palette + 512 pixels + 128 mask; 304 is 40 + 8 + 128 + 128.
    EXPECT_EQ(groups[0].images[0].bytes.size(), 744u);
    EXPECT_EQ(groups[0].images[1].bytes.size(), 304u);
    EXPECT_EQ(D(groups[0].images[0].bytes, 0), 40u);
    EXPECT_EQ(D(groups[0].images[0].bytes, 8), 64u);  // height doubled
}

TEST(NeModule, OptionsMakeTheDamagedFilesTestsNeed) {
    std::vector<nemodule::IconGroup> groups = {{"A", {nemodule::Make16ColorImage(1)}, {}}};

    nemodule::BuildOptions none;
    none.noResourceTable = true;
    Bytes file = nemodule::BuildNeModule(groups, none);
    uint32_t ne = D(file, 60);
    EXPECT_EQ(W(file, ne + 36), W(file, ne + 38));

    nemodule::BuildOptions far;
    // Pushes the table past 32768, where its offset no longer fits a signed word; W reads it
    // unsigned.
    far.resourceTableGap = 40000;
    nemodule::Layout layout;
    file = nemodule::BuildNeModule(groups, far, &layout);
    EXPECT_GT(layout.resourceTable, 32768u);
    uint32_t tableAt = 0;
    EXPECT_EQ(ReadTable(file, tableAt).size(), 2u);

    nemodule::BuildOptions noMz;
    noMz.mzSignature = false;
    file = nemodule::BuildNeModule(groups, noMz);
    EXPECT_NE(file[0], 'M');
    ne = D(file, 60);
    EXPECT_EQ(file[ne], 'N');

    nemodule::BuildOptions cut;
    cut.truncateAt = 100;
    EXPECT_EQ(nemodule::BuildNeModule(groups, cut).size(), 100u);

    nemodule::BuildOptions few;
    few.iconRecordLimit = 0;
    file = nemodule::BuildNeModule(groups, few);
    // ReadTable would still list a type with a zero count, so one type means the other's head is
    // gone too.
    EXPECT_EQ(ReadTable(file, tableAt).size(), 1u);

    const auto core = nemodule::WithCoreHeader(nemodule::Make16ColorImage(1));
    EXPECT_EQ(D(core.bytes, 0), 12u);
    // The header shrinks from 40 bytes to 12, and each of the 16 palette entries from 4 bytes to
    // 3.
    EXPECT_EQ(core.bytes.size(), 744u - 40 + 12 - 16);
}

TEST(NeModule, PixelArtGivesPaletteIndexesAndTransparentMask) {
    std::string art;
    for (int row = 0; row < 32; ++row) {
        std::string line(32, row == 0 ? 'F' : '.');
        line[0] = '9';
        art += line + "\n";
    }
    const auto colour = nemodule::IconFromPixelArt(art.c_str(), 4);
    ASSERT_EQ(colour.bytes.size(), 744u);
    // Top row is the last XOR row: first pixel 9, then white.
    EXPECT_EQ(colour.bytes[104 + 31 * 16], 0x9F);
    EXPECT_EQ(colour.bytes[104 + 31 * 16 + 1], 0xFF);
    // AND mask: top row opaque, the other rows transparent but for the first pixel.
    EXPECT_EQ(colour.bytes[616 + 31 * 4], 0x00);
    // Rows are stored bottom up, so 616 (104 + 512) begins the mask of the bottom row. 0x7F clears
    // only the leftmost bit, the opaque '9'.
    EXPECT_EQ(colour.bytes[616], 0x7F);
    EXPECT_EQ(colour.bytes[617], 0xFF);
    const auto mono = nemodule::IconFromPixelArt(art.c_str(), 1);
    ASSERT_EQ(mono.bytes.size(), 304u);
    EXPECT_EQ(mono.colorCount, 2);
    // Pixels start at 48, after the 40-byte header and two palette entries.
    EXPECT_EQ(mono.bytes[48 + 31 * 4], 0x7F);  // red is dark, white is bright
}

}  // namespace
