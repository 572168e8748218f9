// Icons out of NE executables: the numbering of icons across groups, the choice of a
// group's entry, the IconBlock that an extraction leaves, and files that are damaged
// or unusual in every way the extractor has to survive.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "icons/icons.h"
#include "platform/winapi.h"
#include "setup/setup.h"
#include "task/records.h"
#include "task/task.h"
#include "tests/icons/expected_icon.h"
#include "tests/support/fixture.h"
#include "tools/nemodule/nemodule.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nemodule::IconGroup;
using nemodule::IconImage;
using nemodule::MakeGroup;
using testkit::BlockBytes;
using testkit::ExpectedBlock;

// Each test writes a program under C:\APPS, takes a copy of Task.WorkIcon, extracts by icon number
// and compares the block with that copy. The copy matters on success as well as on failure,
// because an extraction overwrites only part of the block.
class ExeIconTest : public ::testing::Test {
protected:
    testkit::TempInstall install;

    void SetUp() override {
        // A recognisable block, so that untouched bytes can be told apart.
        Bytes fill(IconBlockSize);
        for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(i * 7 + 3);
        DecodeIconBlock(fill.data(), Task.WorkIcon);
    }

    // Writes an NE file to C:\APPS\<name> and returns its DOS path.
    std::string Program(const std::string& name, const std::vector<IconGroup>& groups,
                        const nemodule::BuildOptions& options = {}) {
        nemodule::WriteBytes((install.driveC / "APPS" / name).string(),
                             nemodule::BuildNeModule(groups, options));
        return "C:\\APPS\\" + name;
    }
    // Writes the bytes just as given, for files that are cut short, damaged or no NE executable at
    // all.
    void Raw(const std::string& name, const Bytes& bytes) {
        nemodule::WriteBytes((install.driveC / "APPS" / name).string(), bytes);
    }

    // The name is copied to a local array because ExtractExeIcon lower-cases it in place, which a
    // const string does not allow. The array holds 128 characters and a terminator; a longer name
    // would be cut.
    static IconResult Extract(const std::string& file, int16_t n) {
        char name[129];
        std::snprintf(name, sizeof name, "%s", file.c_str());
        return ExtractExeIcon(name, n);
    }
};

// A 32x32 image in 16 colours takes 744 bytes: 40 of header, 64 of palette, 512 of pixels and 128
// of mask. The monochrome one takes 304: 40, 8, 128 and 128. The seed tells the images of one test
// apart.
IconImage Colour(uint8_t seed) { return nemodule::Make16ColorImage(seed); }
IconImage Mono(uint8_t seed) { return nemodule::MakeMonoImage(seed); }

// With one image in each group, icon number and group index are the same here, which lets the loop
// use n for both.
TEST_F(ExeIconTest, SetupProgramNumbersItsThreeGroups) {
    const std::vector<IconGroup> groups = {MakeGroup("ZEZIZEDO", {Colour(1)}),
                                           MakeGroup("DOS", {Colour(2)}),
                                           MakeGroup("TUMBREL", {Colour(3)})};
    const std::string file = Program("TRKSETUP.EXE", groups);
    for (int16_t n = 0; n < 3; ++n) {
        // Taken anew on every pass, since the previous extraction has changed the block and the
        // bytes left alone now come from that state.
        const Bytes before = BlockBytes(Task.WorkIcon);
        ASSERT_EQ(Extract(file, n), IconExtracted) << n;
        EXPECT_EQ(BlockBytes(Task.WorkIcon), ExpectedBlock(before, groups[n].images[0].bytes));
        EXPECT_EQ(Task.WorkIcon.BitCount, 4);
        EXPECT_EQ(Task.WorkIcon.ImageSize, 744);
    }
    // 3 is one past the last icon and -1 lies below the first. Both are plain "not found" results:
    // the block stays as it was and no message appears.
    const Bytes before = BlockBytes(Task.WorkIcon);
    EXPECT_EQ(Extract(file, 3), IconNotFound);
    EXPECT_EQ(Extract(file, -1), IconNotFound);
    EXPECT_EQ(BlockBytes(Task.WorkIcon), before);
    EXPECT_TRUE(install.ui.messages.empty());
}

// Which group answers which icon number, for files of several kinds. -1: result 1.
TEST_F(ExeIconTest, IconNumbersCountImages) {
    // A group's number is the count of images in the groups before it, not its own index. With two
    // images in A and one in B, A answers to 0, nothing answers to 1, and B answers to 2. The
    // entries of answers are indexes into images.
    struct Case {
        const char* what;
        std::vector<IconGroup> groups;
        std::vector<int> answers;  // per icon number 0, 1, 2 ...: the image answering
        std::vector<IconImage> images;
    };
    const IconImage a = Colour(10), b = Mono(11), c = Colour(12), d = Colour(13);
    const IconImage small = nemodule::Make16ColorImage(14, 16, 16);
    const IconImage core = nemodule::WithCoreHeader(Colour(15));
    // An unusable group still uses up its numbers. Within a group the entry with the most colours
    // is picked before its size is looked at: when that entry is 16x16, the 32x32 monochrome image
    // beside it is not tried instead, so numbers 0 and 1 both find nothing and group B answers to
    // 2.
    const Case cases[] = {
        {"two images, then one", {MakeGroup("A", {a, b}), MakeGroup("B", {c})}, {0, -1, 1}, {a, c}},
        {"16x16, then 32x32", {MakeGroup("A", {small}), MakeGroup("B", {c})}, {-1, 0}, {c}},
        {"12-byte header in the middle",
         {MakeGroup("A", {a}), MakeGroup("B", {core}), MakeGroup("C", {d})},
         {0, -1, 1},
         {a, d}},
        {"mono before colour", {MakeGroup("A", {b, a})}, {0, -1}, {a}},
        {"equal colour counts: the first", {MakeGroup("A", {c, a})}, {0}, {c}},
        {"most colourful is 16x16: unusable", {MakeGroup("A", {small, b}), MakeGroup("B", {d})},
         {-1, -1, 0},
         {d}},
        {"numbered groups", {MakeGroup("", {a}), MakeGroup("", {d})}, {0, 1}, {a, d}},
    };
    for (const Case& cs : cases) {
        // The same file name is written again for each case, so every extraction has to read the
        // file afresh.
        const std::string file = Program("CASE.EXE", cs.groups);
        for (size_t n = 0; n < cs.answers.size(); ++n) {
            SCOPED_TRACE(std::string(cs.what) + ", number " + std::to_string(n));
            const Bytes before = BlockBytes(Task.WorkIcon);
            const IconResult r = Extract(file, static_cast<int16_t>(n));
            // A number without a usable image must leave the whole block untouched, including its
            // two leading words.
            if (cs.answers[n] < 0) {
                EXPECT_EQ(r, IconNotFound);
                EXPECT_EQ(BlockBytes(Task.WorkIcon), before);
            } else {
                ASSERT_EQ(r, IconExtracted);
                EXPECT_EQ(BlockBytes(Task.WorkIcon),
                          ExpectedBlock(before, cs.images[cs.answers[n]].bytes));
            }
        }
    }
}

// The 304 image bytes start at 4 and end at 308, and the reordered mask goes to 624 up to 752.
// What lies between, 308 to 623, and the last byte at 752 keep their earlier values, so a
// maintainer must not clear the block before filling it.
TEST_F(ExeIconTest, MonochromeImageLeavesTheRestOfTheAreaAlone) {
    const IconImage mono = Mono(5);
    const std::string file = Program("MONO.EXE", {MakeGroup("M", {mono})});
    const Bytes before = BlockBytes(Task.WorkIcon);
    ASSERT_EQ(Extract(file, 0), IconExtracted);
    const Bytes after = BlockBytes(Task.WorkIcon);
    EXPECT_EQ(after, ExpectedBlock(before, mono.bytes));
    EXPECT_EQ(GetWord(after.data()), 1);
    EXPECT_EQ(GetWord(after.data() + 2), 304);
    EXPECT_EQ(Bytes(after.begin() + 308, after.begin() + 624),
              Bytes(before.begin() + 308, before.begin() + 624));
    EXPECT_EQ(after[752], before[752]);
}

// An icon image stores its rows from the bottom up, 4 bytes to a mask row of 32 pixels. The last 4
// bytes of the image are therefore the top row and go to 624, while the first mask row, at 744 -
// 128 = 616 in the image, ends up last at 748.
TEST_F(ExeIconTest, MaskRowsAreReorderedTopRowFirst) {
    const IconImage image = Colour(7);
    const std::string file = Program("MASK.EXE", {MakeGroup("M", {image})});
    ASSERT_EQ(Extract(file, 0), IconExtracted);
    const Bytes after = BlockBytes(Task.WorkIcon);
    const Bytes& img = image.bytes;
    EXPECT_EQ(Bytes(after.begin() + 624, after.begin() + 628), Bytes(img.end() - 4, img.end()));
    EXPECT_EQ(Bytes(after.begin() + 748, after.begin() + 752),
              Bytes(img.begin() + 744 - 128, img.begin() + 744 - 124));
    // The first 4 bytes of the image's own mask stay at 620.
    EXPECT_EQ(Bytes(after.begin() + 620, after.begin() + 624),
              Bytes(img.begin() + 616, img.begin() + 620));
}

// A file without a resource table gives IconFailed, unlike a readable table that merely lacks the
// number, which gives IconNotFound. No message is shown, as the files do exist.
TEST_F(ExeIconTest, FilesThatAreNotUsableNeExecutables) {
    const std::vector<IconGroup> groups = {MakeGroup("A", {Colour(1)})};
    nemodule::BuildOptions noTable;
    noTable.noResourceTable = true;
    const std::string none = Program("NONE.EXE", groups, noTable);
    Bytes dos(200, 0);
    dos[0] = 'M';
    dos[1] = 'Z';
    dos[60] = 100;  // points at zeros
    Raw("DOS.EXE", dos);
    // Ends long before offset 60, where the position of the NE header is stored.
    Raw("SHORT.EXE", {'M', 'Z'});
    Raw("EMPTY.EXE", {});
    const Bytes before = BlockBytes(Task.WorkIcon);
    EXPECT_EQ(Extract(none, 0), IconFailed);
    for (const char* name : {"DOS.EXE", "SHORT.EXE", "EMPTY.EXE"}) {
        EXPECT_EQ(IsNeExecutable((std::string("C:\\APPS\\") + name).c_str()), 0) << name;
        EXPECT_EQ(Extract(std::string("C:\\APPS\\") + name, 0), IconFailed) << name;
    }
    EXPECT_EQ(BlockBytes(Task.WorkIcon), before);
    EXPECT_TRUE(install.ui.messages.empty());

    // "NE" at e_lfanew without "MZ" at the start counts as NE.
    nemodule::BuildOptions noMz;
    noMz.mzSignature = false;
    const std::string bare = Program("NOMZ.EXE", groups, noMz);
    EXPECT_EQ(IsNeExecutable(bare.c_str()), 1);
    EXPECT_EQ(Extract(bare, 0), IconExtracted);
}

TEST_F(ExeIconTest, MissingFileIsReportedWithTheLowerCasedName) {
    const Bytes before = BlockBytes(Task.WorkIcon);
    // A writable array, because the lower-casing is done in the caller's own buffer and is checked
    // there.
    char name[] = "C:\\APPS\\OLD.EXE";
    EXPECT_EQ(ExtractExeIcon(name, 0), IconFailed);
    EXPECT_STREQ(name, "c:\\apps\\old.exe");
    ASSERT_EQ(install.ui.messages.size(), 1u);
    EXPECT_EQ(install.ui.messages[0].text, "Unable to find c:\\apps\\old.exe");
    EXPECT_EQ(install.ui.messages[0].caption, std::optional<std::string>("Get EXE Icon Error"));
    EXPECT_EQ(install.ui.messages[0].flags, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_EQ(BlockBytes(Task.WorkIcon), before);
}

// Here the name itself lives in Task.TextBuffer. Putting the message together in that same buffer
// would overwrite the name before it had been copied, so the text has to come out complete.
TEST_F(ExeIconTest, NameInTheTextBufferIsReportedWhole) {
    std::snprintf(Task.TextBuffer, sizeof Task.TextBuffer, "%s", "C:\\APPS\\LOST.EXE");
    EXPECT_EQ(ExtractExeIcon(Task.TextBuffer, 0), IconFailed);
    ASSERT_EQ(install.ui.messages.size(), 1u);
    EXPECT_EQ(install.ui.messages[0].text, "Unable to find c:\\apps\\lost.exe");
}

// The file exists but is held open, so the result is IconFailed without the message that a missing
// file brings.
TEST_F(ExeIconTest, SecondOpenRefusedWhileAnotherHolderHasTheFile) {
    const std::string file = Program("HELD.EXE", {MakeGroup("A", {Colour(1)})});
    OFSTRUCT record;
    const HFILE held = OpenFile(file.c_str(), &record, OF_READ);
    ASSERT_NE(held, HFILE_ERROR);
    EXPECT_EQ(Extract(file, 0), IconFailed);
    _lclose(held);
    EXPECT_TRUE(install.ui.messages.empty());
}

// One image per group again makes number and index equal. Number 199 is the last that counts;
// group 200 is present in the file and still gives IconNotFound.
TEST_F(ExeIconTest, MoreThanTwoHundredGroupsOnlyTheFirstTwoHundredCount) {
    std::vector<IconGroup> groups;
    for (int i = 0; i < 205; ++i)
        groups.push_back(MakeGroup("", {Colour(static_cast<uint8_t>(i))}));
    const std::string file = Program("MANY.EXE", groups);
    const Bytes before = BlockBytes(Task.WorkIcon);
    ASSERT_EQ(Extract(file, 199), IconExtracted);
    EXPECT_EQ(BlockBytes(Task.WorkIcon), ExpectedBlock(before, groups[199].images[0].bytes));
    EXPECT_EQ(Extract(file, 200), IconNotFound);

    // With the image records first, the group records after them are still found.
    nemodule::BuildOptions first;
    first.imagesFirst = true;
    first.otherTypes = {0x8002, 0x8004};
    const std::string other = Program("ORDER.EXE", groups, first);
    ASSERT_EQ(Extract(other, 5), IconExtracted);
    EXPECT_EQ(BlockBytes(Task.WorkIcon), ExpectedBlock(before, groups[5].images[0].bytes));
}

TEST_F(ExeIconTest, ResourceTableBeyond32KIsRead) {
    const std::vector<IconGroup> groups = {MakeGroup("A", {Colour(1)}), MakeGroup("B", {Mono(2)})};
    nemodule::BuildOptions far;
    // 40000 is above 32767, so an offset kept in a signed 16-bit word would turn into -25536.
    far.resourceTableGap = 40000;
    const std::string file = Program("FAR.EXE", groups, far);
    const Bytes before = BlockBytes(Task.WorkIcon);
    ASSERT_EQ(Extract(file, 1), IconExtracted);
    EXPECT_EQ(BlockBytes(Task.WorkIcon), ExpectedBlock(before, groups[1].images[0].bytes));
    nemodule::BuildOptions farHeader;
    // 70000 does not fit 16 bits at all: cut to a word it would be 4464, so the header offset must
    // be handled as a 32-bit value.
    farHeader.neHeaderOffset = 70000;
    const std::string file2 = Program("FAR2.EXE", groups, farHeader);
    ASSERT_EQ(Extract(file2, 0), IconExtracted);
}

TEST_F(ExeIconTest, UnusualGroupsAndImages) {
    const IconImage a = Colour(1), d = Colour(4);
    // More than five entries: the most colourful one, the seventh, is found.
    std::vector<IconImage> seven;
    for (int i = 0; i < 6; ++i) seven.push_back(Mono(static_cast<uint8_t>(20 + i)));
    seven.push_back(Colour(30));
    // A 256-colour image (2216 bytes) does not fit an IconBlock: the group is passed over.
    const IconImage deep = nemodule::MakeIconImage(32, 32, 8, 9);
    // 40 bytes of header, 1024 of palette, 1024 of pixels and 128 of mask.
    ASSERT_EQ(deep.bytes.size(), 2216u);
    IconImage deepClaimsColours = deep;
    // The directory says 16 colours while the image holds 256. The image is still refused, so the
    // directory's claim alone must not decide whether it fits.
    deepClaimsColours.dirColorCount = 16;
    // A directory entry that claims fewer bytes than the layout holds.
    IconImage shortClaim = Colour(5);
    // The two false sizes end differently: 300 is less than the 744 bytes needed and the image is
    // refused, whereas a claim that is too large does not prevent extraction.
    shortClaim.dirBytesInRes = 300;
    IconImage longClaim = Colour(6);
    longClaim.dirBytesInRes = 0x10000 + 5000;  // low 16 bits: 5000, more than the buffer
    // A group without images takes no number, so the group after it answers to 0.
    IconGroup empty = MakeGroup("E", {});
    IconGroup lies = MakeGroup("L", {d});
    lies.idCount = 3;

    // The answer pointers refer to the locals above, one of them to an element of seven, so that
    // vector must not grow once the cases are built.
    struct Case {
        const char* what;
        std::vector<IconGroup> groups;
        int16_t number;
        const IconImage* answer;  // nullptr: result 1
    };
    const Case cases[] = {
        {"seven entries", {MakeGroup("S", seven)}, 0, &seven[6]},
        {"256 colours", {MakeGroup("D", {deep})}, 0, nullptr},
        {"256 colours claiming 16", {MakeGroup("D", {deepClaimsColours})}, 0, nullptr},
        {"after a 256-colour group", {MakeGroup("D", {deep}), MakeGroup("A", {a})}, 1, &a},
        {"entry claims too few bytes", {MakeGroup("C", {shortClaim})}, 0, nullptr},
        {"entry claims more than the buffer", {MakeGroup("C", {longClaim})}, 0, &longClaim},
        {"empty group, then one", {empty, MakeGroup("A", {a})}, 0, &a},
        // The count says 3, so the next group's number is 3, and its image would be icon
        // record 3 of the 2 the file has.
        {"after a group whose count lies", {lies, MakeGroup("A", {a})}, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = Program("ODD.EXE", c.groups);
        const Bytes before = BlockBytes(Task.WorkIcon);
        const IconResult r = Extract(file, c.number);
        if (c.answer == nullptr) {
            EXPECT_EQ(r, IconNotFound);
            EXPECT_EQ(BlockBytes(Task.WorkIcon), before);
        } else {
            ASSERT_EQ(r, IconExtracted);
            EXPECT_EQ(BlockBytes(Task.WorkIcon), ExpectedBlock(before, c.answer->bytes));
        }
    }
}

// The read system calls this process has made so far.
long ReadCalls() {
    // The file consists of pairs of a name with its colon and a number, which the loop reads until
    // it meets the read counter. The result is -1 when the file or the entry is absent. The
    // counter covers the whole process, so the difference between two calls also includes reads
    // spent on fetching it.
    std::ifstream io("/proc/self/io");
    std::string name;
    long value = 0;
    while (io >> name >> value)
        if (name == "syscr:") return value;
    return -1;
}

// A directory that claims 65,535 entries in a file far too short for them is unusable,
// found so without reading its entries.
TEST_F(ExeIconTest, DirectoryLongerThanItsFileCostsNoReadPerEntry) {
    IconGroup claims = MakeGroup("CLAIMS", {Colour(2)});
    claims.idCount = 65535;
    const std::vector<IconGroup> groups = {MakeGroup("FIRST", {Colour(1)}), claims};
    Bytes file = nemodule::BuildNeModule(groups);
    // At 14 bytes an entry the claimed directory would need 917,490 bytes, so it still runs past
    // the end of the file. The padding alone has room for over 21,000 entries, enough for a read
    // per entry to show in the count.
    file.resize(file.size() + 300000, 0);  // 300 KB that the directory runs into
    Raw("CLAIMS.EXE", file);
    const Bytes before = BlockBytes(Task.WorkIcon);
    const long start = ReadCalls();
    ASSERT_GE(start, 0) << "no /proc/self/io";
    // FIRST has one image and takes number 0, so the oversized directory is number 1.
    EXPECT_EQ(Extract("C:\\APPS\\CLAIMS.EXE", 1), IconNotFound);
    // The limit leaves room for the reads of an ordinary extraction and of ReadCalls itself.
    EXPECT_LT(ReadCalls() - start, 100);
    EXPECT_EQ(BlockBytes(Task.WorkIcon), before);
    // The bad directory does not spoil the group before it.
    ASSERT_EQ(Extract("C:\\APPS\\CLAIMS.EXE", 0), IconExtracted);
    EXPECT_EQ(BlockBytes(Task.WorkIcon), ExpectedBlock(before, groups[0].images[0].bytes));
}

TEST_F(ExeIconTest, IconRecordsFewerThanImages) {
    const std::vector<IconGroup> groups = {MakeGroup("A", {Colour(1)}), MakeGroup("B", {Colour(2)})};
    nemodule::BuildOptions few;
    // The groups name two images but the file gets only one icon record, so number 1 leads to a
    // record that is not there.
    few.iconRecordLimit = 1;
    const std::string file = Program("FEW.EXE", groups, few);
    EXPECT_EQ(Extract(file, 0), IconExtracted);
    // Taken after the successful extraction, so the block compared below already holds the first
    // icon.
    const Bytes before = BlockBytes(Task.WorkIcon);
    EXPECT_EQ(Extract(file, 1), IconNotFound);
    EXPECT_EQ(BlockBytes(Task.WorkIcon), before);
}

TEST_F(ExeIconTest, EveryTruncationAndDamageGivesAResult) {
    const std::vector<IconGroup> groups = {MakeGroup("A", {Colour(1), Mono(2)}),
                                           MakeGroup("B", {Colour(3)})};
    nemodule::Layout layout;
    const Bytes whole = nemodule::BuildNeModule(groups, {}, &layout);
    // Steps of 7 let the cuts fall at shifting positions within words and larger units, at a
    // seventh of the files.
    for (size_t length = 0; length < whole.size(); length += 7) {
        Raw("CUT.EXE", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        // Group A holds two images and takes 0 and 1, so B answers to 2.
        const IconResult r = Extract("C:\\APPS\\CUT.EXE", 2);
        EXPECT_TRUE(r == IconFailed || r == IconNotFound || r == IconExtracted) << length;
        // Group B's image comes last: it is whole only when the file reaches its end.
        EXPECT_EQ(r == IconExtracted, length >= layout.imageOffsets[2] + 744) << length;
    }
    // Bytes of the resource table changed one at a time to 0xFF and 0x00.
    for (size_t at = layout.resourceTable; at < layout.resourceTable + 80; ++at) {
        // Any of the three results is accepted, since a changed byte may or may not matter to icon
        // 0. What counts is that extraction returns at all, whatever counts or offsets the damage
        // produces.
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x20}}) {
            Bytes damaged = whole;
            // Each file starts from a new copy of the whole one, so exactly one position is
            // changed at a time.
            damaged[at] = value;
            Raw("BAD.EXE", damaged);
            const IconResult r = Extract("C:\\APPS\\BAD.EXE", 0);
            EXPECT_TRUE(r == IconFailed || r == IconNotFound || r == IconExtracted) << at;
        }
    }
    // Covers both loops: damage is told through the result alone, never through a message.
    EXPECT_TRUE(install.ui.messages.empty());
}

}  // namespace
