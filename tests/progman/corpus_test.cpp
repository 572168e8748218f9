// The conversion run on a real Windows 3.1 directory, when one is at hand: every group
// listed in its progman.ini converts, and Notepad's item carries the 16-colour image
// of NOTEPAD.EXE's first icon group exactly as it stands in the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "progman/progman.h"
#include "task/records.h"
#include "task/task.h"
#include "tests/icons/expected_icon.h"
#include "tests/support/fixture.h"
#include "tests/support/folders.h"
#include "tools/nemodule/nemodule.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path CorpusWindows() { return testkit::CorpusDir() / "win31" / "drive_c" / "WINDOWS"; }

// A file that cannot be opened gives an empty vector, not an error; the first W() on it then
// throws from at().
Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Words are little-endian: the bytes 34 12 read as 0x1234. at() throws past the end of the file,
// so a wrong offset ends the test and does not read stray memory.
uint32_t W(const Bytes& b, size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
uint32_t D(const Bytes& b, size_t at) { return W(b, at) | (W(b, at + 2) << 16); }
// strnlen stops at the end of the file when a text has no terminator. The offset must not exceed
// b.size(), or the subtraction wraps.
std::string Text(const Bytes& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at),
                       strnlen(reinterpret_cast<const char*>(b.data() + at), b.size() - at));
}

// The first icon group's 16-colour 32x32 image, found through the entry's nID.
Bytes FirstColourIcon(const Bytes& exe) {
    // The dword at 60 leads to the NE header, and the word at 36 in that header gives the resource
    // table relative to the header itself. The table's first word is a shift: with 4, a stored
    // offset of 0x123 means file position 0x1230.
    const uint32_t ne = D(exe, 60);
    const uint32_t table = ne + W(exe, ne + 36);
    const uint32_t shift = W(exe, table);
    std::map<uint32_t, uint32_t> icons;  // resource id -> file offset
    uint32_t firstGroup = 0;
    // Each type block has 8 bytes of head and 12 bytes per resource, so a block of 3 resources
    // moves p on by 44. A type of 0 ends the table.
    for (size_t p = table + 2; W(exe, p) != 0;) {
        const uint32_t type = W(exe, p), count = W(exe, p + 2);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t r = p + 8 + 12 * i;
            // The high bit marks a numeric id: 0x8003 is type 3, a single icon image, and 0x800E
            // is type 14, an icon group. Group entries name their images without that bit, so it
            // is masked off the key.
            if (type == 0x8003) icons[W(exe, r + 6) & 0x7FFF] = W(exe, r) << shift;
            if (type == 0x800E && firstGroup == 0) firstGroup = W(exe, r) << shift;
        }
        p += 8 + 12 * count;
    }
    for (uint32_t e = 0; e < W(exe, firstGroup + 4); ++e) {
        const size_t entry = firstGroup + 6 + 14 * e;
        if (exe[entry] == 32 && exe[entry + 1] == 32 && exe[entry + 2] == 16) {
            const uint32_t at = icons.at(W(exe, entry + 12));
            // 744 bytes are the 40-byte bitmap header, 16 palette entries of 4 bytes, 512 bytes of
            // 4-bit pixels and 128 bytes of mask.
            return Bytes(exe.begin() + at, exe.begin() + at + 744);
        }
    }
    return {};
}

// names and icons run in parallel: icons[i] belongs to names[i].
struct Folder {
    std::string title;
    std::vector<std::string> names;
    std::vector<Bytes> icons;
};

Folder ReadFolder(const fs::path& path) {
    const Bytes f = ReadAll(path);
    Folder folder;
    folder.title = testkit::FolderTitle(f);
    for (const testkit::ReadItem& item : testkit::ReadItems(f)) {
        folder.names.push_back(item.title);
        folder.icons.push_back(item.icon);
    }
    return folder;
}

// The host's file system may tell upper from lower case where DOS does not, so both names are
// lowered before comparing. The cast to unsigned char is needed because tolower is undefined for
// negative values.
fs::path FindIgnoringCase(const fs::path& dir, const std::string& name) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string a = entry.path().filename().string(), b = name;
        for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (a == b) return entry.path();
    }
    return {};
}

TEST(CorpusConversion, EveryGroupConvertsWithTheProgramsIcons) {
    const fs::path corpus = CorpusWindows();
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;

    testkit::TempInstall install;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const fs::path target = install.windows / entry.path().filename();
        // copy_file throws on anything but a regular file, so the corpus directory must be flat.
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        // Copies take over the source's permissions; a read-only corpus would leave files that
        // cannot be rewritten.
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Stand-ins for the shell's files and the setup program.
    nemodule::WriteBytes((install.windows / "ZEZIZEDO.EXE").string(),
                         nemodule::BuildNeModule({nemodule::MakeGroup("", {nemodule::Make16ColorImage(40)}),
                                                  nemodule::MakeGroup("", {nemodule::Make16ColorImage(41)})}));
    install.write("c/WINDOWS/ZEZIZEDO.INI", "[Tumbrel Directory]\r\npath=C:\\TROSK\\\r\n");
    install.write("c/WINDOWS/ZEZIZEDO.HLP", "help");
    nemodule::WriteBytes((install.driveA / "TRKSETUP.EXE").string(), testkit::SetupProgram());
    fs::create_directories(install.driveC / "TROSK");
    Bytes root(308, 0);
    std::memcpy(root.data(), "Main", 4);
    nemodule::WriteBytes((install.driveC / "TROSK" / "ZEZIZEDO.FL1").string(), root);
    std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "C:\\TROSK\\");

    ConvertProgramGroups();
    // Every program the groups name is in the directory: nothing to report.
    for (const auto& m : install.ui.messages) ADD_FAILURE() << "message: " << m.text;

    // The groups in progman.ini order, each with the items its header lists.
    const Folder links = ReadFolder(FindIgnoringCase(install.driveC / "TROSK", "zezizedo.fl1"));
    size_t number = 0;
    // The loop has no bound of its own and ends at the first GroupN key that is missing or empty.
    for (int g = 1;; ++g) {
        char key[16], value[128];
        std::snprintf(key, sizeof key, "Group%d", g);
        GetPrivateProfileString("Groups", key, "", value, sizeof value, "progman.ini");
        if (value[0] == '\0') break;
        std::string bare = value;
        // Without a backslash rfind gives npos, and npos + 1 is 0, so a bare name is kept whole.
        bare = bare.substr(bare.rfind('\\') + 1);
        const Bytes grp = ReadAll(corpus / bare);
        const std::string title = Text(grp, W(grp, 22));
        SCOPED_TRACE(bare + " " + title);
        char name[32];
        // Folder files count from 0 and the keys from 1: Group1 belongs to fld0000.fl1.
        std::snprintf(name, sizeof name, "fld%04zu.fl1", number);
        ASSERT_LT(number, links.names.size());
        EXPECT_EQ(links.names[number], title);
        char listed[128];
        GetPrivateProfileString("Folder List", title.c_str(), "", listed, sizeof listed,
                                "zezizedo.ini");
        EXPECT_STREQ(listed, name);
        const Folder folder = ReadFolder(FindIgnoringCase(install.driveC / "TROSK", name));
        EXPECT_EQ(folder.title, title);
        std::multiset<std::string> converted(folder.names.begin(), folder.names.end());
        // The word at 32 counts the table slots and the slots start at 34, so slot 2 is at 38. A
        // slot of 0 holds no item.
        for (uint32_t i = 0; i < W(grp, 32); ++i) {
            const uint32_t item = W(grp, 34 + 2 * i);
            if (item == 0) continue;
            const std::string itemName = Text(grp, W(grp, item + 18));
            EXPECT_EQ(converted.count(itemName), 1u) << itemName;
        }
        ++number;
    }
    // A fixed count catches a list that ended early, which the loop above would pass without
    // complaint.
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(links.names.size(), number);

    // Notepad's icon block: the image bytes of NOTEPAD.EXE, the mask rows reordered.
    const Bytes image = FirstColourIcon(ReadAll(corpus / "NOTEPAD.EXE"));
    ASSERT_EQ(image.size(), 744u);
    bool seen = false;
    for (size_t f = 0; f < number; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "fld%04zu.fl1", f);
        const Folder folder = ReadFolder(FindIgnoringCase(install.driveC / "TROSK", name));
        for (size_t i = 0; i < folder.names.size(); ++i) {
            if (folder.names[i] != "Notepad") continue;
            seen = true;
            EXPECT_EQ(testkit::ExpectedBlock(folder.icons[i], image), folder.icons[i]);
            EXPECT_EQ(GetWord(folder.icons[i].data()), 4);
            EXPECT_EQ(GetWord(folder.icons[i].data() + 2), 744);
        }
    }
    // Without this flag a conversion that dropped Notepad would pass, since the checks above would
    // not run.
    EXPECT_TRUE(seen);
}

}  // namespace
