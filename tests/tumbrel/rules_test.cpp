// The text rules of the conversion, by table: field splitting, number reading, base
// names, extensions, bare folder names and the two output-name rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tumbrel/tumbreltext.h"

namespace {

// Pins the text rules as pairs of input and expected output, calling the functions directly
// without an installation or files. Most tests loop over a table and print the input on failure,
// so a new case is usually one more row. Splitting and number reading cover the contents of a text
// folder; the rest covers how paths and folder names are taken apart or rewritten.
struct SplitCase {
    std::string text;
    std::vector<std::string> fields;
};

// An empty field cannot be expressed: a run of "@" is one separator, so a value left out moves the
// later ones forward. A line break is ordinary text and can form a field by itself.
TEST(TumbrelRules, SplitCollapsesRunsAndEnds) {
    const std::vector<SplitCase> cases = {
        {"Main@G@10@20", {"Main", "G", "10", "20"}},
        {"Main@@G@@10@20@", {"Main", "G", "10", "20"}},
        {"@@@Main@@@", {"Main"}},
        {"@@", {}},
        {"", {}},
        {"a b@\r\n", {"a b", "\r\n"}},
        {std::string("Main@G\0@X@Y", 11), {"Main", "G"}},  // ends at the first zero byte
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(SplitTextFolder(c.text.data(), c.text.size()), c.fields) << c.text;
    // Only the bytes given count.
    EXPECT_EQ(SplitTextFolder("Main@Group", 6), (std::vector<std::string>{"Main", "G"}));
}

// Reading stops at the first character that doesn't fit, and the value wraps modulo 65536 into a
// signed word: 40000 - 65536 = -25536, 70000 - 65536 = 4464. The thirty-digit row fails if the
// reader saturates instead of wrapping.
TEST(TumbrelRules, NumbersKeepTheirLow16BitsSigned) {
    const std::vector<std::pair<std::string, int16_t>> cases = {
        {"10", 10},       {"-5", -5},        {" \t+12x", 12}, {"199", 199},
        {"65536", 0},     {"40000", -25536}, {"-32768", -32768},
        {"70000", 4464},  {"-", 0},          {"abc", 0},      {"", 0},
        {"\r\n", 0},      {" - 3", 0},       {"12 34", 12},
        {"123456789012345678901234567890", 0x0AD2},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ReadTumbrelNumber(text), value) << text;
}

TEST(TumbrelRules, BaseNamesAndExtensions) {
    const std::vector<std::pair<std::string, std::string>> bases = {
        {"c:\\apps\\Calc.EXE", "calc"},
        {"c:\\apps\\my.tool.exe", "my.tool"},
        {"winword.exe ", "winword"},
        {"c:\\winword\\winword.exe ", "winword"},
        {"!EX", "!ex"},
        {"c:\\my.dir\\run", "run"},
        {"c:\\tools\\averyverylongprogramname.exe", "averyverylongprogramname"},
        {"", ""},
    };
    for (const auto& [text, base] : bases) EXPECT_EQ(IconBaseName(text), base) << text;

    // The dot is not confined to the last path component here: "c:\my.dir\run" gives "dir\run",
    // while IconBaseName above gives "run" for the same path.
    const std::vector<std::pair<std::string, std::string>> extensions = {
        {"c:\\tools\\edit.exe", "exe"}, {"C:\\OLD\\WORK.FL0", "fl0"}, {"c:\\tools\\run", ""},
        {"c:\\my.dir\\run", "dir\\run"}, {"a.", ""}, {"\r\n", ""}};
    for (const auto& [path, extension] : extensions)
        EXPECT_EQ(ExtensionOf(path), extension) << path;
}

TEST(TumbrelRules, FolderValuesThatReachOutsideAreNotBareNames) {
    for (const char* good : {"main.fl0", "MAIN.FL0", "work.fld", "a.fl0.fl0", "x"})
        EXPECT_TRUE(IsBareFolderName(good)) << good;
    // "...fl0" has no separator or drive, yet is refused for its two dots in a row; single dots,
    // as in "a.fl0.fl0", pass.
    for (const char* bad : {"..\\main.fl0", "sub\\main.fl0", "c:main.fl0", "d:", "sub/x.fl0",
                            "..", "...fl0", "\\main.fl0"})
        EXPECT_FALSE(IsBareFolderName(bad)) << bad;
}

TEST(TumbrelRules, TheTwoOutputNameRules) {
    // Text and 3.3 folders: the whole path lower-cased; the 3.4 copy keeps DataDir.
    EXPECT_EQ(ConvertedFolderPath("D:\\Data\\", "MAIN.FL0"), "d:\\data\\main.fl1");
    EXPECT_EQ(std::string("D:\\Data\\") + ConvertedFolderName("MAIN.FL0"), "D:\\Data\\main.fl1");
    EXPECT_EQ(ConvertedFolderName("Main.Fl0"), "main.fl1");
    EXPECT_EQ(ConvertedFolderName("Work.Fld"), "work.fld");
    // Only the first ".fl0" changes, and it need not end the name, as the next row shows.
    EXPECT_EQ(ConvertedFolderName("a.fl0.fl0"), "a.fl1.fl0");
    EXPECT_EQ(ConvertedFolderName("a.fl0x"), "a.fl1x");
    // A ".fl0" in DataDir itself is left alone: the file stays in the data directory.
    EXPECT_EQ(ConvertedFolderPath("C:\\X.FL0\\", "MAIN.FL0"), "c:\\x.fl0\\main.fl1");
}

}  // namespace
