// Whole runs of the built program on the demo installation with a folder of the drive
// that is the mount point of another file system (a tmpfs, or a bind mount, across which
// no rename goes): the data directory or the Windows directory there. The run, its undo
// and a kill at every step of its commit, and a mount point that is nearly full. The
// mounts need the right to mount; where it is missing the tests are skipped.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/demo_fixture.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using e2e::Ran;
using e2e::Start;
using testkit::DriveSnapshot;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;

namespace {

// A folder of the drive on a file system of its own.
struct Layout {
    const char* name;
    const char* folder;  // relative to the drive folder
    bool bind;           // a bind mount of a folder beside the drive, else a tmpfs
    bool dataDirectory;  // the data directory C:\TROSK (else the Windows directory)
};

const Layout kLayouts[] = {
    {"the data directory on a tmpfs", "TROSK", false, true},
    {"the data directory on a bind mount", "TROSK", true, true},
    {"the Windows directory on a tmpfs", "WINDOWS", false, false},
};

class MountPoint : public e2e::DemoFixture {
protected:
    void SetUp() override {
        DemoFixture::SetUp();
        c = demoC;
        pristine = work / "pristine";
        testkit::CopyTree(c, pristine);
        // The data directory is there before the run: the user confirms it.
        existing = (work / "existing.txt").string();
        testkit::WriteHostFile(existing,
                               "set 116 C:\\TROSK\nkey enter\nclick 102\nkey enter\nanswer yes\n"
                               "answer ok\nanswer cancel\nanswer ok\nanswer ok\n");
    }
    void TearDown() override {
        Unmount();
        DemoFixture::TearDown();
    }

    // A fresh drive with `layout`'s folder mounted, holding what the drive held there
    // (`options`: the tmpfs's). False when mounting is not permitted here.
    bool Fresh(const Layout& layout, const std::string& options = "size=8m") {
        Unmount();
        fs::remove_all(c);
        testkit::CopyTree(pristine, c);
        mounted = c / layout.folder;
        fs::create_directories(mounted);
        const fs::path held = work / "held";
        fs::remove_all(held);
        testkit::CopyTree(mounted, held);
        int made = -1;
        if (layout.bind) {
            const fs::path beside = work / "beside";
            fs::remove_all(beside);
            fs::create_directories(beside);
            made = mount(beside.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr);
        } else {
            made = mount("tmpfs", mounted.c_str(), "tmpfs", 0, options.c_str());
        }
        if (made != 0) {
            mountError = errno;
            mounted.clear();
            return false;
        }
        testkit::CopyTree(held, mounted);
        before = SnapshotDrive(c);
        return true;
    }
    void Unmount() {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        mounted.clear();
    }
    std::string Script(const Layout& layout) const { return layout.dataDirectory ? existing : demoScript; }

    Ran Run(const std::string& script, std::vector<std::string> extra = {},
            const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> args = {"--drive", "C=" + c.string(), "--script", script};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(work, args, environment).Wait();
    }
    Ran Host(const std::string& action) { return Start(work, {"--drive", "C=" + c.string(), action}).Wait(); }

    fs::path c, pristine, mounted;
    int mountError = 0;
    std::string existing;
    DriveSnapshot before;
};

#define MOUNT_OR_SKIP(...)                                                              \
    do {                                                                                \
        if (!Fresh(__VA_ARGS__)) GTEST_SKIP() << "cannot mount here: " << std::strerror(mountError); \
    } while (0)

// The files an undo keeps for the run that replaced them, in the area of `place`.
std::vector<fs::path> KeptFiles(const fs::path& place) {
    std::vector<fs::path> kept;
    std::error_code none;
    for (const auto& run : fs::directory_iterator(place / ".trksetup" / "undo", none))
        for (const auto& file : fs::directory_iterator(run.path(), none)) kept.push_back(file.path());
    return kept;
}

dev_t DeviceOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST_F(MountPoint, ARunIsCommittedThereAndTakenBack) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        MOUNT_OR_SKIP(layout);
        Ran ran = Run(Script(layout));
        ASSERT_EQ(ran.status, 0) << ran.err;
        const DriveSnapshot first = SnapshotDrive(c);
        int folders = 0;
        for (const auto& entry : fs::directory_iterator(c / "TROSK"))
            folders += entry.path().extension() == ".FL1";
        EXPECT_GT(folders, 3);
        // Nothing of the staging is left on either file system.
        EXPECT_FALSE(fs::exists(mounted / ".trksetup" / "stage"));
        EXPECT_FALSE(fs::exists(c / ".trksetup" / "stage"));
        if (!layout.dataDirectory) {
            // The profiles it replaced are kept on their own file system, as links.
            const std::vector<fs::path> kept = KeptFiles(mounted);
            EXPECT_FALSE(kept.empty());
            for (const fs::path& file : kept) EXPECT_EQ(DeviceOf(file), DeviceOf(mounted)) << file;
        }
        // A second run replaces what the first wrote; undo takes back one, then the other.
        ran = Run(existing);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_FALSE(KeptFiles(mounted).empty());
        ran = Host("--undo");
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(SnapshotDifference(first, SnapshotDrive(c)), "");
        ran = Host("--undo");
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
        EXPECT_FALSE(fs::exists(mounted / ".trksetup"));
        EXPECT_EQ(Host("--undo").status, 1);
    }
}

TEST_F(MountPoint, AKillAtAnyStepOfTheCommitIsCompletedByTheNextStart) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        MOUNT_OR_SKIP(layout);
        Ran ran = Run(Script(layout));
        ASSERT_EQ(ran.status, 0) << ran.err;
        const DriveSnapshot completed = SnapshotDrive(c);
        int kills = 0;
        for (int step = 1;; ++step) {
            ASSERT_TRUE(Fresh(layout));
            ran = Run(Script(layout), {}, {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}});
            if (ran.status != 128 + SIGKILL) {
                EXPECT_EQ(ran.status, 0) << ran.err;
                break;
            }
            ++kills;
            const bool untouched = SnapshotDifference(before, SnapshotDrive(c)).empty();
            Ran next = Host("--recover");
            EXPECT_EQ(next.status, 0) << "step " << step << ": " << next.err;
            const DriveSnapshot after = SnapshotDrive(c);
            if (!untouched || !SnapshotDifference(before, after).empty()) {
                EXPECT_EQ(SnapshotDifference(completed, after), "") << "step " << step;
            }
            // What the killed run staged on the mount point is gone after the start.
            EXPECT_FALSE(fs::exists(mounted / ".trksetup" / "stage")) << "step " << step;
        }
        EXPECT_GT(kills, 5);
    }
}

TEST_F(MountPoint, AKillAtAnyStepOfAnUndoIsCompletedByTheNextStart) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        int kills = 0;
        for (int step = 1;; ++step) {
            MOUNT_OR_SKIP(layout);
            Ran ran = Run(Script(layout));
            ASSERT_EQ(ran.status, 0) << ran.err;
            const DriveSnapshot completed = SnapshotDrive(c);
            ran = Start(work, {"--drive", "C=" + c.string(), "--undo"},
                        {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}})
                      .Wait();
            if (ran.status != 128 + SIGKILL) {
                EXPECT_EQ(ran.status, 0) << ran.err;
                EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
                break;
            }
            ++kills;
            Ran next = Host("--recover");
            EXPECT_EQ(next.status, 0) << "step " << step << ": " << next.err;
            // Taken back whole, or (killed before its journal) not at all.
            const DriveSnapshot after = SnapshotDrive(c);
            EXPECT_TRUE(SnapshotDifference(before, after).empty() || SnapshotDifference(completed, after).empty())
                << "step " << step << ": " << SnapshotDifference(before, after);
        }
        EXPECT_GT(kills, 3);
    }
}

TEST_F(MountPoint, TheNextStartClearsItsAreaOfWhatAKilledRunLeft) {
    const Layout layout = kLayouts[0];
    const fs::path sentinel = work / "sentinel";
    fs::create_directories(sentinel / "stage");
    testkit::WriteHostFile(sentinel / "stage" / "KEEP.TXT", "keep");
    const DriveSnapshot guarded = SnapshotDrive(sentinel);
    const struct {
        const char* name;
        std::function<void(const fs::path& area)> plant;
    } cases[] = {
        {"a killed run's stage folder", [](const fs::path& area) {
             fs::create_directories(area / "stage" / "SUB");
             testkit::WriteHostFile(area / "stage" / "SUB" / "FLD0000.FL1", std::string(100000, 'x'));
             testkit::WriteHostFile(area / "stage-12-34" / "X.FL1", "x");
         }},
        {"a link as the area, to a folder beside the drive", [&](const fs::path& area) {
             fs::create_directory_symlink(sentinel, area);
         }},
        {"a link as the stage folder", [&](const fs::path& area) {
             fs::create_directories(area);
             fs::create_directory_symlink(sentinel / "stage", area / "stage");
         }},
    };
    for (const auto& planted : cases) {
        SCOPED_TRACE(planted.name);
        MOUNT_OR_SKIP(layout);
        planted.plant(mounted / ".trksetup");
        Ran ran = Host("--recover");
        EXPECT_EQ(ran.status, 0) << ran.err;
        // Cleared, or (a link as the area) set aside, never followed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(mounted / ".trksetup")));
        EXPECT_EQ(SnapshotDifference(guarded, SnapshotDrive(sentinel)), "");
        // A run then stages there as on a fresh mount point.
        ran = Run(Script(layout));
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(SnapshotDifference(guarded, SnapshotDrive(sentinel)), "");
    }
}

TEST_F(MountPoint, ANearlyFullOneIsReportedByTheWriteThatFails) {
    // 16 KiB, of which a file holds 4: room for the copies, not for the folders.
    const Layout layout{"a nearly full data directory", "TROSK", false, true};
    MOUNT_OR_SKIP(layout, "size=16k");
    testkit::WriteHostFile(mounted / "FILLER", std::string(4096, 'x'));
    before = SnapshotDrive(c);
    std::string script = "set 116 C:\\TROSK\nkey enter\nclick 102\nkey enter\nanswer yes\n";
    for (int i = 0; i < 40; ++i) script += "answer ok\n";
    const fs::path scriptFile = work / "full.txt", transcript = work / "full.jsonl";
    testkit::WriteHostFile(scriptFile, script);
    Ran ran = Run(scriptFile.string(), {"--transcript", transcript.string()});
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_EQ(ran.err.find("cannot commit"), std::string::npos) << ran.err;
    std::string error;
    const std::vector<std::string> forms = e2e::Forms(e2e::ReadTranscript(transcript, error));
    EXPECT_EQ(error, "");
    // The setup's own messages for the failed writes, each before the completion message.
    size_t complete = forms.size(), failures = 0;
    for (size_t i = 0; i < forms.size(); ++i) {
        if (forms[i] == e2e::kComplete) complete = i;
        if (forms[i].find("caption=\"Install Error\"") == std::string::npos) continue;
        EXPECT_TRUE(forms[i].find("Unable to write") != std::string::npos ||
                    forms[i].find("Failure on new folder") != std::string::npos)
            << forms[i];
        EXPECT_LT(i, complete) << forms[i];
        ++failures;
    }
    EXPECT_GT(failures, 0u);
    EXPECT_LT(complete, forms.size());
    EXPECT_EQ(forms.back(), "exit code=3");
    // The run's staging gave its room back, and what it wrote is taken back on the full
    // file system (renames take no room).
    EXPECT_FALSE(fs::exists(mounted / ".trksetup" / "stage"));
    ran = Host("--undo");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
}

}  // namespace
