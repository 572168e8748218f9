// The programs that have an image open, as /proc shows them: found by the file's device
// and inode under any name, named printably, and the setups that take part in the locks
// (with their tools) passed over.
#include "platform/host/imageholders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/imagedrive.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;

namespace {

using Scratch = testkit::ImageScratch;

// A process that holds `file` open on descriptor 3 and runs `program` ("sleep 60"), with
// an flock on it first when `lock`; returned once the program runs. With `grandchild`,
// the process that holds it (with its lock) starts a second one that opens the file
// afresh and runs the program, as a setup starts mtools.
struct Holder {
    pid_t pid = -1;  // the process that runs `program`
    pid_t top = -1;  // the one to stop
    ~Holder() {
        if (top > 0) {
            kill(top, SIGKILL);
            waitpid(top, nullptr, 0);
        }
        if (pid > 0 && pid != top) {
            // Not this process's child: gone once its descriptor is (within a few seconds).
            kill(pid, SIGKILL);
            const std::string fd3 = "/proc/" + std::to_string(pid) + "/fd/3";
            char target[64];
            for (int i = 0; i < 2000 && readlink(fd3.c_str(), target, sizeof target) >= 0; ++i) usleep(1000);
        }
    }
};

void Exec(const std::string& program) {
    execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
}

void StartHolder(Holder& holder, const fs::path& file, const std::string& program, bool lock,
                 bool grandchild) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    holder.top = fork();
    ASSERT_GE(holder.top, 0);
    if (holder.top == 0) {
        close(report[0]);
        int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 3) != 3) _exit(1);
        if (lock && flock(3, LOCK_SH) != 0) _exit(1);
        if (!grandchild) {
            close(report[1]);
            Exec(program);
        }
        const pid_t inner = fork();
        if (inner == 0) {
            close(report[1]);
            int again = open(file.c_str(), O_RDONLY);  // its own open file, no lock
            if (again < 0 || dup2(again, 3) != 3) _exit(1);
            Exec(program);
        }
        if (write(report[1], &inner, sizeof inner) != sizeof inner) _exit(1);
        close(report[1]);
        close(ready[1]);
        waitpid(inner, nullptr, 0);
        _exit(0);
    }
    close(report[1]);
    close(ready[1]);
    holder.pid = holder.top;
    if (grandchild) {
        ASSERT_EQ(read(report[0], &holder.pid, sizeof holder.pid),
                  static_cast<ssize_t>(sizeof holder.pid));
    }
    close(report[0]);
    // The write end closes at the program's exec (and at the top process's, which closes
    // its copy once the grandchild is started).
    char c;
    while (read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
}

}  // namespace

TEST(ImageHolders, FoundUnderAnyNameAndNamedPrintably) {
    Scratch dir;
    const fs::path image = dir.path() / "disk.img", link = dir.path() / "same.img",
                   other = dir.path() / "other.img";
    testkit::WriteHostFile(image, std::string(4096, '\0'));
    testkit::WriteHostFile(other, std::string(4096, '\0'));
    fs::create_hard_link(image, link);
    // A program whose name holds control bytes (its name is someone else's text).
    const fs::path odd = dir.path() / "sl\x1b[1meep\x7f";
    fs::create_symlink("/usr/bin/sleep", odd);
    struct Case {
        const char* name;
        fs::path held;
        std::string program;
        bool lock, grandchild;
        const char* shown;  // the holder's name, or nullptr when none is found
    } cases[] = {
        {"opened without a lock", image, "/usr/bin/sleep", false, false, "sleep"},
        {"opened under a hard link", link, "/usr/bin/sleep", false, false, "sleep"},
        {"another file", other, "/usr/bin/sleep", false, false, nullptr},
        {"a name with control bytes", image, odd.string(), false, false, "sl?[1meep?"},
        {"a setup's descriptor, with its flock", image, "/usr/bin/sleep", true, false, nullptr},
        {"a tool a setup started", image, "/usr/bin/sleep", true, true, nullptr},
        {"a program started by one without a lock", image, "/usr/bin/sleep", false, true,
         "sleep"},
    };
    for (const Case& c : cases) {
        Holder holder;
        StartHolder(holder, c.held, c.program, c.lock, c.grandchild);
        int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::vector<host::ImageHolder> found = host::ImageHolders(fd);
        close(fd);
        std::vector<host::ImageHolder> ours;
        for (const host::ImageHolder& h : found)
            if (h.pid == holder.pid || h.pid == holder.top) ours.push_back(h);
        if (c.shown == nullptr) {
            EXPECT_TRUE(ours.empty()) << c.name << ": " << host::DescribeHolders(ours);
            continue;
        }
        ASSERT_FALSE(ours.empty()) << c.name;
        EXPECT_EQ(ours.back().pid, holder.pid) << c.name;
        EXPECT_EQ(ours.back().program, c.shown) << c.name;
    }
    // This process's own descriptors are not another program's.
    int mine = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    int probe = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(host::ImageHolders(probe).empty());
    close(mine);
    close(probe);
}

TEST(ImageHolders, DescribedForAMessage) {
    EXPECT_EQ(host::DescribeHolders({{12, "sleep"}}), "sleep (process 12)");
    EXPECT_EQ(host::DescribeHolders({{1, "a"}, {2, "b"}}), "a (process 1) and b (process 2)");
    EXPECT_EQ(host::DescribeHolders({{1, "a"}, {2, "b"}, {3, "c"}}),
              "a (process 1), b (process 2) and c (process 3)");
    EXPECT_EQ(host::DescribeHolders({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}}),
              "a (process 1), b (process 2), c (process 3) and 2 more");
}

TEST(ImageHolders, AnImageAnotherProgramHasOpenIsNotOpened) {
    Scratch dir;
    const fs::path image = dir.path() / "disk.img";
    testkit::WriteHostFile(image, std::string(1474560, '\0'));  // no volume: never reached
    Holder holder;
    StartHolder(holder, image, "/usr/bin/sleep", false, false);
    for (bool onlyRead : {false, true}) {
        host::ImageDrive drive;
        host::RunOutcome opened = host::OpenImageDrive(image.string(), onlyRead, drive);
        EXPECT_EQ(opened.status, host::kBusyStatus) << opened.message;
        EXPECT_NE(opened.message.find("sleep (process " + std::to_string(holder.pid) + ")"),
                  std::string::npos)
            << opened.message;
        host::CloseImageDrives();
    }
    EXPECT_FALSE(fs::exists(dir.path() / ".disk.img.trksetup"));
}
