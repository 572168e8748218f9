// The cached name index of host directories: changes made on the host behind the
// program's back are seen, and a lookup does not scan the directory each time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/host/host.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testing_support::TempInstall;

namespace {

bool Exists(const char* name) {
    OFSTRUCT record;
    return OpenFile(name, &record, OF_EXIST) != HFILE_ERROR;
}

}  // namespace

TEST(DirectoryIndex, HostChangesAreSeen) {
    TempInstall install;
    fs::create_directories(install.driveC / "D");
    EXPECT_FALSE(Exists("C:\\D\\LATE.TXT"));
    install.write("c/D/LaTe.TxT", "x");  // at once, in any case
    EXPECT_TRUE(Exists("C:\\D\\LATE.TXT"));
    fs::path host;
    ASSERT_TRUE(host::ResolveDosPath("C:\\D\\late.txt", host));
    EXPECT_EQ(host.filename(), "LaTe.TxT");
    fs::rename(install.driveC / "D" / "LaTe.TxT", install.driveC / "D" / "late.txt");
    ASSERT_TRUE(host::ResolveDosPath("C:\\D\\LATE.TXT", host));
    EXPECT_EQ(host.filename(), "late.txt");
    fs::remove(install.driveC / "D" / "late.txt");
    EXPECT_FALSE(Exists("C:\\D\\LATE.TXT"));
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
    EXPECT_TRUE(Exists("c:\\d\\a.txt"));
    install.write("c/D/C.TXT", "x");
    install.write("c/D/d.txt", "x");
    EXPECT_TRUE(Exists("C:\\D\\C.TXT"));
    EXPECT_TRUE(Exists("C:\\D\\D.TXT"));
    EXPECT_TRUE(Exists("C:\\D\\B.TXT"));
}

// Run with --gtest_also_run_disabled_tests: the cost of an existence test, a lookup
// and an append in a directory of 10 and of 10 000 files.
TEST(DirectoryIndex, DISABLED_BenchmarkLookupCostDoesNotGrowWithTheDirectory) {
    for (int files : {10, 10000}) {
        TempInstall install;
        ASSERT_EQ(DosCreateDirectory("C:\\DATA"), 0);
        char name[64];
        OFSTRUCT record;
        for (int i = 0; i < files; ++i) {
            std::snprintf(name, sizeof name, "C:\\DATA\\FLD%04d.FL1", i);
            HFILE file = OpenFile(name, &record, OF_CREATE);
            _lclose(file);
        }
        auto start = std::chrono::steady_clock::now();
        const int rounds = 2000;
        for (int i = 0; i < rounds; ++i) {
            std::snprintf(name, sizeof name, "c:\\data\\fld%04d.fl1", i % files);
            EXPECT_TRUE(Exists(name));
            std::snprintf(name, sizeof name, "C:\\DATA\\NONE%04d.FL1", i);
            EXPECT_FALSE(Exists(name));
            HFILE file = OpenFile("C:\\DATA\\FLD0000.FL1", &record, OF_WRITE | OF_SHARE_EXCLUSIVE);
            _llseek(file, 0, FILE_END);
            _lwrite(file, "x", 1);
            _lclose(file);
        }
        auto spent = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
        std::printf("%5d files: %.2f us per round (exists, missing, append)\n", files,
                    spent.count() / rounds);
    }
}
