// Drive confinement through the Windows calls: a sibling folder whose name starts with
// the drive folder's name is outside the drive; a folder of the drive swapped for a link
// out between two calls leads nowhere. Each attack has a sentinel folder beside the drive
// that must be byte-identical afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/internal.h"
#include "platform/host/staging.h"
#include "platform/winapi.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::DriveSnapshot;
using testkit::SnapshotDrive;
using testkit::SnapshotDifference;
using testkit::TempInstall;

namespace {

// The folders beside drive C: (`<root>/c`) whose names start with its name.
const char* const kSiblings[] = {"c-other", "cx"};

// Every way the Windows calls reach a file, tried on one DOS name: none may read,
// write or create anything. Returns what got through, "" when nothing did.
std::string WhatGetsThrough(const std::string& dos) {
    std::string through;
    fs::path host;
    if (host::ResolveDosPath(dos, host)) through += " resolves to " + host.string() + ";";
    OFSTRUCT record;
    if (OpenFile(dos.c_str(), &record, OF_EXIST) != HFILE_ERROR) through += " exists;";
    for (UINT flags : {UINT(OF_READ), UINT(OF_READWRITE), UINT(OF_WRITE), UINT(OF_CREATE)}) {
        HFILE file = OpenFile(dos.c_str(), &record, flags);
        if (file == HFILE_ERROR) continue;
        through += " opens with flags " + std::to_string(flags) + ";";
        if (flags != OF_READ) _lwrite(file, "drive", 5);
        _lclose(file);
    }
    char value[64] = "";
    GetPrivateProfileString("secret", "key", "none", value, sizeof value, dos.c_str());
    if (std::string(value) != "none") through += std::string(" reads the profile value ") + value + ";";
    if (WritePrivateProfileString("secret", "key", "drive", dos.c_str())) through += " takes a profile write;";
    if (DosCreateDirectory((dos + "\\NEWDIR").c_str()) == 0) through += " takes a new folder;";
    return through;
}

// A link in drive C: to each sibling (absolute and relative, to the folder and to its
// file) names no file, and nothing in a sibling changes.
TEST(DriveConfinement, ASiblingWhoseNameStartsWithTheDrivesIsOutside) {
    TempInstall install;
    std::vector<std::string> names;
    for (const char* sibling : kSiblings) {
        const fs::path folder = install.root / sibling;
        testkit::WriteHostFile(folder / "SECRET.INI", "[secret]\r\nkey=outside\r\n");
        fs::create_directories(folder / "SUB");
        const std::string tag = std::string(sibling) == "cx" ? "X" : "O";
        fs::create_directory_symlink(folder, install.driveC / ("DIR" + tag));
        fs::create_directory_symlink(fs::path("..") / sibling, install.driveC / ("REL" + tag));
        fs::create_symlink(folder / "SECRET.INI", install.driveC / ("FILE" + tag + ".INI"));
        fs::create_symlink(fs::path("..") / sibling / "SECRET.INI", install.driveC / ("RFILE" + tag + ".INI"));
        fs::create_symlink(folder / "NEW.INI", install.driveC / ("NEW" + tag + ".INI"));
        for (const std::string& name : {"DIR" + tag + "\\SECRET.INI", "REL" + tag + "\\SECRET.INI",
                                        "DIR" + tag + "\\NEW.INI", "DIR" + tag + "\\SUB",
                                        "REL" + tag + "\\SUB\\NEW.INI", "FILE" + tag + ".INI",
                                        "RFILE" + tag + ".INI", "NEW" + tag + ".INI"})
            names.push_back("C:\\" + name);
    }
    DriveSnapshot before[2] = {SnapshotDrive(install.root / kSiblings[0]), SnapshotDrive(install.root / kSiblings[1])};
    for (const std::string& dos : names) EXPECT_EQ(WhatGetsThrough(dos), "") << dos;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(SnapshotDifference(before[i], SnapshotDrive(install.root / kSiblings[i])), "") << kSiblings[i];
    // The drive's own files are reached as ever.
    install.write("c/INSIDE.INI", "[secret]\r\nkey=inside\r\n");
    char value[64] = "";
    GetPrivateProfileString("secret", "key", "none", value, sizeof value, "C:\\INSIDE.INI");
    EXPECT_STREQ(value, "inside");
}

// ---- A folder swapped for a link out --------------------------------------------------

// Drive C:'s WINDOWS folder and, beside the drive, a sentinel folder holding the same
// names: a link to the sentinel put in the folder's place.
class SwappedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& folder : {install_.windows, install_.root / "outside"}) {
            const std::string whose = folder == install_.windows ? "drive" : "outside";
            testkit::WriteHostFile(folder / "WIN.INI", "[windows]\r\nwhose=" + whose + "\r\n");
            testkit::WriteHostFile(folder / "NOTE.TXT", whose);
            fs::create_directories(folder / "SYSTEM");
        }
        sentinel_ = SnapshotDrive(install_.root / "outside");
        fs::create_directory_symlink(install_.root / "outside", install_.driveC / "SWAP");
    }
    // WINDOWS and SWAP change places: the link is WINDOWS now, or the folder again.
    void Exchange() {
        ASSERT_EQ(renameat2(AT_FDCWD, install_.windows.c_str(), AT_FDCWD, (install_.driveC / "SWAP").c_str(),
                            RENAME_EXCHANGE),
                  0);
    }
    void ExpectSentinelUnchanged() {
        EXPECT_EQ(SnapshotDifference(sentinel_, SnapshotDrive(install_.root / "outside")), "");
    }
    TempInstall install_;
    DriveSnapshot sentinel_;
};

host::Resolved ResolvedNow(const std::string& dos) {
    host::Resolved resolved;
    EXPECT_EQ(host::ResolveText(dos, resolved), host::PathStatus::Ok) << dos;
    return resolved;
}

// The names resolved (and their folders' indexes read) while WINDOWS is the drive's
// folder; then the link takes its place; then each operation goes on with what it
// resolved, as one would whose resolution the swap came just after.
TEST_F(SwappedFolder, AnOperationAfterTheResolutionDoesNotLeaveTheDrive) {
    OFSTRUCT record;
    const HFILE held = OpenFile("C:\\WINDOWS\\NOTE.TXT", &record, OF_READWRITE);
    ASSERT_NE(held, HFILE_ERROR);
    const host::Resolved newFile = ResolvedNow("C:\\WINDOWS\\NEW.TXT");
    const host::Resolved note = ResolvedNow("C:\\WINDOWS\\NOTE.TXT");
    const host::Resolved winIni = ResolvedNow("C:\\WINDOWS\\WIN.INI");
    const host::Resolved newDir = ResolvedNow("C:\\WINDOWS\\SYSTEM\\NEWDIR");
    ASSERT_TRUE(note.exists && winIni.exists && !newFile.exists && !newDir.exists);
    Exchange();
    struct Case {
        const char* what;
        const host::Resolved* file;
        unsigned access;
        bool create;
    } opens[] = {
        {"OF_CREATE of a new file", &newFile, OF_READWRITE, true},
        {"OF_CREATE of a file there", &note, OF_READWRITE, true},
        {"OF_READWRITE", &note, OF_READWRITE, false},
        {"OF_WRITE", &note, OF_WRITE, false},
        {"OF_READ", &note, OF_READ, false},
    };
    for (const Case& c : opens) {
        int error = 0;
        const int handle = host::OpenHostFile(*c.file, c.access, c.create, false, error);
        EXPECT_EQ(handle, HFILE_ERROR) << c.what;
        if (handle != HFILE_ERROR) {
            if (c.access != OF_READ) host::WriteHandle(handle, "drive!", 6);
            host::CloseHandle(handle);
        }
    }
    // A handle opened before writes the file it was opened on, never what the name leads to now.
    EXPECT_EQ(_lwrite(held, "written", 7), 7u);
    EXPECT_EQ(_lclose(held), 0);
    EXPECT_EQ(testkit::ReadHostFile(install_.driveC / "SWAP" / "NOTE.TXT"), "written");
    // A profile write.
    host::ProfileEntry entry;
    ASSERT_TRUE(host::MakeProfileEntry("windows", "whose", "changed", entry));
    int error = 0;
    EXPECT_EQ(host::ReplaceProfile({winIni.host, winIni.hostParent, "", ""}, {entry}, error),
              host::ReplaceResult::Failed);
    host::RemoveLeftoverProfileFiles(winIni.hostParent);
    // A directory creation.
    EXPECT_NE(host::CreateHostDirectory(newDir), 0);
    ExpectSentinelUnchanged();
    Exchange();
    EXPECT_EQ(testkit::ReadHostFile(install_.windows / "WIN.INI"), "[windows]\r\nwhose=drive\r\n");
}

// The same through the Windows calls, each name used before so that its resolution is
// kept, while a second thread makes WINDOWS and the link change places again and again.
TEST_F(SwappedFolder, OperationsRacingTheSwapDoNotLeaveTheDrive) {
    EXPECT_NE(testkit::ReadDosFile("C:\\WINDOWS\\NOTE.TXT").size(), 0u);
    char value[32];
    GetPrivateProfileString("windows", "whose", "", value, sizeof value, "WIN.INI");
    EXPECT_STREQ(value, "drive");
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    const std::string windows = install_.windows.string(), swap = (install_.driveC / "SWAP").string();
    std::thread swapper([&] {
        while (!stop.load()) {
            if (renameat2(AT_FDCWD, windows.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) break;
            exchanges.fetch_add(1);
        }
    });
    OFSTRUCT record;
    for (int round = 0; round < 400; ++round) {
        const std::string folder = "C:\\WINDOWS\\D" + std::to_string(round % 50);
        HFILE file = OpenFile("C:\\WINDOWS\\NEW.TXT", &record, OF_CREATE);
        if (file != HFILE_ERROR) {
            _lwrite(file, "drive", 5);
            _lclose(file);
        }
        file = OpenFile("C:\\WINDOWS\\NOTE.TXT", &record, OF_READWRITE);
        if (file != HFILE_ERROR) {
            _lwrite(file, "drive", 5);
            _lclose(file);
        }
        WritePrivateProfileString("windows", "whose", round % 2 ? "drive" : "still the drive", "WIN.INI");
        DosCreateDirectory(folder.c_str());
        DosCreateDirectory((folder + "\\SUB").c_str());
        testkit::ReadDosFile("C:\\WINDOWS\\SYSTEM\\NONE.TXT");
    }
    stop = true;
    swapper.join();
    EXPECT_GT(exchanges.load(), 0);
    ExpectSentinelUnchanged();
    // Put back as it began, the link SWAP beside WINDOWS.
    if (fs::is_symlink(install_.windows)) Exchange();
    EXPECT_TRUE(fs::is_directory(install_.windows) && !fs::is_symlink(install_.windows));
}

}  // namespace
