// The group file writer that the conversion tests rely on: its files must have the
// layout of real Windows 3.1 group files.
#include <gtest/gtest.h>

#include <string>

#include "tools/grpfile/grpfile.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Little-endian word: bytes 34 12 give 0x1234. at() throws past the end, so a bad offset fails the
// test instead of reading stray memory.
uint32_t W(const Bytes& b, size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
std::string Text(const Bytes& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at));
}

TEST(GroupFileWriter, LayoutOfTheWindows31Format) {
    grpfile::Group group{"Accessories", {grpfile::MakeItem("Notepad", "NOTEPAD.EXE README.TXT"),
                                         grpfile::MakeItem("Write", "C:\\WINDOWS\\WRITE.EXE")}, 0};
    grpfile::Layout layout;
    const Bytes f = grpfile::BuildGroupFile(group, &layout);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "PMCC");
    EXPECT_EQ(Text(f, W(f, 22)), "Accessories");
    EXPECT_EQ(W(f, 32), 2u);
    uint32_t sum = 0;
    // The words of the whole file, tag section included, must add up to 0 modulo 65536.
    for (size_t i = 0; i + 1 < f.size(); i += 2) sum += W(f, i);
    EXPECT_EQ(sum & 0xFFFF, 0u);
    for (size_t i = 0; i < 2; ++i) {
        const size_t item = W(f, 34 + 2 * i);
        EXPECT_EQ(item, layout.items[i]);
        const size_t m = layout.markers[i];
        EXPECT_EQ(m, item + 6);
        EXPECT_EQ(Bytes(f.begin() + m, f.begin() + m + 4), (Bytes{0x0C, 0x00, 0x80, 0x00}));
        EXPECT_EQ(Text(f, W(f, m + 12)), group.items[i].name);
        EXPECT_EQ(Text(f, W(f, m + 14)), group.items[i].command);
    }
    // This word leads to the program name alone: the argument README.TXT, still present in the
    // command text, must be gone here.
    EXPECT_EQ(Text(f, W(f, layout.items[0] + 22)), "NOTEPAD.EXE");
    // The tag section follows cbGroup.
    EXPECT_EQ(W(f, W(f, 6)), 0x8000u);
    // Word 6 holds the offset where the tags start. The file ends 16 bytes later, so neither item
    // adds a tag.
    EXPECT_EQ(f.size(), W(f, 6) + 10u + 6u);
}

}  // namespace
