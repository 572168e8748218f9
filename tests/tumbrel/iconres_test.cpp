// Tumbrel icon resolution: the index (stored, by extension, by program name) and the
// image (a record of tumbrel.icf, or a built-in icon of trksetup.exe).
#include <gtest/gtest.h>

#include "tests/support/tumbrel_icon.h"
#include "tests/tumbrel/tumbrel_fixture.h"

namespace tumbrel_test {
namespace {

class IconTest : public TumbrelTest {
protected:
    std::vector<std::string> records;

    void SetUp() override {
        TumbrelTest::SetUp();
        for (int i = 0; i < 45; ++i) records.push_back(tf::ColourRecord(static_cast<uint8_t>(i)));
    }

    // Icon names: 20 names "dos" unless given.
    void Names(std::vector<std::pair<int, std::string>> names, int count = 20,
               tf::Entries extensions = {}) {
        tf::Ini ini;
        ini.iconCount = std::to_string(count);
        for (const auto& [i, name] : names) ini.icons.emplace_back(std::to_string(i), name);
        ini.extensions = std::move(extensions);
        WriteOld("TUMBREL.ICF", tf::IconFile(records));
        Prepare(ini);
    }

    // Resolves the icon of one row; returns the working IconBlock's bytes.
    std::string Resolve(const std::string& path, int16_t index) {
        testkit::ResolveOneItemIcon(path, index);
        return IconBytes();
    }

    // The icon block a record gives: bit count, size, image, mask.
    static void ExpectRecord(const std::string& block, const std::string& record) {
        const bool mono = record.substr(0, 2) == "MN";
        EXPECT_EQ(WordAt(block, 0), mono ? 1 : 4);
        EXPECT_EQ(WordAt(block, 2), mono ? 304 : 744);
        const std::string image = tf::RecordImage(record);
        EXPECT_EQ(block.substr(4, image.size()), image);
        EXPECT_EQ(block.substr(624, 128), tf::RecordMask(record));
    }
};

TEST_F(IconTest, StoredIndexesReadTheirRecords) {
    Names({});
    const std::vector<std::pair<int16_t, size_t>> cases = {{8, 0}, {10, 2}, {12, 4}, {50, 42}};
    for (const auto& [index, record] : cases) {
        SCOPED_TRACE(index);
        // A stored index is used as it stands, also above IconCount (20).
        ExpectRecord(Resolve("c:\\apps\\a.exe", index), records[record]);
    }
    EXPECT_TRUE(install.ui.messages.empty());
}

TEST_F(IconTest, RecordTags) {
    struct Case {
        std::string tag;
        int16_t bits, size;
        size_t imageBytes;
    };
    const std::vector<Case> cases = {
        {"MN", 1, 304, 176}, {"mn", 4, 744, 616}, {"NM", 4, 744, 616}, {"Mn", 4, 744, 616}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        records[0] = tf::IconRecord(c.tag, 77);
        Names({});
        std::memset(Task.WorkIcon.Image, 0xAB, sizeof Task.WorkIcon.Image);
        Task.WorkIcon.Reserved = 0x5A;
        const std::string block = Resolve("c:\\a.exe", 8);
        EXPECT_EQ(WordAt(block, 0), c.bits);
        EXPECT_EQ(WordAt(block, 2), c.size);
        EXPECT_EQ(block.substr(4, c.imageBytes), records[0].substr(2, c.imageBytes));
        // The rest of the image area keeps what it held; the mask is the record's.
        EXPECT_EQ(block.substr(4 + c.imageBytes, 620 - c.imageBytes),
                  std::string(620 - c.imageBytes, static_cast<char>(0xAB)));
        EXPECT_EQ(block.substr(624, 128), records[0].substr(618, 128));
        EXPECT_EQ(static_cast<uint8_t>(block[752]), 0x5A);
    }
}

TEST_F(IconTest, BuiltInIndexesUseTheSetupsIcons) {
    Names({});
    const std::vector<std::tuple<std::string, int16_t, int16_t>> cases = {
        {"C:\\OLD\\SUB.FL0", 3, 2}, {"c:\\apps\\a.exe", 3, 1}, {"c:\\old\\x.fl0", 0, 2},
        {"c:\\old\\x.fl0", 7, 2},   {"c:\\old\\x.fl1", 3, 1}, {"c:\\a.exe", -5, 1},
        {"c:\\a.fl0x", 4, 1}};
    for (const auto& [path, index, icon] : cases) {
        SCOPED_TRACE(path + " " + std::to_string(index));
        EXPECT_EQ(Resolve(path, index).substr(0, 752), BuiltIn(icon));
    }
}

TEST_F(IconTest, IndexByExtensionBoundedByIconCount) {
    Names({}, 20, {{"txt", "15"}, {"doc", "-1"}});
    ExpectRecord(Resolve("c:\\data\\letter.txt", -1), records[7]);
    Names({}, 12, {{"txt", "15"}});
    EXPECT_EQ(Resolve("c:\\data\\letter.txt", -1).substr(0, 752), BuiltIn(1));
    Names({}, 0, {{"txt", "15"}});
    EXPECT_EQ(Resolve("c:\\data\\letter.TXT", -1).substr(0, 752), BuiltIn(1));
}

TEST_F(IconTest, IndexByProgramName) {
    install.write("c/WINDOWS/WIN.INI", "[Extensions]\r\ndoc=winword.exe ^.doc\r\n"
                                       "wri=C:\\WINDOWS\\WRITE.EXE ^.wri\r\n");
    Names({{9, "xcalc"}, {12, "Wwinword"}, {13, "xwrite"}, {14, "calc"}, {15, "Xcalc"}});
    ExpectRecord(Resolve("c:\\apps\\Calc.EXE", -1), records[1]);       // xcalc, not 15
    ExpectRecord(Resolve("c:\\docs\\plan.doc", -1), records[4]);       // Wwinword
    ExpectRecord(Resolve("c:\\docs\\LETTER.WRI", -1), records[5]);     // xwrite
    EXPECT_EQ(Resolve("c:\\data\\plan.xyz", -1).substr(0, 752), BuiltIn(1));  // !!!
    EXPECT_EQ(Resolve("c:\\dos\\go.bat", -1).substr(0, 752), BuiltIn(1));     // !EX
    EXPECT_EQ(Resolve("c:\\tools\\run", -1).substr(0, 752), BuiltIn(1));      // no "."

    // The name match is bounded by IconCount: icon 9 is not counted among 9 icons.
    Names({{9, "xcalc"}}, 9);
    EXPECT_EQ(Resolve("c:\\apps\\calc.exe", -1).substr(0, 752), BuiltIn(1));
}

TEST_F(IconTest, MatchIconName) {
    Names({{2, "xcalc"}, {5, "Ycalc"}, {6, "x!ex"}, {7, "x"}, {8, "xaveryverylongname"}});
    EXPECT_EQ(MatchIconName("c:\\apps\\CALC.EXE"), 2);  // the lower index wins
    EXPECT_EQ(MatchIconName("calc"), 2);
    EXPECT_EQ(MatchIconName("!EX"), 6);
    EXPECT_EQ(MatchIconName("c:\\apps\\averyverylongname.exe"), 8);  // long names in full
    EXPECT_EQ(MatchIconName("c:\\apps\\averyverylongnam.exe"), 0);
    EXPECT_EQ(MatchIconName("c:\\apps\\.exe"), 7);  // empty base name, name "x"
    EXPECT_EQ(MatchIconName("c:\\apps\\none.exe"), 0);
    // "dos" slots have the rest "os".
    EXPECT_EQ(MatchIconName("os"), 0);  // slot 0 holds "dos": a match with 0 is no match
    EXPECT_EQ(MatchIconName(""), 7);
}

TEST_F(IconTest, LongAssociationIsMatchedWhole) {
    const std::string dir(300, 'd');
    install.write("c/WINDOWS/WIN.INI", "[Extensions]\r\nzzz=c:\\" + dir + "\\editor.exe ^.zzz\r\n");
    Names({{11, "Xeditor"}});
    ExpectRecord(Resolve("c:\\a.zzz", -1), records[3]);
}

TEST_F(IconTest, RecordsPastTheEndGiveTheBuiltInIcon) {
    records.resize(3);
    records.back().resize(500);  // the last record is cut short
    Names({});
    ExpectRecord(Resolve("c:\\a.exe", 9), records[1]);
    EXPECT_EQ(Resolve("c:\\a.exe", 10).substr(0, 752), BuiltIn(1));
    EXPECT_EQ(Resolve("c:\\a.fl0", 200).substr(0, 752), BuiltIn(2));
    EXPECT_EQ(Resolve("c:\\a.exe", 32767).substr(0, 752), BuiltIn(1));
    EXPECT_TRUE(install.ui.messages.empty());
}

TEST_F(IconTest, IconFileIsOpenedForBuiltInIndexesToo) {
    tf::Ini ini;
    ini.iconCount = "20";
    Prepare(ini);  // no tumbrel.icf in C:\OLD\ .
    EXPECT_EQ(Resolve("c:\\apps\\a.exe", 3).substr(0, 752), BuiltIn(1));
    EXPECT_EQ(install.ui.prompts, (std::vector<std::string>{"C:\\OLD\\tumbrel.icf"}));
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{
                                  "Unable to open C:\\OLD\\tumbrel.icf.  Re-install terminated."}));
}

TEST_F(IconTest, MissingIconFileIsReportedOncePerRun) {
    tf::Ini ini;
    ini.path = "C:\\OLD\\";
    ini.folders = {{"Main", "MAIN.FL0"}, {"Work", "WORK.FL0"}};
    tf::SetIconNames(ini, std::vector<std::string>(12, "dos"));
    WriteIni(ini);
    WriteOld("MAIN.FL0", tf::TextFolder("Main", "G", 1, 2,
                                        {{"c:\\a.exe", "A", 9, "99"},
                                         {"C:\\OLD\\WORK.FL0", "W", 3, "99"},
                                         {"c:\\b.exe", "B", 199, "99"}}));
    WriteOld("WORK.FL0", tf::TextFolder("Work", "G", 1, 2, {{"c:\\c.exe", "C", 10, "99"}}));
    Task.Setup.Options.VersionCode = 102;
    ConvertTumbrelSystem();

    ASSERT_EQ(install.ui.messages.size(), 1u);
    EXPECT_EQ(install.ui.messages[0].text,
              "Unable to open C:\\OLD\\tumbrel.icf.  Re-install terminated.");
    EXPECT_EQ(install.ui.messages[0].caption, std::optional<std::string>("Open Error"));
    EXPECT_EQ(install.ui.messages[0].flags, 0x30u);
    EXPECT_EQ(install.ui.prompts, (std::vector<std::string>{"C:\\OLD\\tumbrel.icf"}));
    // The conversion goes on; every item gets a built-in icon, none the icon of the item
    // before it.
    const auto main = Items(ReadData("MAIN.FL1"));
    ASSERT_EQ(main.size(), 3u);
    EXPECT_EQ(main[0].icon.substr(0, 752), BuiltIn(1));
    EXPECT_EQ(main[1].icon.substr(0, 752), BuiltIn(2));
    EXPECT_EQ(main[2].icon.substr(0, 752), BuiltIn(1));
    const auto work = Items(ReadData("WORK.FL1"));
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].icon.substr(0, 752), BuiltIn(1));
}

}  // namespace
}  // namespace tumbrel_test
