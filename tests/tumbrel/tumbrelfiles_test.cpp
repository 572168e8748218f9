// The fixture writer's own layouts: the sizes and offsets the converters' tests rely on.
#include "tools/tumbrelfiles/tumbrelfiles.h"

#include <gtest/gtest.h>

namespace tf = tumbrelfiles;

namespace {

// Checks the bytes the fixture writer produces, since a wrong offset there would mislead the
// converter tests built on it. Records are built in memory and probed by size and position. WordAt
// joins two bytes, low one first, casting through uint8_t so that a byte of 0x80 or more is not
// sign-extended; the caller keeps offset + 1 inside the string.
int16_t WordAt(const std::string& bytes, size_t offset) {
    return static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<uint8_t>(bytes[offset]) | (static_cast<uint8_t>(bytes[offset + 1]) << 8)));
}

TEST(TumbrelFiles, RecordSizesAndFields) {
    tf::Header header;
    header.title = "Work";
    const std::string h = tf::HeaderBytes(header);
    ASSERT_EQ(h.size(), 308u);
    EXPECT_EQ(std::string(h.c_str()), "Work");
    EXPECT_EQ(WordAt(h, 284), 420);
    EXPECT_EQ(WordAt(h, 306), 1);

    // Three texts of 129 bytes precede the words, so the path starts at 129, the first word at 3 *
    // 129 = 387, and the fourth ends at 395.
    tf::Item item{"Editor", "c:\\tools\\edit.exe", "99", {9, 2, 3, 4}, 0};
    const std::string i = tf::ItemBytes(item);
    ASSERT_EQ(i.size(), 395u);
    EXPECT_EQ(std::string(i.c_str() + 129), "c:\\tools\\edit.exe");
    EXPECT_EQ(WordAt(i, 387), 9);
    EXPECT_EQ(WordAt(i, 393), 4);

    EXPECT_EQ(tf::Folder33(header, {item, item}).size(), 308u + 2 * 395);
    // The 3.4 layout adds a 753-byte icon block to each item: 395 + 753 = 1148.
    EXPECT_EQ(tf::Folder34(header, {{item, {}}, {item, {}}}).size(), 308u + 2 * 1148);
}

TEST(TumbrelFiles, IconRecords) {
    const std::string mono = tf::MonoRecord(3);
    const std::string colour = tf::ColourRecord(3);
    ASSERT_EQ(mono.size(), 746u);
    ASSERT_EQ(colour.size(), 746u);
    EXPECT_EQ(mono.substr(0, 2), "MN");
    // Records have one size, but the image inside depends on its colours: 40 + 8 + 128 = 176 bytes
    // for mono, 40 + 64 + 512 = 616 for 16 colours.
    EXPECT_EQ(tf::RecordImage(mono).size(), 176u);
    EXPECT_EQ(tf::RecordImage(colour).size(), 616u);
    EXPECT_EQ(WordAt(tf::RecordImage(mono), 14), 1);    // biBitCount
    EXPECT_EQ(WordAt(tf::RecordImage(colour), 14), 4);
    EXPECT_EQ(tf::RecordMask(mono), tf::RecordMask(colour));
    // Different seeds must give different images, or tests could not tell which record was chosen.
    EXPECT_NE(tf::RecordImage(tf::ColourRecord(4)), tf::RecordImage(colour));
    EXPECT_EQ(tf::IconRecord("mn", 1).substr(0, 2), "mn");
}

TEST(TumbrelFiles, IniAndTextFolder) {
    tf::Ini ini;
    ini.path = "C:\\OLD\\";
    ini.folders = {{"Main", "MAIN.FL0"}};
    tf::SetIconNames(ini, {"dos", "xcalc"});
    const std::string text = tf::IniText(ini);
    EXPECT_NE(text.find("[Tumbrel Directory]\r\npath=C:\\OLD\\\r\n"), std::string::npos);
    EXPECT_NE(text.find("[Icons]\r\nIcon Count=2\r\n0=dos\r\n1=xcalc\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Icon Extensions"), std::string::npos);
    // A text item lists its path before its title, the reverse of tf::Item.
    EXPECT_EQ(tf::TextFolder("Main", "G", 10, 20, {{"c:\\a.exe", "A", 199, "99"}}),
              "Main@G@10@20@c:\\a.exe@A@199@99");
}

}  // namespace
