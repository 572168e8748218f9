// DOS paths over the host folders: drives, name rules, case, "." and "..", confinement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/host/host.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::DosFileExists;
using testkit::TempInstall;

namespace {

bool Resolves(const std::string& dos, fs::path& host) { return host::ResolveDosPath(dos, host); }

}  // namespace

// The host names are in mixed case and the DOS names in another. The result must carry the
// spelling found on the disk, since a host path in the wrong case would open nothing.
TEST(DosPaths, CaseIsIgnoredAndTheHostSpellingIsKept) {
    TempInstall install;
    install.write("c/windows/Notepad.exe", "MZ");
    // Removes the upper-case folder, so that the lower-case one is the single match for WINDOWS.
    fs::remove(install.windows);
    install.write("c/windows/Notepad.exe", "MZ");
    install.apply();
    fs::path host;
    ASSERT_TRUE(Resolves("C:\\WINDOWS\\NOTEPAD.EXE", host));
    // The root is made canonical first because the resolved path has its links followed; the
    // temporary folder may itself lie behind one.
    EXPECT_EQ(host, fs::canonical(install.driveC) / "windows" / "Notepad.exe");
    EXPECT_TRUE(DosFileExists("c:\\Windows\\notepad.EXE"));
}

// Needs a host file system that tells case apart, as three files differ in nothing else. With no
// exact match the choice must not depend on the order in which the folder is listed.
TEST(DosPaths, ExactSpellingWinsElseFirstInByteOrder) {
    TempInstall install;
    install.write("c/Dup.txt", "1");
    install.write("c/DUP.TXT", "2");
    install.write("c/dup.txt", "3");
    fs::path root = fs::canonical(install.driveC);
    struct Case {
        const char* asked;
        const char* found;
    } cases[] = {
        {"C:\\dup.txt", "dup.txt"},
        {"C:\\Dup.txt", "Dup.txt"},
        {"C:\\DUP.TXT", "DUP.TXT"},
        {"C:\\dUP.txt", "DUP.TXT"},  // 'D' < 'd' in byte order, and "DUP.TXT" < "Dup.txt"
    };
    for (const Case& c : cases) {
        fs::path host;
        ASSERT_TRUE(Resolves(c.asked, host)) << c.asked;
        EXPECT_EQ(host, root / c.found) << c.asked;
    }
}

// Empty components and "." drop out, and ".." at the root stays at the root instead of climbing to
// the host folder above. X does not exist and still resolves: a missing last name is no failure,
// or no file could be created.
TEST(DosPaths, DotsAndEmptyComponents) {
    TempInstall install;
    install.write("c/TROSK/ZEZIZEDO.FL1", "x");
    fs::path root = fs::canonical(install.driveC);
    struct Case {
        const char* dos;
        fs::path host;
    } cases[] = {
        {"C:\\TROSK\\\\ZEZIZEDO.FL1", root / "TROSK" / "ZEZIZEDO.FL1"},
        {"C:\\..\\..\\TROSK\\ZEZIZEDO.FL1", root / "TROSK" / "ZEZIZEDO.FL1"},
        {"C:\\TROSK\\.\\..\\TROSK\\ZEZIZEDO.FL1", root / "TROSK" / "ZEZIZEDO.FL1"},
        {"C:\\..\\..\\X", root / "X"},
        {"C:/TROSK/zezizedo.fl1", root / "TROSK" / "ZEZIZEDO.FL1"},
        {"C:\\", root},
    };
    for (const Case& c : cases) {
        fs::path host;
        ASSERT_TRUE(Resolves(c.dos, host)) << c.dos;
        EXPECT_EQ(host, c.host) << c.dos;
    }
}

// Blanks are dropped at the end of a component, a folder as well as the file itself. A blank
// inside a name is refused, as the next test shows.
TEST(DosPaths, TrailingBlanksArePassedOver) {
    TempInstall install;
    install.write("c/WINDOWS/NOTEPAD.EXE", "MZ");
    EXPECT_TRUE(DosFileExists("C:\\WINDOWS\\notepad.exe "));
    EXPECT_TRUE(DosFileExists("C:\\WINDOWS \\NOTEPAD.EXE"));
    EXPECT_TRUE(DosFileExists("notepad.exe "));  // along the search path
}

TEST(DosPaths, NamesThatAreNotDosNamesNameNoFile) {
    TempInstall install;
    // The names break different rules: characters DOS does not allow, more than 8 or 3 characters,
    // a second dot, an empty base name, and device names. A device name counts with an extension
    // (CON.TXT) and as a folder (AUX\X.TXT).
    const char* bad[] = {
        "C:\\MY FILE.TXT", "C:\\A*.TXT",     "C:\\A?.TXT",       "C:\\NUL",
        "C:\\CON.TXT",     "C:\\nul.ini",    "C:\\LPT1",         "C:\\COM4.X",
        "C:\\AUX\\X.TXT",  "C:\\NINECHARS.TXT", "C:\\A.TEXT",    "C:\\A.B.C",
        "C:\\.PROFILE",    "C:\\A+B",        "C:\\A;B",          "C:\\A=B",
        "C:\\A[1]",        "C:\\A|B",        "C:\\A\"B",         "C:\\A<B",
        "C:\\A,B",         "C:\\TAB\tX",     "C:\\...",          "1:\\X",
    };
    for (const char* name : bad) {
        fs::path host;
        EXPECT_FALSE(Resolves(name, host)) << name;
        OFSTRUCT record;
        // Resolving, creating a file and creating a folder are tried for each name, so no call can
        // have looser rules than the others. The code 3 is the DOS error for a path not found.
        EXPECT_EQ(OpenFile(name, &record, OF_CREATE | OF_WRITE), HFILE_ERROR) << name;
        EXPECT_EQ(DosCreateDirectory(name), 3) << name;
    }
    // Nothing was created on the host.
    EXPECT_EQ(std::distance(fs::directory_iterator(install.driveC), fs::directory_iterator()), 1);
}

TEST(DosPaths, GoodNamesAtTheLimits) {
    TempInstall install;
    // Near misses of the refused names: COM5 and LPT4 lie just past the reserved numbers, and
    // NULL.INI merely begins like a device. EIGHTCHR.TXT fills both parts of the name.
    const char* good[] = {"C:\\EIGHTCHR.TXT", "C:\\A", "C:\\A.B", "C:\\ABC.", "C:\\X~1.$$$",
                          "C:\\CONFIG.SYS", "C:\\COM5", "C:\\LPT4.TXT", "C:\\NULL.INI",
                          "C:\\A-B_C!#.@@@"};
    for (const char* name : good) {
        OFSTRUCT record;
        HFILE file = OpenFile(name, &record, OF_CREATE | OF_WRITE);
        EXPECT_NE(file, HFILE_ERROR) << name;
        _lclose(file);
    }
    // "ABC." was created without its dot, since an empty extension is the same as none.
    EXPECT_TRUE(install.exists("c/ABC"));
}

// A drive without a host folder must fail in each call, both in a full path and in a name relative
// to the drive.
TEST(DosPaths, UnmappedDriveNamesNoFile) {
    TempInstall install;
    fs::path host;
    EXPECT_FALSE(Resolves("D:\\X.TXT", host));
    OFSTRUCT record;
    EXPECT_EQ(OpenFile("D:\\X.TXT", &record, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(OpenFile("Q:X.TXT", &record, OF_READ), HFILE_ERROR);
    EXPECT_NE(DosCreateDirectory("D:\\NEW"), 0);
}

// A new name is stored in upper case however it was asked for, while the folder it goes into is
// matched without regard to case. The record returns the full DOS path, not the name given.
TEST(DosPaths, CreatedNamesAreUpperCase) {
    TempInstall install;
    OFSTRUCT record;
    HFILE file = OpenFile("c:\\windows\\new.ini", &record, OF_CREATE);
    ASSERT_NE(file, HFILE_ERROR);
    _lclose(file);
    EXPECT_STREQ(record.szPathName, "C:\\WINDOWS\\NEW.INI");
    EXPECT_TRUE(install.exists("c/WINDOWS/NEW.INI"));
    EXPECT_EQ(DosCreateDirectory("c:\\trosk"), 0);
    EXPECT_TRUE(fs::is_directory(install.driveC / "TROSK"));
}

TEST(DosPaths, RelativeNamesUseTheCurrentDirectory) {
    TempInstall install;
    install.write("c/WORK/SUB/F.TXT", "f");
    install.write("c/ROOT.TXT", "r");
    // Changing the configuration has no effect on the host layer until apply() is called.
    install.config.currentDir = "C:\\WORK";
    install.apply();
    fs::path root = fs::canonical(install.driveC);
    // "C:SUB" with no backslash after the colon starts from the current directory, as the current
    // drive is C:. "A:X.TXT" has no such directory to start from and falls back to the root of A:.
    struct Case {
        const char* dos;
        fs::path host;
    } cases[] = {
        {"SUB\\F.TXT", root / "WORK" / "SUB" / "F.TXT"},
        {"..\\ROOT.TXT", root / "ROOT.TXT"},
        {"\\ROOT.TXT", root / "ROOT.TXT"},        // the current drive's root
        {"C:SUB\\F.TXT", root / "WORK" / "SUB" / "F.TXT"},
        {"A:X.TXT", fs::canonical(install.driveA) / "X.TXT"},  // another drive: its root
    };
    for (const Case& c : cases) {
        fs::path host;
        ASSERT_TRUE(Resolves(c.dos, host)) << c.dos;
        EXPECT_EQ(host, c.host) << c.dos;
    }
}

// A link whose target leaves the drive names no file, whether it is a folder in the middle of the
// path, the file itself or a link to nothing. The checks on the outside folder matter as much as
// the return values.
TEST(DosPaths, LinksOutOfTheDriveAreNotFollowed) {
    TempInstall install;
    install.write("outside/SECRET.TXT", "secret");
    install.write("c/INSIDE/OK.TXT", "ok");
    fs::create_directory_symlink(install.root / "outside", install.driveC / "OUT");
    fs::create_symlink(install.root / "outside" / "SECRET.TXT", install.driveC / "LEAK.TXT");
    // The target does not exist yet. A create that followed this link would make NEW.TXT outside
    // the drive, so a test for an existing target is not enough.
    fs::create_symlink(install.root / "outside" / "NEW.TXT", install.driveC / "DANGLE.TXT");
    fs::create_directory_symlink(install.driveC / "INSIDE", install.driveC / "ALIAS");
    fs::path host;
    EXPECT_FALSE(Resolves("C:\\OUT\\SECRET.TXT", host));
    EXPECT_FALSE(Resolves("C:\\LEAK.TXT", host));
    EXPECT_FALSE(Resolves("C:\\DANGLE.TXT", host));
    EXPECT_FALSE(DosFileExists("C:\\OUT\\SECRET.TXT"));
    OFSTRUCT record;
    EXPECT_EQ(OpenFile("C:\\LEAK.TXT", &record, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(OpenFile("C:\\DANGLE.TXT", &record, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(OpenFile("C:\\OUT\\NEW.TXT", &record, OF_CREATE), HFILE_ERROR);
    EXPECT_NE(DosCreateDirectory("C:\\OUT\\NEWDIR"), 0);
    // OF_CREATE empties an existing file, so the content shows that LEAK.TXT was not opened on the
    // way to the refusal.
    EXPECT_EQ(testkit::ReadHostFile(install.root / "outside" / "SECRET.TXT"), "secret");
    EXPECT_FALSE(fs::exists(install.root / "outside" / "NEW.TXT"));
    EXPECT_FALSE(fs::exists(install.root / "outside" / "NEWDIR"));
    // A link that stays inside the drive is followed.
    EXPECT_TRUE(DosFileExists("C:\\ALIAS\\OK.TXT"));
}

// A missing parent, an invalid name and a file used as a parent must give exactly 3. For a name
// that is already taken the test asks for nothing more than a code other than 0.
TEST(DosPaths, DirectoryCreationFailures) {
    TempInstall install;
    EXPECT_EQ(DosCreateDirectory("C:\\TROSK"), 0);
    EXPECT_NE(DosCreateDirectory("C:\\TROSK"), 0);         // exists
    EXPECT_NE(DosCreateDirectory("c:\\trosk"), 0);         // exists, other case
    EXPECT_EQ(DosCreateDirectory("C:\\NO\\SUCH"), 3);      // parent missing
    EXPECT_EQ(DosCreateDirectory("C:\\BAD NAME"), 3);      // invalid name
    EXPECT_NE(DosCreateDirectory("C:\\"), 0);              // a root exists
    install.write("c/FILE.TXT", "");
    EXPECT_NE(DosCreateDirectory("C:\\FILE.TXT"), 0);      // a file of that name exists
    EXPECT_EQ(DosCreateDirectory("C:\\FILE.TXT\\SUB"), 3); // a file is no parent
    // A trailing backslash is accepted and names the same folder.
    EXPECT_EQ(DosCreateDirectory("C:\\TROSK\\DATA\\"), 0);
    EXPECT_TRUE(fs::is_directory(install.driveC / "TROSK" / "DATA"));
}
