// The built program on the demo's C: drive in the formats emulators write (qcow2, a qcow2
// overlay, a dynamic VHD, VDI, VMDK): a run leaves what a run on a raw image leaves, the
// image keeps its format and passes qemu-img check, --undo puts the volume back, a kill
// during the commit is completed by the next start, and what cannot be written safely (a
// compressed or encrypted image, a backing file missing or outside the image's folder) is
// refused with 64. Skipped where qemu-img is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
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

bool HaveQemuImg() {
    std::string out, error;
    return mkimage::Run({"qemu-img", "--version"}, out, error) &&
           mkimage::Run({"qemu-io", "--version"}, out, error);
}

// One image of the demo's C: drive in a format: `make` writes it (from the raw image).
struct Format {
    const char* name;
    const char* file;    // its name in the test's folder
    const char* format;  // what qemu-img info tells
    std::vector<std::string> convert;  // qemu-img convert's options, or empty: an overlay
};

const Format kFormats[] = {
    {"qcow2", "disk.qcow2", "qcow2", {"-O", "qcow2"}},
    {"a dynamic VHD", "disk.vhd", "vpc", {"-O", "vpc", "-o", "subformat=dynamic"}},
    {"VDI", "disk.vdi", "vdi", {"-O", "vdi"}},
    {"VMDK", "disk.vmdk", "vmdk", {"-O", "vmdk"}},
    {"a qcow2 overlay on a qcow2 backing file", "overlay.qcow2", "qcow2", {}},
};

class FormatRuns : public e2e::DemoFixture {
protected:
    void SetUp() override {
        if (!HaveQemuImg()) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
        DemoFixture::SetUp();
        before = SnapshotDrive(demoC);
        testkit::CopyTree(demoC, work / "folder");
        Ran ran = Start(work, {"--drive", "C=" + (work / "folder").string(), "--script", demoScript})
                      .Wait();
        ASSERT_EQ(ran.status, 0) << ran.err;
        summary = ran.err;
        completed = SnapshotDrive(work / "folder");
        options.out = work / "disk.img";
        options.volumes = {mkimage::Volume{16, 20480, demoC}};
        options.partitioned = true;
        std::string error;
        ASSERT_TRUE(mkimage::Make(options, error)) << error;
    }

    void Qemu(const std::vector<std::string>& argv) {
        std::string out, error;
        ASSERT_TRUE(mkimage::Run(argv, out, error)) << argv[1] << ": " << error;
    }

    // A fresh image of the demo's C: drive in `format`; its backing file, for an overlay,
    // is base.qcow2 beside it.
    fs::path Make(const Format& format) {
        const fs::path image = work / format.file;
        std::error_code ignored;
        fs::remove(image, ignored);
        fs::remove_all(work / ("." + std::string(format.file) + ".trksetup"), ignored);
        if (format.convert.empty()) {
            fs::remove(work / "base.qcow2", ignored);
            Qemu({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", options.out.string(),
                  (work / "base.qcow2").string()});
            Qemu({"qemu-img", "create", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2",
                  image.string()});
        } else {
            std::vector<std::string> argv = {"qemu-img", "convert", "-f", "raw"};
            argv.insert(argv.end(), format.convert.begin(), format.convert.end());
            argv.push_back(options.out.string());
            argv.push_back(image.string());
            Qemu(argv);
        }
        return image;
    }

    // What the image's volume holds, read back through its raw disk.
    DriveSnapshot Snapshot(const fs::path& image) {
        const fs::path raw = work / "back.raw", out = work / "extracted";
        std::error_code ignored;
        fs::remove(raw, ignored);
        fs::remove_all(out, ignored);
        std::string text, error;
        EXPECT_TRUE(mkimage::Run({"qemu-img", "convert", "-O", "raw", image.string(), raw.string()},
                                 text, error))
            << error;
        EXPECT_TRUE(mkimage::CopyOut(raw, mkimage::PartitionOffset(options, 1), out, error)) << error;
        std::string report;
        EXPECT_TRUE(mkimage::CheckVolume(raw, mkimage::PartitionOffset(options, 1), 20480 * 1024ULL,
                                         report))
            << report;
        DriveSnapshot snapshot = SnapshotDrive(out);
        fs::remove_all(out, ignored);
        fs::remove(raw, ignored);
        return snapshot;
    }

    nlohmann::json Info(const fs::path& image) {
        std::string out, error;
        EXPECT_TRUE(mkimage::Run({"qemu-img", "info", "--output=json", image.string()}, out, error))
            << error;
        return nlohmann::json::parse(out, nullptr, false);
    }

    // The image keeps its format (a VHD stays dynamic, an overlay names its backing file as
    // before) and passes qemu-img check where the format has checks.
    void ExpectSound(const Format& format, const fs::path& image, const std::string& when) {
        const nlohmann::json info = Info(image);
        EXPECT_EQ(info.value("format", ""), format.format) << format.name << " " << when;
        if (format.convert.empty()) {
            EXPECT_EQ(info.value("backing-filename", ""), "base.qcow2") << format.name << " " << when;
        }
        if (std::string(format.format) == "vpc") {
            const std::string bytes = testkit::ReadHostFile(image);
            ASSERT_GE(bytes.size(), 512u);
            EXPECT_EQ(bytes.substr(0, 8), "conectix") << when;
            EXPECT_EQ(static_cast<int>(bytes[63]), 3) << when << ": no longer a dynamic VHD";
            return;  // qemu-img has no check of VHDs
        }
        std::string out, error;
        EXPECT_TRUE(mkimage::Run({"qemu-img", "check", "-f", format.format, image.string()}, out, error))
            << format.name << " " << when << ": " << error << out;
    }

    Ran Run(const fs::path& image, std::vector<std::string> extra = {},
            const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> args = {"--drive", "C=" + image.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(work, args, environment).Wait();
    }

    mkimage::Options options;
    DriveSnapshot before, completed;
    std::string summary;
};

}  // namespace

TEST_F(FormatRuns, EachFormatRunsAndUndoesAsARawImage) {
    for (const Format& format : kFormats) {
        const fs::path image = Make(format);
        const std::string base =
            format.convert.empty() ? testkit::ReadHostFile(work / "base.qcow2") : std::string();
        Ran ran = Run(image, {"--script", demoScript});
        EXPECT_EQ(ran.status, 0) << format.name << ": " << ran.err;
        EXPECT_EQ(ran.err, summary) << format.name;
        EXPECT_EQ(SnapshotDifference(completed, Snapshot(image)), "") << format.name;
        ExpectSound(format, image, "after the run");
        Ran undo = Run(image, {"--undo"});
        EXPECT_EQ(undo.status, 0) << format.name << ": " << undo.err;
        EXPECT_EQ(SnapshotDifference(before, Snapshot(image)), "") << format.name;
        ExpectSound(format, image, "after the undo");
        if (format.convert.empty()) {
            // The backing file is only read.
            EXPECT_TRUE(testkit::ReadHostFile(work / "base.qcow2") == base) << format.name;
        }
    }
}

// Another program (an emulator) writing into the image between two runs: the next run
// reads the volume again from what the image holds.
TEST_F(FormatRuns, AnImageAnotherProgramWroteIsReadAgain) {
    const Format& format = kFormats[0];
    const fs::path image = Make(format);
    ASSERT_EQ(Run(image, {"--script", demoScript}).status, 0);
    // The emulator's write: the raw disk with a new file, converted back into the image.
    const fs::path raw = work / "edit.raw";
    Qemu({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", image.string(), raw.string()});
    testkit::WriteHostFile(work / "NOTE.TXT", "written by the emulator\r\n");
    std::string out, error;
    ASSERT_TRUE(mkimage::Run({"mcopy", "-i",
                              raw.string() + "@@" + std::to_string(mkimage::PartitionOffset(options, 1)),
                              (work / "NOTE.TXT").string(), "::/NOTE.TXT"},
                             out, error))
        << error;
    fs::remove(image);
    Qemu({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw.string(), image.string()});
    const DriveSnapshot written = Snapshot(image);
    ASSERT_EQ(written.count("NOTE.TXT"), 1u);
    // The undo takes back the run and keeps the emulator's file.
    Ran ran = Run(image, {"--undo"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    DriveSnapshot undone = Snapshot(image);
    ASSERT_EQ(undone.count("NOTE.TXT"), 1u);
    EXPECT_EQ(undone.at("NOTE.TXT"), "written by the emulator\r\n");
    undone.erase("NOTE.TXT");
    EXPECT_EQ(SnapshotDifference(before, undone), "");
    ExpectSound(format, image, "after the emulator's write");
}

TEST_F(FormatRuns, AKillDuringTheCommitIsCompletedByTheNextStart) {
    for (const Format& format : kFormats) {
        int kills = 0, completions = 0;
        for (int step = 1;; ++step) {
            const fs::path image = Make(format);
            Ran ran = Run(image, {"--script", demoScript},
                          {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}});
            if (ran.status != 128 + SIGKILL) {
                EXPECT_EQ(ran.status, 0) << format.name << ": " << ran.err;
                EXPECT_EQ(SnapshotDifference(completed, Snapshot(image)), "") << format.name;
                break;
            }
            ++kills;
            const DriveSnapshot killed = Snapshot(image);
            EXPECT_TRUE(SnapshotDifference(before, killed).empty() ||
                        SnapshotDifference(completed, killed).empty())
                << format.name << " step " << step << ": a half-made installation in the image";
            const fs::path cache = work / ("." + std::string(format.file) + ".trksetup") / "p1" / "drive";
            const bool begun = fs::exists(cache / ".trksetup" / "journal") ||
                               !SnapshotDifference(before, testkit::SnapshotImageCache(cache, before)).empty();
            Ran next = Run(image, {"--recover"});
            EXPECT_EQ(next.status, 0) << format.name << " step " << step << ": " << next.err;
            EXPECT_EQ(SnapshotDifference(begun ? completed : before, Snapshot(image)), "")
                << format.name << " step " << step;
            ExpectSound(format, image, "after the kill at step " + std::to_string(step));
            if (begun) ++completions;
        }
        EXPECT_GT(completions, 20) << format.name;
        EXPECT_GT(kills, completions) << format.name;
    }
}

TEST_F(FormatRuns, WhatCannotBeWrittenSafelyIsRefused) {
    // A sentinel beside the images' folder: a backing file named there is never read.
    const fs::path images = work / "images", sentinel = work / "sentinel";
    fs::create_directories(images);
    fs::create_directories(sentinel);
    const std::string secret = "not for any image\n";
    testkit::WriteHostFile(sentinel / "secret.img", secret);
    const std::string raw = options.out.string();
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> make;
        const char* reason;
    } cases[] = {
        {"a compressed qcow2", "compressed.qcow2",
         [&](const fs::path& p) { Qemu({"qemu-img", "convert", "-f", "raw", "-c", "-O", "qcow2", raw, p.string()}); },
         "it is a compressed qcow2 image"},
        {"an encrypted qcow2", "encrypted.qcow2",
         [&](const fs::path& p) {
             Qemu({"qemu-img", "convert", "--object", "secret,id=key,data=password", "-f", "raw",
                   "-O", "qcow2", "-o", "encrypt.format=luks,encrypt.key-secret=key", raw, p.string()});
         },
         "it is encrypted"},
        {"an overlay whose backing file is missing", "orphan.qcow2",
         [&](const fs::path& p) {
             Qemu({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, (images / "gone.qcow2").string()});
             Qemu({"qemu-img", "create", "-f", "qcow2", "-b", "gone.qcow2", "-F", "qcow2", p.string()});
             fs::remove(images / "gone.qcow2");
         },
         "its backing file " },
        {"an overlay whose backing file lies outside its folder", "outside.qcow2",
         [&](const fs::path& p) {
             Qemu({"qemu-img", "create", "-f", "qcow2", "-b", "../sentinel/secret.img", "-F", "raw",
                   "-o", "size=20M", p.string()});
         },
         "which lies outside its folder"},
        {"an overlay naming its backing file by an absolute path elsewhere", "absolute.qcow2",
         [&](const fs::path& p) {
             Qemu({"qemu-img", "create", "-f", "qcow2", "-b", (sentinel / "secret.img").string(), "-F",
                   "raw", "-o", "size=20M", p.string()});
         },
         "which lies outside its folder"},
        {"an overlay whose backing file is a link", "linked.qcow2",
         [&](const fs::path& p) {
             fs::create_symlink(sentinel / "secret.img", images / "link.img");
             Qemu({"qemu-img", "create", "-f", "qcow2", "-b", "link.img", "-F", "raw", "-o",
                   "size=20M", p.string()});
         },
         "a link"},
        {"a differencing VHD", "child.vhd",
         [&](const fs::path& p) {
             Qemu({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", raw,
                   p.string()});
             std::string bytes = testkit::ReadHostFile(p);
             bytes[63] = 4;  // the disk type of the footer's copy at the start
             bytes[bytes.size() - 512 + 63] = 4;
             testkit::WriteHostFile(p, bytes);
         },
         "differencing VHD"},
        {"a VMDK whose data lie in another file", "flat.vmdk",
         [&](const fs::path& p) {
             Qemu({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicFlat",
                   raw, p.string()});
         },
         "only a VMDK in one file"},
    };
    for (const Case& c : cases) {
        const fs::path image = images / c.file;
        c.make(image);
        const std::string bytes = testkit::ReadHostFile(image);
        Ran ran = Run(image, {"--script", demoScript});
        EXPECT_EQ(ran.status, 64) << c.name << ": " << ran.err;
        EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find(c.reason), std::string::npos) << c.name << ": " << ran.err;
        EXPECT_TRUE(testkit::ReadHostFile(image) == bytes) << c.name;
        EXPECT_FALSE(fs::exists(images / ("." + std::string(c.file) + ".trksetup"))) << c.name;
    }
    EXPECT_EQ(testkit::ReadHostFile(sentinel / "secret.img"), secret);
    EXPECT_EQ(std::distance(fs::directory_iterator(sentinel), fs::directory_iterator()), 1);
}

// qemu-img and qemu-io are handed the image under names the program makes, never the
// user's path, and always with the format forced; a raw image never reaches them.
TEST_F(FormatRuns, QemuGetsDescriptorsAndTheFormatNeverAUsersPath) {
    const fs::path bin = work / "bin", log = work / "qemu.log";
    fs::create_directories(bin);
    for (const char* tool : {"qemu-img", "qemu-io"}) {
        std::string real, error;
        ASSERT_TRUE(mkimage::Run({"sh", "-c", std::string("command -v ") + tool}, real, error));
        while (!real.empty() && real.back() == '\n') real.pop_back();
        testkit::WriteHostFile(bin / tool, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() +
                                               "'\nexec '" + real + "' \"$@\"\n");
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
    const std::map<std::string, std::string> path = {
        {"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    // A raw disk: no call at all, also when its boot code begins as a qcow2 header that
    // names a backing file elsewhere (a guest may write any bytes there).
    testkit::WriteHostFile(work / "secret.img", std::string(1 << 20, 'S'));
    Qemu({"qemu-img", "create", "-f", "qcow2", "-b", (work / "secret.img").string(), "-F", "raw",
          (work / "lure.qcow2").string(), "20M"});
    std::string raw = testkit::ReadHostFile(options.out);
    raw.replace(0, 446, testkit::ReadHostFile(work / "lure.qcow2").substr(0, 446));
    testkit::WriteHostFile(work / "raw.img", raw);
    fs::remove(work / "lure.qcow2");
    Ran ran = Run(work / "raw.img", {"--script", demoScript}, path);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_FALSE(fs::exists(log));
    std::string error;
    ASSERT_TRUE(mkimage::CopyOut(work / "raw.img", mkimage::PartitionOffset(options, 1),
                                 work / "raw-out", error))
        << error;
    EXPECT_EQ(SnapshotDifference(completed, SnapshotDrive(work / "raw-out")), "");
    EXPECT_EQ(testkit::ReadHostFile(work / "raw.img").substr(0, 4), "QFI\xfb");
    for (const Format& format : {kFormats[0], kFormats[4]}) {
        const fs::path image = Make(format);
        ran = Run(image, {"--script", demoScript}, path);
        EXPECT_EQ(ran.status, 0) << format.name << ": " << ran.err;
        ran = Run(image, {"--undo"}, path);
        EXPECT_EQ(ran.status, 0) << format.name << ": " << ran.err;
    }
    const std::string calls = testkit::ReadHostFile(log);
    EXPECT_NE(calls.find("convert"), std::string::npos) << calls;
    EXPECT_NE(calls.find("write -s"), std::string::npos) << calls;
    EXPECT_EQ(calls.find(work.string()), std::string::npos) << calls;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const bool forced = line.find("json:{") != std::string::npos || line.find(" -f ") != std::string::npos;
        EXPECT_TRUE(forced) << "a call that lets qemu probe the format: " << line;
    }
}

// A backing file in the image's folder or below it is read however the overlay names it:
// by a relative name through a subfolder, or by an absolute path inside the folder.
TEST_F(FormatRuns, ABackingFileInTheImagesFolderIsReadHoweverItIsNamed) {
    fs::create_directories(work / "bases");
    Qemu({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", options.out.string(),
          (work / "bases" / "win.qcow2").string()});
    const std::string base = testkit::ReadHostFile(work / "bases" / "win.qcow2");
    for (const std::string& name : {std::string("bases/win.qcow2"), (work / "bases" / "win.qcow2").string()}) {
        const fs::path image = work / "child.qcow2";
        std::error_code ignored;
        fs::remove(image, ignored);
        fs::remove_all(work / ".child.qcow2.trksetup", ignored);
        Qemu({"qemu-img", "create", "-f", "qcow2", "-b", name, "-F", "qcow2", image.string()});
        Ran ran = Run(image, {"--script", demoScript});
        EXPECT_EQ(ran.status, 0) << name << ": " << ran.err;
        EXPECT_EQ(SnapshotDifference(completed, Snapshot(image)), "") << name;
        EXPECT_EQ(Info(image).value("backing-filename", ""), name);
        ran = Run(image, {"--undo"});
        EXPECT_EQ(ran.status, 0) << name << ": " << ran.err;
        EXPECT_EQ(SnapshotDifference(before, Snapshot(image)), "") << name;
        EXPECT_TRUE(testkit::ReadHostFile(work / "bases" / "win.qcow2") == base) << name;
    }
}

// A commit whose copy cannot be written (qemu-io fails, or writes what does not read back)
// leaves the image as it was, takes the run back (74), and the next run completes.
TEST_F(FormatRuns, ACommitThatCannotWriteTheCopyLeavesTheImageAsItWas) {
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    std::string real, error;
    ASSERT_TRUE(mkimage::Run({"sh", "-c", "command -v qemu-io"}, real, error));
    while (!real.empty() && real.back() == '\n') real.pop_back();
    const std::map<std::string, std::string> path = {
        {"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    struct Case {
        const char* name;
        std::string script;
        const char* reason;
    } cases[] = {
        {"qemu-io fails", "#!/bin/sh\necho 'write failed: Input/output error' >&2\nexit 1\n", "qemu-io"},
        // Writes every range one byte off: the copy does not read back as the raw disk.
        {"qemu-io writes elsewhere",
         "#!/bin/sh\nargs=''\nfor a in \"$@\"; do\n  case \"$a\" in\n    write*) set -- $a; a=\"$1 $2 $3 $(($4 + 512)) $5\" ;;\n  esac\n"
         "  args=\"$args\n$a\"\ndone\nIFS='\n'\nexec '" + real + "' $args\n",
         "does not read back"},
    };
    for (const Case& c : cases) {
        const fs::path image = Make(kFormats[0]);
        const std::string bytes = testkit::ReadHostFile(image);
        testkit::WriteHostFile(bin / "qemu-io", c.script);
        fs::permissions(bin / "qemu-io", fs::perms::owner_all);
        Ran ran = Run(image, {"--script", demoScript}, path);
        EXPECT_EQ(ran.status, 74) << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find(c.reason), std::string::npos) << c.name << ": " << ran.err;
        EXPECT_TRUE(testkit::ReadHostFile(image) == bytes) << c.name;
        EXPECT_EQ(SnapshotDifference(before, Snapshot(image)), "") << c.name;
        EXPECT_FALSE(fs::exists(work / ".disk.qcow2.trksetup" / "image.fmt")) << c.name;
        ran = Run(image, {"--script", demoScript});
        EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
        EXPECT_EQ(SnapshotDifference(completed, Snapshot(image)), "") << c.name;
        ExpectSound(kFormats[0], image, std::string("after ") + c.name);
    }
}
