// An image drive's cache of stubs: a file's bytes are read from the image only when the
// host layer opens, links or renames it, in place, so that it still counts as unchanged;
// filled files become stubs again at the end of a run; a kill during a fill leaves
// nothing wrong for the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/imagecache.h"
#include "platform/host/imagedrive.h"
#include "platform/host/sys/confined.h"
#include "tests/support/fixture.h"
#include "tools/mkimage/mkimage.h"

namespace fs = std::filesystem;

namespace {

using testkit::ReadHostFile;
using testkit::WriteHostFile;

// Bytes that tell their offsets apart (a fill that put a cluster at the wrong place shows).
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    return bytes;
}

const std::string kBig = Pattern(3 << 20);

struct Image {
    testkit::ImageScratch s;
    fs::path file;
    host::ImageDrive drive;

    explicit Image(bool readOnlyFile = false) {
        fs::path from = s.root / "from";
        WriteHostFile(from / "WINDOWS" / "WIN.INI", "[windows]\r\nload=\r\n");
        WriteHostFile(from / "WINDOWS" / "SYSTEM" / "BIG.DAT", kBig);
        WriteHostFile(from / "Long Name.txt", "long");
        WriteHostFile(from / "README.TXT", "readme");
        mkimage::Options options;
        options.out = file = s.root / "disk.img";
        options.volumes = {mkimage::Volume{32, 40960, from}};
        std::string error, out;
        EXPECT_TRUE(mkimage::Make(options, error)) << error;
        if (readOnlyFile) {
            EXPECT_TRUE(mkimage::Run({"mattrib", "+r", "-i", file.string(), "::/README.TXT"}, out, error)) << error;
        }
    }
    ~Image() { host::CloseImageDrives(); }

    // The start of a run: the drive opened and settled.
    void Start() {
        host::RunOutcome opened = host::OpenImageDrive(file.string(), false, drive);
        ASSERT_EQ(opened.status, 0) << opened.message;
        std::vector<host::ImageDrive> drives = {drive};
        host::RunOutcome settled = host::SettleImageDrives(drives);
        ASSERT_EQ(settled.status, 0) << settled.message;
    }
    std::string path(const std::string& relative) const { return drive.root + "/" + relative; }
    bool changed() const { return host::ImageDrivesChanged({drive}); }
};

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A file read as the host layer reads it.
std::string ReadThroughHost(const std::string& path) {
    host::sys::Fd fd(host::sys::Open(path, O_RDONLY));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    std::string bytes;
    char buffer[65536];
    ssize_t got = 0;
    while (fd && (got = read(fd.get(), buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
    return bytes;
}

}  // namespace

TEST(ImageCache, AFileIsReadFromTheImageOnlyWhenItIsOpened) {
    Image image(true);
    image.Start();
    const std::string big = image.path("WINDOWS/SYSTEM/BIG.DAT");
    // Every file lies there with its size and no bytes.
    struct stat st = StatOf(big);
    EXPECT_EQ(static_cast<size_t>(st.st_size), kBig.size());
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_TRUE(host::IsKnownStub(big));
    EXPECT_EQ(StatOf(image.path("README.TXT")).st_blocks, 0);
    // Opened, a file holds its bytes, in the same inode with the same time: unchanged.
    const struct stat before = StatOf(image.path("WINDOWS/WIN.INI"));
    EXPECT_EQ(ReadThroughHost(image.path("WINDOWS/WIN.INI")), "[windows]\r\nload=\r\n");
    const struct stat after = StatOf(image.path("WINDOWS/WIN.INI"));
    EXPECT_GT(after.st_blocks, 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_FALSE(host::IsKnownStub(image.path("WINDOWS/WIN.INI")));
    // A read-only DOS file is filled too, and keeps its mode.
    EXPECT_EQ(ReadThroughHost(image.path("README.TXT")), "readme");
    EXPECT_EQ(StatOf(image.path("README.TXT")).st_mode & 0222, 0u);
    EXPECT_EQ(ReadThroughHost(image.path("LONGNA~1.TXT")), "long");
    EXPECT_FALSE(image.changed());
    // The file nobody opened stays a stub; opened, it is whole.
    EXPECT_EQ(StatOf(big).st_blocks, 0);
    EXPECT_TRUE(ReadThroughHost(big) == kBig);
    EXPECT_FALSE(image.changed());

    // The end of the run: filled files are stubs again, still unchanged, and read again
    // as they were.
    host::RestubImageDrives();
    for (const char* file : {"WINDOWS/WIN.INI", "README.TXT", "WINDOWS/SYSTEM/BIG.DAT"})
        EXPECT_EQ(StatOf(image.path(file)).st_blocks, 0) << file;
    EXPECT_EQ(StatOf(image.path("README.TXT")).st_mode & 0222, 0u);
    EXPECT_FALSE(image.changed());
    EXPECT_TRUE(ReadThroughHost(big) == kBig);
    // And so at the next start.
    host::CloseImageDrives();
    image.Start();
    EXPECT_EQ(StatOf(big).st_blocks, 0);
    EXPECT_FALSE(image.changed());
    EXPECT_EQ(ReadThroughHost(image.path("WINDOWS/WIN.INI")), "[windows]\r\nload=\r\n");
}

TEST(ImageCache, AStubLinkedOrMovedIsFilledFirst) {
    struct Case {
        const char* name;
        std::function<int(const Image&)> act;
        const char* where;  // where the bytes are then read, beneath the drive folder
    } const cases[] = {
        {"linked", [](const Image& i) { return host::sys::Link(i.path("WINDOWS/WIN.INI"), i.path(".kept")); }, ".kept"},
        {"renamed", [](const Image& i) { return host::sys::Rename(i.path("WINDOWS/WIN.INI"), i.path("MOVED.INI")); },
         "MOVED.INI"},
        {"renamed without replacing",
         [](const Image& i) { return host::sys::RenameNoReplace(i.path("WINDOWS/WIN.INI"), i.path("MOVED.INI")); },
         "MOVED.INI"},
        {"its folder renamed",
         [](const Image& i) { return host::sys::Rename(i.path("WINDOWS"), i.path("OLDWIN")); }, "OLDWIN/WIN.INI"},
    };
    for (const Case& c : cases) {
        Image image;
        image.Start();
        ASSERT_EQ(c.act(image), 0) << c.name << ": " << std::strerror(errno);
        // Read as a plain file: no fill on the way.
        EXPECT_EQ(ReadHostFile(image.path(c.where)), "[windows]\r\nload=\r\n") << c.name;
    }
}

TEST(ImageCache, AKillDuringAFillLeavesNothingWrong) {
    Image image;
    image.Start();
    host::CloseImageDrives();
    const std::string before = ReadHostFile(image.file);
    // A second run that is killed in the middle of filling the big file: the system stops
    // it (SIGXFSZ) where the fill writes past a limit on the size of the files it writes.
    const pid_t child = fork();
    if (child == 0) {
        host::ImageDrive drive;
        if (host::OpenImageDrive(image.file.string(), false, drive).status != 0) _exit(3);
        struct rlimit limit = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        host::sys::Open(drive.root + "/WINDOWS/SYSTEM/BIG.DAT", O_RDONLY);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    const std::string big = image.path("WINDOWS/SYSTEM/BIG.DAT");
    EXPECT_GT(StatOf(big).st_blocks, 0);  // part filled
    // The next start: the file counts as unchanged, reads whole, and nothing is written
    // into the image.
    image.Start();
    EXPECT_FALSE(image.changed());
    EXPECT_EQ(StatOf(big).st_blocks, 0);
    EXPECT_TRUE(ReadThroughHost(big) == kBig);
    std::vector<host::ImageDrive> drives = {image.drive};
    EXPECT_EQ(host::CommitImageDrives(drives).status, 0);
    EXPECT_TRUE(ReadHostFile(image.file) == before);
    // The dead process's marker is gone.
    int markers = 0;
    for (const auto& entry : fs::directory_iterator(image.drive.cache))
        markers += entry.path().filename().string().rfind("fill-", 0) == 0;
    EXPECT_EQ(markers, 1);  // this process's own
}

TEST(ImageCache, AFileTheRunReplacesKeepsItsBytesForTheUndo) {
    Image image;
    image.Start();
    // Kept for an undo as the journal keeps a file it replaces: a link, then a new file
    // renamed over the name.
    ASSERT_EQ(host::sys::Link(image.path("WINDOWS/SYSTEM/BIG.DAT"), image.path(".undo-big")), 0);
    WriteHostFile(image.path(".new"), "new");
    ASSERT_EQ(host::sys::Rename(image.path(".new"), image.path("WINDOWS/SYSTEM/BIG.DAT")), 0);
    std::vector<host::ImageDrive> drives = {image.drive};
    ASSERT_EQ(host::CommitImageDrives(drives).status, 0);
    host::RestubImageDrives();
    EXPECT_TRUE(ReadHostFile(image.path(".undo-big")) == kBig);
    EXPECT_EQ(ReadThroughHost(image.path("WINDOWS/SYSTEM/BIG.DAT")), "new");
    EXPECT_FALSE(image.changed());
}

// The clock that asks the C library once an hour gives every entry the time that asking
// for each would, in zones with summer time too, across its changes.
TEST(DosClockTimes, AreThoseOfEachEntryAskedAlone) {
    const char* saved = std::getenv("TZ");
    const std::string before = saved != nullptr ? saved : "";
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        setenv("TZ", zone, 1);
        tzset();
        host::DosClock clock;
        for (unsigned year : {0u, 12u, 44u, 127u})
            for (unsigned month : {1u, 3u, 10u, 11u, 12u})
                for (unsigned day : {1u, 8u, 26u, 31u})
                    for (unsigned hour : {0u, 1u, 2u, 3u, 12u, 23u})
                        for (unsigned minute : {0u, 30u, 59u}) {
                            const unsigned date = year << 9 | month << 5 | day;
                            const unsigned time = hour << 11 | minute << 5 | 29;
                            ASSERT_EQ(clock.Ns(date, time), host::DosTimeNs(date, time))
                                << zone << " " << year << "-" << month << "-" << day << " " << hour
                                << ":" << minute;
                        }
    }
    if (saved != nullptr)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
