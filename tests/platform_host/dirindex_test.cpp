// The cached name index of host directories: changes made on the host behind the
// program's back are seen, and a lookup does not scan the directory each time.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host/host.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::DosFileExists;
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
