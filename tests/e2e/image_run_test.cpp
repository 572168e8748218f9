// The built program on the demo installation kept in disk images, in a DOSBox
// configuration and in a Wine prefix: each run leaves on its drives what a run on a folder
// copy leaves; dry runs, undo, kills during the commit, a full volume, an image in use and
// bad input behave on an image as on a folder. Every image a run writes passes fsck.fat -n.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/demo_fixture.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"
#include "tools/mkimage/mkimage.h"

namespace fs = std::filesystem;
using e2e::Ran;
using e2e::Start;
using testkit::DriveSnapshot;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;

namespace {

// An image of the demo's C: drive.
struct Disk {
    mkimage::Options options;
    int partition = 1;  // the volume that holds C:

    std::string imageArg() const {
        return options.out.string() +
               (options.partitioned && partition > 1 ? "@" + std::to_string(partition) : "");
    }
    unsigned long long offset() const { return mkimage::PartitionOffset(options, partition); }
    unsigned long long size() const { return options.volumes[partition - 1].sizeKiB * 1024; }
};

class ImageRuns : public e2e::DemoFixture {
protected:
    void SetUp() override {
        DemoFixture::SetUp();
        pristine = demoC;
        script = demoScript;
        before = SnapshotDrive(pristine);
        // What a run on a folder copy leaves, and what it says.
        folder = work / "folder";
        testkit::CopyTree(pristine, folder);
        Ran ran = Start(work, {"--drive", "C=" + folder.string(), "--script", script,
                               "--transcript", (work / "folder.jsonl").string()})
                      .Wait();
        ASSERT_EQ(ran.status, 0) << ran.err;
        completed = SnapshotDrive(folder);
        ASSERT_NE(SnapshotDifference(before, completed), "");
    }
    // A fresh image of the demo's C: drive: FAT16 on partition 1 of an MBR disk unless
    // `change` says otherwise.
    Disk MakeDisk(const std::function<void(Disk&)>& change = {}) {
        Disk disk;
        disk.options.out = work / "disk.img";
        disk.options.volumes = {mkimage::Volume{16, 20480, pristine}};
        disk.options.partitioned = true;
        if (change) change(disk);
        std::error_code ignored;
        fs::remove_all(work / ".disk.img.trksetup", ignored);
        fs::remove_all(work / (".disk.vhd.trksetup"), ignored);
        std::string error;
        EXPECT_TRUE(mkimage::Make(disk.options, error)) << error;
        return disk;
    }

    // What the volume holds, read back through mtools.
    DriveSnapshot Snapshot(const Disk& disk) {
        fs::path out = work / "extracted";
        fs::remove_all(out);
        std::string error;
        EXPECT_TRUE(mkimage::CopyOut(disk.options.out, disk.offset(), out, error)) << error;
        DriveSnapshot snapshot = SnapshotDrive(out);
        fs::remove_all(out);
        return snapshot;
    }

    void ExpectClean(const Disk& disk) {
        std::string report;
        EXPECT_TRUE(mkimage::CheckVolume(disk.options.out, disk.offset(), disk.size(), report))
            << report;
    }

    Ran Run(const Disk& disk, std::vector<std::string> extra = {},
            const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> args = {"--drive", "C=" + disk.imageArg(), "--script", script};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(work, args, environment).Wait();
    }
    Ran Host(const Disk& disk, const std::string& action, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--drive", "C=" + disk.imageArg(), action};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(work, args).Wait();
    }

    fs::path pristine, folder;
    std::string script;
    DriveSnapshot before, completed;
};

int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST_F(ImageRuns, EachKindOfImageEndsAsAFolderCopyEnds) {
    struct Case {
        const char* name;
        std::function<void(Disk&)> change;
    } cases[] = {
        {"the first partition of an MBR disk", {}},
        {"partition 2 named with @2",
         [&](Disk& d) {
             d.options.volumes.insert(d.options.volumes.begin(), mkimage::Volume{12, 2048, {}});
             d.partition = 2;
         }},
        {"a FAT12 volume that fills the image",
         [&](Disk& d) {
             d.options.partitioned = false;
             d.options.volumes = {mkimage::Volume{12, 1440, pristine}};
         }},
        {"a FAT32 volume",
         [&](Disk& d) {
             d.options.partitioned = false;
             d.options.volumes = {mkimage::Volume{32, 40960, pristine}};
         }},
        {"a fixed VHD of an MBR disk",
         [&](Disk& d) {
             d.options.out = work / "disk.vhd";
             d.options.vhd = true;
         }},
    };
    const std::string transcript = testkit::ReadHostFile(work / "folder.jsonl");
    for (const Case& c : cases) {
        Disk disk = MakeDisk(c.change);
        Ran ran = Run(disk, {"--transcript", (work / "image.jsonl").string()});
        EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
        EXPECT_EQ(ran.err, "trksetup: summary: data directory C:\\TROSK; 10 folders and 43 items written; not found: "
                           "C:\\APPS\\PLANNER.EXE; nothing failed\n") << c.name;
        EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "") << c.name;
        EXPECT_EQ(testkit::ReadHostFile(work / "image.jsonl"), transcript) << c.name;
        ExpectClean(disk);
        // The host's data lies beside the image, never in it.
        EXPECT_TRUE(
            fs::is_directory(work / ("." + disk.options.out.filename().string() + ".trksetup")))
            << c.name;
        if (disk.options.vhd) {
            std::string bytes = testkit::ReadHostFile(disk.options.out);
            EXPECT_EQ(bytes.substr(bytes.size() - 512, 8), "conectix") << c.name;
        }
    }
}

TEST_F(ImageRuns, DryRunAndUndoOnAnImage) {
    Disk disk = MakeDisk();
    const std::string image = testkit::ReadHostFile(disk.options.out);
    testkit::CopyTree(pristine, work / "dry");
    Ran onFolder =
        Start(work, {"--drive", "C=" + (work / "dry").string(), "--script", script, "--dry-run"})
            .Wait();
    Ran dry = Run(disk, {"--dry-run", "--preview", (work / "preview").string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, onFolder.out);
    EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);  // not a byte changed
    EXPECT_EQ(testkit::ReadHostFile(work / "preview" / "c" / "WINDOWS" / "SYSTEM.INI"),
              completed.at("WINDOWS/SYSTEM.INI"));

    ASSERT_EQ(Run(disk).status, 0);
    EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "");
    Ran undo = Host(disk, "--undo");
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(before, Snapshot(disk)), "");
    ExpectClean(disk);
    undo = Host(disk, "--undo");
    EXPECT_EQ(undo.status, 1) << undo.err;
    EXPECT_NE(undo.err.find("nothing to undo"), std::string::npos) << undo.err;

    // A file another program (an emulator) changed in the image since the run: the undo
    // refuses, unless forced, as on a folder.
    ASSERT_EQ(Run(disk).status, 0);
    testkit::WriteHostFile(work / "WIN.INI", "[windows]\r\nrun=mine.exe\r\n");
    std::string out, error;
    ASSERT_TRUE(mkimage::Run(
        {"mcopy", "-o", "-i", disk.options.out.string() + "@@" + std::to_string(disk.offset()),
         (work / "WIN.INI").string(), "::/WINDOWS/WIN.INI"},
        out, error))
        << error;
    const DriveSnapshot changed = Snapshot(disk);
    undo = Host(disk, "--undo");
    EXPECT_EQ(undo.status, 1) << undo.err;
    EXPECT_NE(undo.err.find("C:\\WINDOWS\\WIN.INI"), std::string::npos) << undo.err;
    EXPECT_EQ(SnapshotDifference(changed, Snapshot(disk)), "");
    undo = Host(disk, "--undo", {"--force"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(before, Snapshot(disk)), "");
    ExpectClean(disk);
}

// A run reads from the image only what it opens: a big file of the volume that the run
// never opens is never read beside the image, and after the run every file of the cache
// is a stub again (no bytes on the host's disk), while the undo data the run keeps holds
// the bytes of the files it replaced, which an undo gives back.
TEST_F(ImageRuns, ARunReadsFromTheImageOnlyWhatItOpens) {
    const fs::path from = work / "with-big";
    testkit::CopyTree(pristine, from);
    testkit::WriteHostFile(from / "DATA" / "BIG.DAT", std::string(8 << 20, 'b'));
    Disk disk = MakeDisk([&](Disk& d) { d.options.volumes = {mkimage::Volume{16, 40960, from}}; });
    const DriveSnapshot bigBefore = Snapshot(disk);
    ASSERT_EQ(Run(disk).status, 0);
    const fs::path cache = work / ".disk.img.trksetup" / "p1" / "drive";
    struct stat st {};
    ASSERT_EQ(lstat((cache / "DATA" / "BIG.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20);
    EXPECT_EQ(st.st_blocks, 0);
    int files = 0, kept = 0;
    for (auto it = fs::recursive_directory_iterator(cache); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || lstat(it->path().c_str(), &st) != 0 || st.st_size == 0) continue;
        const bool undoData = it->path().string().find("/.trksetup/undo/") != std::string::npos;
        if (undoData) {
            ++kept;
            EXPECT_GT(st.st_blocks, 0) << it->path();  // real bytes, not a stub's zeros
        } else if (it->path().string().find("/.trksetup/") == std::string::npos) {
            ++files;
            EXPECT_EQ(st.st_blocks, 0) << it->path();
        }
    }
    EXPECT_GT(files, 0);
    EXPECT_GT(kept, 0);
    Ran undo = Host(disk, "--undo");
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(bigBefore, Snapshot(disk)), "");
    ExpectClean(disk);
}

TEST_F(ImageRuns, AKillDuringTheCommitIsCompletedByTheNextStart) {
    int kills = 0, completions = 0, halfMade = 0;
    unsigned long long journalBytes = 0;
    for (int step = 1;; ++step) {
        Disk disk = MakeDisk();
        struct stat made {};
        ASSERT_EQ(stat(disk.options.out.c_str(), &made), 0);
        Ran ran = Run(disk, {}, {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}});
        if (ran.status != 128 + SIGKILL) {
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "");
            break;
        }
        ++kills;
        const DriveSnapshot killed = Snapshot(disk);
        // The commit writes into the image itself: half made only with the rollback
        // journal beside it, which the next start writes back before it writes again.
        const fs::path rollback = work / ".disk.img.trksetup" / "rollback";
        EXPECT_TRUE(SnapshotDifference(before, killed).empty() ||
                    SnapshotDifference(completed, killed).empty() || fs::exists(rollback))
            << "step " << step << ": a half-made installation in the image";
        if (fs::exists(rollback)) {
            ++halfMade;
            journalBytes = std::max<unsigned long long>(journalBytes, fs::file_size(rollback));
        }
        // The commit had begun when the journal was written or the cache changed: then the
        // next start completes it, into the image too; else it finds nothing to complete.
        const fs::path cache = work / ".disk.img.trksetup" / "p1" / "drive";
        const bool begun = fs::exists(cache / ".trksetup" / "journal") ||
                           !SnapshotDifference(before, testkit::SnapshotImageCache(cache, before)).empty();
        Ran next = Host(disk, "--recover");
        EXPECT_EQ(next.status, 0) << "step " << step << ": " << next.err;
        EXPECT_EQ(SnapshotDifference(begun ? completed : before, Snapshot(disk)), "")
            << "step " << step;
        ExpectClean(disk);
        EXPECT_FALSE(fs::exists(rollback)) << "step " << step;
        struct stat recovered {};
        ASSERT_EQ(stat(disk.options.out.c_str(), &recovered), 0);
        EXPECT_EQ(recovered.st_ino, made.st_ino) << "step " << step;  // written in place
        if (begun) ++completions;
    }
    EXPECT_GT(completions, 20);
    EXPECT_GT(kills, completions);
    EXPECT_GT(halfMade, 0);  // kills between the calls of mtools were among them
    // Beside the image, the journal holds its tables and directories, not its volume.
    EXPECT_GT(journalBytes, 0u);
    EXPECT_LT(journalBytes, MakeDisk().size() / 8);
}

TEST_F(ImageRuns, AFailedStepOfTheCommitLeavesTheImageByteForByte) {
    // A step that fails, at each step of the commit: the run ends with 74 and the image is
    // what it was, its bytes, its time and its inode (the saved ranges written back where
    // mtools had written), with nothing left beside it.
    int failures = 0, inImage = 0, passed = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("a failure at step " + std::to_string(step));
        Disk disk = MakeDisk([](Disk& d) { d.options.partitioned = false; });
        const std::string image = testkit::ReadHostFile(disk.options.out);
        struct stat was {};
        ASSERT_EQ(stat(disk.options.out.c_str(), &was), 0);
        Ran ran = Run(disk, {}, {{"TRK_TEST_COMMIT_FAIL_AT", std::to_string(step)}});
        if (ran.status == 0) {
            // A step whose failure nothing follows (where only a kill matters), or the end.
            EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "");
            if (++passed == 4) break;
            continue;
        }
        passed = 0;
        ++failures;
        ASSERT_EQ(ran.status, 74) << ran.err;
        if (ran.err.find("disk.img") != std::string::npos) ++inImage;
        EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);
        struct stat is {};
        ASSERT_EQ(stat(disk.options.out.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino);
        EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
        EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        for (const char* name : {"rollback", "pending", "image.new"})
            EXPECT_FALSE(fs::exists(work / ".disk.img.trksetup" / name)) << name;
        Ran next = Host(disk, "--recover");
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);
    }
    EXPECT_GT(failures, 20);
    EXPECT_GT(inImage, 5);  // failures among the calls of mtools, not only in the cache's commit
}

// The free bytes mdir shows on a volume.
unsigned long long FreeBytes(const std::string& target) {
    std::string listing, error;
    EXPECT_TRUE(mkimage::Run({"mdir", "-i", target, "::/"}, listing, error)) << error;
    const size_t at = listing.find(" bytes free");
    if (at == std::string::npos) return 0;
    std::string digits;
    const size_t line = listing.rfind('\n', at) + 1;
    for (char ch : listing.substr(line, at - line))
        if (ch >= '0' && ch <= '9') digits += ch;
    return std::stoull(digits);
}

TEST_F(ImageRuns, AVolumeWithoutRoomRefusesWhileStagingWhatDoesNotFit) {
    // A FAT12 floppy that holds the demo and a filler that leaves the room the demo's run
    // takes (measured on a first image), or that less 40 KiB: the writes that do not fit
    // are refused as a full disk refuses them, and what fitted is committed.
    const auto floppy = [&](Disk& d) {
        d.options.partitioned = false;
        d.options.volumes = {mkimage::Volume{12, 1440, pristine}};
    };
    Disk disk = MakeDisk(floppy);
    const std::string target = disk.options.out.string() + "@@0";
    const unsigned long long roomy = FreeBytes(target);
    ASSERT_EQ(Run(disk).status, 0);
    const unsigned long long taken = roomy - FreeBytes(target);
    ASSERT_GT(taken, 40960u);

    // The demo's user, who also acknowledges every write that fails.
    std::string user = testkit::ReadHostFile(script);
    user = user.substr(0, user.find("answer ok\n"));
    for (int i = 0; i < 12; ++i) user += "answer ok\n";
    testkit::WriteHostFile(work / "full.txt", user);

    struct Case {
        const char* name;
        unsigned long long shortBy;
        std::string user;
        int status;
    } const cases[] = {{"room for the run exactly", 0, script, 0},
                       {"40 KiB too little", 40960, (work / "full.txt").string(), 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk = MakeDisk(floppy);
        std::string listing, error;
        testkit::WriteHostFile(work / "FILLER.DAT", std::string(roomy - taken + c.shortBy, 'f'));
        ASSERT_TRUE(mkimage::Run({"mcopy", "-i", target, (work / "FILLER.DAT").string(),
                                  "::/FILLER.DAT"},
                                 listing, error))
            << error;
        ASSERT_EQ(FreeBytes(target), taken - c.shortBy);
        const fs::path transcript = work / "full.jsonl";
        Ran ran = Start(work, {"--drive", "C=" + disk.imageArg(), "--script", c.user,
                               "--transcript", transcript.string()})
                      .Wait();
        EXPECT_EQ(ran.status, c.status) << ran.err;
        const std::string events = testkit::ReadHostFile(transcript);
        // The refused writes are reported as on a full disk.
        EXPECT_EQ(events.find("\"caption\":\"Install Error\"") != std::string::npos,
                  c.status == 3)
            << events;
        ExpectClean(disk);
        // What the run staged is on the volume: the Windows profiles and the folder.
        fs::path out = work / "extracted";
        fs::remove_all(out);
        ASSERT_TRUE(mkimage::CopyOut(disk.options.out, disk.offset(), out, error)) << error;
        EXPECT_NE(testkit::ReadHostFile(out / "WINDOWS" / "ZEZIZEDO.INI").find("["),
                  std::string::npos);
        EXPECT_TRUE(fs::exists(out / "TROSK"));
    }
}

TEST_F(ImageRuns, DosboxConfigurationAndWinePrefix) {
    Disk disk = MakeDisk();
    fs::create_directories(work / "cd");
    testkit::WriteHostFile(work / "dosbox.conf",
                           "[sdl]\nfullscreen=false\n[autoexec]\n@echo off\n"
                           "imgmount c \"disk.img\" -t hdd -fs fat\n"
                           "mount d cd -t cdrom -label GAMES\nc:\nwin\n");
    Ran ran = Start(work, {"--dosbox", (work / "dosbox.conf").string(), "--script", script}).Wait();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "");
    ExpectClean(disk);

    // --drive beside the configuration wins.
    testkit::WriteHostFile(work / "elsewhere.conf",
                           "[autoexec]\nmount c nothing-here-either\nmount c cd\n");
    testkit::CopyTree(pristine, work / "given");
    ran = Start(work, {"--dosbox", (work / "elsewhere.conf").string(), "--drive",
                       "C=" + (work / "given").string(), "--script", script})
              .Wait();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(SnapshotDifference(completed, SnapshotDrive(work / "given")), "");

    // A Wine prefix: c: is ../drive_c, z: the host's root (left out).
    const fs::path prefix = work / "wine";
    testkit::CopyTree(pristine, prefix / "drive_c");
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_symlink("/", prefix / "dosdevices" / "z:");
    ran = Start(work, {"--wine-prefix", prefix.string(), "--script", script}).Wait();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(SnapshotDifference(completed, SnapshotDrive(prefix / "drive_c")), "");
}

TEST_F(ImageRuns, AnImageInUseIsRefusedAtOnce) {
    Disk disk = MakeDisk();
    const std::string image = testkit::ReadHostFile(disk.options.out);
    // An emulator holds a record lock on the image; another program an flock.
    for (int kind = 0; kind < 2; ++kind) {
        int fd = open(disk.options.out.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 0;
        range.l_len = 512;
        ASSERT_EQ(kind == 0 ? fcntl(fd, F_OFD_SETLK, &range) : flock(fd, LOCK_EX), 0);
        Ran ran = Run(disk);
        close(fd);
        EXPECT_EQ(ran.status, 75) << ran.err;
        EXPECT_EQ(Lines(ran.err), 1) << ran.err;
        EXPECT_NE(ran.err.find(disk.options.out.string()), std::string::npos) << ran.err;
        EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);
    }
    // A running setup holds it: a second one is refused while it waits for its transcript.
    const fs::path fifo = work / "transcript.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    e2e::Started running = Start(
        work, {"--drive", "C=" + disk.imageArg(), "--script", script, "--transcript", fifo.string()});
    // Waits for its exclusive flock as /proc/locks shows it: a probe that opened the image
    // would be a program that has it open, which the setup refuses.
    struct stat held {};
    ASSERT_EQ(stat(disk.options.out.c_str(), &held), 0);
    auto locked = [&] {
        std::ifstream locks("/proc/locks");
        const std::string inode = ":" + std::to_string(held.st_ino) + " ";
        for (std::string line; std::getline(locks, line);)
            if (line.find(" FLOCK ") != std::string::npos &&
                line.find(" WRITE ") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        return false;
    };
    for (int i = 0; i < 500 && !locked(); ++i) usleep(10000);
    Ran second = Run(disk);
    EXPECT_EQ(second.status, 75) << second.err;
    int reader = open(fifo.c_str(), O_RDONLY);
    char buffer[4096];
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
    close(reader);
    EXPECT_EQ(running.Wait().status, 0);
    EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "");
}

using testkit::OpenElsewhere;

TEST_F(ImageRuns, AnImageAnotherProgramHasOpenWithoutALockIsRefused) {
    Disk disk = MakeDisk();
    // An undo and a recovery need a run before them.
    ASSERT_EQ(Run(disk).status, 0);
    const std::string image = testkit::ReadHostFile(disk.options.out);
    const fs::path link = work / "same.img";
    fs::create_hard_link(disk.options.out, link);
    const fs::path trkdump = e2e::ProgramPath().parent_path() / "trkdump";
    struct Case {
        const char* name;
        std::function<Ran()> run;
    } cases[] = {
        {"a run", [&] { return Run(disk); }},
        {"a dry run", [&] { return Run(disk, {"--dry-run"}); }},
        {"an undo", [&] { return Host(disk, "--undo"); }},
        {"a recovery", [&] { return Host(disk, "--recover"); }},
        {"trkdump, which only reads",
         [&] {
             // trkdump run as trksetup is: a separate process, its output in files.
             const fs::path out = work / "trkdump.out", err = work / "trkdump.err";
             const pid_t child = fork();
             if (child == 0) {
                 int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                 int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                 dup2(o, 1);
                 dup2(e, 2);
                 const std::string drive = "C=" + disk.imageArg();
                 execl(trkdump.c_str(), "trkdump", "--drive", drive.c_str(), "--profile",
                       "WIN.INI", "windows", "load", static_cast<char*>(nullptr));
                 _exit(127);
             }
             int status = 0;
             waitpid(child, &status, 0);
             return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                        testkit::ReadHostFile(out), testkit::ReadHostFile(err)};
         }},
    };
    for (const fs::path& held : {disk.options.out, link}) {
        for (const Case& c : cases) {
            OpenElsewhere holder(held);
            ASSERT_GT(holder.pid, 0);
            Ran ran = c.run();
            EXPECT_EQ(ran.status, 75) << c.name << " (" << held << "): " << ran.err;
            EXPECT_EQ(Lines(ran.err), 1) << c.name << ": " << ran.err;
            EXPECT_NE(ran.err.find("sleep (process " + std::to_string(holder.pid) + ")"),
                      std::string::npos)
                << c.name << ": " << ran.err;
            EXPECT_NE(ran.err.find(disk.options.out.string()), std::string::npos) << ran.err;
            EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image) << c.name;
        }
    }
    // Once the program is gone, the undo goes ahead.
    EXPECT_EQ(Host(disk, "--undo").status, 0);
    EXPECT_EQ(SnapshotDifference(before, Snapshot(disk)), "");
}

TEST_F(ImageRuns, TwoSetupsShareADistributionImageOnItsFirstUse) {
    // The distribution on an image as A:, read by two setups that start at once before
    // either has made the folder beside it.
    mkimage::Options a;
    a.out = work / "a.img";
    a.partitioned = false;
    a.volumes = {mkimage::Volume{12, 1440, e2e::DistDir()}};
    std::string error;
    ASSERT_TRUE(mkimage::Make(a, error)) << error;
    const fs::path one = work / "one", two = work / "two";
    for (int round = 0; round < 8; ++round) {
        fs::remove_all(work / ".a.img.trksetup");
        for (const fs::path& c : {one, two}) {
            fs::remove_all(c);
            testkit::CopyTree(pristine, c);
        }
        auto start = [&](const fs::path& c) {
            return Start(work, {"--drive", "A=" + a.out.string(), "--drive", "C=" + c.string(),
                                "--script", script});
        };
        e2e::Started first = start(one), second = start(two);
        Ran ranFirst = first.Wait(), ranSecond = second.Wait();
        EXPECT_EQ(ranFirst.status, 0) << "round " << round << ": " << ranFirst.err;
        EXPECT_EQ(ranSecond.status, 0) << "round " << round << ": " << ranSecond.err;
        EXPECT_EQ(SnapshotDifference(completed, SnapshotDrive(one)), "") << "round " << round;
        EXPECT_EQ(SnapshotDifference(completed, SnapshotDrive(two)), "") << "round " << round;
    }
}

TEST_F(ImageRuns, NoRoomBesideTheImageIsAFailureOfTheHost) {
    // The host's disk is full where the folder beside the image and its cache go.
    Disk disk = MakeDisk();
    const std::string image = testkit::ReadHostFile(disk.options.out);
    const char* asan = std::getenv("ASAN_OPTIONS");
    Ran ran = Run(disk, {},
                  {{"LD_PRELOAD", TRK_ENOSPC_SHIM},
                   {"TRK_FAULT_DIR", (work / ".disk.img.trksetup").string()},
                   {"TRK_FAULT_WRITE_LIMIT", "0"},
                   {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
    EXPECT_EQ(ran.status, 74) << ran.err;
    EXPECT_EQ(Lines(ran.err), 1) << ran.err;
    EXPECT_NE(ran.err.find("no room beside the image " + disk.options.out.string()), std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find("No space left on device"), std::string::npos) << ran.err;
    EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);
    EXPECT_FALSE(fs::exists(work / ".disk.img.trksetup"));
}

TEST_F(ImageRuns, BadInputIsAUsageErrorAndWritesNothing) {
    Disk disk = MakeDisk();
    testkit::WriteHostFile(work / "notes.txt", std::string(4096, 'n'));
    testkit::WriteHostFile(work / "empty.conf", "[autoexec]\nc:\n");
    fs::create_directories(work / "noprefix");
    // A damaged FAT: both copies' first entries gone.
    std::string damaged = testkit::ReadHostFile(disk.options.out);
    const size_t fat =
        disk.offset() +
        512 * static_cast<size_t>(static_cast<unsigned char>(damaged[disk.offset() + 14]));
    damaged.replace(fat, 4, 4, '\0');
    testkit::WriteHostFile(work / "damaged.img", damaged);
    // Damaged cluster chains (in both FATs, so that only fsck sees them): BIG.BIN's second
    // cluster leads back to its first; SMALL.BIN's first leads into BIG.BIN's chain.
    const fs::path extra = work / "extra";
    fs::create_directories(extra);
    testkit::WriteHostFile(extra / "BIG.BIN", std::string(20000, 'b'));
    testkit::WriteHostFile(extra / "SMALL.BIN", std::string(5000, 's'));
    std::string error;
    ASSERT_TRUE(mkimage::CopyInto(disk.options.out, disk.offset(), extra, error)) << error;
    const std::string chains = testkit::ReadHostFile(disk.options.out);
    ASSERT_TRUE(mkimage::Make(disk.options, error)) << error;  // the disk as it was
    auto le16 = [](const std::string& b, size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(b[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
    };
    const size_t boot = disk.offset();
    const unsigned bps = le16(chains, boot + 11), reserved = le16(chains, boot + 14),
                   fats = static_cast<unsigned char>(chains[boot + 16]),
                   rootEntries = le16(chains, boot + 17), fatSectors = le16(chains, boot + 22);
    auto firstCluster = [&](const std::string& name83) {
        const size_t root = boot + (reserved + fats * fatSectors) * static_cast<size_t>(bps);
        for (size_t e = 0; e < rootEntries; ++e)
            if (chains.compare(root + 32 * e, 11, name83) == 0) return le16(chains, root + 32 * e + 26);
        ADD_FAILURE() << name83 << " is not in the root directory";
        return 0u;
    };
    auto linked = [&](const std::string& file, unsigned cluster, unsigned next) {
        std::string bytes = chains;
        for (unsigned f = 0; f < fats; ++f) {
            const size_t at = boot + (reserved + f * fatSectors) * static_cast<size_t>(bps) + 2 * cluster;
            bytes[at] = static_cast<char>(next & 0xFF);
            bytes[at + 1] = static_cast<char>(next >> 8);
        }
        testkit::WriteHostFile(work / file, bytes);
    };
    const unsigned big = firstCluster("BIG     BIN"), small = firstCluster("SMALL   BIN");
    linked("circular.img", big + 1, big);
    linked("crossed.img", small, big + 1);
    std::string dynamic(1024 * 1024, '\0');
    dynamic.replace(dynamic.size() - 512, 8, "conectix");
    dynamic[dynamic.size() - 512 + 63] = 3;
    testkit::WriteHostFile(work / "dynamic.vhd", dynamic);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"a file that is no image",
         {"--drive", "C=" + (work / "notes.txt").string()},
         "is not a FAT disk image"},
        {"a partition the disk does not have",
         {"--drive", "C=" + disk.imageArg() + "@5"},
         "no partition 5"},
        {"a damaged FAT",
         {"--drive", "C=" + (work / "damaged.img").string() + "@1"},
         "cannot be read"},
        {"a circular cluster chain",
         {"--drive", "C=" + (work / "circular.img").string()},
         "fsck.fat -n finds it damaged: /BIG.BIN: Circular cluster chain"},
        {"cross-linked cluster chains",
         {"--drive", "C=" + (work / "crossed.img").string()},
         "fsck.fat -n finds it damaged: /"},
        {"a dynamic VHD",
         {"--drive", "C=" + (work / "dynamic.vhd").string()},
         "dynamic or differencing VHD"},
        {"a configuration without drives",
         {"--dosbox", (work / "empty.conf").string()},
         "mounts no drive"},
        {"a prefix without dosdevices",
         {"--wine-prefix", (work / "noprefix").string()},
         "no dosdevices"},
    };
    const std::string image = testkit::ReadHostFile(disk.options.out);
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--script", script});
        Ran ran = Start(work, args).Wait();
        EXPECT_EQ(ran.status, 64) << c.name << ": " << ran.err;
        EXPECT_EQ(Lines(ran.err), 1) << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find(c.reason), std::string::npos) << c.name << ": " << ran.err;
    }
    EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);
    EXPECT_TRUE(testkit::ReadHostFile(work / "damaged.img") == damaged);
    for (const char* name : {".notes.txt.trksetup", ".damaged.img.trksetup", ".circular.img.trksetup",
                             ".crossed.img.trksetup",
                             ".dynamic.vhd.trksetup", ".disk.img.trksetup"})
        EXPECT_FALSE(fs::exists(work / name)) << name;
}

// ---- What someone else prepared: names of images, names in images, the folder beside ----

namespace {

// A file "M" that a command hidden in a name would make, where the program runs or below
// the test's folder.
bool MarkerMade(const fs::path& work) {
    std::error_code error;
    if (fs::exists(fs::current_path() / "M", error)) return true;
    for (auto it = fs::recursive_directory_iterator(work, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->path().filename() == "M") return true;
    return false;
}

// A folder beside the drive that every run must leave as it was.
fs::path MakeSentinel(const fs::path& work) {
    const fs::path sentinel = work / "sentinel";
    testkit::WriteHostFile(sentinel / "keep.txt", "keep me\n");
    testkit::WriteHostFile(sentinel / "x" / "y", "outside the drive\n");
    fs::create_directories(sentinel / "empty");
    return sentinel;
}

// Writes a file entry by hand into the root directory of the FAT12/16 volume at `boot` of
// `image`: the short entry of `short83` (11 bytes, as the directory holds it) moved behind
// the long-name entries of `longName` (ASCII), as a program that writes directories itself
// would leave it. fsck.fat finds such a volume clean.
void GiveLongName(const fs::path& image, size_t boot, const std::string& short83,
                  const std::string& longName) {
    std::string bytes = testkit::ReadHostFile(image);
    auto le16 = [&](size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    const size_t root = boot + (le16(boot + 14) + static_cast<unsigned char>(bytes[boot + 16]) *
                                                      static_cast<size_t>(le16(boot + 22))) *
                                   le16(boot + 11);
    const unsigned entries = le16(boot + 17);
    size_t slot = 0, free = 0;
    for (unsigned e = 0; e < entries; ++e) {
        const size_t at = root + 32 * e;
        if (bytes.compare(at, 11, short83) == 0) slot = at;
        if (bytes[at] == '\0') {
            free = at;
            break;
        }
    }
    ASSERT_NE(slot, 0u) << short83 << " is not in the root directory";
    ASSERT_NE(free, 0u);
    unsigned char sum = 0;
    for (char c : short83)
        sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) + static_cast<unsigned char>(c));
    std::vector<uint16_t> units(longName.begin(), longName.end());
    if (units.size() % 13 != 0) units.push_back(0);
    while (units.size() % 13 != 0) units.push_back(0xFFFF);
    const size_t parts = units.size() / 13;
    std::string added;
    for (size_t k = parts; k-- > 0;) {
        std::string e(32, '\0');
        e[0] = static_cast<char>((k + 1) | (k + 1 == parts ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = static_cast<char>(sum);
        const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (size_t i = 0; i < 13; ++i) {
            e[offsets[i]] = static_cast<char>(units[13 * k + i] & 0xFF);
            e[offsets[i] + 1] = static_cast<char>(units[13 * k + i] >> 8);
        }
        added += e;
    }
    added += bytes.substr(slot, 32);
    ASSERT_LT(free + added.size(), root + 32 * entries);
    bytes.replace(free, added.size(), added);
    bytes[slot] = static_cast<char>(0xE5);  // the old slot, a deleted entry
    testkit::WriteHostFile(image, bytes);
}

}  // namespace

TEST_F(ImageRuns, NoNameOfAnImageReachesAShell) {
    // mtools expands a file name with any of $*(){}[]\?`~ through a shell; each of these
    // images would run "touch M" or read another image in the folder if its name did.
    Disk empty = MakeDisk([&](Disk& d) {
        d.options.out = work / "a.img";
        d.options.partitioned = false;
        d.options.volumes = {mkimage::Volume{12, 1440, {}}};
    });
    const std::string other = testkit::ReadHostFile(empty.options.out);
    const fs::path sentinel = MakeSentinel(work);
    const DriveSnapshot kept = SnapshotDrive(sentinel);
    struct Case {
        const char* name;
        bool dosbox;  // named by a DOSBox configuration's imgmount line
    } const cases[] = {
        {"$(touch M).img", false}, {"`touch M`.img", false}, {"[ab].img", false},
        {"?.img", false},          {"*.img", false},         {"{a,b}.img", false},
        {"~", false},              {"x\\y.img", false},      {"a;touch M;?.img", false},
        {"`touch M`.img", true},   {"$(touch M)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.dosbox ? " in a DOSBox configuration" : ""));
        Disk disk = MakeDisk();
        const fs::path named = work / c.name;
        fs::rename(disk.options.out, named);
        std::vector<std::string> drive = {"--drive", "C=" + named.string()};
        if (c.dosbox) {
            testkit::WriteHostFile(work / "dosbox.conf",
                                   "[autoexec]\nimgmount c \"" + named.string() + "\" -t hdd\n");
            drive = {"--dosbox", (work / "dosbox.conf").string()};
        }
        drive.insert(drive.end(), {"--script", script});
        Ran ran = Start(work, drive).Wait();
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_FALSE(MarkerMade(work));
        // The run read and wrote the image of its own name, no other.
        fs::rename(named, disk.options.out);
        EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "");
        ExpectClean(disk);
        EXPECT_TRUE(testkit::ReadHostFile(empty.options.out) == other);
        EXPECT_EQ(SnapshotDifference(kept, SnapshotDrive(sentinel)), "");
        std::error_code ignored;
        fs::remove_all(work / ("." + std::string(c.name) + ".trksetup"), ignored);
        fs::remove(work / "M", ignored);
        fs::remove(fs::current_path() / "M", ignored);
    }
}

TEST_F(ImageRuns, NamesInAnImageThatNoDosFileCanBearMakeItDamaged) {
    // A volume fsck.fat finds clean, whose entry for a file in its root has a long name
    // that no DOS file can bear. A run refuses it before it reads a file
    // through that name: before, "../../../sentinel/x/y" moved the host file into the cache.
    const fs::path sentinel = work / "sentinel";
    // As long as the file outside: what the cache step checks of a file is its size.
    testkit::WriteHostFile(work / "climb" / "ESCAPE.TXT", "image's own bytes\n");
    testkit::CopyTree(pristine, work / "climb");
    struct Case {
        const char* name;
        std::string longName;
    } const cases[] = {
        {"a long name that climbs out", "../../../sentinel/x/y"},
        {"a long name with a slash", "sentinel/keep.txt"},
        {"a long name that is two dots", ".."},
        {"a long name that is a dot", "."},
        {"a long name with a control byte", "esc\x1b" "ape.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sentinel);
        const DriveSnapshot kept = SnapshotDrive(MakeSentinel(work));
        Disk disk = MakeDisk([&](Disk& d) {
            d.options.partitioned = false;
            d.options.volumes = {mkimage::Volume{16, 20480, work / "climb"}};
        });
        GiveLongName(disk.options.out, 0, "ESCAPE  TXT", c.longName);
        ExpectClean(disk);
        const std::string image = testkit::ReadHostFile(disk.options.out);
        Ran ran = Run(disk);
        EXPECT_EQ(ran.status, 64) << ran.err;
        EXPECT_EQ(Lines(ran.err), 1) << ran.err;
        EXPECT_NE(ran.err.find("no DOS file can bear"), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << ran.err;
        EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);
        EXPECT_EQ(SnapshotDifference(kept, SnapshotDrive(sentinel)), "");
        EXPECT_FALSE(fs::exists(work / ".disk.img.trksetup"));
    }
}

TEST_F(ImageRuns, WhatIsPlantedBesideAnImageIsReplacedNeverFollowed) {
    // The folder beside the image came with it: links, FIFOs and files of someone else's
    // where the program keeps its own. Each is removed or refused; none leads outside, none
    // makes a run wait.
    const fs::path sentinel = work / "sentinel";
    const fs::path base = work / ".disk.img.trksetup";
    auto fifo = [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0) << at; };
    struct Case {
        const char* name;
        std::function<void(const Disk&)> plant;
    } const cases[] = {
        {"the folder a link to a folder outside",
         [&](const Disk&) { fs::create_directory_symlink(sentinel, base); }},
        {"the cache a link", [&](const Disk&) {
             fs::create_directories(base);
             fs::create_directory_symlink(sentinel, base / "p1");
         }},
        {"the drive folder a link", [&](const Disk&) {
             fs::create_directories(base / "p1");
             fs::create_directory_symlink(sentinel, base / "p1" / "drive");
         }},
        {"the drive folder of a cache that matches its image a link", [&](const Disk& disk) {
             // A dry run makes the cache and its manifest, and changes nothing.
             ASSERT_EQ(Run(disk, {"--dry-run"}).status, 0);
             fs::rename(base / "p1" / "drive", work / "moved");
             fs::create_directory_symlink(sentinel, base / "p1" / "drive");
         }},
        {"a cache folder a link", [&](const Disk&) {
             fs::create_directories(base / "p1" / "drive");
             fs::create_directory_symlink(sentinel, base / "p1" / "drive" / "WINDOWS");
         }},
        {"the folder of fresh files a link", [&](const Disk&) {
             fs::create_directories(base / "p1");
             fs::create_directory_symlink(sentinel, base / "p1" / "fresh");
         }},
        {"the configuration a link to a file outside", [&](const Disk&) {
             fs::create_directories(base);
             fs::create_symlink(sentinel / "keep.txt", base / "mtoolsrc");
         }},
        {"the copy fsck checks a link to a file outside", [&](const Disk&) {
             fs::create_directories(base);
             fs::create_symlink(sentinel / "keep.txt", base / "p1.check");
         }},
        {"the image's copy a link to a file outside", [&](const Disk&) {
             fs::create_directories(base);
             fs::create_symlink(sentinel / "keep.txt", base / "image.new");
         }},
        {"the rollback journal a link to a file outside", [&](const Disk&) {
             fs::create_directories(base);
             fs::create_symlink(sentinel / "keep.txt", base / "rollback");
         }},
        {"the rollback journal a FIFO", [&](const Disk&) {
             fs::create_directories(base);
             fifo(base / "rollback");
         }},
        {"pending a link to a file outside", [&](const Disk&) {
             fs::create_directories(base);
             fs::create_symlink(sentinel / "keep.txt", base / "pending");
         }},
        {"the lock a link", [&](const Disk&) {
             fs::create_directories(base);
             fs::create_symlink(sentinel / "keep.txt", base / "refresh.lock");
         }},
        {"the lock a FIFO", [&](const Disk&) {
             fs::create_directories(base);
             fifo(base / "refresh.lock");
         }},
        {"the manifest a FIFO", [&](const Disk&) {
             fs::create_directories(base / "p1");
             fifo(base / "p1" / "manifest");
         }},
        {"a .mtoolsrc of someone else's, a FIFO", [&](const Disk&) {
             fs::create_directories(base);
             fifo(base / ".mtoolsrc");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk = MakeDisk();
        fs::remove_all(sentinel);
        const DriveSnapshot kept = SnapshotDrive(MakeSentinel(work));
        c.plant(disk);
        Ran ran = Run(disk);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "");
        ExpectClean(disk);
        EXPECT_EQ(SnapshotDifference(kept, SnapshotDrive(sentinel)), "");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(base)));
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    // What is no folder and no link at the folder's name is someone's file: refused, kept.
    Disk disk = MakeDisk();
    testkit::WriteHostFile(base, "a file of someone's\n");
    const std::string image = testkit::ReadHostFile(disk.options.out);
    Ran ran = Run(disk);
    EXPECT_EQ(ran.status, 74) << ran.err;
    EXPECT_EQ(Lines(ran.err), 1) << ran.err;
    EXPECT_EQ(testkit::ReadHostFile(base), "a file of someone's\n");
    EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);
}

TEST_F(ImageRuns, AStoppedCommitWhoseImageAnotherProgramWroteIsDropped) {
    // A kill at each step of the commit; where it left the cache ahead of the image (in
    // the middle of the cache's own commit, or at the image's), or the copy in place with
    // its manifests unwritten, an emulator then writes into the image as it runs. The next
    // start must not write the stopped run over what the emulator wrote: that run is
    // dropped as never committed (said in a warning), and the drive is the image as it now
    // is; a run after that works on it as on a folder that holds the same.
    const fs::path cache = work / ".disk.img.trksetup" / "p1" / "drive";
    std::set<std::string> seen;
    for (int step = 1;; ++step) {
        Disk disk = MakeDisk();
        Ran ran = Run(disk, {}, {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}});
        if (ran.status != 128 + SIGKILL) break;
        const DriveSnapshot killed = Snapshot(disk);
        const bool journal = fs::exists(cache / ".trksetup" / "journal");
        const bool replaced = SnapshotDifference(completed, killed).empty() &&
                              fs::exists(work / ".disk.img.trksetup" / "pending");
        const bool ahead = SnapshotDifference(before, killed).empty() &&
                           (journal || !SnapshotDifference(before, testkit::SnapshotImageCache(cache, before)).empty());
        // The image's commit is the journal's last step: the cache holds the whole run.
        const bool imageStep = ahead && SnapshotDifference(completed, testkit::SnapshotImageCache(cache, before)).empty();
        const std::string kind = replaced    ? "the copy in place"
                                 : imageStep ? "the image's commit"
                                 : journal   ? "the cache's commit"
                                 : ahead     ? "the image's commit"
                                             : "";
        if (kind.empty() || !seen.insert(kind).second) continue;
        SCOPED_TRACE("a kill at step " + std::to_string(step) + ", in " + kind);

        // The emulator: a new file, and WIN.INI as it writes it.
        testkit::WriteHostFile(work / "EMU.TXT", "written by the emulator\r\n");
        testkit::WriteHostFile(work / "WIN.INI", "[windows]\r\nrun=emu.exe\r\n");
        const std::string target = disk.options.out.string() + "@@" + std::to_string(disk.offset());
        std::string out, error;
        ASSERT_TRUE(mkimage::Run({"mcopy", "-o", "-i", target, (work / "EMU.TXT").string(),
                                  (work / "WIN.INI").string(), "::/WINDOWS/"},
                                 out, error))
            << error;
        const DriveSnapshot emulated = Snapshot(disk);

        Ran recovered = Host(disk, "--recover");
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        EXPECT_EQ(recovered.err.find("dropped as never committed") != std::string::npos,
                  !replaced)
            << recovered.err;
        EXPECT_EQ(SnapshotDifference(emulated, Snapshot(disk)), "");
        ExpectClean(disk);
        Ran again = Host(disk, "--recover");
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.err.find("nothing to recover"), std::string::npos) << again.err;
        EXPECT_EQ(again.err.find("dropped"), std::string::npos) << again.err;

        // A run now: what a run leaves on a folder that holds what the image holds (the
        // image whose copy was in place holds the run already).
        if (replaced) continue;
        const fs::path copy = work / "emulated";
        fs::remove_all(copy);
        ASSERT_TRUE(mkimage::CopyOut(disk.options.out, disk.offset(), copy, error)) << error;
        Ran onFolder = Start(work, {"--drive", "C=" + copy.string(), "--script", script}).Wait();
        ASSERT_EQ(onFolder.status, 0) << onFolder.err;
        Ran next = Run(disk);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(SnapshotDifference(SnapshotDrive(copy), Snapshot(disk)), "");
        ExpectClean(disk);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(ImageRuns, AFullDiskBesideTheImageIsNeverTheImagesFault) {
    // The image on a small file system of its own, filled up to a little room and less:
    // wherever the room runs out (the folder beside the image, the cache mcopy fills, the
    // manifest, the run's staging), the run ends as on a full disk, never blaming the image.
    const fs::path full = work / "full";
    fs::create_directories(full);
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{full};
    const fs::path base = full / ".disk.img.trksetup";
    int roomless = 0;
    for (unsigned long long room = 0; room <= 256 * 1024; room += 4096) {
        SCOPED_TRACE(std::to_string(room / 1024) + " KiB left");
        std::error_code ignored;
        fs::remove_all(base, ignored);
        fs::remove(full / "filler", ignored);
        Disk disk = MakeDisk([&](Disk& d) {
            d.options.out = full / "disk.img";
            d.options.partitioned = false;
        });
        struct statvfs fsInfo {};
        ASSERT_EQ(statvfs(full.c_str(), &fsInfo), 0);
        const unsigned long long free = fsInfo.f_bfree * fsInfo.f_frsize;
        if (free > room) {
            int filler = open((full / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(filler, 0);
            ASSERT_EQ(posix_fallocate(filler, 0, static_cast<off_t>(free - room)), 0);
            close(filler);
        }
        const std::string image = testkit::ReadHostFile(disk.options.out);
        Ran ran = Run(disk);
        EXPECT_NE(ran.status, 64) << ran.err;
        EXPECT_EQ(ran.err.find("cannot be read"), std::string::npos) << ran.err;
        if (ran.status == 0) {
            EXPECT_EQ(SnapshotDifference(completed, Snapshot(disk)), "");
            continue;
        }
        EXPECT_EQ(ran.status, 74) << ran.err;
        EXPECT_TRUE(testkit::ReadHostFile(disk.options.out) == image);
        // A file beside the image that did not fit while the drive was opened: said so,
        // whichever it was (the run's own staging on a full disk fails as on a folder).
        if (ran.err.rfind("trksetup: drive C: ", 0) == 0) {
            ++roomless;
            EXPECT_EQ(Lines(ran.err), 1) << ran.err;
            EXPECT_NE(ran.err.find("no room beside the image " + disk.options.out.string()),
                      std::string::npos)
                << ran.err;
        }
    }
    EXPECT_GT(roomless, 0);
}

// A run over a folder drive (C:, the Windows directory) and an image drive (D:, the data
// directory) is one commit: the image is written by the last step of the journal the
// folder's steps are in. A kill at each step (between the cache's steps and the image's,
// and inside the image's, among them) is completed by the next start on both drives; a
// step that fails leaves both as they were, the folder's files and the image's bytes, its
// time and its inode; an undo takes the run back from both.
TEST_F(ImageRuns, ARunOverAFolderAndAnImageIsOneCommit) {
    const fs::path c = work / "c", empty = work / "empty";
    fs::create_directories(empty);
    Disk d;
    d.options.out = work / "d.img";
    d.options.volumes = {mkimage::Volume{12, 4096, empty}};
    const fs::path side = work / ".d.img.trksetup";
    auto fresh = [&] {
        fs::remove_all(c);
        testkit::CopyTree(pristine, c);
        fs::remove_all(side);
        std::string error;
        ASSERT_TRUE(mkimage::Make(d.options, error)) << error;
    };
    auto run = [&](std::vector<std::string> extra, const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> args = {"--drive", "C=" + c.string(), "--drive", "D=" + d.options.out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(work, args, environment).Wait();
    };
    const std::vector<std::string> setup = {"--unattended", "--data-dir", "D:\\TROSK", "--tumbrel-version", "3.2"};

    fresh();
    const DriveSnapshot emptyD = Snapshot(d);
    Ran ran = run(setup);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const DriveSnapshot doneC = SnapshotDrive(c), doneD = Snapshot(d);
    ASSERT_NE(SnapshotDifference(before, doneC), "");
    ASSERT_NE(SnapshotDifference(emptyD, doneD), "");
    Ran undo = run({"--undo"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
    EXPECT_EQ(SnapshotDifference(emptyD, Snapshot(d)), "");
    ExpectClean(d);

    int between = 0, during = 0, completions = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("a kill at step " + std::to_string(step));
        fresh();
        ran = run(setup, {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}});
        if (ran.status != 128 + SIGKILL) {
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(SnapshotDifference(doneC, SnapshotDrive(c)), "");
            EXPECT_EQ(SnapshotDifference(doneD, Snapshot(d)), "");
            break;
        }
        const bool journal = fs::exists(c / ".trksetup" / "journal");
        const bool cacheDone = SnapshotDifference(doneD, SnapshotDrive(side / "p0" / "drive")).empty();
        const bool imageUntouched = SnapshotDifference(emptyD, Snapshot(d)).empty();
        const bool rollback = fs::exists(side / "rollback");
        if (journal && cacheDone && imageUntouched && !rollback) ++between;
        if (journal && rollback) ++during;
        // The commit had begun once its journal was written; without one, the drives are
        // either as before or the whole run.
        const bool begun = journal || !SnapshotDifference(before, SnapshotDrive(c)).empty();
        Ran next = run({"--recover"});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(SnapshotDifference(begun ? doneC : before, SnapshotDrive(c)), "");
        EXPECT_EQ(SnapshotDifference(begun ? doneD : emptyD, Snapshot(d)), "");
        EXPECT_FALSE(fs::exists(c / ".trksetup" / "journal"));
        EXPECT_FALSE(fs::exists(side / "rollback"));
        ExpectClean(d);
        if (begun) ++completions;
    }
    EXPECT_GT(between, 0);
    EXPECT_GT(during, 0);
    EXPECT_GT(completions, 20);

    int failures = 0, inImage = 0, passed = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("a failure at step " + std::to_string(step));
        fresh();
        const std::string image = testkit::ReadHostFile(d.options.out);
        struct stat was {};
        ASSERT_EQ(stat(d.options.out.c_str(), &was), 0);
        ran = run(setup, {{"TRK_TEST_COMMIT_FAIL_AT", std::to_string(step)}});
        if (ran.status == 0) {
            // A step whose failure nothing follows (where only a kill matters), or the end.
            EXPECT_EQ(SnapshotDifference(doneC, SnapshotDrive(c)), "");
            EXPECT_EQ(SnapshotDifference(doneD, Snapshot(d)), "");
            if (++passed == 4) break;
            continue;
        }
        passed = 0;
        ++failures;
        ASSERT_EQ(ran.status, 74) << ran.err;
        if (ran.err.find("d.img") != std::string::npos) ++inImage;
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
        EXPECT_TRUE(testkit::ReadHostFile(d.options.out) == image);
        struct stat is {};
        ASSERT_EQ(stat(d.options.out.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino);
        EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
        EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        EXPECT_FALSE(fs::exists(c / ".trksetup" / "journal"));
        // No run in the history to take back.
        if (fs::exists(c / ".trksetup" / "history")) {
            EXPECT_TRUE(fs::is_empty(c / ".trksetup" / "history"));
        }
        for (const char* name : {"rollback", "pending"}) EXPECT_FALSE(fs::exists(side / name)) << name;
        Ran next = run({"--recover"});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
        EXPECT_TRUE(testkit::ReadHostFile(d.options.out) == image);
    }
    EXPECT_GT(failures, 20);
    EXPECT_GT(inImage, 0);  // failures inside the image's step, not only in the folder's

    // An undo is one commit too: one that fails at any step leaves both drives as the run
    // left them, and the run in the history for an undo that works.
    int undoFailures = 0, undoInImage = 0;
    passed = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("a failure of the undo at step " + std::to_string(step));
        fresh();
        ASSERT_EQ(run(setup).status, 0);
        const std::string image = testkit::ReadHostFile(d.options.out);
        undo = run({"--undo"}, {{"TRK_TEST_COMMIT_FAIL_AT", std::to_string(step)}});
        if (undo.status == 0) {
            EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
            EXPECT_EQ(SnapshotDifference(emptyD, Snapshot(d)), "");
            if (++passed == 4) break;
            continue;
        }
        passed = 0;
        ++undoFailures;
        ASSERT_EQ(undo.status, 74) << undo.err;
        if (undo.err.find("d.img") != std::string::npos) ++undoInImage;
        EXPECT_EQ(SnapshotDifference(doneC, SnapshotDrive(c)), "");
        EXPECT_TRUE(testkit::ReadHostFile(d.options.out) == image);
        undo = run({"--undo"});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
        EXPECT_EQ(SnapshotDifference(emptyD, Snapshot(d)), "");
    }
    EXPECT_GT(undoFailures, 5);
    EXPECT_GT(undoInImage, 0);
}
