// The line of progress on standard error: shown on a terminal (a pseudo-terminal here),
// counted up in place, its foreign text made printable, cleared when the work ends, and
// nothing at all when standard error is no terminal. The delay before it shows is
// lowered to nothing (or raised) by the tests alone.
#include "platform/host/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/imagedrive.h"
#include "platform/host/sys/confined.h"
#include "tests/support/fixture.h"
#include "tools/mkimage/mkimage.h"

namespace fs = std::filesystem;
using testkit::ReadHostFile;
using testkit::WriteHostFile;

namespace {

// Standard error made a pseudo-terminal (or a pipe) while `work` runs; what reached it.
std::string StandardErrorOf(const std::function<void()>& work, bool terminal) {
    int reader = -1, writer = -1;
    if (terminal) {
        EXPECT_EQ(openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
    } else {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        reader = ends[0];
        writer = ends[1];
    }
    const int saved = dup(2);
    dup2(writer, 2);
    close(writer);
    work();
    dup2(saved, 2);
    close(saved);
    fcntl(reader, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(reader);
    return text;
}

struct Delay {
    explicit Delay(std::chrono::milliseconds delay) { host::SetProgressDelay(delay); }
    ~Delay() { host::SetProgressDelay(std::chrono::milliseconds(1000)); }
};

std::string Program() { return program_invocation_short_name; }

using Scratch = testkit::ImageScratch;

}  // namespace

TEST(Progress, CountsUpInPlaceAndIsClearedOnlyOnATerminal) {
    Delay now(std::chrono::milliseconds(0));
    auto work = [] {
        host::Progress progress("reading C: (a\x1b]0;x\x07.img)");
        ASSERT_TRUE(progress.Due() || isatty(2) == 0);
        progress.Show(41, 100);
        progress.Show(250, 100);            // more than counted: not yet done
        progress.Show(12ULL << 20, 0);      // bytes counted, without a total
        progress.Show(5, 100);              // shorter: it covers the longer line before it
    };
    const std::string prefix = "\r" + Program() + ": reading C: (a?]0;x?.img) ";
    const std::string first = prefix + "41%", second = prefix + "99%", third = prefix + "12 MB";
    std::string fourth = prefix + "5%";
    fourth.resize(third.size(), ' ');
    EXPECT_EQ(StandardErrorOf(work, true),
              first + second + third + fourth + "\r" + std::string(third.size() - 1, ' ') + "\r");
    EXPECT_EQ(StandardErrorOf(work, false), "");
    // Before its delay, work shows nothing.
    Delay later(std::chrono::hours(1));
    EXPECT_EQ(StandardErrorOf([] { EXPECT_FALSE(host::Progress("reading").Due()); }, true), "");
}

TEST(Progress, ShownWhileAnImageIsCheckedReadAndCopied) {
    Scratch s;
    WriteHostFile(s.root / "from" / "WINDOWS" / "WIN.INI", "[windows]\r\n");
    WriteHostFile(s.root / "from" / "BIG.DAT", std::string(300000, 'x'));
    mkimage::Options options;
    options.out = s.root / "disk.img";
    options.volumes = {mkimage::Volume{16, 16384, s.root / "from"}};
    options.partitioned = true;  // the check copies the volume out first
    std::string error;
    ASSERT_TRUE(mkimage::Make(options, error)) << error;
    host::NameImageDrive(options.out.string(), "C:");
    Delay now(std::chrono::milliseconds(0));
    host::ImageDrive drive;
    const std::string opened = StandardErrorOf(
        [&] { EXPECT_EQ(host::OpenImageDrive(options.out.string(), false, drive).status, 0); },
        true);
    const std::string program = "\r" + Program() + ": ";
    EXPECT_NE(opened.find(program + "checking C: (disk.img) "), std::string::npos) << opened;
    // The listing: the bytes of the volume's tables and directories counted.
    EXPECT_NE(opened.find(program + "listing C: (disk.img) "), std::string::npos) << opened;
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), '\r');  // cleared
    EXPECT_EQ(opened.find('\n'), std::string::npos) << opened;
    // A file's bytes, read from the image when it is first opened, at most 99% until done.
    const std::string filled = StandardErrorOf(
        [&] { host::sys::Fd big(host::sys::Open(drive.root + "/BIG.DAT", O_RDONLY)); EXPECT_TRUE(big); }, true);
    const std::string reading = program + "reading C: (disk.img) ";
    const size_t at = filled.find(reading);
    ASSERT_NE(at, std::string::npos) << filled;
    size_t end = at + reading.size();
    while (end < filled.size() && std::isdigit(static_cast<unsigned char>(filled[end]))) ++end;
    const std::string digits = filled.substr(at + reading.size(), end - at - reading.size());
    EXPECT_TRUE(!digits.empty() && std::stoi(digits) <= 99) << filled;
    EXPECT_EQ(filled.substr(end, 1), "%") << filled;
    EXPECT_EQ(filled.back(), '\r');  // cleared
    EXPECT_EQ(filled.find('\n'), std::string::npos) << filled;

    // The commit writes into the image itself: nothing of it is copied.
    WriteHostFile(fs::path(drive.root) / "NEW.TXT", "new");
    std::vector<host::ImageDrive> drives = {drive};
    const std::string committed = StandardErrorOf(
        [&] { EXPECT_EQ(host::CommitImageDrives(drives).status, 0); }, true);
    EXPECT_EQ(committed.find(program + "copying C: (disk.img) "), std::string::npos)
        << committed;

    // Standard error no terminal: the same work writes nothing to it.
    host::CloseImageDrives();
    fs::remove_all(s.root / ".disk.img.trksetup");
    const std::string quiet = StandardErrorOf(
        [&] { EXPECT_EQ(host::OpenImageDrive(options.out.string(), false, drive).status, 0); },
        false);
    EXPECT_EQ(quiet, "");
}
