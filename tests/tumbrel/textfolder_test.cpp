// The text folder converter: the header and items it writes, the fields and numbers it
// reads, and its failures.
#include <gtest/gtest.h>

#include "tests/tumbrel/tumbrel_fixture.h"

namespace tumbrel_test {
namespace {

class TextFolderTest : public TumbrelTest {
protected:
    // Converts one text folder listed as Main=value and returns the output file.
    std::string Convert(const std::string& text, const std::string& value = "MAIN.FL0",
                        tf::Ini ini = {}) {
        ini.folders = {{"Main", value}};
        WriteOld(value, text);
        Prepare(ini);
        ConvertTextFolder(0, 102);
        return ReadData(ConvertedName(value));
    }
    static std::string ConvertedName(std::string value) {
        for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const size_t at = value.find(".FL0");
        if (at != std::string::npos) value[at + 3] = '1';
        return value;
    }
    static std::string Header(const std::string& title, const std::string& code, int16_t first,
                              int16_t second) {
        return tf::HeaderBytes({.title = title,
                                .code = code,
                                .first = first,
                                .second = second,
                                .words = {-1, -1, 0, 0, 1, 1, 0, 1, 0, 0}});
    }
};

TEST_F(TextFolderTest, HeaderOnlyFolders) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Main@G@10@20", Header("Main", "G", 10, 20)},
        {"Main@@G@@10@20@", Header("Main", "G", 10, 20)},
        {"@Main@G@10@20@@", Header("Main", "G", 10, 20)},
        {"Main@ABCD@-5@70000", Header("Main", "ABCD", -5, 4464)},
        // A code longer than its field is cut to 4 characters.
        {"Main@ABCDEF@1@2", Header("Main", "ABCD", 1, 2)},
        // The text ends inside the header: missing texts empty, missing numbers 0.
        {"Main@G", Header("Main", "G", 0, 0)},
        {"", Header("", "", 0, 0)},
    };
    for (const auto& [text, header] : cases) {
        SCOPED_TRACE(text);
        // Behind a text's terminator the working header keeps what it held; from zeros
        // the whole image is known.
        std::memset(&Task.WorkHeader, 0, sizeof Task.WorkHeader);
        EXPECT_EQ(Convert(text), header);
        EXPECT_TRUE(install.ui.messages.empty());
    }
}

TEST_F(TextFolderTest, OneItemFolder) {
    const std::string out = Convert("Main@G@10@20@c:\\tools\\edit.exe@Editor@199@99");
    ASSERT_EQ(out.size(), 1456u);
    EXPECT_EQ(out.substr(0, 308), Header("Main", "G", 10, 20));
    const auto items = Items(out);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title(), "Editor");
    EXPECT_EQ(items[0].path(), "c:\\tools\\edit.exe");
    EXPECT_EQ(items[0].third(), "NIL");
    EXPECT_EQ(items[0].item.FirstWord, -1);
    EXPECT_EQ(items[0].item.SecondWord, 0);
    EXPECT_EQ(items[0].item.ThirdWord, -199);
    EXPECT_EQ(items[0].item.FourthWord, -199);
    EXPECT_EQ(WordAt(out, 308 + 391), -199);
    EXPECT_EQ(static_cast<uint8_t>(out[308 + 391]), 0x39);
    EXPECT_EQ(static_cast<uint8_t>(out[308 + 392]), 0xFF);
    // No icon file, no icon names: the index -1 ends at a built-in icon.
    EXPECT_EQ(items[0].icon.substr(0, 752), BuiltIn(1));
    EXPECT_TRUE(Task.Tumbrel.ItemTable.empty());
}

TEST_F(TextFolderTest, ItemsAtTheEndOfTheText) {
    struct Case {
        std::string text;
        size_t count;
        std::string lastPath, lastTitle, lastThird;
    };
    const std::vector<Case> cases = {
        // A final line break after the last "@" forms an item of its own.
        {"Main@G@1@2@c:\\a.exe@A@8@x@\r\n", 2, "\r\n", "", ""},
        // The text ends inside an item: an empty third text is written as it is.
        {"Main@G@1@2@c:\\a.exe@A", 1, "c:\\a.exe", "A", ""},
        {"Main@G@1@2@c:\\a.exe@A@3@", 1, "c:\\a.exe", "A", ""},
        {"Main@G@1@2@c:\\a.exe@A@3@Notes", 1, "c:\\a.exe", "A", "Notes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto items = Items(Convert(c.text));
        ASSERT_EQ(items.size(), c.count);
        EXPECT_EQ(items.back().path(), c.lastPath);
        EXPECT_EQ(items.back().title(), c.lastTitle);
        EXPECT_EQ(items.back().third(), c.lastThird);
    }
}

TEST_F(TextFolderTest, MissingIconNumberIsIndexZero) {
    tf::Ini ini;
    WriteOld("TUMBREL.ICF", tf::IconFile({tf::ColourRecord(0)}));
    Convert("Main@G@1@2@c:\\a.exe@A", "MAIN.FL0", ini);
    // Index 0 is built-in: icon 1 of trksetup.exe, not the icon file's record.
    EXPECT_EQ(Items(ReadData("MAIN.FL1"))[0].icon.substr(0, 752), BuiltIn(1));
}

// The icon number 199 means none chosen: the item takes the icon of its extension. 99 is
// an icon number as any (beyond the file's records here: the built-in icon).
TEST_F(TextFolderTest, IconNumber199IsNoneChosen) {
    std::vector<std::string> records;
    for (int i = 0; i < 4; ++i) records.push_back(tf::ColourRecord(static_cast<uint8_t>(10 + i)));
    WriteOld("TUMBREL.ICF", tf::IconFile(records));
    tf::Ini ini;
    ini.iconCount = "20";
    ini.extensions = {{"txt", "9"}};
    const auto items = Items(Convert(
        "Main@G@1@2@c:\\docs\\letter.txt@Letter@199@99@c:\\docs\\notes.txt@Notes@99@99@"
        "c:\\docs\\memo.txt@Memo@11@99",
        "MAIN.FL0", ini));
    ASSERT_EQ(items.size(), 3u);
    // 199: the extension's icon 9, the file's second record.
    const std::string image = tf::RecordImage(records[1]);
    EXPECT_EQ(items[0].icon.substr(4, image.size()), image);
    EXPECT_EQ(items[1].icon.substr(0, 752), BuiltIn(1));
    const std::string stored = tf::RecordImage(records[3]);
    EXPECT_EQ(items[2].icon.substr(4, stored.size()), stored);
    EXPECT_NE(image, stored);
}

TEST_F(TextFolderTest, PathsAreLowerCasedAndFolderLinksRelocated) {
    WriteOld("TUMBREL.ICF", tf::IconFile({tf::ColourRecord(0)}));
    const auto items = Items(Convert(
        "Main@G@1@2@C:\\OLD\\WORK.FL0@Work@3@99@C:\\WINDOWS\\NOTEPAD.EXE@Notepad@5@C:\\X Y@"
        "c:\\tools\\run@Run@2@99"));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path(), "C:\\DATA\\work.fl1");
    EXPECT_EQ(items[0].icon.substr(0, 752), BuiltIn(2));  // extension fl0: the folder icon
    EXPECT_EQ(items[1].path(), "c:\\windows\\notepad.exe");
    EXPECT_EQ(items[1].third(), "C:\\X Y");  // third texts are not relocated here
    EXPECT_EQ(items[1].icon.substr(0, 752), BuiltIn(1));
    EXPECT_EQ(items[2].path(), "c:\\tools\\run");
}

TEST_F(TextFolderTest, MoreThanFiftyItemsAreAllWritten) {
    std::vector<tf::TextItem> list;
    for (int i = 0; i < 120; ++i) list.push_back({"c:\\p" + std::to_string(i) + ".exe", "P" + std::to_string(i), 1, "99"});
    const std::string text = tf::TextFolder("Main", "G", 1, 2, list);
    ASSERT_LT(text.size(), 5000u);
    const auto items = Items(Convert(text));
    ASSERT_EQ(items.size(), 120u);
    EXPECT_EQ(items[119].title(), "P119");
}

TEST_F(TextFolderTest, OnlyTheFirst5000BytesCount) {
    std::string text = "Main@G@1@2@c:\\a.exe@";
    text += std::string(5000 - text.size() - 3, 'T');  // the title runs past byte 5000
    text += "XYZ@5@Notes";                             
    const auto items = Items(Convert(text));
    ASSERT_EQ(items.size(), 1u);
    // The title field holds 128 characters: the long title is cut there.
    EXPECT_EQ(items[0].title(), std::string(128, 'T'));
    EXPECT_EQ(items[0].third(), "");

    const auto cut = Items(Convert("Main@G@1@2@" + std::string(4989, 'p') + "@Title"));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].title(), "");
}

TEST_F(TextFolderTest, OutputNameIsLowerCasedWholeAndMessagesNameTheValue) {
    SetDataDir("C:\\Data\\");
    Convert("Main@G@1@2", "Main.Fl0");
    EXPECT_EQ(ReadData("MAIN.FL1").size(), 308u);
    EXPECT_TRUE(install.ui.messages.empty());

    // The source missing: the message names the value as listed.
    install.ui.messages.clear();
    tf::Ini ini;
    ini.folders = {{"Main", "Gone.Fl0"}};
    Prepare(ini);
    ConvertTextFolder(0, 102);
    ASSERT_EQ(install.ui.messages.size(), 1u);
    EXPECT_EQ(install.ui.messages[0].text, "Unable to open Gone.Fl0.");
    EXPECT_EQ(install.ui.messages[0].caption, std::optional<std::string>("Open Error"));
    EXPECT_EQ(install.ui.messages[0].flags, 0x30u);
    EXPECT_EQ(install.ui.prompts, (std::vector<std::string>{"C:\\OLD\\Gone.Fl0"}));

    // The output cannot be made: the same message with the value.
    install.ui.messages.clear();
    SetDataDir("C:\\Nodir\\");
    WriteOld("MAIN.FL0", "Main@G@1@2");
    ini.folders = {{"Main", "Main.Fl0"}};
    Prepare(ini);
    ConvertTextFolder(0, 102);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Unable to open Main.Fl0."}));
    EXPECT_FALSE(install.exists("c/NODIR"));
}

TEST_F(TextFolderTest, EmptyValueIsPassedOverInSilence) {
    tf::Ini ini;
    ini.folders = {{"Main", ""}};
    Prepare(ini);
    ConvertTextFolder(0, 102);
    ConvertTextFolder(5, 102);  // no such key slot
    EXPECT_TRUE(install.ui.messages.empty());
    EXPECT_TRUE(install.ui.prompts.empty());
}

TEST_F(TextFolderTest, FillFolderItemByVersion) {
    Task.Tumbrel.ItemTable.resize(2);
    ItemEntry& row = Task.Tumbrel.ItemTable[1];
    row.Title = "Title";
    row.Path = std::string(140, 'p');  // longer than the field
    row.Third = "99";
    row.ThirdWord = 5;
    row.FourthWord = 6;
    row.IconIndex = 9;
    row.SecondWord = 7;
    std::memset(&Task.WorkItem, 'z', sizeof Task.WorkItem);

    FillFolderItem(1, 102);
    EXPECT_EQ(std::string(Task.WorkItem.Title), "Title");
    EXPECT_EQ(Task.WorkItem.Title[128], '\0');  // cleared behind the text
    EXPECT_EQ(std::string(Task.WorkItem.Path), std::string(128, 'p'));
    EXPECT_EQ(std::string(Task.WorkItem.Third), "NIL");
    EXPECT_EQ(Task.WorkItem.FirstWord, -1);
    EXPECT_EQ(Task.WorkItem.SecondWord, 0);
    EXPECT_EQ(Task.WorkItem.ThirdWord, -199);
    EXPECT_EQ(Task.WorkItem.FourthWord, -199);

    FillFolderItem(1, 103);
    EXPECT_EQ(std::string(Task.WorkItem.Third), "99");
    EXPECT_EQ(Task.WorkItem.FirstWord, -1);
    EXPECT_EQ(Task.WorkItem.SecondWord, 0);
    EXPECT_EQ(Task.WorkItem.ThirdWord, 5);
    EXPECT_EQ(Task.WorkItem.FourthWord, 6);

    const FolderItem before = Task.WorkItem;
    FillFolderItem(2, 102);  // no such row: nothing changes
    EXPECT_EQ(std::memcmp(&before, &Task.WorkItem, sizeof before), 0);
}

}  // namespace
}  // namespace tumbrel_test
