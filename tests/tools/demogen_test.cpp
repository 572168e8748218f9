/*
 * Generates a demo installation in three forms, text, 3.3 and 3.4, and reads the written files
 * back with small parsers defined here. The fixture writes the three trees once before its first
 * test and removes them after its last; the tests between only read them, so they don't depend on
 * each other's order. Expected values come partly from the generator's own lists, Groups() and
 * Programs(), and partly from literals, so a change to the demo's content may have to be made in
 * both places. The last test stands outside the fixture and works in a folder of its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "task/records.h"
#include "tools/demogen/demogen.h"
#include "tools/trkdump/folderdump.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that can't be opened gives an empty vector and no error, so a caller that indexes into
// the result has to check its size first.
Bytes ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::string ReadString(const std::filesystem::path& file) {
    const Bytes b = ReadBytes(file);
    return std::string(b.begin(), b.end());
}

// Reads a little-endian word: the bytes 34 12 give 0x1234. Past the end it gives 0, which lets the
// parsers below follow offsets found in a file, but a caller can't tell that 0 from a stored one.
unsigned Word(const Bytes& b, size_t at) {
    return at + 1 < b.size() ? b[at] | b[at + 1] << 8 : 0;
}

// Stops at a NUL, at the end of the file or after 129 bytes, so a wrong offset gives a short wrong
// text and an offset past the end an empty one.
std::string TextAt(const Bytes& b, size_t at) {
    std::string s;
    for (size_t i = at; i < b.size() && i < at + 129 && b[i]; ++i) s += static_cast<char>(b[i]);
    return s;
}

// A demo written once for the whole suite, in each Tumbrel version.
class Demo : public ::testing::Test {
protected:
    // The process id in the name keeps test processes that run at the same time apart; the tag
    // separates the three trees of one process.
    static std::filesystem::path Make(demogen::TumbrelVersion version, const char* tag) {
        const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                          ("demogen-test-" + std::to_string(getpid()) + tag);
        // Generate refuses a folder that isn't empty, so remains of an earlier run with the same
        // process id must go first.
        std::filesystem::remove_all(out);
        demogen::Options options;
        options.out = out;
        options.tumbrel = version;
        std::string error;
        // An ASSERT can't be used here because it returns void from the function; after a failure
        // the path is still returned and the tests go on.
        EXPECT_TRUE(demogen::Generate(options, error)) << error;
        return out;
    }
    static void SetUpTestSuite() {
        text_ = Make(demogen::TumbrelVersion::Text, "-text");
        v33_ = Make(demogen::TumbrelVersion::V33, "-33");
        v34_ = Make(demogen::TumbrelVersion::V34, "-34");
    }
    static void TearDownTestSuite() {
        for (const auto& p : {text_, v33_, v34_}) std::filesystem::remove_all(p);
    }
    static inline std::filesystem::path text_, v33_, v34_;
};

struct ScannedItem {
    std::string name, command;
};

// The items the group converter finds: blocks of 1000 bytes from the scan position, the
// first marker whose four bytes lie in the block, then on from the marker + 12.
std::vector<ScannedItem> ScanGroup(const Bytes& file) {
    std::vector<ScannedItem> items;
    size_t pos = 0;
    while (pos < file.size()) {
        const size_t n = std::min<size_t>(1000, file.size() - pos);
        size_t m = 0;
        bool found = false;
        // All four marker bytes must lie in the block. With pos 0 and n 1000, a marker at 996 is
        // found, but one at 997 crosses the edge, and the next block starts at 1000, past its
        // first byte.
        for (; m + 4 <= n; ++m)
            if (file[pos + m] == 0x0C && file[pos + m + 1] == 0 && file[pos + m + 2] == 0x80 &&
                file[pos + m + 3] == 0) {
                found = true;
                break;
            }
        if (!found) {
            pos += n;
            continue;
        }
        // A marker at 300 gives resume 312: the word there is the offset of the name, the word at
        // 314 that of the command. The next block then starts at 312, not at a multiple of 1000.
        const size_t resume = pos + m + 12;
        items.push_back({TextAt(file, Word(file, resume)), TextAt(file, Word(file, resume + 2))});
        pos = resume;
    }
    return items;
}

TEST_F(Demo, GroupFilesScanToTheirItems) {
    const std::string progman = ReadString(text_ / "c/WINDOWS/PROGMAN.INI");
    ASSERT_GE(demogen::Groups().size(), 5u);
    int n = 1;
    for (const demogen::DemoGroup& group : demogen::Groups()) {
        SCOPED_TRACE(group.title);
        // Entries are numbered from 1 in the order of Groups(), so reordering that list changes
        // the expected lines too.
        EXPECT_NE(progman.find("Group" + std::to_string(n++) + "=" + group.listedAs + "\r\n"),
                  std::string::npos);
        const Bytes file = ReadBytes(demogen::HostPath(text_, group.dosPath));
        // Guards the fixed offsets read below, the four signature bytes and the title offset at
        // 22.
        ASSERT_GT(file.size(), 34u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "PMCC");
        EXPECT_EQ(TextAt(file, Word(file, 22)), group.title);
        unsigned sum = 0;
        // The little-endian words of the whole file must add up to 0 modulo 65536. Overflow of the
        // sum does no harm, since only its low 16 bits count.
        for (size_t i = 0; i + 1 < file.size(); i += 2) sum += Word(file, i);
        EXPECT_EQ(sum & 0xFFFF, 0u) << "checksum";
        const std::vector<ScannedItem> items = ScanGroup(file);
        ASSERT_EQ(items.size(), group.items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].name, group.items[i].name);
            EXPECT_EQ(items[i].command, group.items[i].command);
        }
    }
}

// The name stays empty for a group that is identified by a number instead of a text.
struct NeGroup {
    std::string name;
    std::vector<std::pair<int, int>> images;  // width, bit count
};

// The icon groups of an NE module, read from its resource table and group directories.
std::vector<NeGroup> IconGroups(const Bytes& f) {
    std::vector<NeGroup> groups;
    if (f.size() < 64 || f[0] != 'M' || f[1] != 'Z') return groups;
    // The 32-bit offset of the NE header is put together from two words. It lies in bytes 60 to
    // 63, hence the minimum size of 64 checked before.
    const size_t ne = Word(f, 60) | Word(f, 62) << 16;
    if (ne + 64 > f.size() || f[ne] != 'N' || f[ne + 1] != 'E') return groups;
    const size_t table = ne + Word(f, ne + 0x24);
    const unsigned shift = Word(f, table);
    size_t p = table + 2;
    // A type id of 0 ends the table. Each type has an 8-byte head with its resource count in the
    // second word, followed by that many 12-byte entries.
    while (p + 8 <= f.size() && Word(f, p) != 0) {
        const unsigned type = Word(f, p), count = Word(f, p + 2);
        p += 8;
        for (unsigned i = 0; i < count && p + 12 <= f.size(); ++i, p += 12) {
            // 0x800E is the group icon type, 14 with the high bit that marks a numeric id. Entries
            // of other types are still stepped over by the loop, or p would miss the next type
            // head.
            if (type != 0x800E) continue;
            NeGroup g;
            const unsigned id = Word(f, p + 6);
            // Without the high bit the id is an offset from the start of the resource table to a
            // text preceded by its length byte.
            if (!(id & 0x8000)) {
                const size_t at = table + id;
                g.name.assign(reinterpret_cast<const char*>(&f[at + 1]), f[at]);
            }
            // Resource offsets are stored in units of 1 << shift: with a shift of 4, a stored
            // 0x120 means byte 0x1200.
            const size_t dir = static_cast<size_t>(Word(f, p)) << shift;
            // The directory has a 6-byte head with the image count at 4, then 14-byte entries with
            // the width in byte 0 and the bit count at 6.
            for (unsigned k = 0; k < Word(f, dir + 4); ++k)
                g.images.push_back({f[dir + 6 + 14 * k], static_cast<int>(Word(f, dir + 6 + 14 * k + 6))});
            groups.push_back(g);
        }
    }
    return groups;
}

TEST_F(Demo, ProgramsCarryTheirIconGroups) {
    bool mono = false, colour = false;
    for (const demogen::DemoProgram& program : demogen::Programs()) {
        SCOPED_TRACE(program.dosPath);
        const std::vector<NeGroup> groups = IconGroups(ReadBytes(demogen::HostPath(text_, program.dosPath)));
        ASSERT_EQ(groups.size(), program.groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(groups[g].name, program.groups[g].name);
            ASSERT_EQ(groups[g].images.size(), program.groups[g].images.size());
            for (size_t i = 0; i < groups[g].images.size(); ++i) {
                EXPECT_EQ(groups[g].images[i].first, 32);
                EXPECT_EQ(groups[g].images[i].second, program.groups[g].images[i].bitCount);
                (program.groups[g].images[i].bitCount == 1 ? mono : colour) = true;
            }
        }
    }
    // Makes sure the demo covers both kinds of icon; the comparisons above would also pass with
    // one kind alone.
    EXPECT_TRUE(mono && colour);
    // The shell: its icon number 1 is the only image of its second group, 16 colours.
    const std::vector<NeGroup> shell = IconGroups(ReadBytes(text_ / "c/WINDOWS/ZEZIZEDO.EXE"));
    ASSERT_EQ(shell.size(), 2u);
    EXPECT_EQ(shell[0].images.size(), 1u);
    ASSERT_EQ(shell[1].images.size(), 1u);
    EXPECT_EQ(shell[1].images[0], std::make_pair(32, 4));
}

TEST_F(Demo, HoldsWhatTheSetupNeeds) {
    for (const char* f : {"ZEZIZEDO.EXE", "ZEZIZEDO.INI", "ZEZIZEDO.HLP", "SYSTEM.INI"})
        EXPECT_TRUE(std::filesystem::exists(text_ / "c/WINDOWS" / f)) << f;
    const std::string win = ReadString(text_ / "c/WINDOWS/WIN.INI");
    EXPECT_NE(win.find("[Extensions]\r\ntxt=notepad.exe ^.txt\r\n"), std::string::npos);
    // The DOS program has no NE header, the missing program is missing.
    const Bytes mem = ReadBytes(text_ / "c/DOS/MEM.EXE");
    // Shows that the empty result of IconGroups below doesn't come from a missing or short file.
    ASSERT_GE(mem.size(), 64u);
    EXPECT_EQ(mem[0], 'M');
    EXPECT_TRUE(IconGroups(mem).empty());
    EXPECT_FALSE(std::filesystem::exists(text_ / "c/APPS/PLANNER.EXE"));
    const std::string script = ReadString(text_ / "script.txt");
    EXPECT_NE(script.find("set 116 C:\\TROSK\nkey enter\n"), std::string::npos);
    EXPECT_NE(script.find("click 102\nkey enter\n"), std::string::npos);
    EXPECT_EQ(ReadString(v33_ / "script.txt").find("click 102"), std::string::npos);
}

TEST_F(Demo, TumbrelFoldersOfEachVersion) {
    const std::string ini = ReadString(text_ / "c/WINDOWS/TUMBREL.INI");
    EXPECT_NE(ini.find("[Tumbrel Directory]\r\npath=C:\\TUMBREL\\\r\nversion=3.2a\r\n"),
              std::string::npos);
    EXPECT_NE(ReadString(v33_ / "c/WINDOWS/TUMBREL.INI").find("version=3.3\r\n"), std::string::npos);
    EXPECT_NE(ReadString(v34_ / "c/WINDOWS/TUMBREL.INI").find("version=3.4\r\n"), std::string::npos);
    EXPECT_NE(ini.find("[Folder List]\r\nDesk=MAIN.FL0\r\nWork=WORK.FL0\r\nFun=FUN.FL0\r\n"),
              std::string::npos);
    // Icons 8 to 13 are the six records of the icon file checked next, which gives the count of
    // 14.
    EXPECT_NE(ini.find("[Icons]\r\nIcon Count=14\r\n"), std::string::npos);

    // The icon file: records of 746 bytes from icon 8 on, the monochrome ones tagged MN.
    const Bytes icf = ReadBytes(text_ / "c/TUMBREL/TUMBREL.ICF");
    ASSERT_EQ(icf.size(), 6u * 746);
    EXPECT_EQ(icf[3 * 746], 'M');
    EXPECT_EQ(icf[3 * 746 + 1], 'N');
    EXPECT_NE(icf[0], 'M');

    const std::string main = ReadString(text_ / "c/TUMBREL/MAIN.FL0");
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(main.rfind("Desk@G@10@20@C:\\TUMBREL\\WORK.FL0@Work@1@99@", 0), 0u);
    EXPECT_EQ(main.find('\n'), std::string::npos);

    const Bytes b33 = ReadBytes(v33_ / "c/TUMBREL/MAIN.FL0");
    EXPECT_EQ(b33.size(), 308u + 6 * 395);
    // Item 2 starts at 308 + 790 = 1098, and its icon number stands at byte 387 of the record, so
    // the word is read at 1485.
    EXPECT_EQ(GetWord(b33.data() + 308 + 2 * 395 + 387), 8);  // the Files item's icon

    // A 3.4 folder has the new layout: it reads cleanly, every icon drawable.
    const trkdump::FolderDump d = trkdump::ReadFolder(v34_ / "c/TUMBREL/MAIN.FL0");
    EXPECT_TRUE(d.clean()) << trkdump::FormatText(d);
    ASSERT_EQ(d.items.size(), 6u);
    for (const auto& item : d.items) EXPECT_TRUE(item.icon.drawable) << item.title.text;
    EXPECT_EQ(d.items[3].icon.bitCount, 4);
}

TEST(DemoGenerator, RefusesAFolderThatIsNotEmpty) {
    const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                      ("demogen-full-" + std::to_string(getpid()));
    std::filesystem::create_directories(out);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Generate looks at the folder.
    std::ofstream(out / "keep.txt") << "x";
    demogen::Options options;
    options.out = out;
    std::string error;
    EXPECT_FALSE(demogen::Generate(options, error));
    EXPECT_NE(error.find("is not empty"), std::string::npos);
    // A refusal must also leave the existing content alone.
    EXPECT_TRUE(std::filesystem::exists(out / "keep.txt"));
    std::filesystem::remove_all(out);
}

}  // namespace
