// The profile calls as Windows answers them, on files written byte by byte, and the
// bytes a write leaves in the file.
#include <gtest/gtest.h>


#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/host/host.h"
#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::TempInstall;

namespace {

// The file most of the read tests work on. It has a duplicate key and section, a line without "=",
// a nameless key, quotes of several kinds, and no line end after the last line. The key lists and
// their byte counts follow from it, so a new key in [Other] changes the KeyLists test as well.
const char kSample[] =
    "; leading comment\r\n"
    "[Sect]\r\n"
    "  Key1 = value one  \r\n"
    "KEY2=v2\r\n"
    "noequals\r\n"
    ";key3=commented\r\n"
    "key2=second\r\n"
    "=nameless\r\n"
    "\r\n"
    "[sect]\r\n"
    "key4=in the duplicate section\r\n"
    "[ Other ]\r\n"
    "q=\"quoted \"\r\n"
    "sq='x'\r\n"
    "dq=''y''\r\n"
    "half=\"open\r\n"
    "empty=\r\n"
    "blank=   \r\n"
    "num1=+1\r\n"
    "num2=42A9\r\n"
    "num3=-0\r\n"
    "num4=B4\r\n"
    "num5= 17 \r\n"
    "neg=-1\r\n"
    "big=70000\r\n"
    "sign=-\r\n"
    "[Last]\r\n"
    "end=no line end";

// Calls GetPrivateProfileString and returns the whole buffer, not just the text. Callers take
// c_str() for one value or a counted substring for a key list, since a list has zero bytes inside
// it.
std::string Get(const char* section, const char* key, const char* fallback, int size,
                const char* file, int* count) {
    // The 8 extra bytes and the '#' filling show a write past the size given to the call: the byte
    // at index size must still be '#'.
    std::string buffer(static_cast<size_t>(size) + 8, '#');
    *count = GetPrivateProfileString(section, key, fallback, buffer.data(), size, file);
    return buffer;
}

}  // namespace

TEST(ProfileRead, Values) {
    TempInstall install;
    install.write("c/WINDOWS/SAMPLE.INI", kSample);
    // Three cases are easy to mix up: a key with an empty value gives "", a key that is not there
    // gives the default, and a null default counts as "". In "dq" one pair of quotes is taken off,
    // so ''y'' gives 'y'; "half" has no closing quote and keeps the one it has.
    struct Case {
        const char* section;
        const char* key;
        const char* fallback;
        const char* expected;
    } cases[] = {
        {"Sect", "Key1", "d", "value one"},       // blanks around key and value
        {"SECT", "key1", "d", "value one"},       // case of section and key
        {"Sect", "key2", "d", "v2"},              // the first of duplicate keys
        {"Sect", "noequals", "d", "d"},           // a line without '=' is no key
        {"Sect", ";key3", "d", "d"},              // a comment is no key
        {"Sect", "", "d", "d"},
        {"Sect", "key4", "d", "d"},               // a later duplicate section is not read
        {" sect ", "KEY1", "d", "value one"},
        {"Other", "q", "d", "quoted "},           // enclosing quotes are dropped
        {"other", "SQ", "d", "x"},
        {"Other", "dq", "d", "'y'"},              // doubled quotes keep one pair
        {"Other", "half", "d", "\"open"},
        {"Other", "empty", "d", ""},              // present and empty: not the default
        {"Other", "blank", "d", ""},
        {"Last", "end", "d", "no line end"},      // last line without line end
        {"Missing", "end", "fallback", "fallback"},
        {"Missing", "end", "fallback   ", "fallback"},  // trailing blanks of the default
        {"Missing", "end", nullptr, ""},
    };
    for (const Case& c : cases) {
        // Starts at -1, a count none of the cases expects, so a result left unset cannot pass.
        int count = -1;
        std::string buffer = Get(c.section, c.key, c.fallback, 64, "sample.ini", &count);
        EXPECT_STREQ(buffer.c_str(), c.expected) << c.section << "/" << c.key;
        EXPECT_EQ(count, static_cast<int>(std::strlen(c.expected))) << c.section << "/" << c.key;
    }
}

// The size includes the final zero: with 9 bytes, "value one" gives 8 characters and the zero, and
// the count is 8. With 1 byte there is room for the zero alone.
TEST(ProfileRead, ValuesAreCutAtTheBuffer) {
    TempInstall install;
    install.write("c/WINDOWS/SAMPLE.INI", kSample);
    struct Case {
        int size;
        const char* expected;
        int count;
    } cases[] = {{64, "value one", 9}, {10, "value one", 9}, {9, "value on", 8},
                 {4, "val", 3},        {1, "", 0}};
    for (const Case& c : cases) {
        int count = -1;
        std::string buffer = Get("Sect", "Key1", "", c.size, "sample.ini", &count);
        EXPECT_STREQ(buffer.c_str(), c.expected) << c.size;
        EXPECT_EQ(count, c.count) << c.size;
        EXPECT_EQ(buffer[static_cast<size_t>(c.size)], '#') << "wrote past the buffer, size " << c.size;
    }
    char untouched = '#';
    // With size 0 there is not even room for the zero, so the buffer must stay untouched.
    EXPECT_EQ(GetPrivateProfileString("Sect", "Key1", "", &untouched, 0, "sample.ini"), 0);
    EXPECT_EQ(untouched, '#');
    // The default is cut the same way.
    int count = -1;
    EXPECT_STREQ(Get("No", "No", "abcdef", 4, "sample.ini", &count).c_str(), "abc");
    EXPECT_EQ(count, 3);
}

// A null key asks for the names of the keys in a section, each with a zero behind it and one more
// zero at the end. The count includes the zero after each name but not the last one.
TEST(ProfileRead, KeyLists) {
    TempInstall install;
    install.write("c/WINDOWS/SAMPLE.INI", kSample);
    struct Case {
        const char* section;
        int size;
        // Built with an explicit length, as a string made from the bare literal would end at its
        // first zero byte.
        std::string expected;  // the bytes up to and including the final zero
        int count;
    } cases[] = {
        // Keys in file order, the first of duplicates only, no comment, no nameless key.
        {"sect", 64, std::string("Key1\0KEY2\0\0", 11), 10},
        {"Sect", 11, std::string("Key1\0KEY2\0\0", 11), 10},
        // Cut: the whole names that fit before the final zero byte.
        {"Sect", 10, std::string("Key1\0\0", 6), 5},
        {"Sect", 7, std::string("Key1\0\0", 6), 5},
        {"Sect", 6, std::string("Key1\0\0", 6), 5},
        {"Sect", 5, std::string("\0\0", 2), 0},
        {"Sect", 2, std::string("\0\0", 2), 0},
        {"Sect", 1, std::string("\0", 1), 0},
        {"Last", 64, std::string("end\0\0", 5), 4},
        {"Missing", 64, std::string("\0\0", 2), 0},
    };
    for (const Case& c : cases) {
        int count = -1;
        // The default plays no part in a list: a missing section gives an empty list, not
        // "default".
        std::string buffer = Get(c.section, nullptr, "default", c.size, "sample.ini", &count);
        EXPECT_EQ(buffer.substr(0, c.expected.size()), c.expected) << c.section << " " << c.size;
        EXPECT_EQ(count, c.count) << c.section << " " << c.size;
        EXPECT_EQ(buffer[static_cast<size_t>(c.size)], '#') << c.size;
    }
    int count = -1;
    // The 14 names with their zeros take 63 bytes. The comparison covers one more, the final zero,
    // which makes the 64 of the expected string.
    std::string all = Get("Other", nullptr, "", 256, "sample.ini", &count);
    EXPECT_EQ(all.substr(0, static_cast<size_t>(count) + 1),
              std::string("q\0sq\0dq\0half\0empty\0blank\0num1\0num2\0num3\0num4\0num5\0neg\0"
                          "big\0sign\0\0",
                          64));
}

TEST(ProfileRead, Numbers) {
    TempInstall install;
    install.write("c/WINDOWS/SAMPLE.INI", kSample);
    struct Case {
        const char* key;
        int fallback;
        // The result is 16 bits wide without a sign: -1 becomes 65535, 70000 becomes 4464, and a
        // default of -3 becomes 65533. A key that is present but has no digits gives 0, not the
        // default.
        UINT expected;
    } cases[] = {
        {"num1", 9, 1},       // "+1"
        {"num2", 9, 42},      // "42A9": digits up to the first other character
        {"num3", 9, 0},       // "-0"
        {"num4", 9, 0},       // "B4": present, no digits
        {"num5", 9, 17},      // blanks around the value
        {"neg", 9, 65535},    // -1 as its low 16 bits
        {"big", 9, 70000 & 0xFFFF},
        {"sign", 9, 0},
        {"empty", 9, 0},
        {"q", 9, 0},
        {"missing", 9, 9},    // the default
        {"missing", -3, 65533},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetPrivateProfileInt("Other", c.key, c.fallback, "sample.ini"), c.expected)
            << c.key;
    }
    // Shows how a caller gets a negative number back: by reading the 16 bits as signed.
    EXPECT_EQ(static_cast<int16_t>(GetPrivateProfileInt("Other", "neg", 0, "sample.ini")), -1);
    // The key exists in the sample but the file asked for does not, so the default is returned.
    EXPECT_EQ(GetPrivateProfileInt("Other", "num1", 5, "missing.ini"), 5u);
}

// Reading reports no error: a missing file, a missing folder and an invalid name all look like an
// empty profile. The last check makes sure that a read does not create the file.
TEST(ProfileRead, MissingFileReadsEmpty) {
    TempInstall install;
    int count = -1;
    EXPECT_STREQ(Get("A", "k", "d", 16, "none.ini", &count).c_str(), "d");
    EXPECT_EQ(count, 1);
    // An empty list still ends in two zeros, and its count is 0.
    EXPECT_EQ(Get("A", nullptr, "d", 16, "none.ini", &count).substr(0, 2), std::string("\0\0", 2));
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(Get("A", "k", "d", 16, "C:\\NO\\DIR\\NONE.INI", &count).c_str(), "d");
    EXPECT_STREQ(Get("A", "k", "d", 16, "BAD NAME.INI", &count).c_str(), "d");
    EXPECT_FALSE(install.exists("c/WINDOWS/NONE.INI"));
}

TEST(ProfileRead, FileNames) {
    TempInstall install;
    install.write("c/WINDOWS/zezizedo.ini", "[A]\r\nk=windows\r\n");
    install.write("c/TROSK/OWN.INI", "[A]\r\nk=trosk\r\n");
    // Drive A: holds the current directory here, which is why ".\rel.ini" finds this file and the
    // bare "rel.ini" does not.
    install.write("a/REL.INI", "[A]\r\nk=current\r\n");
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"zezizedo.INI", "windows"},          // a bare name lies in the Windows directory
        {"ZEZIZEDO.ini", "windows"},
        {"C:\\WINDOWS\\ZEZIZEDO.INI", "windows"},
        {"c:\\trosk\\own.ini", "trosk"},       // a DOS path is resolved
        {".\\rel.ini", "current"},            // relative to the current directory
        {"rel.ini", "none"},                  // bare: not the current directory
    };
    for (const Case& c : cases) {
        int count = -1;
        EXPECT_STREQ(Get("A", "k", "none", 32, c.file, &count).c_str(), c.expected) << c.file;
    }
    // The existing file has a lower-case name. The write must go into it and keep its spelling,
    // not add an upper-case file beside it.
    EXPECT_TRUE(WritePrivateProfileString("A", "k", "new", "ZEZIZEDO.INI"));
    int count = -1;
    EXPECT_STREQ(Get("A", "k", "", 32, "zezizedo.ini", &count).c_str(), "new");
    EXPECT_EQ(install.read("c/WINDOWS/zezizedo.ini"), "[A]\r\nk=new\r\n");
    EXPECT_FALSE(install.exists("c/WINDOWS/ZEZIZEDO.INI"));
}

TEST(ProfileRead, WinIni) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[Extensions]\r\ntxt=notepad.exe ^.txt\r\n");
    char buffer[64];
    // "notepad.exe ^.txt" has 17 characters.
    EXPECT_EQ(GetProfileString("extensions", "TXT", "", buffer, sizeof buffer), 17);
    EXPECT_STREQ(buffer, "notepad.exe ^.txt");
    EXPECT_TRUE(WriteProfileString("Extensions", "fl1", "zezizedo.exe ^.fl1"));
    EXPECT_EQ(install.read("c/WINDOWS/WIN.INI"),
              "[Extensions]\r\ntxt=notepad.exe ^.txt\r\nfl1=zezizedo.exe ^.fl1\r\n");
    // Two names of 3 characters, each with a zero, make 8; the ninth byte compared below is the
    // final zero.
    EXPECT_EQ(GetProfileString("Extensions", nullptr, "", buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer, 9), std::string("txt\0fl1\0\0", 9));
}

// Compares the whole file after each write, so blanks, comments, line ends and other sections are
// covered too. A null value deletes the key; a null key deletes the section.
TEST(ProfileWrite, ChangesOnlyWhatItMust) {
    struct Case {
        const char* name;
        std::string before;  // "" with exists false: no file
        bool exists;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    } cases[] = {
        {"replace", "[A]\r\nk=old\r\nz=1\r\n", true, "A", "k", "new", "[A]\r\nk=new\r\nz=1\r\n"},
        {"replace keeps the blanks", "[A]\r\n  K = old  \r\n", true, "a", "k", "new",
         "[A]\r\n  K = new  \r\n"},
        {"replace an empty value", "[A]\r\nk=\r\n", true, "A", "k", "v", "[A]\r\nk=v\r\n"},
        {"replace by an empty value", "[A]\r\nk=v\r\n", true, "A", "k", "", "[A]\r\nk=\r\n"},
        {"the first duplicate", "[A]\r\nk=1\r\nk=2\r\n", true, "A", "K", "9",
         "[A]\r\nk=9\r\nk=2\r\n"},
        {"the first duplicate section", "[A]\r\nx=1\r\n[a]\r\nk=2\r\n", true, "A", "k", "9",
         "[A]\r\nx=1\r\nk=9\r\n[a]\r\nk=2\r\n"},
        {"key added after the last line of the section", "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n",
         true, "A", "k", "v", "[A]\r\nx=1\r\nk=v\r\n\r\n[B]\r\ny=2\r\n"},
        {"key added after a comment", ";c\r\n[A]\r\nnoeq\r\n;k=c\r\n", true, "A", "k", "v",
         ";c\r\n[A]\r\nnoeq\r\n;k=c\r\nk=v\r\n"},
        {"key added to a bare header", "[A]\r\n[B]\r\n", true, "A", "k", "v",
         "[A]\r\nk=v\r\n[B]\r\n"},
        {"key added to a last line without line end", "[A]\r\nx=1", true, "A", "k", "v",
         "[A]\r\nx=1\r\nk=v\r\n"},
        {"key added to a last header without line end", "[A]", true, "a", "k", "v",
         "[A]\r\nk=v\r\n"},
        {"a key above every section is not in one", "k=top\r\n[A]\r\n", true, "A", "k", "v",
         "k=top\r\n[A]\r\nk=v\r\n"},
        {"header with blanks", "[ A ]\r\nk=1\r\n", true, "a", " k ", "2", "[ A ]\r\nk=2\r\n"},
        {"section added", "[A]\r\nx=1\r\n", true, "New Sect", "k", "v",
         "[A]\r\nx=1\r\n\r\n[New Sect]\r\nk=v\r\n"},
        {"section added after no line end", "[A]\r\nx=1", true, "N", "k", "v",
         "[A]\r\nx=1\r\n\r\n[N]\r\nk=v\r\n"},
        {"section added after a blank line", "[A]\r\nx=1\r\n\r\n", true, "N", "k", "v",
         "[A]\r\nx=1\r\n\r\n[N]\r\nk=v\r\n"},
        {"empty file", "", true, "N", "k", "v", "[N]\r\nk=v\r\n"},
        {"missing file", "", false, "N", "k", "v", "[N]\r\nk=v\r\n"},
        {"line feeds kept", "[A]\nx=1\n", true, "A", "k", "v", "[A]\nx=1\nk=v\n"},
        {"line feeds kept for a section", "[A]\nx=1\n", true, "N", "k", "v",
         "[A]\nx=1\n\n[N]\nk=v\n"},
        {"mixed line ends: CR LF", "[A]\nx=1\r\n", true, "A", "k", "v", "[A]\nx=1\r\nk=v\r\n"},
        {"no line end at all", "x=1", true, "N", "k", "v", "x=1\r\n\r\n[N]\r\nk=v\r\n"},
        {"key deleted", "[A]\r\nx=1\r\nK=v\r\ny=2\r\n", true, "a", "k", nullptr,
         "[A]\r\nx=1\r\ny=2\r\n"},
        {"last key deleted", "[A]\r\nk=v", true, "A", "k", nullptr, "[A]\r\n"},
        {"missing key deleted", "[A]\r\nx=1\r\n", true, "A", "k", nullptr, "[A]\r\nx=1\r\n"},
        {"section deleted", "[A]\r\nx=1\r\n[B]\r\n;c\r\ny=2\r\n\r\n[C]\r\n", true, "b", nullptr,
         nullptr, "[A]\r\nx=1\r\n[C]\r\n"},
        {"last section deleted", "[A]\r\nx=1\r\n[B]\r\ny=2", true, "B", nullptr, nullptr,
         "[A]\r\nx=1\r\n"},
        {"missing section deleted", "[A]\r\n", true, "B", nullptr, nullptr, "[A]\r\n"},
    };
    // A new installation for each case, so that no file or remembered profile carries over from
    // the one before.
    for (const Case& c : cases) {
        TempInstall install;
        // With exists false the file is not made at all, which tells the missing file from the
        // empty one; both have "" as their content.
        if (c.exists) install.write("c/WINDOWS/T.INI", c.before);
        EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, "t.ini")) << c.name;
        EXPECT_EQ(install.read("c/WINDOWS/T.INI"), c.after) << c.name;
        // Deletions have no value to read back. For the others the read must find what the write
        // left, which also checks that both choose the same one of duplicate keys and sections.
        if (c.key != nullptr && c.value != nullptr) {
            int count = -1;
            // The default differs from the values in the table, so an empty value that was written
            // is not mistaken for a missing key.
            std::string read = Get(c.section, c.key, "<none>", 64, "t.ini", &count);
            EXPECT_STREQ(read.c_str(), c.value) << c.name;
        }
    }
}

// Deleting what is not there succeeds, and an empty file is not made in doing so.
TEST(ProfileWrite, DeletingFromAMissingFileCreatesNothing) {
    TempInstall install;
    EXPECT_TRUE(WritePrivateProfileString("A", "k", nullptr, "t.ini"));
    EXPECT_TRUE(WritePrivateProfileString("A", nullptr, nullptr, "t.ini"));
    EXPECT_FALSE(install.exists("c/WINDOWS/T.INI"));
}

// Each of these would be read back as something else. A line end in the value starts a new line,
// "k=j" would split at its first "=", "[B]" would open a section, ";c" would be a comment, and
// "A]x" would end the header early.
TEST(ProfileWrite, RefusesWhatWouldBreakTheLines) {
    TempInstall install;
    const std::string before = "[A]\r\nk=v\r\n";
    install.write("c/WINDOWS/T.INI", before);
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"A", "k", "two\r\nlines"}, {"A", "k", "x\ny=z"}, {"A", "k=j", "v"},  {"A", "", "v"},
        {"A", "[B]", "v"},          {"A", ";c", "v"},     {"A]x", "k", "v"},  {"", "k", "v"},
        {"A\r\n[B", "k", "v"},      {"A", "a\nb", "v"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, "t.ini"))
            << c.section << "/" << c.key << "/" << c.value;
    }
    // The refusals come before the file is touched: it keeps its bytes.
    EXPECT_EQ(install.read("c/WINDOWS/T.INI"), before);
    // Into a directory that does not exist, or under a name that is not a DOS name.
    EXPECT_FALSE(WritePrivateProfileString("A", "k", "v", "C:\\NODIR\\T.INI"));
    EXPECT_FALSE(WritePrivateProfileString("A", "k", "v", "BAD NAME.INI"));
    EXPECT_FALSE(WritePrivateProfileString("A", "k", "v", nullptr));
    // All three null: a flush, which has nothing to do.
    EXPECT_TRUE(WritePrivateProfileString(nullptr, nullptr, nullptr, "t.ini"));
}

// Counts the entries of the folder as well as looking for the new file, since a write that goes
// through a temporary file must not leave it there.
TEST(ProfileWrite, NewFilesGetUpperCaseNames) {
    TempInstall install;
    EXPECT_TRUE(WritePrivateProfileString("A", "k", "v", "zezizedo.ini"));
    EXPECT_TRUE(install.exists("c/WINDOWS/ZEZIZEDO.INI"));
    EXPECT_EQ(std::distance(fs::directory_iterator(install.windows), fs::directory_iterator()), 1)
        << "a temporary file was left behind";
}

TEST(ProfileBadInput, BinaryBytesLongLinesNoLineEnds) {
    // The fixed seed gives the same bytes in each run. Another seed could place "k=1" or a section
    // header among them, and the expected text below would no longer fit.
    std::mt19937 random(12345);
    std::string binary;
    for (int i = 0; i < 20000; ++i) binary += static_cast<char>(random() & 0xFF);
    std::string longLine(100000, 'y');
    struct Case {
        const char* name;
        std::string before;
    } cases[] = {
        {"binary before", binary + "\r\n[A]\r\nk=1\r\nz=2\r\n"},
        {"binary inside", "[A]\r\nk=1\r\n" + binary + "\r\nz=2\r\n"},
        {"long line", "[A]\r\nlong=" + longLine + "\r\nk=1\r\nz=2\r\n"},
        {"long line without line end", "[A]\r\nk=1\r\nlong=" + longLine},
        {"no line end at all", "[A]k=1" + longLine},
    };
    for (const Case& c : cases) {
        TempInstall install;
        install.write("c/WINDOWS/B.INI", c.before);
        char value[16];
        // The results of these three reads are not checked; they must come back without harm from
        // input that has no sensible lines.
        GetPrivateProfileString("A", "k", "", value, sizeof value, "b.ini");
        // Larger than the whole file in these cases, so the list is not cut and the scan goes
        // through the section to its end.
        std::vector<char> list(300000);
        GetPrivateProfileString("A", nullptr, "", list.data(), static_cast<int>(list.size()), "b.ini");
        GetPrivateProfileInt("A", "k", 0, "b.ini");
        // The write changes "k=1" (or adds a key) and nothing else.
        EXPECT_TRUE(WritePrivateProfileString("A", "k", "7", "b.ini")) << c.name;
        std::string after = install.read("c/WINDOWS/B.INI");
        size_t at = c.before.find("k=1");
        std::string expected = c.before;
        // The name is a plain character pointer, so it is made a string to compare the text and
        // not the address. The file holds no line end, so the added line takes CR LF.
        if (std::string(c.name) == "no line end at all") {
            expected = c.before + "\r\nk=7\r\n";  // "[A]k=1..." is the header of section A
        } else {
            ASSERT_NE(at, std::string::npos);
            expected.replace(at, 3, "k=7");
        }
        // Compared inside EXPECT_TRUE, as EXPECT_EQ would print texts of up to 100000 bytes on
        // failure.
        EXPECT_TRUE(after == expected) << c.name;
        EXPECT_EQ(GetPrivateProfileInt("A", "k", 0, "b.ini"), 7u) << c.name;
    }
}

// The count of 100000 does not fit in 16 bits, so neither the line length nor the result may be
// kept in that width. With a buffer of 128 bytes the same value is cut to 127 characters and the
// zero.
TEST(ProfileBadInput, ValueOfALongLine) {
    TempInstall install;
    std::string longLine(100000, 'y');
    install.write("c/WINDOWS/B.INI", "[A]\r\nlong=" + longLine + "\r\n");
    std::vector<char> buffer(200000);
    EXPECT_EQ(GetPrivateProfileString("A", "long", "", buffer.data(), 200000, "b.ini"), 100000);
    EXPECT_EQ(std::string(buffer.data()), longLine);
    EXPECT_EQ(GetPrivateProfileString("A", "long", "", buffer.data(), 128, "b.ini"), 127);
}

// Changes the file behind the back of the profile calls, in place, in size, and by removing it,
// and reads after each step. A remembered copy may save work but must not be seen in an answer.
TEST(ProfileCache, ChangesOnTheHostAreSeen) {
    TempInstall install;
    install.write("c/WINDOWS/C.INI", "[A]\r\nk=1\r\n");
    char buffer[16];
    // This read gives the cache something to hold; without it the later checks would prove nothing
    // about stale values.
    GetPrivateProfileString("A", "k", "", buffer, sizeof buffer, "c.ini");
    EXPECT_STREQ(buffer, "1");
    // Rewritten at once, same size: the cache must not answer the old value.
    install.write("c/WINDOWS/C.INI", "[A]\r\nk=2\r\n");
    GetPrivateProfileString("A", "k", "", buffer, sizeof buffer, "c.ini");
    EXPECT_STREQ(buffer, "2");
    install.write("c/WINDOWS/C.INI", "[A]\r\nk=333\r\n");
    GetPrivateProfileString("A", "k", "", buffer, sizeof buffer, "c.ini");
    EXPECT_STREQ(buffer, "333");
    // The removed file must give the default, not the last value that was read.
    fs::remove(install.windows / "C.INI");
    GetPrivateProfileString("A", "k", "gone", buffer, sizeof buffer, "c.ini");
    EXPECT_STREQ(buffer, "gone");
    // An own write is seen by the next read.
    WritePrivateProfileString("A", "k", "4", "c.ini");
    GetPrivateProfileString("A", "k", "", buffer, sizeof buffer, "c.ini");
    EXPECT_STREQ(buffer, "4");
    // Rewritten in place at once after an own write, same size: within one tick of a
    // coarse file clock the stamp is the one the write left.
    for (int round = 0; round < 20; ++round) {
        // The own write leaves a cached copy with the stamp of the new file, and the rewrite that
        // follows has the same length. Size and time may then both match, so they cannot be the
        // whole test for a change. The loop runs 20 times because it depends on timing whether
        // both writes fall within one tick.
        WritePrivateProfileString("A", "k", "5", "c.ini");
        install.write("c/WINDOWS/C.INI", "[A]\r\nk=6\r\n");
        GetPrivateProfileString("A", "k", "", buffer, sizeof buffer, "c.ini");
        EXPECT_STREQ(buffer, "6") << "round " << round;
    }
}

// The permission of the file decides, even where the folder would allow a new file to be renamed
// over it.
TEST(ProfileWrite, ReadOnlyFilesStayAsTheyAre) {
    TempInstall install;
    install.write("c/WINDOWS/RO.INI", "[A]\r\nk=1\r\n");
    fs::permissions(install.windows / "RO.INI", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_FALSE(WritePrivateProfileString("A", "k", "2", "ro.ini"));
    EXPECT_EQ(install.read("c/WINDOWS/RO.INI"), "[A]\r\nk=1\r\n");
    OFSTRUCT record;
    EXPECT_EQ(OpenFile("ro.ini", &record, OF_WRITE), HFILE_ERROR);
    // OF_CREATE normally empties the file, so the refusal must come before that; the content is
    // checked again at the end.
    EXPECT_EQ(OpenFile("C:\\WINDOWS\\RO.INI", &record, OF_CREATE), HFILE_ERROR);
    // Reading is still allowed, so the refusals above are about writing and not about finding the
    // file.
    HFILE file = OpenFile("ro.ini", &record, OF_READ);
    EXPECT_NE(file, HFILE_ERROR);
    _lclose(file);
    EXPECT_EQ(install.read("c/WINDOWS/RO.INI"), "[A]\r\nk=1\r\n");
}

// A folder made read-only after a write in it refuses the next one, and takes writes
// again once it is writable again, in a run that writes the drive and in a staged one.
TEST(ProfileWrite, AFolderThatChangesBetweenWritesIsTakenAsItIsNow) {
    // Both ways of writing run through the same steps and must answer alike, though a staged run
    // puts its changes on the drive at the commit.
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        TempInstall install;
        install.write("c/WINDOWS/A.INI", "[A]\r\nk=1\r\n");
        // Staging begins after the file is in place, so A.INI is part of the drive and not of the
        // staged changes.
        if (staged) host::BeginStaging();
        EXPECT_TRUE(WritePrivateProfileString("A", "k", "2", "a.ini"));
        EXPECT_TRUE(WritePrivateProfileString("A", "j", "1", "a.ini"));
        // The folder can still be entered and listed, but no file can be made or replaced in it.
        // Two writes have succeeded by now, so an answer remembered from them would be wrong.
        fs::permissions(install.windows, fs::perms::owner_read | fs::perms::owner_exec);
        // Must be refused at the call in a staged run too, not first at the commit, because the
        // program asking gets its answer here.
        EXPECT_FALSE(WritePrivateProfileString("A", "k", "3", "a.ini"));
        fs::permissions(install.windows, fs::perms::owner_all);
        EXPECT_TRUE(WritePrivateProfileString("A", "k", "4", "a.ini"));
        // Without the commit the staged writes would not be in the file that is read below. The
        // direct run has nothing to commit.
        if (staged) {
            EXPECT_EQ(host::CommitStaged().status, 0);
        }
        // The refused 3 has left no trace, and j, which was new, stands after k.
        EXPECT_EQ(install.read("c/WINDOWS/A.INI"), "[A]\r\nk=4\r\nj=1\r\n");
    }
}

// The real Windows 3.1 WIN.INI, when the corpus is at hand.
TEST(ProfileCorpus, RealWinIni) {
    const fs::path corpus = testkit::CorpusDir() / "win31" / "drive_c" / "WINDOWS" / "WIN.INI";
    // The corpus is not needed to run the tests; without it this one is skipped and not counted as
    // failed.
    if (!fs::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    TempInstall install;
    const std::string before = testkit::ReadHostFile(corpus);
    install.write("c/WINDOWS/WIN.INI", before);
    char buffer[256];
    EXPECT_EQ(GetProfileString("Extensions", "TXT", "", buffer, sizeof buffer), 17);
    EXPECT_STREQ(buffer, "notepad.exe ^.txt");
    int count = GetProfileString("Extensions", nullptr, "", buffer, sizeof buffer);
    EXPECT_GT(count, 0);
    // A string made from the buffer ends at the first zero, so this compares the first name of the
    // list alone.
    EXPECT_EQ(std::string(buffer), "cal");
    EXPECT_TRUE(WriteProfileString("Extensions", "fl1", "zezizedo.exe ^.fl1"));
    std::string after = install.read("c/WINDOWS/WIN.INI");
    // The file uses line feeds alone: so does the added line, after the section's last.
    size_t at = before.find("hlp=winhelp.exe ^.hlp\n");
    ASSERT_NE(at, std::string::npos);
    // Moves from the start of the section's last line to just behind it, the place where the new
    // key is expected.
    at += std::strlen("hlp=winhelp.exe ^.hlp\n");
    std::string expected = before;
    expected.insert(at, "fl1=zezizedo.exe ^.fl1\n");
    EXPECT_TRUE(after == expected);
}

// A profile read from a settled, watched folder is answered from memory while its kept
// descriptor shows it unchanged: every change on the host is still seen by the next read,
// and a folder swapped for a link out leads to nothing.
TEST(ProfileCache, ASettledProfileFollowsEveryChangeOfItsFile) {
    // The table holds functions that capture this installation by reference. They run later,
    // inside the loop, after the old value has been read.
    TempInstall install;
    install.write("outside/C.INI", "[A]\r\nk=outside\r\n");
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* expected;
    } cases[] = {
        {"rewritten in place, same size", [&] { install.write("c/WINDOWS/C.INI", "[A]\r\nk=2\r\n"); }, "2"},
        {"replaced by a rename",
         [&] {
             install.write("c/WINDOWS/NEW.TMP", "[A]\r\nk=3\r\n");
             // The new file has another inode. A descriptor kept on the old one would still show
             // k=1 unchanged, so the name must be looked at as well.
             fs::rename(install.windows / "NEW.TMP", install.windows / "C.INI");
         },
         "3"},
        {"removed", [&] { fs::remove(install.windows / "C.INI"); }, "none"},
        {"its folder swapped for a link out",
         [&] {
             // The folder is moved away and its name given to a link. The file behind the link
             // exists and holds "outside", so "none" shows that the link was not followed.
             fs::rename(install.windows, install.driveC / "WINOLD");
             fs::create_directory_symlink(install.root / "outside", install.windows);
         },
         "none"},
    };
    for (const Case& c : cases) {
        // Undo the swapped folder before the next round: the link has to go first, as its name is
        // the one the real folder takes back. The swap is the last case now, so these two lines
        // matter once another is added behind it.
        if (fs::is_symlink(install.windows)) fs::remove(install.windows);
        if (fs::exists(install.driveC / "WINOLD")) fs::rename(install.driveC / "WINOLD", install.windows);
        // Puts the file back to k=1, also after the case that removed it.
        install.write("c/WINDOWS/C.INI", "[A]\r\nk=1\r\n");
        // The pause lets the stamps of the file and its folder grow old enough for the profile to
        // be kept in memory. Without it the second read might go to the file, and the change would
        // not test the remembered copy.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the file and its folder settled
        char buffer[16];
        for (int read = 0; read < 2; ++read) {  // read, then answered from memory
            GetPrivateProfileString("A", "k", "none", buffer, sizeof buffer, "c.ini");
            EXPECT_STREQ(buffer, "1") << c.what;
        }
        c.change();
        GetPrivateProfileString("A", "k", "none", buffer, sizeof buffer, "c.ini");
        EXPECT_STREQ(buffer, c.expected) << c.what;
    }
    // Nothing was written through the link either: the file outside has its first content.
    EXPECT_EQ(testkit::ReadHostFile(install.root / "outside" / "C.INI"), "[A]\r\nk=outside\r\n");
}
