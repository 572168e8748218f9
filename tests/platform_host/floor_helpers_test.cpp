// The floor's small helpers: the errno map, the text helpers, the byte readers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host/sys/bytes.h"
#include "platform/host/sys/doserror.h"
#include "platform/host/sys/text.h"
#include "platform/win/windef.h"

namespace {

using host::sys::DosErrorOf;

TEST(DosErrorOf, MapsEachErrnoToItsDosCode) {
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
    EXPECT_EQ(host::sys::SplitAt("", ';'), List{});
    EXPECT_EQ(host::sys::SplitAt(";;", ';'), List{});
    EXPECT_EQ(host::sys::SplitAt("C:\\DOS", ';'), List{"C:\\DOS"});
    EXPECT_EQ(host::sys::SplitAt(";C:\\DOS;;D:\\ ;", ';'), (List{"C:\\DOS", "D:\\ "}));
    EXPECT_EQ(host::sys::SplitAt(" ; ", ';'), (List{" ", " "}));
}

TEST(FloorBytes, ReadsLittleAndBigEndianNumbers) {
    const unsigned char bytes[] = {0x55, 0xAA, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(host::sys::Le16(bytes), 0xAA55u);
    EXPECT_EQ(host::sys::Le32(bytes), 0x3412AA55ull);
    EXPECT_EQ(host::sys::Be32(bytes), 0x55AA1234ull);
    EXPECT_EQ(host::sys::Le16(bytes + 4), 0xFFFFu);
    EXPECT_EQ(host::sys::Le32(bytes + 4), 0xFFFFFFFFull);  // no sign carried into the top
    EXPECT_EQ(host::sys::Be32(bytes + 4), 0xFFFFFFFFull);
}

}  // namespace
