// The 3.3 converter and the 3.4 copy: what they write, their names and messages, and
// files whose length does not fit their layout.
#include <gtest/gtest.h>

#include "tests/tumbrel/tumbrel_fixture.h"

namespace tumbrel_test {
namespace {

// SetUp writes a TUMBREL.ICF of four icon records for each test. Convert33 and Copy34 drive one
// routine each in the same way: write the old folder, list it as folder 0, run the routine and
// read MAIN.FL1 back, so a test can compare the bytes in with the bytes out.
class BinaryTest : public TumbrelTest {
protected:
    // The records in file order. Stored icon indexes from 8 up select them, so records[1] is icon
    // 9.
    std::vector<std::string> records;

    void SetUp() override {
        TumbrelTest::SetUp();
        for (int i = 0; i < 4; ++i) records.push_back(tf::ColourRecord(static_cast<uint8_t>(i + 50)));
        WriteOld("TUMBREL.ICF", tf::IconFile(records));
    }

    void List(const std::string& value, int iconCount = 20) {
        tf::Ini ini;
        ini.folders = {{"Main", value}};
        ini.iconCount = std::to_string(iconCount);
        Prepare(ini);
    }

    // The output is read from MAIN.FL1 whatever the value, so the returned bytes belong to this
    // call only when the value converts to that name.
    std::string Convert33(const std::string& bytes, const std::string& value = "MAIN.FL0") {
        WriteOld(value, bytes);
        List(value);
        ConvertBinaryFolder(0);
        return ReadData("MAIN.FL1");
    }

    std::string Copy34(const std::string& bytes, const std::string& value = "MAIN.FL0") {
        WriteOld(value, bytes);
        List(value);
        CopyBinaryFolder(0);
        return ReadData("MAIN.FL1");
    }

    // Distinct values, one of them negative, and a filler byte other than zero, so that a header
    // rebuilt field by field or padded with zeros would fail the byte comparisons.
    static tf::Header OddHeader() {
        tf::Header h;
        h.title = "Old Main";
        h.code = "XY";
        h.text = "header text";
        h.first = 111;
        h.second = -222;
        h.words = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        h.filler = 0x77;
        return h;
    }
};

TEST_F(BinaryTest, Folder33Sizes) {
    const std::string header = tf::HeaderBytes(OddHeader());
    // A bare header is a valid folder without items: 308 bytes in, the same 308 out.
    EXPECT_EQ(Convert33(header), header);
    const tf::Item item{"A", "c:\\a.exe", "NIL", {8, 0, 0, 0}, 0};
    const std::string two = Convert33(tf::Folder33(OddHeader(), {item, item}));
    // Each item grows to 1148 bytes: 395 for the item (three texts of 129 and four words of 2) and
    // 753 for its icon block. Two items make 308 + 2296 = 2604.
    ASSERT_EQ(two.size(), 308u + 2 * 1148);
    EXPECT_EQ(two.substr(0, 308), header);
    EXPECT_TRUE(install.ui.messages.empty());
}

TEST_F(BinaryTest, Folder33ItemKeeps99AndItsWords) {
    const tf::Item item{"Editor", "C:\\APPS\\EDIT.EXE", "99", {9, 7, 5, 6}, 0x41};
    const auto items = Items(Convert33(tf::Folder33(OddHeader(), {item})));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title(), "Editor");
    EXPECT_EQ(items[0].path(), "c:\\apps\\edit.exe");
    EXPECT_EQ(items[0].third(), "99");
    // Of the stored words 9, 7, 5, 6 only the last two survive. The 9 is used up in choosing the
    // icon block, and the first two come out as -1 and 0.
    EXPECT_EQ(items[0].item.FirstWord, -1);
    EXPECT_EQ(items[0].item.SecondWord, 0);
    EXPECT_EQ(items[0].item.ThirdWord, 5);
    EXPECT_EQ(items[0].item.FourthWord, 6);
    // Index 9: the record at offset 746.
    EXPECT_EQ(items[0].icon.substr(4, 616), tf::RecordImage(records[1]));
    // The block starts with two words and an image area of 620 bytes, which puts the mask at 4 +
    // 620 = 624; the colour image fills 616 of the 620.
    EXPECT_EQ(items[0].icon.substr(624, 128), tf::RecordMask(records[1]));
    // The texts are rebuilt: nothing of the old bytes behind the terminators.
    EXPECT_EQ(items[0].item.Title[7], '\0');
}

TEST_F(BinaryTest, Folder33LinksAndLookups) {
    install.write("c/WINDOWS/WIN.INI", "");
    tf::Ini ini;
    ini.folders = {{"Main", "MAIN.FL0"}};
    // The name in place 9 matches calc.exe because its first character is left out of the
    // comparison: "calc" against the rest of "xcalc".
    tf::SetIconNames(ini, {"dos", "dos", "dos", "dos", "dos", "dos", "dos", "dos", "dos", "xcalc"});
    WriteOld("MAIN.FL0",
             tf::Folder33(OddHeader(), {{"Sub", "C:\\OLD\\SUB.FL0", "NIL", {3, 0, 0, 0}, 0},
                                        {"Calc", "c:\\apps\\calc.exe", "NIL", {-1, 0, 0, 0}, 0}}));
    Prepare(ini);
    ConvertBinaryFolder(0);
    const auto items = Items(ReadData("MAIN.FL1"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path(), "C:\\DATA\\sub.fl1");
    // Index 3 is below 8, so it selects no record and the path decides: one ending in .fl0 gets
    // built-in icon 2.
    EXPECT_EQ(items[0].icon.substr(0, 752), BuiltIn(2));
    EXPECT_EQ(items[1].icon.substr(4, 616), tf::RecordImage(records[1]));  // xcalc is 9
}

TEST_F(BinaryTest, Folder33OfManyItems) {
    std::vector<tf::Item> list;
    for (int i = 0; i < 130; ++i) list.push_back({"T" + std::to_string(i), "c:\\x.exe", "NIL", {8, 0, static_cast<int16_t>(i), 0}, 0});
    const auto items = Items(Convert33(tf::Folder33(OddHeader(), list)));
    ASSERT_EQ(items.size(), 130u);
    EXPECT_EQ(items[129].title(), "T129");
    EXPECT_EQ(items[129].item.ThirdWord, 129);
    EXPECT_TRUE(Task.Tumbrel.ItemTable.empty());
}

TEST_F(BinaryTest, Folder33TextsWithoutTerminator) {
    // 129 characters fill a text field to its last byte and leave no room for a terminator. The
    // output keeps 128 and ends the text itself; the path is lowercased too.
    tf::Item item{std::string(129, 'T'), std::string(129, 'P'), std::string(200, 'R'), {8, 0, 0, 0}, 0};
    const auto items = Items(Convert33(tf::Folder33(OddHeader(), {item})));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title(), std::string(128, 'T'));
    EXPECT_EQ(items[0].path(), std::string(128, 'p'));
    EXPECT_EQ(items[0].third(), std::string(128, 'R'));
}

TEST_F(BinaryTest, Folder33LengthsThatDoNotFit) {
    const tf::Item a{"A", "c:\\a.exe", "NIL", {8, 0, 0, 0}, 0};
    const tf::Item b{"B", "c:\\b.exe", "NIL", {9, 0, 0, 0}, 0};
    // A record cut short by the end of the file is not an item.
    const std::string whole = tf::Folder33(OddHeader(), {a, b});
    const auto items = Items(Convert33(whole + tf::ItemBytes(a).substr(0, 100)));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].title(), "B");

    // Shorter than a header: no folder, reported with the name as listed.
    Remove("c/DATA/MAIN.FL1");
    // 300 bytes are 8 short of a header. The result of the call is ignored: this value would
    // convert to SHORT.FL1, not to the file Convert33 reads back.
    Convert33(whole.substr(0, 300), "Short.Fl0");
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Unable to read Short.Fl0."}));
    EXPECT_EQ(install.ui.messages[0].caption, std::optional<std::string>("Install Error"));
    EXPECT_FALSE(install.exists("c/DATA/SHORT.FL1"));
}

TEST_F(BinaryTest, Folder34IsCopiedWithOnlyPathsChanged) {
    const std::vector<tf::Item34> list = {
        {{"Notes", "C:\\APPS\\NOTES.EXE", "Third Text", {4, 5, 6, 7}, 0x33}, tf::IconBlockBytes(4, 9)},
        {{"Work", "C:\\OLD\\WORK.FL0", "NIL", {-1, 0, -199, -199}, 0x44}, tf::IconBlockBytes(1, 10)},
        {{"Long", std::string(129, 'Q'), "X", {0, 0, 0, 0}, 0}, {}},
    };
    const std::string source = tf::Folder34(OddHeader(), list);
    const std::string out = Copy34(source);
    ASSERT_EQ(out.size(), source.size());
    std::vector<std::string> paths = {"c:\\apps\\notes.exe", "C:\\DATA\\work.fl1",
                                      std::string(128, 'q')};
    // Byte for byte the same but for the path fields.
    std::string expected = source;
    for (size_t i = 0; i < list.size(); ++i) {
        // The title comes first in an item, so the path starts 129 bytes in; for the second item
        // that is 308 + 1148 + 129 = 1585.
        const size_t at = 308 + 1148 * i + 129;
        std::string field = expected.substr(at, 129);
        // Only the new text and its terminator are replaced; what the source held behind them must
        // stay. The link grows from 15 to 16 characters, so 17 bytes are written, while the 128
        // letters and terminator of the last path take the whole field.
        field.replace(0, paths[i].size() + 1, paths[i] + std::string(1, '\0'));
        expected.replace(at, 129, field);
    }
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(install.ui.messages.empty());
    EXPECT_TRUE(install.ui.prompts.empty());  // the icon file is not read
}

TEST_F(BinaryTest, Folder34LengthsThatDoNotFit) {
    const std::vector<tf::Item34> list = {{{"A", "c:\\a.exe", "NIL", {0, 0, 0, 0}, 0}, {}},
                                          {{"B", "c:\\b.exe", "NIL", {0, 0, 0, 0}, 0}, {}}};
    const std::string source = tf::Folder34(OddHeader(), list);
    // Only whole pairs of item and icon block count.
    EXPECT_EQ(Copy34(source.substr(0, 308 + 1148 + 395 + 100)).size(), 308u + 1148);
    EXPECT_EQ(Copy34(source.substr(0, 308 + 1148 + 200)).size(), 308u + 1148);
    EXPECT_EQ(Copy34(source.substr(0, 308)).size(), 308u);
    EXPECT_TRUE(install.ui.messages.empty());

    Remove("c/DATA/MAIN.FL1");
    Copy34(source.substr(0, 100));
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Unable to read C:\\OLD\\MAIN.FL0."}));
    EXPECT_FALSE(install.exists("c/DATA/MAIN.FL1"));
}

TEST_F(BinaryTest, OutputNamesWithAMixedCaseDataDir) {
    // The names are seen where creation fails: the 3.4 copy keeps DataDir's case and
    // names the full path; the 3.3 converter names the value.
    SetDataDir("C:\\Data\\Missing\\");
    // Without items the file is a bare header, which both layouts begin with, so one source serves
    // both routines.
    WriteOld("MAIN.FL0", tf::Folder34(OddHeader(), {}));
    List("MAIN.FL0");
    CopyBinaryFolder(0);
    ConvertBinaryFolder(0);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Unable to open C:\\Data\\Missing\\main.fl1.",
                                                        "Unable to open MAIN.FL0."}));
    for (const auto& m : install.ui.messages) {
        EXPECT_EQ(m.caption, std::optional<std::string>("Open Error"));
        EXPECT_EQ(m.flags, 0x30u);
        EXPECT_EQ(m.owner, "main");
    }

    // Both land in the data directory under the converted name.
    install.ui.messages.clear();
    SetDataDir("C:\\Data\\");
    CopyBinaryFolder(0);
    EXPECT_EQ(ReadData("MAIN.FL1").size(), 308u);
    // Removed so that the size checked next is that of the converter's file and not of the copy's.
    Remove("c/DATA/MAIN.FL1");
    ConvertBinaryFolder(0);
    EXPECT_EQ(ReadData("MAIN.FL1").size(), 308u);
    EXPECT_TRUE(install.ui.messages.empty());
}

TEST_F(BinaryTest, MissingSourceMessages) {
    List("MAIN.FL0");
    CopyBinaryFolder(0);
    ConvertBinaryFolder(0);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Unable to open C:\\OLD\\MAIN.FL0.",
                                                        "Unable to open MAIN.FL0."}));
    // Both routines ask for the missing file by its full path, also the converter, whose message
    // names only the value.
    EXPECT_EQ(install.ui.prompts,
              (std::vector<std::string>{"C:\\OLD\\MAIN.FL0", "C:\\OLD\\MAIN.FL0"}));
    EXPECT_FALSE(install.exists("c/DATA/MAIN.FL1"));
}

TEST_F(BinaryTest, StoreItemEntry) {
    std::memset(&Task.WorkItem, 0, sizeof Task.WorkItem);
    std::memcpy(Task.WorkItem.Title, "Title", 6);
    std::memset(Task.WorkItem.Path, 'p', sizeof Task.WorkItem.Path);  // no terminator
    // Seven bytes are copied, past the terminator, to show that the row's text ends at it and
    // leaves out "junk".
    std::memcpy(Task.WorkItem.Third, "99\0junk", 7);
    Task.WorkItem.FirstWord = 12;
    Task.WorkItem.SecondWord = 13;
    Task.WorkItem.ThirdWord = 14;
    Task.WorkItem.FourthWord = 15;
    StoreItemEntry(3);
    ASSERT_EQ(Task.Tumbrel.ItemTable.size(), 4u);
    const ItemEntry& row = Task.Tumbrel.ItemTable[3];
    EXPECT_EQ(row.Title, "Title");
    // Reading stops at the end of the field: 129 letters, and nothing from the fields after it.
    EXPECT_EQ(row.Path, std::string(129, 'p'));
    EXPECT_EQ(row.Third, "99");
    EXPECT_EQ(row.IconIndex, 12);
    EXPECT_EQ(row.SecondWord, 13);
    EXPECT_EQ(row.ThirdWord, 14);
    EXPECT_EQ(row.FourthWord, 15);
}

}  // namespace
}  // namespace tumbrel_test
