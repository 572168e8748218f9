// The rollback journal of an in-place image commit: taken only whole and only with every
// range inside its volumes; written back, it gives the image its bytes and time again and
// writes nothing outside the volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/imagejournal.h"
#include "platform/host/journal.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;

namespace {

// Builds a valid journal shared by the tests below. It holds one range of each shape: saved bytes
// in the first volume, a run of zeros behind them, and saved bytes in the second volume. The table
// of refused edits searches for these numbers as text, so a change here must be made there too.
host::RollbackJournal Sample() {
    host::RollbackJournal j;
    j.image = {2049, 77, 1 << 20, 1700000000123456789LL};
    // The volumes adjoin: the first covers 65536 up to 589824, the second 589824 up to 851968.
    // Both end below the image size of 1048576, which leaves room for ranges that lie in the image
    // but outside the volumes.
    j.volumes = {{65536, 512 * 1024}, {65536 + 512 * 1024, 256 * 1024}};
    host::RollbackRange boot;
    boot.offset = 65536;
    boot.length = 24;
    // The saved bytes hold text that looks like the journal's own closing lines and another range.
    // A reader that searched for "sum" or "end" instead of counting 24 bytes would stop inside
    // them.
    boot.bytes = std::string("\xEB\x3C\x90") + "sum 0\nend\n\nbytes 1 2\n";
    boot.bytes.resize(24, '\n');
    host::RollbackRange zeros;
    zeros.offset = 65536 + 4096;
    zeros.length = 8192;
    zeros.zeros = true;
    host::RollbackRange other;
    other.offset = 65536 + 512 * 1024 + 100;
    other.length = 3;
    other.bytes = "abc";
    j.ranges = {boot, zeros, other};
    return j;
}

// The journal's text with its sum made right again after `body` was changed.
std::string Resummed(std::string body) {
    // The sum covers the whole body, so an edited body gets past the sum check and has to be
    // judged by its ranges.
    return body + "sum " + host::LineSum(body) + "\nend\n";
}
// Cuts before the last "sum ", since the saved bytes of the sample contain an earlier one that a
// search from the front would find.
std::string BodyOf(const std::string& text) { return text.substr(0, text.rfind("sum ")); }

}  // namespace

TEST(RollbackJournal, ReadsBackWhatWasWritten) {
    const host::RollbackJournal j = Sample();
    host::RollbackJournal back;
    std::string why;
    ASSERT_TRUE(host::ParseRollback(host::FormatRollback(j), back, why)) << why;
    EXPECT_EQ(back.image, j.image);
    ASSERT_EQ(back.volumes.size(), 2u);
    EXPECT_EQ(back.volumes[1].offset, j.volumes[1].offset);
    ASSERT_EQ(back.ranges.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.ranges[i].offset, j.ranges[i].offset);
        EXPECT_EQ(back.ranges[i].length, j.ranges[i].length);
        EXPECT_EQ(back.ranges[i].zeros, j.ranges[i].zeros);
        EXPECT_EQ(back.ranges[i].bytes, j.ranges[i].bytes);
    }
    // 24 and 3 saved bytes make 27; the 8192 zeros are kept as a length and do not count.
    EXPECT_EQ(host::SavedBytes(back), 27u);
}

// Damages the text in two ways. First the sum is left as it was, so a cut or changed byte must be
// noticed; then the sum is made right again, so the refusal must come from the contents.
TEST(RollbackJournal, OnlyAWholeJournalInsideItsVolumesIsTaken) {
    const std::string text = host::FormatRollback(Sample());
    host::RollbackJournal j;
    std::string why;
    // Torn at every length, and each byte changed: never taken.
    for (size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_FALSE(host::ParseRollback(text.substr(0, cut), j, why)) << "cut at " << cut;
    for (size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        // Flipping one bit gives a different byte whatever was there, so no round of the loop
        // tests the unchanged text.
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        EXPECT_FALSE(host::ParseRollback(changed, j, why)) << "byte " << at;
    }
    // Whole, with a right sum, but naming what lies outside: refused.
    const std::string body = BodyOf(text);
    // The numbers follow from the sample: 589924 is 65536 + 524288 + 100. A range of 3 bytes at
    // 851966 ends at 851969, one past the second volume. In 64 bits, 18446744073709551615 + 3
    // wraps to 2, so a plain comparison of offset plus length with the end would let it through.
    struct Case {
        const char* name;
        std::string from, to;
    } cases[] = {
        {"a range before the volumes", "bytes 65536 24", "bytes 65000 24"},
        {"a range across a volume's end", "bytes 589924 3", "bytes 851966 3"},
        {"a range past the image", "bytes 589924 3", "bytes 99999999999 3"},
        {"an offset that wraps", "bytes 589924 3", "bytes 18446744073709551615 3"},
        {"a length that wraps", "zeros 69632 8192", "zeros 69632 18446744073709551615"},
        {"a number too large", "bytes 589924 3", "bytes 184467440737095516150 3"},
        {"a volume past the image", "volume 589824 262144", "volume 589824 9999999"},
        {"an empty range", "zeros 69632 8192", "zeros 69632 0"},
        {"bytes cut short", "bytes 589924 3", "bytes 589924 4"},
        {"a range before any volume", "volume 65536 524288\n", "zeros 65536 512\nvolume 65536 524288\n"},
        {"a second image line", "volume 65536 524288\n", "volume 65536 524288\nimage 1 2 3 4\n"},
        {"a negative field", "bytes 589924 3", "bytes -589924 3"},
    };
    for (const Case& c : cases) {
        std::string changed = body;
        const size_t at = changed.find(c.from);
        // An edit whose text is not found would leave the journal valid, so a stale table entry is
        // reported by name here.
        ASSERT_NE(at, std::string::npos) << c.name;
        changed.replace(at, c.from.size(), c.to);
        EXPECT_FALSE(host::ParseRollback(Resummed(changed), j, why)) << c.name;
    }
    // The unedited body with its sum computed the same way is taken, which shows that the refusals
    // above come from the edits.
    EXPECT_TRUE(host::ParseRollback(Resummed(body), j, why)) << why;
}

TEST(RollbackJournal, WrittenBackItGivesTheImageItsBytesAndTimeAndNothingElse) {
    testkit::ImageScratch s;
    const fs::path image = s.root / "disk.img";
    std::string before(1 << 20, '\0');
    // The pattern changes from byte to byte and repeats after 256, so bytes restored a little off
    // their place show up.
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 7 + 1);
    testkit::WriteHostFile(image, before);
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    host::RollbackJournal j = Sample();
    // The odd 250 nanoseconds make sure the time is restored below the second; both parts are
    // checked after the write.
    j.image.mtimeNs = 1600000000LL * 1000000000LL + 250;
    j.ranges[0].bytes = before.substr(65536, 24);
    j.ranges[2].bytes = before.substr(j.ranges[2].offset, 3);
    // The image as a commit left it: what the ranges cover changed.
    std::string changed = before;
    for (const host::RollbackRange& r : j.ranges)
        for (unsigned long long i = r.offset; i < r.offset + r.length; ++i) changed[i] = 'X';
    ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    int error = 0;
    ASSERT_TRUE(host::WriteRollback(fd, j, error)) << error;
    std::string expected = before;
    // The range marked as zeros comes back as zeros, not as the pattern the file started with,
    // because the journal has no other bytes for it.
    for (unsigned long long i = 0; i < 8192; ++i) expected[69632 + i] = '\0';  // the zeros
    EXPECT_TRUE(testkit::ReadHostFile(image) == expected);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);

    // A journal made in memory with a range outside its volumes is refused before it
    // writes anything.
    host::RollbackJournal outside = j;
    // The bad ranges stand first and last around the good ones. The last starts 2 bytes before the
    // end of the image and is 4 long.
    outside.ranges.insert(outside.ranges.begin(), host::RollbackRange{0, 4, false, "MBR!"});
    outside.ranges.push_back(host::RollbackRange{(1 << 20) - 2, 4, false, "tail"});
    const std::string now = testkit::ReadHostFile(image);
    // Marks the place of the first good range. Had the refused call written the good ranges before
    // finding the bad one, these four bytes would be gone.
    ASSERT_EQ(pwrite(fd, "YYYY", 4, 65536), 4);
    EXPECT_FALSE(host::WriteRollback(fd, outside, error));
    std::string expectedNow = now;
    expectedNow.replace(65536, 4, "YYYY");
    EXPECT_TRUE(testkit::ReadHostFile(image) == expectedNow);
    close(fd);
}
