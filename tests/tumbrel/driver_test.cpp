// The driver: the refusals, the version branches with the busy cursor, the folder keys,
// the icon names and the carry-over of the folder list.
#include <gtest/gtest.h>

#include <map>

#include "tests/support/e2e_support.h"
#include "tests/tumbrel/tumbrel_fixture.h"

namespace tumbrel_test {
namespace {

// Run drives a whole conversion, judged by its messages, the files in the data directory and the
// list that CarriedOver reads back from zezizedo.ini; some tests call single steps such as
// ReadFolderKeys or ReadIconNames directly. The driver works on the global Task, so what one run
// leaves there can be seen by the next run in the same test.
class DriverTest : public TumbrelTest {
protected:
    // The [Folder List] of zezizedo.ini as key=value lines, in file order.
    std::vector<std::string> CarriedOver() {
        char keys[4000] = {};
        // With no key name the call fills the buffer with the section's key names, each ended by a
        // zero byte, with one more zero after the last.
        int n = GetPrivateProfileString("Folder List", nullptr, "", keys, sizeof keys,
                                        "zezizedo.ini");
        std::vector<std::string> out;
        for (int at = 0; at < n && keys[at] != '\0';) {
            std::string key = keys + at;
            char value[200] = {};
            GetPrivateProfileString("Folder List", key.c_str(), "", value, sizeof value,
                                    "zezizedo.ini");
            out.push_back(key + "=" + value);
            // Steps over the name and its zero byte: after "Main" at 0 the next name starts at 5.
            at += static_cast<int>(key.size()) + 1;
        }
        return out;
    }

    // The ini must be written before, since the driver reads the old directory and the lists from
    // it during the run.
    void Run(int16_t version) {
        Task.Setup.Options.VersionCode = version;
        ConvertTumbrelSystem();
    }
};

// versionAfter is the version code the driver leaves: 999 when no old path is recorded, otherwise
// the code it was given.
struct RefusalCase {
    bool pathRecorded;
    int16_t version;
    std::vector<std::string> messages;
    int16_t versionAfter;
};

TEST_F(DriverTest, RefusalsConvertNothing) {
    // The path is checked before the version: 100 without a path gives the general error, 100 with
    // one the message about 3.0 and earlier. Codes 105 and 999 with a path end without a message.
    const std::vector<RefusalCase> cases = {
        {false, 100, {"Error converting old tumbrel system."}, 999},
        {false, 102, {"Error converting old tumbrel system."}, 999},
        {false, 104, {"Error converting old tumbrel system."}, 999},
        {true, 100, {"Unable to convert Tumbrel version 3.0 and earlier."}, 100},
        {true, 101, {"Unable to convert Tumbrel version 3.0 and earlier."}, 101},
        {true, 105, {}, 105},
        {true, 999, {}, 999},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.pathRecorded ? " with path" : " no path"));
        // Clears what the row before left in Task, so that the empty tables checked below are this
        // run's result.
        ResetTask();
        Task.Setup.MainWindow = nullptr;
        install.ui.messages.clear();
        install.ui.busyEvents.clear();
        // Emptied for each row, so the later read shows whether this run wrote a folder list.
        install.write("c/WINDOWS/ZEZIZEDO.INI", "");
        tf::Ini ini;
        if (c.pathRecorded) ini.path = "C:\\OLD\\";
        ini.folders = {{"Main", "MAIN.FL0"}};
        // A folder and icon names are there to be read, so the empty tables prove that the driver
        // turned back before reading them.
        tf::SetIconNames(ini, {"dos", "xcalc"});
        WriteIni(ini);
        WriteOld("MAIN.FL0", tf::TextFolder("Main", "G", 1, 2, {}));
        SetDataDir("C:\\DATA\\");
        Run(c.version);
        EXPECT_EQ(MessageTexts(), c.messages);
        for (const auto& m : install.ui.messages) {
            EXPECT_EQ(m.caption, std::optional<std::string>("Install Error"));
            EXPECT_EQ(m.flags, 0x30u);
        }
        EXPECT_EQ(Task.Setup.Options.VersionCode, c.versionAfter);
        EXPECT_TRUE(install.ui.busyEvents.empty());
        EXPECT_TRUE(Task.Tumbrel.FolderKeys.empty());
        EXPECT_EQ(Task.Tumbrel.IconCount, 0);
        EXPECT_FALSE(install.exists("c/DATA/MAIN.FL1"));
        EXPECT_EQ(install.read("c/WINDOWS/ZEZIZEDO.INI"), "");
        EXPECT_EQ(std::string(Task.Setup.TumbrelDir), c.pathRecorded ? "C:\\OLD\\" : "");
    }
}

TEST_F(DriverTest, MessagesAreOwnedByTheMainWindow) {
    WriteIni(tf::Ini{});
    Run(102);
    ASSERT_EQ(install.ui.messages.size(), 1u);
    EXPECT_EQ(install.ui.messages[0].owner, "main");
}

TEST_F(DriverTest, EachBranchRunsUnderTheBusyCursor) {
    for (int16_t version : {int16_t{102}, int16_t{103}, int16_t{104}}) {
        SCOPED_TRACE(version);
        install.ui.busyEvents.clear();
        tf::Ini ini;
        ini.path = "C:\\OLD\\";
        WriteIni(ini);  // no [Folder List]: nothing to convert, the cursor still set
        Run(version);
        // Exactly one switch on and one off; a cursor left busy or set twice would change the
        // list.
        EXPECT_EQ(install.ui.busyEvents, (std::vector<bool>{true, false}));
        EXPECT_TRUE(install.ui.messages.empty());
    }
}

TEST_F(DriverTest, PathWithoutTrailingBackslashFailsEachFolderButCarriesOver) {
    tf::Ini ini;
    ini.path = "C:\\OLD";
    ini.folders = {{"Main", "MAIN.FL0"}, {"Work", "WORK.FL0"}};
    WriteIni(ini);
    // The folder does exist in the old directory, so the failures come from joining path and name
    // as they stand: "C:\OLD" and "MAIN.FL0" give "C:\OLDMAIN.FL0".
    WriteOld("MAIN.FL0", tf::TextFolder("Main", "G", 1, 2, {}));
    Run(102);
    EXPECT_EQ(MessageTexts(),
              (std::vector<std::string>{"Unable to open MAIN.FL0.", "Unable to open WORK.FL0."}));
    for (const auto& m : install.ui.messages)
        EXPECT_EQ(m.caption, std::optional<std::string>("Open Error"));
    EXPECT_EQ(install.ui.prompts,
              (std::vector<std::string>{"C:\\OLDMAIN.FL0", "C:\\OLDWORK.FL0"}));
    EXPECT_EQ(CarriedOver(), (std::vector<std::string>{"Main=main.fl1", "Work=work.fl1"}));
    EXPECT_FALSE(install.exists("c/DATA/MAIN.FL1"));
}

TEST_F(DriverTest, CarryOverKeepsOrderAndKeyCase) {
    tf::Ini ini;
    ini.path = "C:\\OLD\\";
    // "Work.Fld" has no .fl0 and is only lowercased; in "a.fl0.fl0" the first .fl0 alone becomes
    // .fl1; the last value has 20 characters, one more than is taken.
    ini.folders = {{"Main", "MAIN.FL0"}, {"Work", "Work.Fld"}, {"Twice", "a.fl0.fl0"},
                   {"Empty", ""}, {"games", "Games.FL0"}, {"Long", "ABCDEFGH.FL0abcdefgh"}};
    WriteIni(ini);
    for (const char* name : {"MAIN.FL0", "WORK.FLD", "A.FL0.FL0", "GAMES.FL0", "ABCDEFGH.FL0ABCDEFG"})
        WriteOld(name, tf::TextFolder("T", "G", 1, 2, {}));
    Run(102);
    // A value is taken to 19 characters.
    EXPECT_EQ(CarriedOver(),
              (std::vector<std::string>{"Main=main.fl1", "Work=work.fld", "Twice=a.fl1.fl0",
                                        "games=games.fl1", "Long=abcdefgh.fl1abcdefg"}));
    // The key with an empty value is neither converted nor carried over; a.fl0.fl0 and
    // the cut name are not DOS names, so their folders fail to open, and are listed all
    // the same.
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Unable to open a.fl0.fl0.",
                                                        "Unable to open ABCDEFGH.FL0abcdefg."}));
    EXPECT_EQ(ReadData("MAIN.FL1").size(), 308u);
    EXPECT_EQ(ReadData("WORK.FLD").size(), 308u);
    EXPECT_EQ(ReadData("GAMES.FL1").size(), 308u);
}

TEST_F(DriverTest, ValuesReachingOutsideAreRefusedAndNotCarriedOver) {
    // A folder beside the Tumbrel and data directories that a value could reach.
    install.write("c/EVIL.FL0", tf::TextFolder("Evil", "G", 1, 2, {}));
    // The EVIL and X folders do exist, so the values that name them are refused for their form and
    // not for a missing file.
    install.write("c/OLD/SUB/X.FL0", tf::TextFolder("Sub", "G", 1, 2, {}));
    // The parent directory, a full path, a drive without a directory, a subdirectory with either
    // slash, and the bare parent name.
    const std::vector<std::string> bad = {"..\\EVIL.FL0", "C:\\EVIL.FL0", "C:EVIL.FL0",
                                          "SUB\\X.FL0", "SUB/X.FL0", ".."};
    for (int16_t version : {int16_t{102}, int16_t{103}, int16_t{104}}) {
        SCOPED_TRACE(version);
        install.ui.messages.clear();
        tf::Ini ini;
        ini.path = "C:\\OLD\\";
        ini.folders = {{"Main", "MAIN.FL0"}};
        for (size_t i = 0; i < bad.size(); ++i)
            ini.folders.emplace_back("Bad" + std::to_string(i), bad[i]);
        WriteIni(ini);
        // Clears the list of the version before; otherwise its Main entry could stand in for this
        // run's.
        install.write("c/WINDOWS/ZEZIZEDO.INI", "");
        // Version 3.2 reads text folders and the later two a binary header, so each needs its own
        // kind of source for Main to convert without a message.
        WriteOld("MAIN.FL0", version == 102 ? tf::TextFolder("Main", "G", 1, 2, {})
                                            : tf::HeaderBytes(tf::Header{}));
        Run(version);
        std::vector<std::string> expected;
        for (const std::string& value : bad) expected.push_back("Invalid folder file name " + value + ".");
        EXPECT_EQ(MessageTexts(), expected);
        for (const auto& m : install.ui.messages) {
            EXPECT_EQ(m.caption, std::optional<std::string>("Install Error"));
            EXPECT_EQ(m.flags, 0x30u);
        }
        EXPECT_EQ(CarriedOver(), (std::vector<std::string>{"Main=main.fl1"}));
        // These are the places where output would land if a value were followed: the root of the
        // drive or a subdirectory of the data directory.
        EXPECT_FALSE(install.exists("c/EVIL.FL1"));
        EXPECT_FALSE(install.exists("c/DATA/SUB"));
        EXPECT_FALSE(install.exists("c/X.FL1"));
        EXPECT_TRUE(install.exists("c/DATA/MAIN.FL1"));
        // No prompt means the values were refused before any attempt to open them.
        EXPECT_TRUE(install.ui.prompts.empty());
    }
}

TEST_F(DriverTest, FolderKeysBeyond199AreAllKept) {
    tf::Ini ini;
    ini.path = "C:\\OLD\\";
    for (int i = 0; i < 300; ++i) ini.folders.emplace_back("K" + std::to_string(i), "F" + std::to_string(i) + ".FL0");
    WriteIni(ini);
    // The reading and carry-over steps run without the conversion between them, so the 300 folder
    // files need not exist.
    ReadFolderKeys();
    ASSERT_EQ(Task.Tumbrel.FolderKeys.size(), 300u);
    EXPECT_EQ(Task.Tumbrel.FolderKeys[299], "K299");
    CarryOverFolderList();
    const auto listed = CarriedOver();
    // The 300 names with their zero bytes take 30 + 360 + 1000 = 1390 bytes, well within the 4000
    // that CarriedOver reads.
    ASSERT_EQ(listed.size(), 300u);
    EXPECT_EQ(listed[250], "K250=f250.fl1");
}

// Key lists far longer than the 3000 bytes they were once read into: every key, in order.
TEST_F(DriverTest, KeyListIsReadWhole) {
    struct Case {
        int count;
        const char* pattern;  // the key of folder i
    };
    const Case cases[] = {
        {200, "Folder%014d"},  // 20-character names: 3000 bytes held 142 of them
        {1500, "Folder%04d"},  // 10-character names: 3000 bytes held 272
        {3, "%05000d"},        // names longer than the first buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        tf::Ini ini;
        std::vector<std::string> expected;
        for (int i = 0; i < c.count; ++i) {
            // Room for the 5000-digit name of the third case and its terminator.
            char key[8192];
            std::snprintf(key, sizeof key, c.pattern, i);
            ini.folders.emplace_back(key, "A.FL0");
            expected.emplace_back(key);
        }
        WriteIni(ini);
        ReadFolderKeys();
        EXPECT_EQ(Task.Tumbrel.FolderKeys, expected);
    }
}

// A desk of 1500 folders, far more than the 3000 bytes the key list was once read
// into could name: every folder converted and carried over.
TEST_F(DriverTest, FifteenHundredFoldersAllConverted) {
    tf::Ini ini;
    ini.path = "C:\\OLD\\";
    ini.version = "3.4";
    // Without items there are no paths to change, so each copy must equal its source byte for
    // byte.
    const std::string header = tf::Folder34(tf::Header{}, {});
    for (int i = 0; i < 1500; ++i) {
        char key[16], value[16];
        std::snprintf(key, sizeof key, "Folder%04d", i);
        std::snprintf(value, sizeof value, "F%04d.FL0", i);
        ini.folders.emplace_back(key, value);
        WriteOld(value, header);
    }
    WriteIni(ini);
    SetDataDir("C:\\DATA\\");
    Run(TumbrelV34);
    EXPECT_TRUE(install.ui.messages.empty());
    // The ini is read as text because 1500 names of 10 characters and a zero byte take 16500
    // bytes, more than the buffer in CarriedOver holds.
    const std::string listed = install.read("c/WINDOWS/ZEZIZEDO.INI");
    // The first and the last folder, and the pair on either side of 3000 bytes of names: 3000 / 11
    // gives 272 whole names, numbers 0 to 271.
    for (int i : {0, 271, 272, 1499}) {
        char file[32], key[16], value[16];
        std::snprintf(file, sizeof file, "c/DATA/F%04d.FL1", i);
        std::snprintf(key, sizeof key, "Folder%04d", i);
        std::snprintf(value, sizeof value, "f%04d.fl1", i);
        EXPECT_EQ(install.read(file), header) << file;
        EXPECT_EQ(e2e::ProfileValue(listed, "Folder List", key), value) << key;
    }
}

TEST_F(DriverTest, NoFolderListLeavesTheTableEmpty) {
    WriteIni(tf::Ini{});
    ReadFolderKeys();
    EXPECT_TRUE(Task.Tumbrel.FolderKeys.empty());
}

struct IconCountCase {
    std::string count;  // as written; empty: no entry
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> names;
};

TEST_F(DriverTest, IconNames) {
    // A count is taken by its leading number, so "2x" is 2 and "abc" is 0; zero or less gives no
    // names. A number without an entry becomes "dos", while an entry with an empty value stays
    // empty.
    const std::vector<IconCountCase> cases = {
        {"", {{"0", "xdos"}}, {}},
        {"3", {{"0", "xdos"}, {"2", "xcalc"}}, {"xdos", "dos", "xcalc"}},
        {"2", {{"0", ""}, {"1", "Xa"}}, {"", "Xa"}},
        {"-3", {{"0", "xdos"}}, {}},
        {"abc", {{"0", "xdos"}}, {}},
        {"2x", {}, {"dos", "dos"}},
        {"0", {{"0", "xdos"}}, {}},
        {"1", {{"0", std::string(200, 'n')}}, {std::string(127, 'n')}},  // 127 characters taken
    };
    for (const IconCountCase& c : cases) {
        SCOPED_TRACE("Icon Count=" + c.count);
        tf::Ini ini;
        ini.iconCount = c.count;
        ini.icons = c.entries;
        WriteIni(ini);
        ReadIconNames();
        EXPECT_EQ(Task.Tumbrel.IconNames, c.names);
        EXPECT_EQ(Task.Tumbrel.IconCount, static_cast<int16_t>(c.names.size()));
    }
}

TEST_F(DriverTest, IconCountAbove199KeepsEveryName) {
    tf::Ini ini;
    ini.iconCount = "250";
    ini.icons = {{"249", "xlast"}};
    WriteIni(ini);
    ReadIconNames();
    EXPECT_EQ(Task.Tumbrel.IconCount, 250);
    ASSERT_EQ(Task.Tumbrel.IconNames.size(), 250u);
    EXPECT_EQ(Task.Tumbrel.IconNames[249], "xlast");
    // The lookup ignores case and the first character of a stored name, so LAST finds "xlast" at
    // the very end of the table.
    EXPECT_EQ(MatchIconName("c:\\apps\\LAST.EXE"), 249);
}

TEST_F(DriverTest, Version34ReadsNoIconNames) {
    tf::Ini ini;
    ini.path = "C:\\OLD\\";
    tf::SetIconNames(ini, {"dos", "xcalc", "xdos"});
    WriteIni(ini);
    Run(104);
    // The 3.4 copy takes icons over with the items and needs no names. The run as 103 below reads
    // three from the same ini, which shows that they were there.
    EXPECT_EQ(Task.Tumbrel.IconCount, 0);
    EXPECT_TRUE(Task.Tumbrel.IconNames.empty());
    Run(103);
    EXPECT_EQ(Task.Tumbrel.IconCount, 3);
}

TEST_F(DriverTest, DemoInstallationsConvertCleanly) {
    const std::vector<std::pair<std::string, int16_t>> versions = {
        {"3.2", 102}, {"3.3", 103}, {"3.4", 104}};
    for (const auto& [version, code] : versions) {
        SCOPED_TRACE(version);
        install.ui.messages.clear();
        tf::WriteDemoInstallation(install.windows, install.driveC / "OLD", "C:\\OLD\\", version);
        Run(code);
        EXPECT_TRUE(install.ui.messages.empty());
        EXPECT_TRUE(install.ui.prompts.empty());
        const auto main = Items(ReadData("MAIN.FL1"));
        ASSERT_EQ(main.size(), 3u);
        EXPECT_EQ(main[1].path(), "C:\\DATA\\work.fl1");
        EXPECT_EQ(Items(ReadData("WORK.FL1")).size(), 2u);
        EXPECT_EQ(CarriedOver(), (std::vector<std::string>{"Main=main.fl1", "Work=work.fl1"}));
    }
}

// A Tumbrel folder whose converted name is that of a file the setup has just copied into
// the data directory (the root folder zezizedo.fl1, the icon library zezizedo.icl) takes
// the lowest free tumbNNNN.fl1 instead, and its carry-over entry and the links to it
// name that; the copied files stay as they are.
TEST_F(DriverTest, AFolderNamedLikeTheRootFolderTakesAFreeName) {
    const std::string root = tf::HeaderBytes({.title = "Root"});
    const tf::Header desk{.title = "Desk"};
    const tf::Header main{.title = "Main"};
    const std::vector<std::pair<std::string, int16_t>> versions = {
        {"3.2", 102}, {"3.3", 103}, {"3.4", 104}};
    for (const auto& [version, code] : versions) {
        SCOPED_TRACE(version);
        install.ui.messages.clear();
        // Three names are taken before the run: the two copied files and, at the lowest number, a
        // file that is not the setup's.
        install.write("c/DATA/ZEZIZEDO.FL1", root);
        install.write("c/DATA/ZEZIZEDO.ICL", "the icon library");
        install.write("c/DATA/TUMB0000.FL1", "another program's file");
        install.write("c/WINDOWS/ZEZIZEDO.INI", "");
        tf::Ini ini;
        ini.path = "C:\\OLD\\";
        // "Desk" would become zezizedo.fl1, and "Icons", which has no .fl0 to change, would stay
        // zezizedo.icl; both names are taken. "Next" lays claim to tumb0001.fl1 although it is
        // listed after them.
        ini.folders = {{"Main", "MAIN.FL0"}, {"Desk", "ZEZIZEDO.FL0"}, {"Icons", "zezizedo.icl"},
                       {"Next", "TUMB0001.FL0"}};
        WriteIni(ini);
        WriteOld("TUMBREL.ICF", tf::IconFile({tf::ColourRecord(1)}));
        // A link to a folder that must be renamed, one in lower case to a folder that keeps its
        // number, and one to a file ending in .FL1.
        const std::vector<std::string> links = {"C:\\OLD\\ZEZIZEDO.FL0", "c:\\old\\tumb0001.fl0",
                                                "C:\\OLD\\ZEZIZEDO.FL1"};
        const std::map<std::string, std::string> folders = {
            {"MAIN.FL0", "Main"}, {"ZEZIZEDO.FL0", "Desk"}, {"ZEZIZEDO.ICL", "Icons"},
            {"TUMB0001.FL0", "Next"}};
        for (const auto& [file, title] : folders) {
            std::vector<std::string> paths = file == "MAIN.FL0" ? links
                                                                : std::vector<std::string>{"c:\\a.exe"};
            std::string bytes;
            // The same folders are written in the layout of the version under test, as text for
            // 3.2 and as binary for the others.
            if (code == 102) {
                std::vector<tf::TextItem> items;
                for (const std::string& path : paths) items.push_back({path, "Item", 8, "99"});
                bytes = tf::TextFolder(title, "G", 1, 2, items);
            } else if (code == 103) {
                std::vector<tf::Item> items;
                for (const std::string& path : paths) items.push_back({"Item", path});
                bytes = tf::Folder33({.title = title}, items);
            } else {
                std::vector<tf::Item34> items;
                for (const std::string& path : paths) items.push_back({{"Item", path}, {}});
                bytes = tf::Folder34({.title = title}, items);
            }
            WriteOld(file, bytes);
        }
        Run(code);
        // The message text is evaluated only when the check fails, and then there is a first
        // message to show.
        EXPECT_TRUE(install.ui.messages.empty()) << MessageTexts()[0];
        // The copied files and the file that was there stay.
        EXPECT_EQ(ReadData("ZEZIZEDO.FL1"), root);
        EXPECT_EQ(ReadData("ZEZIZEDO.ICL"), "the icon library");
        EXPECT_EQ(ReadData("TUMB0000.FL1"), "another program's file");
        // tumb0001.fl1 is the converted name of a listed folder: the next free are 2 and 3.
        EXPECT_EQ(ReadData("TUMB0002.FL1").substr(0, 4), "Desk");
        EXPECT_EQ(ReadData("TUMB0003.FL1").substr(0, 5), "Icons");
        EXPECT_EQ(ReadData("TUMB0001.FL1").substr(0, 4), "Next");
        // Free names are given in list order, Desk before Icons, and the entries keep their
        // places.
        EXPECT_EQ(CarriedOver(), (std::vector<std::string>{"Main=main.fl1", "Desk=tumb0002.fl1",
                                                           "Icons=tumb0003.fl1",
                                                           "Next=tumb0001.fl1"}));
        // The link to ZEZIZEDO.FL0 leads to its converted folder; one to the root folder
        // itself (no ".fl0") stays a link to the root.
        const auto items = Items(ReadData("MAIN.FL1"));
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].path(), "C:\\DATA\\tumb0002.fl1");
        EXPECT_EQ(items[1].path(), "C:\\DATA\\tumb0001.fl1");
        EXPECT_EQ(items[2].path(), "c:\\old\\zezizedo.fl1");
        // The outputs must go before the next version runs; left in place, tumb0002.fl1 and
        // tumb0003.fl1 would no longer be free and Desk would get a higher number.
        for (const char* name : {"MAIN.FL1", "TUMB0001.FL1", "TUMB0002.FL1", "TUMB0003.FL1"})
            install.remove("c/DATA/" + std::string(name));
    }
}

}  // namespace
}  // namespace tumbrel_test
