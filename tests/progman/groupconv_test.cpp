// The conversion of Program Manager groups: which groups are read, the folder file and
// link item each one gives, the items the marker scan finds, their icons, and every
// failure with its message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "progman/progman.h"
#include "task/records.h"
#include "task/task.h"
#include "tests/icons/expected_icon.h"
#include "tests/support/fixture.h"
#include "tests/support/folders.h"
#include "tools/grpfile/grpfile.h"
#include "tools/nemodule/nemodule.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nemodule::MakeGroup;
using testkit::ExpectedBlock;
using testkit::FolderTitle;
using testkit::ReadItem;
using testkit::ReadItems;

using testkit::DosFileExists;
using testkit::ReadDosFile;

using testkit::FolderListEntry;

// Grows the buffer with zeros when the word lies past its end, so a test can write beyond the size
// it first asked for.
void PutWordAt(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2, 0);
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// With terminate false the text may be the last thing in the file, with no zero behind it. The
// resize cannot shrink the buffer: it runs when the size is at most at + text.size().
void PutTextAt(Bytes& b, size_t at, const std::string& text, bool terminate = true) {
    if (b.size() < at + text.size() + 1) b.resize(at + text.size() + (terminate ? 1 : 0), 0);
    std::memcpy(b.data() + at, text.data(), text.size());
    if (terminate) b[at + text.size()] = 0;
}

// A group file made by hand: "PMCC", the title "Raw" through the word at 22, and a
// marker with its two offset words wherever a test puts one.
Bytes RawGroup(size_t size) {
    // The filler 0x11 is neither a terminator nor part of the marker, so the scan finds just what
    // a test places, and bytes copied from behind a text can be told from zeros.
    Bytes b(size, 0x11);
    b[0] = 'P';
    b[1] = 'M';
    b[2] = 'C';
    b[3] = 'C';
    PutWordAt(b, 22, 24);
    PutTextAt(b, 24, "Raw");
    return b;
}

// The marker stands 6 bytes into an item record, so its name word at +12 is the record's word at
// 18 and the command line's is at 20. The four marker bytes must lie inside the buffer, because
// memcpy does not grow it as PutWordAt does.
void PutMarker(Bytes& b, size_t at, uint16_t name, uint16_t command) {
    const uint8_t marker[4] = {0x0C, 0x00, 0x80, 0x00};
    std::memcpy(b.data() + at, marker, 4);
    PutWordAt(b, at + 12, name);
    PutWordAt(b, at + 14, command);
}

class GroupConversionTest : public ::testing::Test {
protected:
    testkit::TempInstall install;
    // Each image is made from a different number, so a test can tell by the icon block which
    // program an icon was taken from.
    nemodule::IconImage folderIcon = nemodule::Make16ColorImage(3);
    nemodule::IconImage shellFirst = nemodule::Make16ColorImage(40);
    nemodule::IconImage shellIcon = nemodule::Make16ColorImage(41);
    nemodule::IconImage notepadIcon = nemodule::Make16ColorImage(50);
    // Kept after SetUp so that RootLinks can check that the conversion left the root folder's
    // header alone.
    Bytes rootHeader;

    void SetUp() override {
        std::filesystem::create_directories(install.addDrive('D') / "DATA");
        // The trailing backslash matters: expected paths such as d:\data\fld0000.fl1 are this text
        // with the file name directly behind it.
        std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "d:\\data\\");
        // The third group supplies the folder icon that the tests expect on links and on items
        // that open an old .FL0 folder. The other two hold different images, so picking the wrong
        // group shows.
        Put("a/TRKSETUP.EXE", {MakeGroup("ZEZIZEDO", {nemodule::Make16ColorImage(1)}),
                               MakeGroup("DOS", {nemodule::Make16ColorImage(2)}),
                               MakeGroup("TUMBREL", {folderIcon})});
        // Two groups are needed: the first is the icon of zezizedo.exe itself, the second the
        // generic icon for an item whose command has no extension.
        Put("c/WINDOWS/ZEZIZEDO.EXE", {MakeGroup("", {shellFirst}), MakeGroup("", {shellIcon})});
        Put("c/WINDOWS/NOTEPAD.EXE", {MakeGroup("", {notepadIcon})});
        // A DOS program with nothing but the MZ signature and zeros, so it has no icon to give.
        // ItemWithoutIconCarriesTheIconBefore depends on that.
        Bytes dos(128, 0);
        dos[0] = 'M';
        dos[1] = 'Z';
        nemodule::WriteBytes((install.driveC / "DOS" / "EDIT.COM").string(), dos);
        // 308 bytes is a folder without items; links are appended behind it.
        rootHeader.assign(308, 0);
        std::memcpy(rootHeader.data(), "Root", 4);
        nemodule::WriteBytes((install.root / "d/DATA/ZEZIZEDO.FL1").string(), rootHeader);
    }
    void Put(const std::string& relative, const std::vector<nemodule::IconGroup>& groups) {
        nemodule::WriteBytes((install.root / relative).string(), nemodule::BuildNeModule(groups));
    }
    // Replaces the whole PROGMAN.INI, so a later call drops the earlier list. [Groups] comes last
    // for the entries to fall into it, and each entry must bring its own line end.
    void Groups(const std::string& entries) {
        install.write("c/WINDOWS/PROGMAN.INI", "[Settings]\r\nMinOnRun=1\r\n\r\n[Groups]\r\n" + entries);
    }
    void GroupFile(const std::string& name, const grpfile::Group& group) {
        nemodule::WriteBytes((install.windows / name).string(), grpfile::BuildGroupFile(group));
    }
    void RawFile(const std::string& name, const Bytes& bytes) {
        nemodule::WriteBytes((install.windows / name).string(), bytes);
    }
    // The root file must hold at least its 308-byte header, so a test that deletes the file cannot
    // call this. Comparing that header on each call shows whether the conversion wrote anywhere
    // but behind it.
    std::vector<ReadItem> RootLinks() const {
        const Bytes root = ReadDosFile("d:\\data\\zezizedo.fl1");
        EXPECT_EQ(Bytes(root.begin(), root.begin() + 308), rootHeader);
        return ReadItems(root);
    }
    // The expected block is built over zeros, so a converted block is compared in full, including
    // bytes that do not come from the image.
    Bytes Icon(const nemodule::IconImage& image) const {
        return ExpectedBlock(Bytes(IconBlockSize, 0), image.bytes);
    }
};

TEST_F(GroupConversionTest, NoGroupListConvertsNothing) {
    // The three lists have no [Groups] section, start at Group2, or have an empty Group1. A.GRP
    // exists each time, so that the list alone explains why nothing is converted, and no prompt
    // may appear either.
    for (const std::string& ini : {std::string("[Settings]\r\nx=1\r\n"),
                                  std::string("[Groups]\r\nGroup2=C:\\WINDOWS\\A.GRP\r\n"),
                                  std::string("[Groups]\r\nGroup1=\r\n")}) {
        install.write("c/WINDOWS/PROGMAN.INI", ini);
        GroupFile("A.GRP", {"A", {grpfile::MakeItem("Notepad", "NOTEPAD.EXE")}, 0});
        ConvertProgramGroups();
        EXPECT_FALSE(DosFileExists("d:\\data\\fld0000.fl1"));
        EXPECT_TRUE(RootLinks().empty());
        EXPECT_TRUE(install.ui.messages.empty());
        EXPECT_TRUE(install.ui.prompts.empty());
    }
}

// Follows one group through all its results: the link in the root folder, the entry in the folder
// list, and the folder file with its items. The three commands stand for a plain program, a
// program with an argument, and an old folder file.
TEST_F(GroupConversionTest, AccessoriesBecomesALinkedFolder) {
    GroupFile("ACCESSOR.GRP",
              {"Accessories",
               {grpfile::MakeItem("Notepad", "C:\\WINDOWS\\NOTEPAD.EXE"),
                grpfile::MakeItem("Read Me", "NOTEPAD.EXE README.TXT"),
                grpfile::MakeItem("Old Work", "C:\\OLD\\WORK.FL0")},
               0});
    Groups("Group1=C:\\WINDOWS\\ACCESSOR.GRP\r\n");
    ConvertProgramGroups();
    EXPECT_TRUE(install.ui.messages.empty());

    const std::vector<ReadItem> links = RootLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].title, "Accessories");
    EXPECT_EQ(links[0].path, "d:\\data\\fld0000.fl1");
    EXPECT_EQ(links[0].third, "NIL");
    EXPECT_EQ(links[0].icon, Icon(folderIcon));
    EXPECT_EQ(FolderListEntry("Accessories"), "fld0000.fl1");

    const Bytes folder = ReadDosFile("d:\\data\\fld0000.fl1");
    // The 308-byte header and three items of 1148 bytes each: 308 + 3444 = 3752.
    ASSERT_EQ(folder.size(), 3752u);
    EXPECT_EQ(FolderTitle(folder), "Accessories");
    const std::vector<ReadItem> items = ReadItems(folder);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "Notepad");
    EXPECT_EQ(items[0].path, "c:\\windows\\notepad.exe");
    EXPECT_EQ(items[0].third, "NIL");
    EXPECT_EQ(items[0].icon, Icon(notepadIcon));
    EXPECT_EQ(items[1].title, "Read Me");
    EXPECT_EQ(items[1].path, "notepad.exe");
    EXPECT_EQ(items[1].third, "notepad.exe readme.txt");
    EXPECT_EQ(items[1].icon, Icon(notepadIcon));
    // An old folder file is expected in the data directory under its new extension:
    // C:\OLD\WORK.FL0 loses its directory and becomes d:\data\work.fl1.
    EXPECT_EQ(items[2].path, "d:\\data\\work.fl1");
    EXPECT_EQ(items[2].third, "NIL");
    EXPECT_EQ(items[2].icon, Icon(folderIcon));
    // The link in the root folder is an item like those in the group's folder, so it must carry
    // the same four words.
    std::vector<ReadItem> all = items;
    all.push_back(links[0]);
    for (const ReadItem& item : all) {
        EXPECT_EQ(item.words[0], -1);
        EXPECT_EQ(item.words[1], 0);
        EXPECT_EQ(item.words[2], -199);
        EXPECT_EQ(item.words[3], -199);
    }
}

TEST_F(GroupConversionTest, CommandLinesBecomePathAndThirdText) {
    struct Case {
        const char* command;
        const char* path;
        const char* third;
    };
    // A command without arguments gives "NIL" as third text, and one with arguments repeats the
    // whole line there, double blanks included. The exception is zezizedo.exe with an .FL0
    // argument: the third text is then the converted folder path alone, without the program name.
    const Case cases[] = {
        {"C:\\WINDOWS\\NOTEPAD.EXE", "c:\\windows\\notepad.exe", "NIL"},
        {"NOTEPAD.EXE README.TXT", "notepad.exe", "notepad.exe readme.txt"},
        {"C:\\OLD\\WORK.FL0", "d:\\data\\work.fl1", "NIL"},
        {"ZEZIZEDO.EXE C:\\OLD\\MAIN.FL0", "zezizedo.exe", "d:\\data\\main.fl1"},
        {"", "", "NIL"},
        {"EDIT.COM  /X", "edit.com", "edit.com  /x"},
    };
    grpfile::Group group{"Commands", {}, 0};
    // All items share one name, so they are matched to their cases by position; this also shows
    // that equal names are not merged.
    for (const Case& c : cases) group.items.push_back(grpfile::MakeItem("Item", c.command));
    GroupFile("CMD.GRP", group);
    Groups("Group1=CMD.GRP\r\n");
    ConvertProgramGroups();
    const std::vector<ReadItem> items = ReadItems(ReadDosFile("d:\\data\\fld0000.fl1"));
    ASSERT_EQ(items.size(), std::size(cases));
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].path, cases[i].path) << cases[i].command;
        EXPECT_EQ(items[i].third, cases[i].third) << cases[i].command;
    }
    EXPECT_EQ(items[3].icon, Icon(shellFirst));  // zezizedo.exe's own first icon
    EXPECT_EQ(items[4].icon, Icon(shellIcon));   // no extension: the generic icon
}

// Group4 has a valid file but stands behind the gap at Group3, so it must leave no folder, no link
// and no list entry. Each title equals its file name, which lets the links show which files were
// read.
TEST_F(GroupConversionTest, ListEndsAtTheFirstMissingEntry) {
    for (const char* name : {"ONE.GRP", "TWO.GRP", "FOUR.GRP"})
        GroupFile(name, {name, {grpfile::MakeItem("Notepad", "NOTEPAD.EXE")}, 0});
    Groups("Group1=ONE.GRP\r\nGroup2=TWO.GRP\r\nGroup4=FOUR.GRP\r\n");
    ConvertProgramGroups();
    const std::vector<ReadItem> links = RootLinks();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].title, "ONE.GRP");
    EXPECT_EQ(links[1].title, "TWO.GRP");
    EXPECT_EQ(links[1].path, "d:\\data\\fld0001.fl1");
    EXPECT_FALSE(DosFileExists("d:\\data\\fld0002.fl1"));
    EXPECT_EQ(FolderListEntry("FOUR.GRP"), "");
}

// The missing file comes first in the list, to show that the groups behind it are still converted.
TEST_F(GroupConversionTest, GroupFileThatCannotBeOpenedIsReportedAndPassedOver) {
    GroupFile("GOOD.GRP", {"Good", {grpfile::MakeItem("Notepad", "NOTEPAD.EXE")}, 0});
    Groups("Group1=C:\\WINDOWS\\NOPE.GRP\r\nGroup2=C:\\WINDOWS\\GOOD.GRP\r\n");
    ConvertProgramGroups();
    ASSERT_EQ(install.ui.messages.size(), 1u);
    EXPECT_EQ(install.ui.messages[0].text, "Unable to open C:\\WINDOWS\\NOPE.GRP.");
    EXPECT_EQ(install.ui.messages[0].caption, std::optional<std::string>("Open Error"));
    EXPECT_EQ(install.ui.messages[0].flags, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
    // Two groups are listed, yet one prompt is expected.
    EXPECT_EQ(install.ui.prompts.size(), 1u);
    // The failed group uses up no folder number: Good is second in the list and still gets
    // fld0000.fl1.
    EXPECT_EQ(FolderListEntry("Good"), "fld0000.fl1");
    EXPECT_EQ(ReadItems(ReadDosFile("d:\\data\\fld0000.fl1")).size(), 1u);
}

TEST_F(GroupConversionTest, GroupWithoutItemsStillGetsItsLink) {
    GroupFile("EMPTY.GRP", {"Startup", {}, 0});
    Groups("Group1=EMPTY.GRP\r\n");
    ConvertProgramGroups();
    // Just the header: a group without items adds nothing behind it, but the folder exists for the
    // link to open.
    EXPECT_EQ(ReadDosFile("d:\\data\\fld0000.fl1").size(), 308u);
    ASSERT_EQ(RootLinks().size(), 1u);
    EXPECT_EQ(RootLinks()[0].title, "Startup");
}

// Two ways to have no title: an empty text, and an offset of 5000 in a file of 100 bytes. Both
// fall back to the file name without its directory, so C:\WINDOWS\NOTITLE.GRP gives NOTITLE.GRP.
TEST_F(GroupConversionTest, EmptyTitleFallsBackToTheFileName) {
    GroupFile("NOTITLE.GRP", {"", {grpfile::MakeItem("Notepad", "NOTEPAD.EXE")}, 0});
    Bytes pastEnd = RawGroup(100);
    PutWordAt(pastEnd, 22, 5000);  // the title lies past the end of the file
    RawFile("PASTEND.GRP", pastEnd);
    Groups("Group1=C:\\WINDOWS\\NOTITLE.GRP\r\nGroup2=PASTEND.GRP\r\n");
    ConvertProgramGroups();
    EXPECT_EQ(FolderListEntry("NOTITLE.GRP"), "fld0000.fl1");
    EXPECT_EQ(FolderListEntry("PASTEND.GRP"), "fld0001.fl1");
    const std::vector<ReadItem> links = RootLinks();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].title, "NOTITLE.GRP");
    EXPECT_EQ(FolderTitle(ReadDosFile("d:\\data\\fld0000.fl1")), "NOTITLE.GRP");
}

// Where the scan finds items in a hand-made file; each item's name tells its place.
TEST_F(GroupConversionTest, MarkerScanFindsWhatLiesWhollyInABlock) {
    struct Case {
        const char* what;
        std::vector<size_t> markers;
        std::vector<std::string> found;  // names of the items converted, in order
    };
    // The places are chosen around blocks of 1000 bytes and a scan that goes on 12 bytes behind a
    // marker it found. A marker at 997 covers 997 to 1000 and so crosses the first block end.
    // After a marker at 100 the scan resumes at 112, so the next end is 1112, and a marker at 1109
    // crosses that one. The one marker that must not be found is at 104, inside the stretch passed
    // over after 100.
    const Case cases[] = {
        {"marker across a block end", {997}, {"at 997"}},
        {"marker one byte before a block end", {999}, {"at 999"}},
        {"marker ending a block", {996}, {"at 996"}},
        {"marker starting the second block", {1000}, {"at 1000"}},
        {"two markers close together", {100, 116}, {"at 100", "at 116"}},
        {"second marker inside the first's twelve bytes", {100, 104}, {"at 100"}},
        {"marker across the end of a block begun at a resume position", {100, 112 + 997},
         {"at 100", "at 1109"}},
        {"markers across two block ends", {998, 1010 + 998}, {"at 998", "at 2008"}},
        {"markers in later blocks", {1500, 2600}, {"at 1500", "at 2600"}},
        {"marker right after the first's resume position", {200, 212 + 995}, {"at 200", "at 1207"}},
    };
    // The scan is the same in a file without the "PMCC" header, which has no item table
    // to find a missed item by.
    for (const bool pmcc : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pmcc ? "" : ", no PMCC header"));
            // Each case reads fld0000.fl1, so the data directory is rebuilt to keep an earlier
            // case's folder from being counted.
            std::filesystem::remove_all(install.root / "d" / "DATA");
            std::filesystem::create_directories(install.root / "d" / "DATA");
            nemodule::WriteBytes((install.root / "d/DATA/ZEZIZEDO.FL1").string(), rootHeader);
            Bytes file = RawGroup(3500);
            if (!pmcc) file[0] = 'X';
            // Texts start at 3000, behind the last marker at 2600 and its two words. Each marker
            // gets 40 bytes: 20 for the name and 20 for the command line, enough for "NOTEPAD.EXE"
            // and its terminator.
            size_t text = 3000;
            for (size_t m : c.markers) {
                PutMarker(file, m, static_cast<uint16_t>(text), static_cast<uint16_t>(text + 20));
                PutTextAt(file, text, "at " + std::to_string(m));
                PutTextAt(file, text + 20, "NOTEPAD.EXE");
                text += 40;
            }
            RawFile("RAW.GRP", file);
            Groups("Group1=RAW.GRP\r\n");
            ConvertProgramGroups();
            std::vector<std::string> found;
            for (const ReadItem& item : ReadItems(ReadDosFile("d:\\data\\fld0000.fl1"))) found.push_back(item.title);
            EXPECT_EQ(found, c.found);
        }
    }
}

// The scan goes by the bytes alone and does not ask whether a marker belongs to a real record, so
// icon bits that happen to look like one yield an extra item.
TEST_F(GroupConversionTest, MarkerBytesInsideIconBitsCountAsAnItem) {
    grpfile::Group group{"Bits", {grpfile::MakeItem("Notepad", "NOTEPAD.EXE")}, 0};
    grpfile::Layout layout;
    Bytes file = grpfile::BuildGroupFile(group, &layout);
    // Marker bytes in the XOR bits, with words that point at the real item's texts.
    const size_t at = layout.xorPlanes[0] + 100;
    // The two offsets are swapped on purpose: the false item takes the command line as its name
    // and the name as its command, which tells it apart from the real one.
    PutMarker(file, at, static_cast<uint16_t>(layout.commands[0]),
              static_cast<uint16_t>(layout.names[0]));
    // The edited bytes change the file's sum, so the checksum is made to fit again.
    grpfile::FixChecksum(file);
    RawFile("BITS.GRP", file);
    Groups("Group1=BITS.GRP\r\n");
    ConvertProgramGroups();
    const std::vector<ReadItem> items = ReadItems(ReadDosFile("d:\\data\\fld0000.fl1"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Notepad");
    EXPECT_EQ(items[1].title, "NOTEPAD.EXE");
    EXPECT_EQ(items[1].path, "notepad");
}

// Items whose records carry other bytes than the marker, such as the 32x16 icons of a
// CGA display (an AND plane of 64 bytes: 0C 00 40 00), come from the group's item table,
// in file order among the items the scan finds; only a "PMCC" file has an item table.
TEST_F(GroupConversionTest, ItemsTheScanMissesComeFromTheItemTable) {
    // Marker leaves the built record as it is. Cga and Other each change one of the two words that
    // make up the marker, at 6 and 8 in the record, so the scan passes over the item.
    enum Record { Marker, Cga, Other };
    struct Case {
        const char* what;
        std::vector<Record> records;
        bool reversedTable;
        bool pmcc;
        std::vector<std::string> found;
    };
    const std::vector<std::string> all = {"One", "Two", "Three"};
    // In the first four cases all three items must come out in file order, whichever way they were
    // found. In the last the table may not be used, so the one item with an intact marker remains.
    const Case cases[] = {
        {"every item CGA", {Cga, Cga, Cga}, false, true, all},
        {"the middle item CGA", {Marker, Cga, Marker}, false, true, all},
        {"the first item with other bytes", {Other, Marker, Marker}, false, true, all},
        {"a table out of file order", {Marker, Marker, Cga}, true, true, all},
        {"no item table without PMCC", {Cga, Cga, Marker}, false, false, {"Three"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(install.root / "d" / "DATA");
        std::filesystem::create_directories(install.root / "d" / "DATA");
        nemodule::WriteBytes((install.root / "d/DATA/ZEZIZEDO.FL1").string(), rootHeader);
        grpfile::Group group{"Cga", {}, 0};
        for (const std::string& title : all) group.items.push_back(grpfile::MakeItem(title, "NOTEPAD.EXE"));
        grpfile::Layout layout;
        Bytes file = grpfile::BuildGroupFile(group, &layout);
        for (size_t i = 0; i < c.records.size(); ++i) {
            if (c.records[i] == Cga) PutWordAt(file, layout.items[i] + 8, 64);
            if (c.records[i] == Other) PutWordAt(file, layout.items[i] + 6, 0x0D);
        }
        // Swaps the first and third slots of the table, the words at 34 and 38. The records stay
        // where they are, so a conversion that followed the table's order would put Three first.
        if (c.reversedTable) {
            PutWordAt(file, 34, static_cast<uint16_t>(layout.items[2]));
            PutWordAt(file, 38, static_cast<uint16_t>(layout.items[0]));
        }
        if (!c.pmcc) file[0] = 'X';
        grpfile::FixChecksum(file);
        RawFile("CGA.GRP", file);
        Groups("Group1=CGA.GRP\r\n");
        ConvertProgramGroups();
        std::vector<std::string> found;
        for (const ReadItem& item : ReadItems(ReadDosFile("d:\\data\\fld0000.fl1")))
            found.push_back(item.title);
        EXPECT_EQ(found, c.found);
        EXPECT_TRUE(install.ui.messages.empty());
    }
}

// Four markers are placed and two items are expected: a text that starts past the end drops its
// item, while one that is too long or cut off by the file's end is still used.
TEST_F(GroupConversionTest, TextsAndOffsetsOutsideTheFile) {
    Bytes file = RawGroup(600);
    PutMarker(file, 100, 5000, 300);  // name past the end: passed over
    PutMarker(file, 150, 300, 6000);  // command line past the end: passed over
    PutMarker(file, 200, 320, 300);   // a name of 200 characters: cut to 128
    PutTextAt(file, 300, "NOTEPAD.EXE");
    PutTextAt(file, 320, std::string(200, 'N'));
    PutMarker(file, 250, 300, 595);   // a command line that the file ends inside
    // Five letters at 595 fill the file to its last byte at 599, so no terminator follows.
    PutTextAt(file, 595, "ABCDE", false);
    file.resize(600);
    RawFile("ODD.GRP", file);
    Groups("Group1=ODD.GRP\r\n");
    ConvertProgramGroups();
    const std::vector<ReadItem> items = ReadItems(ReadDosFile("d:\\data\\fld0000.fl1"));
    ASSERT_EQ(items.size(), 2u);
    // A field of 129 bytes holds 128 characters and the terminator.
    EXPECT_EQ(items[0].title, std::string(128, 'N'));
    EXPECT_EQ(items[0].path, "notepad.exe");
    EXPECT_EQ(items[1].title, "NOTEPAD.EXE");
    // The item before had a longer command line; none of its letters may show behind these five.
    EXPECT_EQ(items[1].path, "abcde");
}

// Titles, names and command lines are read as 129 bytes each: what follows a text's
// terminator in the group file stands behind it in the folder file too, and a text that
// the file ends inside leaves the rest of its field as the working record held it.
TEST_F(GroupConversionTest, TextFieldsKeepTheBytesBehindTheirTerminator) {
    Bytes file = RawGroup(600);  // "Raw" at 24, then 0x11 bytes
    PutMarker(file, 100, 300, 400);
    PutTextAt(file, 300, "Name");
    PutTextAt(file, 400, "NOTEPAD.EXE");
    // Counting bytes differ from place to place, so a field copied from the wrong offset or cut
    // short would show. The command line's field runs from 400 to 528 and takes in the first 99 of
    // them.
    for (size_t i = 0; i < 129; ++i) file[430 + i] = static_cast<uint8_t>(i);
    RawFile("FULL.GRP", file);
    Bytes tail = RawGroup(34);  // the file ends 10 bytes into the title
    PutTextAt(tail, 24, "Tail");
    RawFile("TAIL.GRP", tail);
    Groups("Group1=FULL.GRP\r\nGroup2=TAIL.GRP\r\n");
    ConvertProgramGroups();

    const Bytes folder = ReadDosFile("d:\\data\\fld0000.fl1");
    ASSERT_EQ(folder.size(), 1456u);
    EXPECT_EQ(Bytes(folder.begin(), folder.begin() + 129), Bytes(file.begin() + 24, file.begin() + 153));
    // The item starts right behind the 308-byte header, and its first field is the name, read from
    // 300 in the group file.
    EXPECT_EQ(Bytes(folder.begin() + 308, folder.begin() + 437),
              Bytes(file.begin() + 300, file.begin() + 429));
    // The third text: "NIL" over the command line's first four bytes.
    Bytes third(file.begin() + 400, file.begin() + 529);
    // Four bytes include the terminator, so the field reads "NIL" but still holds "PAD.EXE" from
    // the command line behind it. The third text starts at 258 in the item, behind two fields of
    // 129 bytes.
    std::memcpy(third.data(), "NIL", 4);
    EXPECT_EQ(Bytes(folder.begin() + 308 + 258, folder.begin() + 308 + 387), third);

    const Bytes tailFolder = ReadDosFile("d:\\data\\fld0001.fl1");
    ASSERT_EQ(tailFolder.size(), 308u);
    Bytes title(file.begin() + 24, file.begin() + 153);  // the previous title's bytes ...
    std::memcpy(title.data(), tail.data() + 24, 10);     // ... under the 10 bytes read
    EXPECT_EQ(Bytes(tailFolder.begin(), tailFolder.begin() + 129), title);
}

// The padding puts the second item beyond 32767, where a signed 16-bit position would turn
// negative, and the third item's marker beyond 65535, where an unsigned one would wrap.
TEST_F(GroupConversionTest, GroupFilesOf32KAndMoreAreScannedWhole) {
    grpfile::Group group{"Big", {grpfile::MakeItem("First", "NOTEPAD.EXE"),
                                 grpfile::MakeItem("Second", "NOTEPAD.EXE"),
                                 grpfile::MakeItem("Third", "NOTEPAD.EXE")}, 0};
    group.items[1].paddingBefore = 40000;
    group.items[2].paddingBefore = 30000;  // beyond 65535
    grpfile::Layout layout;
    const Bytes file = grpfile::BuildGroupFile(group, &layout);
    ASSERT_GT(layout.markers[2], 65536u);
    // The texts are reached through 16-bit offsets: they must lie below 64 KB.
    ASSERT_LT(layout.names[1], 65536u);
    RawFile("BIG.GRP", file);
    Groups("Group1=BIG.GRP\r\n");
    ConvertProgramGroups();
    const std::vector<ReadItem> items = ReadItems(ReadDosFile("d:\\data\\fld0000.fl1"));
    // The third item is not required: its texts may lie where a 16-bit offset cannot reach. What
    // is tested is that the scan gets through the file and the first two items come out right.
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0].title, "First");
    EXPECT_EQ(items[1].title, "Second");
}

// An item for which no icon is found keeps the block that the item before it left. The order
// therefore matters: the link is made before the items, so the first DOS program shows the folder
// icon, and the items behind Notepad show Notepad's.
TEST_F(GroupConversionTest, ItemWithoutIconCarriesTheIconBefore) {
    // A shell whose icon number 1 does not exist: no generic icon either.
    Put("c/WINDOWS/ZEZIZEDO.EXE", {MakeGroup("", {shellFirst})});
    GroupFile("CARRY.GRP", {"Carry",
                            {grpfile::MakeItem("Dos first", "C:\\DOS\\EDIT.COM"),
                             grpfile::MakeItem("Notepad", "NOTEPAD.EXE"),
                             grpfile::MakeItem("Dos", "C:\\DOS\\EDIT.COM"),
                             grpfile::MakeItem("Plan", "C:\\DATA\\PLAN.XYZ")},
                            0});
    Groups("Group1=CARRY.GRP\r\n");
    ConvertProgramGroups();
    // PLAN.XYZ is not created here, and that must not be reported; a missing program is, as
    // ItemsThatCannotBeAppendedAreEachReported shows.
    EXPECT_TRUE(install.ui.messages.empty());
    const std::vector<ReadItem> items = ReadItems(ReadDosFile("d:\\data\\fld0000.fl1"));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].icon, Icon(folderIcon));  // the link item's folder icon
    EXPECT_EQ(items[1].icon, Icon(notepadIcon));
    EXPECT_EQ(items[2].icon, Icon(notepadIcon));
    EXPECT_EQ(items[3].icon, Icon(notepadIcon));
}

// Deletes the new folder file when the first message box is shown.
class DeletingBackend : public testkit::RecordingBackend {
public:
    // Emptied after the first deletion, so later messages delete nothing.
    std::filesystem::path victim;
    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override {
        if (!victim.empty()) {
            std::filesystem::remove(victim);
            victim.clear();
        }
        return RecordingBackend::messageBox(owner, caption, text, flags);
    }
};

// The file must vanish after the folder is made but before an item is appended. The missing
// GONE.EXE gives that moment: its message comes while the first item is being prepared, and the
// backend deletes the folder file there.
TEST_F(GroupConversionTest, ItemsThatCannotBeAppendedAreEachReported) {
    DeletingBackend ui;
    ui.victim = install.root / "d" / "DATA" / "FLD0000.FL1";
    ui::SetBackend(&ui);
    GroupFile("GONE.GRP", {"Gone",
                           {grpfile::MakeItem("Gone", "C:\\APPS\\GONE.EXE"),
                            grpfile::MakeItem("Notepad", "NOTEPAD.EXE")},
                           0});
    Groups("Group1=GONE.GRP\r\n");
    ConvertProgramGroups();
    // The fixture's backend is put back before the checks, since a failing ASSERT returns at once
    // and would leave the pointer to a local object that is gone.
    ui::SetBackend(&install.ui);
    std::vector<std::string> texts;
    for (const auto& m : ui.messages) texts.push_back(m.text);
    // The first failed append does not end the group: Notepad is tried as well and gets its own
    // message.
    const std::vector<std::string> expected = {
        "Unable to find c:\\apps\\gone.exe",
        "Unable to add group item, 'd:\\data\\fld0000.fl1'",
        "Unable to add group item, 'd:\\data\\fld0000.fl1'",
    };
    EXPECT_EQ(texts, expected);
    ASSERT_EQ(ui.messages.size(), 3u);
    EXPECT_EQ(ui.messages[1].caption, std::optional<std::string>("Install Error"));
    EXPECT_EQ(ui.messages[2].caption, std::optional<std::string>("Install Error"));
    // Appending must not create the file anew; that would leave items without a folder header.
    EXPECT_FALSE(DosFileExists("d:\\data\\fld0000.fl1"));
}

// The setup program supplies the folder icon for the link. Without it neither the link nor the
// items are written, and the next group is still tried.
TEST_F(GroupConversionTest, FailuresBeforeTheItemsAbandonTheGroup) {
    GroupFile("A.GRP", {"Alpha", {grpfile::MakeItem("Notepad", "NOTEPAD.EXE")}, 0});
    GroupFile("B.GRP", {"Beta", {grpfile::MakeItem("Notepad", "NOTEPAD.EXE")}, 0});
    Groups("Group1=A.GRP\r\nGroup2=B.GRP\r\n");

    // No setup program: its own report for each group; the folders stay, unlinked.
    std::filesystem::remove(install.driveA / "TRKSETUP.EXE");
    ConvertProgramGroups();
    ASSERT_EQ(install.ui.messages.size(), 2u);
    EXPECT_EQ(install.ui.messages[0].text, "Unable to find trksetup.exe");
    // The folder file and its list entry are made before the icon is fetched, so both are there
    // although the group was given up.
    EXPECT_EQ(ReadDosFile("d:\\data\\fld0000.fl1").size(), 308u);
    EXPECT_EQ(ReadDosFile("d:\\data\\fld0001.fl1").size(), 308u);
    EXPECT_EQ(FolderListEntry("Alpha"), "fld0000.fl1");
    EXPECT_TRUE(RootLinks().empty());
}

// Two runs share one install. The first lacks the root folder file and must stay silent, leaving a
// folder without items; the second has a data directory that does not exist.
TEST_F(GroupConversionTest, MissingRootFolderOrDataDir) {
    GroupFile("A.GRP", {"Alpha", {grpfile::MakeItem("Notepad", "NOTEPAD.EXE")}, 0});
    Groups("Group1=A.GRP\r\n");
    std::filesystem::remove(install.root / "d/DATA/ZEZIZEDO.FL1");
    ConvertProgramGroups();
    EXPECT_TRUE(install.ui.messages.empty());
    EXPECT_EQ(install.ui.prompts.size(), 1u);
    EXPECT_EQ(ReadDosFile("d:\\data\\fld0000.fl1").size(), 308u);

    std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "d:\\nodir\\");
    ConvertProgramGroups();
    // Messages add up over both runs, so a count of 1 also confirms that the first run reported
    // nothing.
    ASSERT_EQ(install.ui.messages.size(), 1u);
    EXPECT_EQ(install.ui.messages[0].text, "Failure on new folder");
    EXPECT_EQ(install.ui.messages[0].caption, std::optional<std::string>("Install Error"));
}

}  // namespace
