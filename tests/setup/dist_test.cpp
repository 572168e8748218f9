// The distribution files the build writes: trksetup.exe with the program's icon groups in
// order, the shell's icon library and the root folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include "icons/icons.h"
#include "setup/setup.h"
#include "task/records.h"
#include "task/task.h"
#include "tests/support/fixture.h"
#include "tools/nemodule/nemodule.h"

namespace {

// Without TRK_BUILD_DIR the path is relative, so the tests must then be run from the build
// directory.
std::filesystem::path DistDir() {
    const char* build = std::getenv("TRK_BUILD_DIR");
    return std::filesystem::path(build != nullptr ? build : ".") / "dist";
}

// A file that cannot be opened gives an empty string, not an error; the tests notice it through
// their checks on size or group count.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned Word(const std::string& bytes, size_t at) {
    // A word outside the file reads as 0, which ReadNeResources takes for the end of the table
    // when it stands where a type should.
    if (at + 2 > bytes.size()) return 0;
    return static_cast<unsigned>(static_cast<uint8_t>(bytes[at])) |
           static_cast<unsigned>(static_cast<uint8_t>(bytes[at + 1])) << 8;
}

struct NeResource {
    unsigned type;
    std::string name;  // "#n" for a numbered one
    // Offset and length are in bytes from the start of the file, with the table's shift already
    // applied.
    size_t offset;
    size_t length;
};

// The resources of an NE module in table order, read straight from the resource table.
std::vector<NeResource> ReadNeResources(const std::string& file) {
    std::vector<NeResource> out;
    if (file.size() < 64 || file.compare(0, 2, "MZ") != 0) return out;
    // The offset of the NE header is a 32-bit value at byte 60, put together from two words, low
    // one first.
    const size_t ne = Word(file, 60) | static_cast<size_t>(Word(file, 62)) << 16;
    if (ne + 64 > file.size() || file.compare(ne, 2, "NE") != 0) return out;
    const size_t table = ne + Word(file, ne + 0x24);
    // The table stores offsets and lengths in units of 1 << shift bytes: with a shift of 4, a
    // stored 0x20 means byte 0x200.
    const unsigned shift = Word(file, table);
    size_t at = table + 2;
    while (at + 8 <= file.size()) {
        const unsigned type = Word(file, at);
        if (type == 0) break;
        const unsigned count = Word(file, at + 2);
        // A type block starts with 8 bytes: type, count and a reserved double word. Its 12-byte
        // entries follow, and the loop over them leaves at on the next block.
        at += 8;
        for (unsigned i = 0; i < count && at + 12 <= file.size(); ++i, at += 12) {
            NeResource resource{type, {}, static_cast<size_t>(Word(file, at)) << shift,
                                static_cast<size_t>(Word(file, at + 2)) << shift};
            const unsigned id = Word(file, at + 6);
            // The high bit marks a number, so 0x8003 becomes "#3". Otherwise id is the distance
            // from the table's start to a name stored as a length byte and its characters.
            if (id & 0x8000) {
                resource.name = "#" + std::to_string(id & 0x7FFF);
            } else if (table + id < file.size()) {
                const size_t length = static_cast<uint8_t>(file[table + id]);
                // The check above keeps the start within the file, so substr cannot throw; a
                // length running past the end is cut.
                resource.name = file.substr(table + id + 1, length);
            }
            out.push_back(resource);
        }
    }
    return out;
}

std::vector<std::string> GroupNames(const std::vector<NeResource>& resources) {
    std::vector<std::string> names;
    for (const NeResource& r : resources) {
        // 0x800E is the numbered type 14, a group icon. Table order is kept, since the tests
        // compare positions.
        if (r.type == 0x800E) names.push_back(r.name);
    }
    return names;
}

TEST(Distribution, ProgramFileHoldsTheThreeIconGroupsInOrder) {
    const std::string file = ReadFile(DistDir() / "trksetup.exe");
    ASSERT_FALSE(file.empty());
    const std::vector<NeResource> resources = ReadNeResources(file);
    EXPECT_EQ(GroupNames(resources), (std::vector<std::string>{"ZEZIZEDO", "DOS", "TUMBREL"}));

    // One 16-colour 32x32 image per group: the images are 744 bytes each (header,
    // 16 colours, XOR and AND bits) and differ from one another.
    std::vector<std::string> images;
    for (const NeResource& r : resources) {
        // 0x8003 is the numbered type 3, a single icon image.
        if (r.type != 0x8003) continue;
        // Stops the test before a short file could give a truncated image: 40 + 64 + 512 + 128 =
        // 744 bytes.
        ASSERT_LE(r.offset + 744, file.size());
        images.push_back(file.substr(r.offset, 744));
        EXPECT_EQ(Word(file, r.offset + 14), 4u) << "bits per pixel";
        EXPECT_EQ(Word(file, r.offset + 4), 32u) << "width";
        // An icon's header counts the XOR and AND rows together, 32 + 32.
        EXPECT_EQ(Word(file, r.offset + 8), 64u) << "height, doubled";
    }
    ASSERT_EQ(images.size(), 3u);
    EXPECT_NE(images[0], images[1]);
    EXPECT_NE(images[1], images[2]);
}

TEST(Distribution, IconLibraryIsAnNeModuleOfIcons) {
    const std::string file = ReadFile(DistDir() / "zezizedo.icl");
    const std::vector<std::string> groups = GroupNames(ReadNeResources(file));
    // An assertion rather than an expectation, because groups[0] is read next.
    ASSERT_GE(groups.size(), 5u);
    EXPECT_EQ(groups[0], "ZEZIZEDO");
}

TEST(Distribution, RootFolderIsTheNewFolderHeaderAlone) {
    const std::string file = ReadFile(DistDir() / "zezizedo.fl1");
    // The exact size shows that nothing follows the header, and it must hold before the decoder is
    // handed the raw bytes.
    ASSERT_EQ(file.size(), FolderHeaderSize);
    FolderHeader header{};
    DecodeFolderHeader(reinterpret_cast<const uint8_t*>(file.data()), header);
    EXPECT_STREQ(header.Title, "Trosk Manager");
    EXPECT_STREQ(header.Code, "G");
    EXPECT_STREQ(header.Text, "NIL");
    EXPECT_STREQ(header.ShortText, "NIL");
    EXPECT_EQ(header.FirstNumber, 420);
    EXPECT_EQ(header.SecondNumber, 230);
    const int16_t words[10] = {-1, -1, 0, 0, 1, 1, 0, 1, 0, 1};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(header.Words[i], words[i]) << "word " << i;
}

// The way the other parts read the program's own icons: by number, out of A:\trksetup.exe.
TEST(Distribution, ProgramIconsReadByNumber) {
    testkit::TempInstall install;
    std::filesystem::copy_file(DistDir() / "trksetup.exe", install.driveA / "trksetup.exe");
    for (int16_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(TrksetupResources.icons[n].name);
        char name[] = "trksetup.exe";
        // Cleared each round, so that an image left by the previous icon cannot satisfy the
        // checks.
        std::memset(&Task.WorkIcon, 0, sizeof Task.WorkIcon);
        ASSERT_EQ(ExtractExeIcon(name, n), IconExtracted);
        EXPECT_EQ(Task.WorkIcon.BitCount, 4);
        EXPECT_EQ(Task.WorkIcon.ImageSize, 744);
        // The XOR bits are the picture drawn for that icon.
        const nemodule::IconImage drawn =
            nemodule::IconFromPixelArt(TrksetupResources.icons[n].pixels, 4);
        // 616 is 40 + 64 + 512: header, colours and XOR bits. The comparison stops before the 128
        // bytes of AND bits.
        ASSERT_GE(drawn.bytes.size(), 616u);
        EXPECT_EQ(std::memcmp(Task.WorkIcon.Image, drawn.bytes.data(), 616), 0);
    }
    char name[] = "trksetup.exe";
    // Icons count from 0, so 3 is the first number past the last one. The failure comes back as a
    // result only, with no message box.
    EXPECT_EQ(ExtractExeIcon(name, 3), IconNotFound);
    EXPECT_TRUE(install.ui.messages.empty());
}

}  // namespace
