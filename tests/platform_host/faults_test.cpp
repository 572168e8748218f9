// The host layer under faults: no open blocks on a FIFO or a device, a reading open
// waits a bounded time for another process's exclusive holder, profile writers of two
// processes lose no line, leftovers of killed writers go, and a write that fails says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::TempInstall;

namespace {

// Fails the test process instead of hanging it.
class Deadline {
public:
    // SIGALRM's default action ends the process, so an open that blocks stops the run with a
    // signal. A process has a single alarm, so two live instances would overwrite each other's
    // timer.
    explicit Deadline(unsigned seconds) { alarm(seconds); }
    // Cancels the pending alarm; otherwise it would go off in a later test.
    ~Deadline() { alarm(0); }
};

}  // namespace

// Nobody opens the other end of these FIFOs, so a plain blocking open for reading or for writing
// would wait forever. Each kind of access has to come back with a failure, both directly and while
// staging.
TEST(HostFaults, NoOpenBlocksOnAFifo) {
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        TempInstall install;
        ASSERT_EQ(mkfifo((install.windows / "PROGMAN.INI").c_str(), 0666), 0);
        ASSERT_EQ(mkfifo((install.windows / "MAIN.GRP").c_str(), 0666), 0);
        ASSERT_EQ(mkfifo((install.driveC / "AUTOEXEC.BAT").c_str(), 0666), 0);
        if (staged) host::BeginStaging();
        // Declared inside the loop, so each mode gets its own 20 seconds.
        Deadline deadline(20);
        EXPECT_TRUE(host::PathFromAutoexec(install.config).empty());
        OFSTRUCT record;
        for (UINT flags : {UINT{OF_READ}, UINT{OF_READ | OF_SHARE_EXCLUSIVE | OF_PROMPT | OF_CANCEL},
                           UINT{OF_WRITE}, UINT{OF_READWRITE}, UINT{OF_CREATE | OF_WRITE}, UINT{OF_EXIST}}) {
            EXPECT_EQ(OpenFile("C:\\WINDOWS\\MAIN.GRP", &record, flags), HFILE_ERROR) << flags;
            EXPECT_EQ(record.nErrCode, 5) << flags;  // no file DOS can open: access denied
        }
        // One flag set above asks for a prompt. The file exists but is refused, so nobody may be
        // asked to insert a disk for it.
        EXPECT_TRUE(install.ui.prompts.empty());
        char value[32];
        // 4 is the length of "none": the FIFO reads like a profile without the key, and the
        // default is copied.
        EXPECT_EQ(GetPrivateProfileString("Groups", "Group1", "none", value, sizeof value, "progman.ini"), 4);
        EXPECT_FALSE(WritePrivateProfileString("Groups", "Group1", "x", "progman.ini"));
        EXPECT_EQ(OpenFile("/dev/null", &record, OF_READ), HFILE_ERROR);
        if (staged) {
            EXPECT_EQ(host::CommitStaged().status, 0);
        }
        // Neither the refused write nor the commit may have put a regular file in the FIFO's
        // place.
        EXPECT_TRUE(fs::is_fifo(install.windows / "PROGMAN.INI"));
    }
}

// The child locks the file on the host and reports through the pipe; the parent then tries a
// writing open, which must fail, and a reading open, which must outlast the lock.
TEST(HostFaults, AReadingOpenWaitsForAnotherProcessToLetGo) {
    TempInstall install;
    install.write("a/TRKSETUP.EXE", "MZ");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // Opened after the fork, so the child alone owns this descriptor and its exit drops the
        // lock.
        int fd = open((install.driveA / "TRKSETUP.EXE").c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        usleep(400000);
        _exit(0);  // lets go
    }
    char byte;
    // The byte is sent after flock returns, so the parent can't get to the file before the lock is
    // held.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    OFSTRUCT record;
    // An open that would write fails at once.
    EXPECT_EQ(OpenFile("A:\\TRKSETUP.EXE", &record, OF_READWRITE), HFILE_ERROR);
    // 32 is the DOS sharing violation. This check has to come first, while the child still sleeps.
    EXPECT_EQ(record.nErrCode, 32);
    auto start = std::chrono::steady_clock::now();
    HFILE file = OpenFile("A:\\TRKSETUP.EXE", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(file, HFILE_ERROR);
    // The child holds on for 400 ms after its byte; asking for 200 leaves slack for the time spent
    // before the clock starts.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    _lclose(file);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(HostFaults, ProfileWritersOfTwoProcessesLoseNoLine) {
    TempInstall install;
    install.write("c/WINDOWS/RACE.INI", "; kept\r\n[S]\r\nfirst=1\r\n");
    constexpr int kKeys = 150;
    pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < kKeys; ++i)
            if (!WritePrivateProfileString("S", ("child" + std::to_string(i)).c_str(), "c", "race.ini"))
                _exit(1);
        _exit(0);
    }
    // Another program rewrites the file in place now and then, under the lock of the file
    // that bears the name once it holds it.
    const fs::path race = install.windows / "RACE.INI";
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_TRUE(WritePrivateProfileString("S", ("parent" + std::to_string(i)).c_str(), "p", "race.ini"));
        // Runs at i = 0, 25, 50, 75, 100 and 125, which adds six sections; the last loop of the
        // test steps through the same numbers.
        if (i % 25 == 0) {
            for (;;) {
                int fd = open(race.c_str(), O_RDWR);
                flock(fd, LOCK_EX);
                struct stat held {}, named {};
                fstat(fd, &held);
                // While flock waits, another writer may put a new file under this name. The lock
                // then covers a file nobody will read again, and bytes written there would be
                // lost, so a differing inode means starting over.
                if (stat(race.c_str(), &named) != 0 || named.st_ino != held.st_ino) {
                    close(fd);
                    continue;
                }
                // Read under the lock, so no line is missed. The text only grows, so writing it
                // back from offset 0 covers all the old bytes without truncating.
                std::string bytes = testkit::ReadHostFile(race);
                bytes += "[Outside" + std::to_string(i) + "]\r\nk=v\r\n";
                (void)!pwrite(fd, bytes.data(), bytes.size(), 0);
                // Closing releases the lock, so it must follow the write.
                close(fd);
                break;
            }
        }
    }
    int status = 0;
    // The child must be finished before the keys are counted. Its exit status is 1 if one of its
    // writes reported failure.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char value[8];
    for (int i = 0; i < kKeys; ++i) {
        // Each value is one character long, so a return of 1 means the key was found; a lost line
        // would give the empty default and 0.
        EXPECT_EQ(GetPrivateProfileString("S", ("child" + std::to_string(i)).c_str(), "", value, 8, "race.ini"), 1) << i;
        EXPECT_EQ(GetPrivateProfileString("S", ("parent" + std::to_string(i)).c_str(), "", value, 8, "race.ini"), 1) << i;
    }
    for (int i = 0; i < kKeys; i += 25)
        EXPECT_EQ(GetPrivateProfileString(("Outside" + std::to_string(i)).c_str(), "k", "", value, 8, "race.ini"), 1) << i;
    // rfind from position 0 is a prefix test: the comment and the first key must still open the
    // file, unchanged.
    EXPECT_EQ(install.read("c/WINDOWS/RACE.INI").rfind("; kept\r\n[S]\r\nfirst=1\r\n", 0), 0u);
}

TEST(HostFaults, AWriteRemovesTheTemporaryFilesOfKilledWriters) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\n");
    install.write("c/WINDOWS/.trk-profile-AbC123", "half");
    install.write("c/WINDOWS/.trk-profile-LIVE01", "in use");
    // A live writer holds its temporary file.
    int live = open((install.windows / ".trk-profile-LIVE01").c_str(), O_RDONLY);
    // flock conflicts between separate opens even inside one process, so this descriptor acts like
    // another writer's.
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    EXPECT_TRUE(WriteProfileString("windows", "load", "x"));
    EXPECT_FALSE(install.exists("c/WINDOWS/.trk-profile-AbC123"));
    EXPECT_TRUE(install.exists("c/WINDOWS/.trk-profile-LIVE01"));
    close(live);
    int leftovers = 0;
    for (const auto& entry : fs::directory_iterator(install.windows))
        leftovers += entry.path().filename().string().rfind(".trk-profile-", 0) == 0;
    // Just the locked file remains, which also shows that the write left no temporary file of its
    // own.
    EXPECT_EQ(leftovers, 1);
}

// A full disk, in small: every file the process writes is limited in size.
TEST(HostFaults, WritesThatFailSaySo) {
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        TempInstall install;
        install.write("c/WINDOWS/WIN.INI", "[windows]\r\n");
        // The size limit and the ignored signal would affect the tests that follow, and an
        // unprivileged process can't raise a hard limit again, so a child takes them on.
        pid_t child = fork();
        if (child == 0) {
            // By default SIGXFSZ kills a process that writes past the limit; ignored, the write
            // returns an error instead.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{1000, 1000};
            setrlimit(RLIMIT_FSIZE, &limit);
            if (staged) host::BeginStaging();
            OFSTRUCT record;
            HFILE file = OpenFile("C:\\BIG.DAT", &record, OF_CREATE | OF_WRITE);
            std::string bytes(800, 'x');
            // Each failed check sets its own bit, so the exit status tells which ones failed: 10
            // would mean the second write and the oversized profile value. The largest sum, 31,
            // fits an exit status.
            int bad = 0;
            // With a limit of 1000 bytes, the first 800 fit, the second call has room for 200, and
            // the third has none and must report an error.
            if (_lwrite(file, bytes.data(), 800) != 800) bad |= 1;
            if (_lwrite(file, bytes.data(), 800) != 200) bad |= 2;  // a short count
            if (_lwrite(file, bytes.data(), 800) != LFILE_ERROR) bad |= 4;
            _lclose(file);
            std::string value(2000, 'v');
            if (WriteProfileString("windows", "load", value.c_str())) bad |= 8;
            // The failed write before this one must leave the profile in a state where a value
            // that fits can still be stored.
            if (!WriteProfileString("windows", "load", "small")) bad |= 16;
            _exit(bad);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
