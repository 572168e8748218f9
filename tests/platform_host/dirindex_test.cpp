// The cached name index of host directories: changes made on the host behind the
// program's back are seen, and a lookup does not scan the directory each time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::DosFileExists;
using testkit::InAnotherProcess;
using testkit::TempInstall;

TEST(DirectoryIndex, HostChangesAreSeen) {
    TempInstall install;
    fs::create_directories(install.driveC / "D");
    EXPECT_FALSE(DosFileExists("C:\\D\\LATE.TXT"));
    install.write("c/D/LaTe.TxT", "x");  // at once, in any case
    EXPECT_TRUE(DosFileExists("C:\\D\\LATE.TXT"));
    fs::path host;
    ASSERT_TRUE(host::ResolveDosPath("C:\\D\\late.txt", host));
    EXPECT_EQ(host.filename(), "LaTe.TxT");
    fs::rename(install.driveC / "D" / "LaTe.TxT", install.driveC / "D" / "late.txt");
    ASSERT_TRUE(host::ResolveDosPath("C:\\D\\LATE.TXT", host));
    EXPECT_EQ(host.filename(), "late.txt");
    fs::remove(install.driveC / "D" / "late.txt");
    EXPECT_FALSE(DosFileExists("C:\\D\\LATE.TXT"));
}

TEST(DirectoryIndex, HostChangesAfterOwnCreationsAreSeen) {
    TempInstall install;
    EXPECT_EQ(DosCreateDirectory("C:\\D"), 0);
    OFSTRUCT record;
    for (const char* name : {"C:\\D\\A.TXT", "C:\\D\\B.TXT"}) {
        HFILE file = OpenFile(name, &record, OF_CREATE);
        ASSERT_NE(file, HFILE_ERROR);
        _lclose(file);
    }
    EXPECT_TRUE(DosFileExists("c:\\d\\a.txt"));
    install.write("c/D/C.TXT", "x");
    install.write("c/D/d.txt", "x");
    EXPECT_TRUE(DosFileExists("C:\\D\\C.TXT"));
    EXPECT_TRUE(DosFileExists("C:\\D\\D.TXT"));
    EXPECT_TRUE(DosFileExists("C:\\D\\B.TXT"));
}

namespace {

std::string ReadText(const std::string& dos) {
    std::vector<uint8_t> bytes = testkit::ReadDosFile(dos);
    return std::string(bytes.begin(), bytes.end());
}

// Waits until the folders' last changes are older than their times can blur, so that
// their indexes count as settled and resolutions in them are kept.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

}  // namespace

// A name resolved once is resolved again from what was found, as long as its folder is
// as it was: a file renamed over it, a folder put in the place of its folder, and a file
// removed are each seen by the next open of the same name, whether the program last
// opened it to read, to test it or exclusively.
TEST(DirectoryIndex, ANameResolvedBeforeFollowsEveryChangeOfItsFolder) {
    TempInstall install;
    install.write("c/D/A.TXT", "one");
    install.write("c/D/B.TXT", "two");
    Settle();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadText("C:\\D\\A.TXT"), "one");
    OFSTRUCT record;
    HFILE held = OpenFile("C:\\D\\A.TXT", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(held, HFILE_ERROR);
    _lclose(held);

    fs::rename(install.driveC / "D" / "B.TXT", install.driveC / "D" / "A.TXT");
    EXPECT_EQ(ReadText("C:\\D\\A.TXT"), "two");

    Settle();
    EXPECT_EQ(ReadText("C:\\D\\A.TXT"), "two");
    fs::rename(install.driveC / "D", install.driveC / "OLD");
    install.write("c/D/a.txt", "three");
    EXPECT_EQ(ReadText("C:\\D\\A.TXT"), "three");

    fs::remove(install.driveC / "D" / "a.txt");
    EXPECT_FALSE(DosFileExists("C:\\D\\A.TXT"));
    EXPECT_EQ(ReadText("C:\\OLD\\A.TXT"), "two");
}

// What another process did to a settled folder between two lookups is what the second
// lookup finds: a file renamed over the name, a new file, the name removed.
TEST(DirectoryIndex, ChangesOfAnotherProcessAreSeenByTheNextLookup) {
    TempInstall install;
    install.write("c/D/A.TXT", "one");
    install.write("c/D/B.TXT", "two");
    Settle();
    EXPECT_EQ(ReadText("C:\\D\\A.TXT"), "one");
    EXPECT_FALSE(DosFileExists("C:\\D\\C.TXT"));
    const fs::path d = install.driveC / "D";
    ASSERT_TRUE(InAnotherProcess([&] {
        fs::rename(d / "B.TXT", d / "A.TXT");
        return true;
    }));
    EXPECT_EQ(ReadText("C:\\D\\A.TXT"), "two");
    ASSERT_TRUE(InAnotherProcess([&] {
        install.write("c/D/c.txt", "three");
        return true;
    }));
    EXPECT_EQ(ReadText("C:\\D\\C.TXT"), "three");
    Settle();
    EXPECT_EQ(ReadText("C:\\D\\A.TXT"), "two");
    ASSERT_TRUE(InAnotherProcess([&] { return fs::remove(d / "A.TXT"); }));
    EXPECT_FALSE(DosFileExists("C:\\D\\A.TXT"));
}
