// The confined floor: every path beneath a folder it holds, no link followed, in both
// ways of reaching it (openat2 and the O_NOFOLLOW walk).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/sys/confined.h"
#include "tests/support/drive_snapshot.h"

namespace fs = std::filesystem;
using namespace host::sys;

namespace {

std::string ReadAllOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ConfinedTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trk-confined-XXXXXX";
        top_ = fs::path(mkdtemp(pattern));
        top_ = fs::canonical(top_);
        drive_ = top_ / "c";
        outside_ = top_ / "c-other";  // a sibling whose name starts with the drive's
        fs::create_directories(drive_ / "WINDOWS");
        fs::create_directories(outside_);
        std::ofstream(drive_ / "WINDOWS" / "WIN.INI") << "[windows]\r\n";
        std::ofstream(outside_ / "SECRET") << "secret";
        fs::create_symlink(outside_, drive_ / "OUT");                 // a link out
        fs::create_symlink("WINDOWS", drive_ / "WIN");                // a link within
        fs::create_symlink(outside_ / "SECRET", drive_ / "S.TXT");    // a file link out
        ASSERT_EQ(mkfifo((drive_ / "PIPE").c_str(), 0600), 0);
        ASSERT_TRUE(AddRoot(drive_.string()));
        UseWalk(GetParam());
    }
    void TearDown() override {
        UseWalk(false);
        ClearRoots();
        fs::remove_all(top_);
    }
    fs::path top_, drive_, outside_;
};

TEST_P(ConfinedTest, OpensBeneathTheRootOnly) {
    int fd = Open((drive_ / "WINDOWS" / "WIN.INI").string(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        std::string path;
        int flags;
    } refused[] = {
        {(drive_ / "OUT" / "SECRET").string(), O_RDONLY},           // a link on the way
        {(drive_ / "WIN" / "WIN.INI").string(), O_RDONLY},          // even one within
        {(drive_ / "S.TXT").string(), O_RDONLY},                    // a link as the last name
        {(drive_ / "S.TXT").string(), O_WRONLY | O_TRUNC},
        {(drive_ / "OUT" / "NEW").string(), O_WRONLY | O_CREAT},    // no file made out there
        {(drive_ / ".." / "c-other" / "SECRET").string(), O_RDONLY},  // a way up
        {(outside_ / "SECRET").string(), O_RDONLY},  // the sibling sharing the name's start
        {"/etc/passwd", O_RDONLY},
    };
    for (const Case& c : refused) {
        errno = 0;
        int bad = Open(c.path, c.flags, 0644);
        EXPECT_LT(bad, 0) << c.path;
        if (bad >= 0) close(bad);
    }
    EXPECT_FALSE(fs::exists(outside_ / "NEW"));
    EXPECT_EQ(ReadAllOf(outside_ / "SECRET"), "secret");
}

TEST_P(ConfinedTest, RegularFilesOnlyAndNoBlocking) {
    // A FIFO would block an open to read for ever; it is refused at once.
    EXPECT_LT(OpenRegular((drive_ / "PIPE").string(), O_RDONLY), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(OpenRegular((drive_ / "S.TXT").string(), O_RDONLY), 0);
    int fd = OpenRegular((drive_ / "WINDOWS" / "WIN.INI").string(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

TEST_P(ConfinedTest, ChangesNothingThroughALink) {
    testkit::DriveSnapshot before = testkit::SnapshotDrive(outside_);
    std::string out = (drive_ / "OUT").string();
    EXPECT_NE(Unlink(out + "/SECRET"), 0);
    EXPECT_NE(Mkdir(out + "/DIR", 0755), 0);
    EXPECT_NE(Rename((drive_ / "WINDOWS" / "WIN.INI").string(), out + "/SECRET"), 0);
    EXPECT_NE(Rename(out + "/SECRET", (drive_ / "GOT").string()), 0);
    EXPECT_NE(Link(out + "/SECRET", (drive_ / "GOT").string()), 0);
    EXPECT_NE(Link((drive_ / "WINDOWS" / "WIN.INI").string(), out + "/WIN.INI"), 0);
    EXPECT_NE(Rmdir(out), 0);
    EXPECT_EQ(OpenDirectory(out), nullptr);
    int error = 0;
    EXPECT_FALSE(PutFile(out + "/SECRET", "changed", 0644, error));
    EXPECT_EQ(testkit::SnapshotDrive(outside_), before);
    // A link named as the last component is itself what a removal or rename acts on.
    EXPECT_EQ(Rename(out, (drive_ / "OUT2").string()), 0);
    EXPECT_EQ(Unlink((drive_ / "OUT2").string()), 0);
    EXPECT_TRUE(fs::exists(outside_ / "SECRET"));
    struct stat st {};
    ASSERT_EQ(Lstat((drive_ / "S.TXT").string(), st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_P(ConfinedTest, PutFileReplacesWholeWithItsMode) {
    std::string target = (drive_ / "WINDOWS" / "WIN.INI").string();
    int error = 0;
    ASSERT_TRUE(PutFile(target, "new bytes", 0640, error)) << error;
    EXPECT_EQ(ReadAllOf(target), "new bytes");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const auto& entry : fs::directory_iterator(drive_ / "WINDOWS"))
        EXPECT_EQ(entry.path().filename(), "WIN.INI");  // no temporary file left
}

TEST_P(ConfinedTest, InnermostRootAndRootRemoval) {
    fs::create_directories(drive_ / "INNER");
    ASSERT_TRUE(AddRoot((drive_ / "INNER").string()));
    int fd = Open(drive_.string() + "/WINDOWS//WIN.INI", O_RDONLY);
    EXPECT_LT(fd, 0);  // an empty name is no name
    fd = Open((drive_ / "INNER").string(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    close(fd);
    RemoveRoot(drive_.string());
    EXPECT_LT(Open((drive_ / "WINDOWS" / "WIN.INI").string(), O_RDONLY), 0);
}

INSTANTIATE_TEST_SUITE_P(BothWays, ConfinedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "Openat2"; });

TEST(ConfinedInside, NeedsTheSeparator) {
    EXPECT_TRUE(Inside("/a/c", "/a/c"));
    EXPECT_TRUE(Inside("/a/c/x", "/a/c"));
    EXPECT_FALSE(Inside("/a/c-other/x", "/a/c"));
    EXPECT_FALSE(Inside("/a/cx", "/a/c"));
    EXPECT_FALSE(Inside("/a", "/a/c"));
    EXPECT_TRUE(Inside("/x", "/"));
}

}  // namespace
