// Randomised checks: no DOS path, whatever it holds, resolves outside the drive
// folders; a profile write, whatever the file holds, changes its key and no other value.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "platform/host/host.h"
#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::TempInstall;

namespace {

// Takes the generator by reference, so each draw moves it on and a fixed seed repeats the same
// run. The remainder is used as an index, so pieces must not be empty.
std::string Pick(std::mt19937& random, const std::vector<std::string>& pieces) {
    return pieces[random() % pieces.size()];
}

// Compares text only and follows no links, so both paths must already be in the same form and root
// must have no trailing slash. The check for '/' after the prefix keeps a sibling out: with root
// /t/c, /t/c/X is inside but /t/cat is not.
bool Inside(const fs::path& path, const fs::path& root) {
    std::string p = path.string(), r = root.string();
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace

TEST(PathProperties, NothingResolvesOutsideTheDrives) {
    TempInstall install;
    install.write("outside/SECRET.TXT", "s");
    install.write("c/WINDOWS/WIN.INI", "");
    // Three of these links lead out of drive C: OUT by an absolute path, UP and UPUP by paths
    // relative to the folder that holds the link. IN points back into the drive, so a link that
    // stays inside is met as well.
    fs::create_directory_symlink(install.root / "outside", install.driveC / "OUT");
    fs::create_directory_symlink("..", install.driveC / "UP");
    fs::create_directory_symlink("../..", install.windows / "UPUP");
    fs::create_directory_symlink(install.driveC / "WINDOWS", install.driveC / "IN");
    const std::vector<std::string> pieces = {
        "\\", "/", "\\\\", "..", ".", "...", "OUT", "out", "UP", "UpUp", "IN", "WINDOWS",
        "win.ini", "SECRET.TXT", "c", "a", "C:", "A:", "Z:", " ", "NUL", "con.txt", "*",
        "x.y.z", "LONGNAMEXX", "A", "outside", "%", "\t", "\x80", "NEW"};
    // Canonical, because Inside compares text: a link in the temporary folder's own path would
    // otherwise make equal places look different.
    const fs::path roots[] = {fs::canonical(install.driveC), fs::canonical(install.driveA)};
    std::mt19937 random(7);
    int resolved = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string path;
        int count = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) path += Pick(random, pieces);
        fs::path host;
        if (host::ResolveDosPath(path, host)) {
            ++resolved;
            EXPECT_TRUE(Inside(host, roots[0]) || Inside(host, roots[1])) << path << " -> " << host;
            // The check above sees only the text, and c/OUT/X begins with the drive's root
            // although it leads outside. weakly_canonical follows the links in the part that
            // exists and keeps the rest as it is, so a file not yet made is judged too.
            EXPECT_FALSE(Inside(fs::weakly_canonical(host), install.root / "outside")) << path;
        }
        OFSTRUCT record;
        HFILE file = OpenFile(path.c_str(), &record, OF_READ);
        if (file != HFILE_ERROR) _lclose(file);
        // Rounds ending in 0 try to make a directory and those ending in 5 a file, so later paths
        // can meet what earlier ones left. The results are not checked, as a refusal is a fair
        // answer; what counts is the state of the outside folder at the end.
        if (round % 10 == 0) DosCreateDirectory(path.c_str());
        if (round % 10 == 5) {
            file = OpenFile(path.c_str(), &record, OF_CREATE);
            if (file != HFILE_ERROR) _lclose(file);
        }
    }
    EXPECT_GT(resolved, 300);  // the paths are not all refused
    // Nothing was created outside, and the file there is untouched.
    EXPECT_EQ(std::distance(fs::directory_iterator(install.root / "outside"), fs::directory_iterator()), 1);
    EXPECT_EQ(install.read("outside/SECRET.TXT"), "s");
}

TEST(ProfileProperties, AWriteChangesItsKeyAndNoOtherValue) {
    // Fragments rather than whole lines, so that broken headers, stray line ends and lone equals
    // signs arise by chance. The zero byte needs its explicit length, as a plain literal would
    // give an empty string.
    const std::vector<std::string> pieces = {
        "[A]", "[a]", "[ B ]", "[C", "]", "[]", "k", "K", "x", "y", " ", "\t", "=", "==",
        ";", "\r\n", "\n", "\r", "\r\n", "\n", "v1", "\"q\"", "'", std::string("\0", 1), "\xff", "[A]\r\n",
        "k=1\r\n", "x = 2\n", "\x1a", "[B]\n", "[c]\r\n", "K=3\r\n", "y=4", "\r\nz=5\r\n",
        "[D]", "\r\n[A]\r\n", "\nk=6\n"};
    const char* sections[] = {"A", "B", "C", "D"};
    const char* keys[] = {"k", "x", "y", "z"};
    std::mt19937 random(99);
    TempInstall install;
    for (int round = 0; round < 600; ++round) {
        std::string bytes;
        int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) bytes += Pick(random, pieces);
        install.write("c/WINDOWS/P.INI", bytes);
        auto snapshot = [&] {
            std::map<std::pair<int, int>, std::string> values;
            for (int s = 0; s < 4; ++s)
                for (int k = 0; k < 4; ++k) {
                    char buffer[256];
                    GetPrivateProfileString(sections[s], keys[k], "<none>", buffer, sizeof buffer, "p.ini");
                    values[{s, k}] = buffer;
                }
            return values;
        };
        auto before = snapshot();
        int s = static_cast<int>(random() % 4), k = static_cast<int>(random() % 4);
        int action = static_cast<int>(random() % 4);
        // Null deletes the key, the empty string sets it to nothing, and actions 2 and 3 both
        // store text, so about half the rounds do that.
        const char* value = action == 0 ? nullptr : (action == 1 ? "" : "new value");
        ASSERT_TRUE(WritePrivateProfileString(sections[s], keys[k], value, "p.ini")) << round;
        auto after = snapshot();
        for (const auto& [where, old] : before) {
            if (where == std::make_pair(s, k)) {
                // A deleted key may leave a later duplicate to be read, as on Windows.
                if (value != nullptr) {
                    EXPECT_EQ(after[where], value) << "round " << round;
                }
                continue;
            }
            EXPECT_EQ(after[where], old) << "round " << round << " section " << sections[where.first]
                                         << " key " << keys[where.second];
        }
    }
}

// A staged run keeps its profile in memory and edits it in place, index and all, write
// after write: every read and the final bytes are those of the same writes made one at
// a time on the file itself, where each write reads the file again.
TEST(ProfileProperties, EditsInMemoryMatchWritesMadeOneAtATimeOnTheFile) {
    // Mostly whole lines, but "y=4" has no line end, so the piece after it joins its line: "y=4"
    // then "[B]\n" gives the single line y=4[B] and no section B.
    const std::vector<std::string> pieces = {
        "[A]\r\n", "[a]\r\n", "[B]\n", "k=1\r\n", "x = 2\n", "K=3\r\n", "y=4", "\r\n",
        "\n", " \r\n", ";c\r\n", "z=5\r\n", "[C]\r\n", "other\r\n", "=7\r\n"};
    const char* sections[] = {"A", "B", "C", "D"};
    // The null key is drawn for writes only, where it removes the whole section; the reads below
    // stop at the first four.
    const char* keys[] = {"k", "x", "y", "z", nullptr};
    const char* values[] = {nullptr, "", "v", "a longer value"};
    std::mt19937 random(7);
    for (int round = 0; round < 150; ++round) {
        TempInstall install;
        std::string bytes;
        int count = static_cast<int>(random() % 30);
        for (int i = 0; i < count; ++i) bytes += Pick(random, pieces);
        struct Write {
            const char *section, *key, *value;
        };
        std::vector<Write> writes;
        // The braces evaluate the three draws from left to right, so the seed gives the same
        // writes with any compiler.
        for (int i = 0; i < 12; ++i)
            writes.push_back({sections[random() % 4], keys[random() % 5], values[random() % 4]});
        // Joins everything a caller can ask of the file into one string: each value, the keys of
        // each section, then the section names. The bars keep neighbours apart, so "v" before an
        // empty value differs from an empty value before "v".
        auto reads = [&](const char* file) {
            std::string all;
            for (const char* section : sections)
                for (int k = 0; k < 4; ++k) {
                    char buffer[256];
                    GetPrivateProfileString(section, keys[k], "<none>", buffer, sizeof buffer, file);
                    all += std::string(buffer) + "|";
                }
            char list[1024];
            for (const char* section : sections) {
                int n = GetPrivateProfileString(section, nullptr, "", list, sizeof list, file);
                // The list holds names separated by zero bytes, so it is copied by the returned
                // length; as a C string it would end after the first name.
                all += std::string(list, static_cast<size_t>(n)) + "|";
            }
            int n = GetPrivateProfileString(nullptr, nullptr, "", list, sizeof list, file);
            return all + std::string(list, static_cast<size_t>(n));
        };
        install.write("c/WINDOWS/P.INI", bytes);
        std::vector<std::string> expected;
        // The reference pass has to run before staging begins, so that each write goes to the file
        // itself. The reads are kept after every write, not just the last, to show which write
        // first differs.
        for (const Write& w : writes) {
            WritePrivateProfileString(w.section, w.key, w.value, "p.ini");
            expected.push_back(reads("p.ini"));
        }
        const std::string expectedBytes = install.read("c/WINDOWS/P.INI");

        install.write("c/WINDOWS/Q.INI", bytes);
        host::BeginStaging();
        for (size_t i = 0; i < writes.size(); ++i) {
            WritePrivateProfileString(writes[i].section, writes[i].key, writes[i].value, "q.ini");
            ASSERT_EQ(reads("q.ini"), expected[i]) << "round " << round << " write " << i;
        }
        // Opened as a file, the staged copy holds the bytes.
        OFSTRUCT record;
        HFILE file = OpenFile("C:\\WINDOWS\\Q.INI", &record, OF_READ);
        std::string staged;
        if (file != HFILE_ERROR) {
            char chunk[4096];
            UINT got;
            // got is unsigned, so an error value also counts as above zero and needs its own test
            // to end the loop.
            while ((got = _lread(file, chunk, sizeof chunk)) > 0 && got != LFILE_ERROR)
                staged.append(chunk, got);
            _lclose(file);
        }
        EXPECT_EQ(staged, expectedBytes) << "round " << round;
        // The next round's reference pass must again write straight to its file, so staging cannot
        // be left on.
        host::DiscardStaged();
    }
}
