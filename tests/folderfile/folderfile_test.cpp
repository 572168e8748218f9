// Folder files as the operations write them: the byte images of a new folder and of an
// appended item, the search for the next free folder number, and the relocation of
// links to Tumbrel folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "folderfile/folderfile.h"
#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "task/records.h"
#include "task/task.h"
#include "tests/support/fixture.h"
#include "tests/support/folders.h"

namespace {

using Bytes = std::vector<uint8_t>;

using testkit::DosFileExists;
using testkit::ReadDosFile;

using testkit::FolderListEntry;

std::string Text(const Bytes& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at));
}

class FolderFileTest : public ::testing::Test {
protected:
    testkit::TempInstall install;

    void SetUp() override {
        std::filesystem::create_directories(install.driveC / "DATA");
        SetDataDir("C:\\DATA\\");
    }
    static void SetDataDir(const char* dir) {
        std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "%s", dir);
    }
    static void SetTitle(const char* title) {
        std::snprintf(Task.WorkHeader.Title, sizeof Task.WorkHeader.Title, "%s", title);
    }
    // C:\ then twelve 8-letter directories and one of `last` letters, with a backslash.
    static std::string NestedDir(int last) {
        std::string dir = "C:\\";
        for (int i = 0; i < 12; ++i) dir += "DIRNAME" + std::to_string(i % 10) + "\\";
        return dir + std::string(static_cast<size_t>(last), 'L') + "\\";
    }
    std::filesystem::path HostDir(const std::string& dos) const {
        std::string rel = dos.substr(3);
        for (char& c : rel)
            if (c == '\\') c = '/';
        return install.driveC / rel;
    }
    void Touch(const std::string& bare) const { install.write("c/DATA/" + bare, "x"); }
};

TEST_F(FolderFileTest, NewFolderIsTheHeaderAloneWithTheNewFolderValues) {
    SetTitle("Accessories");
    ASSERT_EQ(CreateFolderFile(), 1);
    EXPECT_STREQ(Task.NewFolderPath, "C:\\DATA\\fld0000.fl1");
    const Bytes file = ReadDosFile("C:\\DATA\\fld0000.fl1");
    ASSERT_EQ(file.size(), 308u);
    EXPECT_EQ(Text(file, 0), "Accessories");
    EXPECT_EQ(Text(file, 129), "G");
    EXPECT_EQ(Text(file, 134), "NIL");
    EXPECT_EQ(Text(file, 263), "NIL");
    const int16_t words[12] = {420, 230, -1, -1, 0, 0, 1, 1, 0, 1, 0, 1};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(GetWord(file.data() + 284 + 2 * i), words[i]) << i;
    EXPECT_EQ(file[288], 0xFF);
    EXPECT_EQ(file[289], 0xFF);
    EXPECT_EQ(FolderListEntry("Accessories"), "fld0000.fl1");

    // The working header holds the same values, byte for byte.
    uint8_t image[FolderHeaderSize];
    EncodeFolderHeader(Task.WorkHeader, image);
    EXPECT_EQ(Bytes(image, image + FolderHeaderSize), file);

    SetTitle("Games");
    ASSERT_EQ(CreateFolderFile(), 1);
    EXPECT_STREQ(Task.NewFolderPath, "C:\\DATA\\fld0001.fl1");
    EXPECT_EQ(FolderListEntry("Games"), "fld0001.fl1");
}

TEST_F(FolderFileTest, NumberSearchTakesTheFirstFreeNumber) {
    struct Case {
        std::vector<std::string> existing;
        std::vector<std::string> expected;  // the paths of consecutive calls
    };
    const Case cases[] = {
        {{}, {"fld0000.fl1", "fld0001.fl1"}},
        {{"FLD0000.FL1", "FLD0002.FL1"}, {"fld0001.fl1", "fld0003.fl1"}},
        {{"fld0000.fl1", "fld0001.fl1", "fld0002.fl1", "fld0003.fl1", "fld0004.fl1",
          "fld0005.fl1", "fld0006.fl1", "fld0007.fl1", "fld0008.fl1", "fld0009.fl1"},
         {"fld0010.fl1"}},
        {{"fld0999.fl1"}, {"fld0000.fl1"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(install.driveC / "DATA");
        std::filesystem::create_directories(install.driveC / "DATA");
        for (const auto& name : c.existing) Touch(name);
        for (const auto& name : c.expected) {
            SetTitle("T");
            ASSERT_EQ(CreateFolderFile(), 1);
            EXPECT_EQ(std::string(Task.NewFolderPath), "C:\\DATA\\" + name);
            EXPECT_EQ(ReadDosFile(Task.NewFolderPath).size(), 308u);
        }
    }
}

// The search reads the folder anew at every call: numbers another program removed or
// took since the last folder, and what is no folder file, count as they stand then.
TEST_F(FolderFileTest, NumberSearchSeesWhatOthersChangedSinceTheLastCall) {
    auto next = [&]() {
        SetTitle("T");
        EXPECT_EQ(CreateFolderFile(), 1);
        return std::string(Task.NewFolderPath);
    };
    for (int i = 0; i < 5; ++i) next();
    std::filesystem::remove(install.driveC / "DATA" / "FLD0001.FL1");  // another program
    EXPECT_EQ(next(), "C:\\DATA\\fld0001.fl1");
    Touch("fld0005.fl1");
    std::filesystem::remove(install.driveC / "DATA" / "FLD0003.FL1");
    EXPECT_EQ(next(), "C:\\DATA\\fld0003.fl1");
    EXPECT_EQ(next(), "C:\\DATA\\fld0006.fl1");
    // Names that are no folder number, and a folder of a number's name, take none.
    Touch("fld7.fl1");
    Touch("fld00x7.fl1");
    std::filesystem::create_directories(install.driveC / "DATA" / "FLD0007.FL1");
    std::filesystem::remove(install.driveC / "DATA" / "FLD0000.FL1");
    EXPECT_EQ(next(), "C:\\DATA\\fld0000.fl1");
    // A folder in the way of the lowest free number fails as creating it would.
    SetTitle("T");
    EXPECT_EQ(CreateFolderFile(), 0);
}

TEST_F(FolderFileTest, DataDirKeepsItsCaseAndSameTitleListsTheLastFolder) {
    std::filesystem::create_directories(install.driveC / "Data");
    SetDataDir("C:\\Data\\");
    SetTitle("Main");
    ASSERT_EQ(CreateFolderFile(), 1);
    EXPECT_STREQ(Task.NewFolderPath, "C:\\Data\\fld0000.fl1");
    ASSERT_EQ(CreateFolderFile(), 1);
    EXPECT_STREQ(Task.NewFolderPath, "C:\\Data\\fld0001.fl1");
    EXPECT_EQ(FolderListEntry("Main"), "fld0001.fl1");
    EXPECT_TRUE(DosFileExists("C:\\Data\\fld0000.fl1"));
}

TEST_F(FolderFileTest, RefusalsLeaveEverythingAsItWas) {
    // All ten thousand names taken.
    for (int i = 0; i < 10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "FLD%04d.FL1", i);
        testkit::WriteHostFile(install.driveC / "DATA" / name, "");
    }
    SetTitle("Full");
    std::snprintf(Task.NewFolderPath, sizeof Task.NewFolderPath, "%s", "before");
    const FolderHeader before = Task.WorkHeader;
    EXPECT_EQ(CreateFolderFile(), 0);
    EXPECT_STREQ(Task.NewFolderPath, "before");
    EXPECT_EQ(std::memcmp(&before, &Task.WorkHeader, sizeof before), 0);
    EXPECT_EQ(FolderListEntry("Full"), "");

    // A DataDir with no room left for the name in a 127-character path.
    const std::string longDir = NestedDir(5);  // 117 characters
    ASSERT_EQ(longDir.size(), 117u);
    std::filesystem::create_directories(HostDir(longDir));
    SetDataDir(longDir.c_str());
    EXPECT_EQ(CreateFolderFile(), 0);
    EXPECT_STREQ(Task.NewFolderPath, "before");

    // A DataDir that does not exist: the creation fails.
    SetDataDir("C:\\NODIR\\");
    EXPECT_EQ(CreateFolderFile(), 0);
    EXPECT_STREQ(Task.NewFolderPath, "before");
    EXPECT_FALSE(DosFileExists("C:\\NODIR\\fld0000.fl1"));
    EXPECT_EQ(FolderListEntry("Full"), "");
}

TEST_F(FolderFileTest, LongestDataDirThatFitsStillWorks) {
    const std::string dir = NestedDir(4);  // 116 characters: the path has 127
    ASSERT_EQ(dir.size(), 116u);
    std::filesystem::create_directories(HostDir(dir));
    SetDataDir(dir.c_str());
    SetTitle("X");
    ASSERT_EQ(CreateFolderFile(), 1);
    EXPECT_EQ(std::string(Task.NewFolderPath), dir + "fld0000.fl1");
}

TEST_F(FolderFileTest, AppendWritesItemAndIconAtTheEnd) {
    SetTitle("Accessories");
    ASSERT_EQ(CreateFolderFile(), 1);
    const std::string path = Task.NewFolderPath;
    for (int n = 0; n < 3; ++n) {
        std::snprintf(Task.WorkItem.Title, 129, "Item %d", n);
        std::snprintf(Task.WorkItem.Path, 129, "c:\\prog%d.exe", n);
        std::snprintf(Task.WorkItem.Third, 129, "NIL");
        Task.WorkItem.FirstWord = -1;
        Task.WorkItem.SecondWord = 0;
        Task.WorkItem.ThirdWord = -199;
        Task.WorkItem.FourthWord = -199;
        Task.WorkIcon.BitCount = 4;
        Task.WorkIcon.ImageSize = 744;
        std::memset(Task.WorkIcon.Image, 0x10 + n, sizeof Task.WorkIcon.Image);
        std::memset(Task.WorkIcon.AndMask, 0x20 + n, sizeof Task.WorkIcon.AndMask);
        ASSERT_EQ(AppendFolderItem(path.c_str()), 1);
        EXPECT_EQ(ReadDosFile(path).size(), 308u + 1148u * (n + 1));
    }
    const Bytes file = ReadDosFile(path);
    ASSERT_EQ(file.size(), 3752u);
    EXPECT_EQ(Text(file, 308), "Item 0");
    EXPECT_EQ(Text(file, 308 + 129), "c:\\prog0.exe");
    EXPECT_EQ(GetWord(file.data() + 703), 4);
    EXPECT_EQ(GetWord(file.data() + 705), 744);
    EXPECT_EQ(Text(file, 2604), "Item 2");
    EXPECT_EQ(file[2999 + 4], 0x12);
    EXPECT_EQ(file[2999 + 624], 0x22);
    // -1, 0, -199, -199 at 387 of the item: FF FF 00 00 39 FF 39 FF.
    const Bytes words(file.begin() + 308 + 387, file.begin() + 308 + 395);
    EXPECT_EQ(words, (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x39, 0xFF, 0x39, 0xFF}));
}

TEST_F(FolderFileTest, FirstItemOfARunWithoutAnIconCarriesZeros) {
    SetTitle("Fresh");
    ASSERT_EQ(CreateFolderFile(), 1);
    std::snprintf(Task.WorkItem.Title, 129, "No icon");
    ASSERT_EQ(AppendFolderItem(Task.NewFolderPath), 1);
    const Bytes file = ReadDosFile(Task.NewFolderPath);
    ASSERT_EQ(file.size(), 1456u);
    EXPECT_EQ(Bytes(file.begin() + 703, file.end()), Bytes(753, 0));
}

TEST_F(FolderFileTest, AppendToAMissingFileFailsAfterThePrompt) {
    EXPECT_EQ(AppendFolderItem("C:\\DATA\\gone.fl1"), 0);
    EXPECT_EQ(install.ui.prompts.size(), 1u);
    EXPECT_FALSE(DosFileExists("C:\\DATA\\gone.fl1"));
}

TEST_F(FolderFileTest, RelocationExamples) {
    SetDataDir("d:\\data\\");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"C:\\WINDOWS\\NOTEPAD.EXE", "c:\\windows\\notepad.exe"},
        {"C:\\OLD\\WORK.FL0", "d:\\data\\work.fl1"},
        {"WORK.FL0", "d:\\data\\work.fl1"},
        {"c:\\old\\a.fl0x", "d:\\data\\a.fl1x"},
        {"c:\\tools.fl0\\prog.exe", "d:\\data\\prog.exe"},
        {"zezizedo.exe c:\\old\\main.fl0", "d:\\data\\main.fl1"},
        {"Mixed ~Case[] 123", "mixed ~case[] 123"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char field[129];
        std::snprintf(field, sizeof field, "%s", c.in);
        RelocateFolderLink(field, sizeof field);
        EXPECT_STREQ(field, c.out) << c.in;
    }
    SetDataDir("D:\\Data\\");
    char field[129] = "C:\\OLD\\WORK.FL0";
    RelocateFolderLink(field, sizeof field);
    EXPECT_STREQ(field, "D:\\Data\\work.fl1");
    // A ".fl0" in DataDir itself is no part of the rule: the link names the converted
    // file, which the converters make under DataDir as it is.
    SetDataDir("c:\\old.fl0\\");
    std::snprintf(field, sizeof field, "%s", "C:\\X\\MAIN.FL0");
    RelocateFolderLink(field, sizeof field);
    EXPECT_STREQ(field, "c:\\old.fl0\\main.fl1");
}

TEST_F(FolderFileTest, RelocationNeverWritesPastItsField) {
    // A relocated link longer than the field: refused, the text stays lower-cased.
    const std::string dir = "c:\\" + std::string(100, 'd') + "\\";
    SetDataDir(dir.c_str());
    struct Guarded {
        char field[129];
        char guard[16];
    } g;
    std::memset(g.guard, 0x5A, sizeof g.guard);
    const std::string longName = "C:\\OLD\\" + std::string(24, 'N') + ".FL0";
    std::snprintf(g.field, sizeof g.field, "%s", longName.c_str());
    RelocateFolderLink(g.field, sizeof g.field);
    EXPECT_EQ(std::string(g.field), "c:\\old\\" + std::string(24, 'n') + ".fl0");

    // Exactly fits: 104 + 24 characters.
    const std::string fits = "C:\\OLD\\" + std::string(20, 'N') + ".FL0";
    std::snprintf(g.field, sizeof g.field, "%s", fits.c_str());
    RelocateFolderLink(g.field, sizeof g.field);
    EXPECT_EQ(std::string(g.field), dir + std::string(20, 'n') + ".fl1");
    EXPECT_EQ(std::strlen(g.field), 128u);

    // One character more (104 + 25): its terminator would stand past the field; refused.
    const std::string over = "C:\\OLD\\" + std::string(21, 'N') + ".FL0";
    std::snprintf(g.field, sizeof g.field, "%s", over.c_str());
    RelocateFolderLink(g.field, sizeof g.field);
    EXPECT_EQ(std::string(g.field), "c:\\old\\" + std::string(21, 'n') + ".fl0");
    for (char c : g.guard) EXPECT_EQ(c, 0x5A);

    // A field without a terminator is cut to its last byte.
    std::memset(g.field, 'A', sizeof g.field);
    RelocateFolderLink(g.field, sizeof g.field);
    EXPECT_EQ(std::string(g.field), std::string(128, 'a'));
    for (char c : g.guard) EXPECT_EQ(c, 0x5A);
}

}  // namespace

// In a staged run the search takes in each folder the run makes, and still sees what
// another program changes on the drive meanwhile; a folder the run made and the drive
// gained under the same name counts once.
TEST_F(FolderFileTest, InAStagedRunTheNumberSearchSeesTheRunsFoldersAndOthersChanges) {
    Touch("FLD0000.FL1");
    Touch("FLD0001.FL1");
    Touch("FLD0002.FL1");
    host::BeginStaging();
    auto next = [&]() {
        SetTitle("T");
        EXPECT_EQ(CreateFolderFile(), 1);
        return std::string(Task.NewFolderPath);
    };
    EXPECT_EQ(next(), "C:\\DATA\\fld0003.fl1");
    EXPECT_EQ(next(), "C:\\DATA\\fld0004.fl1");
    std::filesystem::remove(install.driveC / "DATA" / "FLD0001.FL1");  // another program
    EXPECT_EQ(next(), "C:\\DATA\\fld0001.fl1");
    Touch("FLD0005.FL1");
    Touch("FLD0003.FL1");
    EXPECT_EQ(next(), "C:\\DATA\\fld0006.fl1");
    for (int i = 7; i < 40; ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "C:\\DATA\\fld%04d.fl1", i);
        EXPECT_EQ(next(), expected);
    }
    std::filesystem::remove(install.driveC / "DATA" / "FLD0002.FL1");
    EXPECT_EQ(next(), "C:\\DATA\\fld0002.fl1");
    EXPECT_EQ(next(), "C:\\DATA\\fld0040.fl1");
}
