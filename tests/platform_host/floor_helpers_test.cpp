// The floor's small helpers: the errno map, the text helpers, the byte readers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host/sys/bytes.h"
#include "platform/host/sys/doserror.h"
#include "platform/host/sys/mtime.h"
#include "platform/host/sys/text.h"
#include "platform/win/windef.h"

namespace {

using host::sys::DosErrorOf;

TEST(DosErrorOf, MapsEachErrnoToItsDosCode) {
    // The map isn't one to one: several errnos share a DOS code, and EIO falls under
    // ERROR_ACCESS_DENIED. So does 0, which means the result can't tell success from failure; a
    // caller has to know that a call failed before it asks.
    const struct {
        int errnoValue;
        int dosError;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},   {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {EACCES, ERROR_ACCESS_DENIED},    {EPERM, ERROR_ACCESS_DENIED},
        {ELOOP, ERROR_ACCESS_DENIED},     {EXDEV, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ACCESS_DENIED},    {EISDIR, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},     {ENOSPC, ERROR_ACCESS_DENIED},
        {EIO, ERROR_ACCESS_DENIED},       {0, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) EXPECT_EQ(DosErrorOf(c.errnoValue), c.dosError) << "errno " << c.errnoValue;
}

TEST(FloorText, TrimTakesBlanksFromBothEndsOnly) {
    // Both functions take spaces, tabs and carriage returns off the ends, but only TrimLine also
    // takes 0x1A there, in any mix with blanks: "a \x1A \x1A" comes down to "a". Trim stops at a
    // closing 0x1A, so a \r in front of it stays too.
    const struct {
        const char* in;
        const char* trim;
        const char* trimLine;
    } cases[] = {
        {"", "", ""},
        {" \t\r", "", ""},
        {"  a b \t", "a b", "a b"},
        {"\ta\r", "a", "a"},
        {"PATH=C:\\DOS\r\x1A", "PATH=C:\\DOS\r\x1A", "PATH=C:\\DOS"},
        {"a \x1A \x1A", "a \x1A \x1A", "a"},
        {"\x1A" "a", "\x1A" "a", "\x1A" "a"},  // a mark before the text stays
        {"a\nb", "a\nb", "a\nb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::sys::Trim(c.in), c.trim) << '"' << c.in << '"';
        EXPECT_EQ(host::sys::TrimLine(c.in), c.trimLine) << '"' << c.in << '"';
    }
}

TEST(FloorText, SplitAtLeavesOutEmptyPiecesAndKeepsTheRest) {
    using List = std::vector<std::string>;
    // Empty input gives an empty list, not a list with one empty piece.
    EXPECT_EQ(host::sys::SplitAt("", ';'), List{});
    EXPECT_EQ(host::sys::SplitAt(";;", ';'), List{});
    EXPECT_EQ(host::sys::SplitAt("C:\\DOS", ';'), List{"C:\\DOS"});
    EXPECT_EQ(host::sys::SplitAt(";C:\\DOS;;D:\\ ;", ';'), (List{"C:\\DOS", "D:\\ "}));
    EXPECT_EQ(host::sys::SplitAt(" ; ", ';'), (List{" ", " "}));
}

// Control bytes and DEL are shown escaped or masked; bytes from 0x80 up stay, for the
// code pages' letters.
TEST(FloorText, ControlBytesAreFoundEscapedAndMasked) {
    const struct {
        // A std::string, since a plain char pointer would end "n\0m" at its zero byte.
        std::string in;
        bool hasControl;
        // Escaped turns one control byte into four characters, with two upper-case hex digits;
        // Masked puts a single '?' in its place, so the length stays the same.
        const char* escaped;
        const char* masked;
    } cases[] = {
        {"", false, "", ""},
        {"NAME.TXT", false, "NAME.TXT", "NAME.TXT"},
        {"a\nb", true, "a\\x0Ab", "a?b"},
        {"\x1B[2J", true, "\\x1B[2J", "?[2J"},
        {"x\x7F", true, "x\\x7F", "x?"},
        {std::string("n\0m", 3), true, "n\\x00m", "n?m"},
        {"\x80\xE9~ ", false, "\x80\xE9~ ", "\x80\xE9~ "},
    };
    for (const auto& c : cases) {
        // The escaped form labels a failure, so no raw control bytes reach the test's output.
        EXPECT_EQ(host::sys::HasControlByte(c.in), c.hasControl) << c.escaped;
        EXPECT_EQ(host::sys::Escaped(c.in), c.escaped);
        EXPECT_EQ(host::sys::Masked(c.in), c.masked);
    }
}

TEST(FloorBytes, ReadsLittleAndBigEndianNumbers) {
    const unsigned char bytes[] = {0x55, 0xAA, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(host::sys::Le16(bytes), 0xAA55u);
    // The first byte is the lowest here and the highest for Be32 below.
    EXPECT_EQ(host::sys::Le32(bytes), 0x3412AA55ull);
    EXPECT_EQ(host::sys::Be32(bytes), 0x55AA1234ull);
    EXPECT_EQ(host::sys::Le16(bytes + 4), 0xFFFFu);
    EXPECT_EQ(host::sys::Le32(bytes + 4), 0xFFFFFFFFull);  // no sign carried into the top
    EXPECT_EQ(host::sys::Be32(bytes + 4), 0xFFFFFFFFull);
}

TEST(FloorStamp, MtimeOfCountsNanosecondsPastTheEpoch) {
    struct stat st {};
    st.st_mtim.tv_sec = 4102444800;  // 2100-01-01: past 32 bits of seconds
    st.st_mtim.tv_nsec = 999999999;
    // 4102444800 * 1000000000 + 999999999, which still fits a signed 64-bit number.
    EXPECT_EQ(host::sys::MtimeOf(st), 4102444800999999999LL);
}

}  // namespace
