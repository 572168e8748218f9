// The host's caches in one module: the switch (with the caches off, the calls answer as
// with them on and nothing is kept), the reset (what is kept goes, descriptors closed, a
// run's staged profile stays), the bounds and the generation.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/cache.h"
#include "platform/host/host.h"
#include "platform/host/internal.h"
#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::TempInstall;

namespace {

// The switch as a test set it, back as it was after the test.
class CachesSetTo {
public:
    explicit CachesSetTo(bool on) : before_(host::cache::Enabled()) { host::cache::SetEnabled(on); }
    ~CachesSetTo() { host::cache::SetEnabled(before_); }
    CachesSetTo(const CachesSetTo&) = delete;
    CachesSetTo& operator=(const CachesSetTo&) = delete;

private:
    bool before_;
};

int OpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

std::string Read(const std::string& dos) {
    std::vector<uint8_t> bytes = testkit::ReadDosFile(dos);
    return std::string(bytes.begin(), bytes.end());
}

std::string Profile(const char* file, const char* section, const char* key) {
    char value[128] = {};
    GetPrivateProfileString(section, key, "(none)", value, sizeof value, file);
    return value;
}

std::string Search(const char* pattern) {
    std::vector<host::FoundEntry> found;
    if (host::SearchDirectory(pattern, true, found) != 0) return "(not found)";
    std::string names;
    for (const host::FoundEntry& entry : found) names += std::string(entry.name) + (entry.directory ? "/ " : " ");
    return names;
}

bool Write(const char* dos, const std::string& bytes) {
    OFSTRUCT record;
    HFILE file = OpenFile(dos, &record, OF_CREATE | OF_WRITE);
    if (file == HFILE_ERROR) return false;
    const bool ok = _lwrite(file, bytes.data(), static_cast<UINT>(bytes.size())) == bytes.size();
    return _lclose(file) == 0 && ok;
}

// One step of a scenario: what the program does, or what another process does behind
// its back, and what it then sees.
struct Step {
    const char* what;
    std::function<std::string(TempInstall&)> run;
    std::string seen;
};

std::vector<Step> Scenario() {
    return {
        {"a file read twice", [](TempInstall&) { return Read("C:\\D\\A.TXT") + Read("c:\\d\\a.txt"); }, "oneone"},
        {"renamed behind its back",
         [](TempInstall& install) {
             fs::rename(install.driveC / "D" / "A.TXT", install.driveC / "D" / "a.txt");
             install.write("c/D/A.TXT.new", "x");
             return Read("C:\\D\\A.TXT");
         },
         "one"},
        {"rewritten behind its back",
         [](TempInstall& install) {
             install.write("c/D/a.txt", "uno");
             return Read("C:\\D\\A.TXT");
         },
         "uno"},
        {"a search", [](TempInstall&) { return Search("C:\\D\\*.*"); }, "A.TXT B.TXT SUB/ "},
        {"a file made, then searched for",
         [](TempInstall&) {
             const std::string made = Write("C:\\D\\C.TXT", "three") ? "made " : "not made ";
             return made + Search("C:\\D\\*.TXT");
         },
         "made A.TXT B.TXT C.TXT "},
        {"a file removed behind its back",
         [](TempInstall& install) {
             install.remove("c/D/B.TXT");
             return Search("C:\\D\\?.TXT") + Read("C:\\D\\B.TXT");
         },
         "A.TXT C.TXT "},
        {"a profile read, written and read", [](TempInstall&) {
             std::string seen = Profile("TEST.INI", "s", "k");
             WritePrivateProfileString("s", "k", "two", "TEST.INI");
             return seen + " " + Profile("TEST.INI", "s", "k") + " " + Profile("C:\\WINDOWS\\TEST.INI", "S", "K");
         },
         "one two two"},
        {"a profile rewritten behind its back",
         [](TempInstall& install) {
             install.write("c/WINDOWS/TEST.INI", "[s]\nk=three\n");
             return Profile("TEST.INI", "s", "k");
         },
         "three"},
        {"a file written through one handle, read through another", [](TempInstall&) {
             OFSTRUCT record;
             HFILE reader = OpenFile("C:\\D\\C.TXT", &record, OF_READ);
             HFILE writer = OpenFile("C:\\D\\C.TXT", &record, OF_WRITE);
             char before[6] = {}, after[6] = {};
             _lread(reader, before, 5);
             _lwrite(writer, "THREE", 5);
             _llseek(reader, 0, 0);
             _lread(reader, after, 5);
             const LONG end = _llseek(reader, 0, 2);
             _lclose(writer);
             _lclose(reader);
             return std::string(before) + std::string(after) + std::to_string(end);
         },
         "threeTHREE5"},
        {"a folder made behind its back, then a file in it",
         [](TempInstall& install) {
             install.write("c/D/NEW/F.TXT", "four");
             return Read("C:\\D\\NEW\\F.TXT") + Search("C:\\D\\N*.*");
         },
         "fourNEW/ "},
    };
}

}  // namespace

// Each step sees the same with the caches on and off: what is kept only ever saves a
// look at the host.
TEST(HostCaches, TheCallsAnswerTheSameWithTheCachesOnAndOff) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "caches on" : "caches off");
        CachesSetTo caches(on);
        TempInstall install;
        install.write("c/D/A.TXT", "one");
        install.write("c/D/B.TXT", "two");
        fs::create_directories(install.driveC / "D" / "SUB");
        install.write("c/WINDOWS/TEST.INI", "[s]\nk=one\n");
        for (const Step& step : Scenario()) EXPECT_EQ(step.run(install), step.seen) << step.what;
    }
}

// With the caches off, nothing is kept past the call that needed it: no resolution,
// search, descriptor or buffer, at most the one index and profile just read.
TEST(HostCaches, OffKeepsNothing) {
    CachesSetTo caches(false);
    TempInstall install;
    install.write("c/D/A.TXT", "one");
    install.write("c/WINDOWS/TEST.INI", "[s]\nk=one\n");
    const int before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Read("C:\\D\\A.TXT"), "one");
        EXPECT_EQ(Profile("TEST.INI", "s", "k"), "one");
        EXPECT_EQ(Search("C:\\D\\*.*"), "A.TXT ");
    }
    ASSERT_TRUE(Write("C:\\D\\B.TXT", "two"));
    const host::Caches& kept = host::cache::Kept();
    EXPECT_TRUE(kept.resolutions.empty());
    EXPECT_TRUE(kept.searches.empty());
    EXPECT_TRUE(kept.writable.empty());
    EXPECT_TRUE(kept.readers.empty());
    EXPECT_TRUE(kept.copies.empty());
    EXPECT_TRUE(kept.spareBuffers.empty());
    EXPECT_LE(kept.indexes.size(), 1u);
    EXPECT_LE(kept.profiles.size(), 1u);
    for (const auto& [folder, index] : kept.indexes) EXPECT_FALSE(index.watched) << folder;
    EXPECT_EQ(OpenDescriptors(), before);
}

// The reset drops what is kept and closes the kept descriptors; a run's staged profile,
// which is no cache, stays, and the run goes on as before.
TEST(HostCaches, TheResetDropsWhatIsKeptAndNothingElse) {
    CachesSetTo caches(true);
    TempInstall install;
    install.write("c/WINDOWS/TEST.INI", "[s]\nk=one\n");
    for (int i = 0; i < 4; ++i) install.write("c/D/F" + std::to_string(i) + ".TXT", "x");
    // Counted with the change queue made, as it stays for the process.
    EXPECT_EQ(Read("C:\\D\\F0.TXT"), "x");
    host::cache::Reset();
    const int before = OpenDescriptors();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Read("C:\\D\\F" + std::to_string(i) + ".TXT"), "x");
    EXPECT_EQ(Profile("TEST.INI", "s", "k"), "one");
    const host::Caches& kept = host::cache::Kept();
    EXPECT_FALSE(kept.readers.empty());
    EXPECT_FALSE(kept.indexes.empty());
    EXPECT_FALSE(kept.profiles.empty());
    EXPECT_GT(OpenDescriptors(), before);

    host::BeginStaging();
    ASSERT_TRUE(WritePrivateProfileString("s", "k", "staged", "TEST.INI"));
    ASSERT_TRUE(Write("C:\\D\\NEW.TXT", "new"));
    host::cache::Reset();
    EXPECT_TRUE(kept.indexes.empty());
    EXPECT_TRUE(kept.resolutions.empty());
    EXPECT_TRUE(kept.readers.empty());
    EXPECT_TRUE(kept.copies.empty());
    EXPECT_TRUE(kept.profiles.empty());
    EXPECT_EQ(Profile("TEST.INI", "s", "k"), "staged");
    EXPECT_EQ(Read("C:\\D\\NEW.TXT"), "new");
    EXPECT_EQ(install.read("c/WINDOWS/TEST.INI"), "[s]\nk=one\n");  // still only staged
    host::DiscardStaged();
    host::cache::Reset();
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(Profile("TEST.INI", "s", "k"), "one");
}

// Each cache stays within its bound however many names a run goes through, and what it
// answers past the bound is still right.
TEST(HostCaches, EachCacheStaysWithinItsBound) {
    CachesSetTo caches(true);
    TempInstall install;
    constexpr int kFiles = 1100;  // past the resolutions' bound
    for (int i = 0; i < kFiles; ++i) install.write("c/D/F" + std::to_string(i) + ".TXT", std::to_string(i));
    constexpr int kProfiles = 70;  // past the profiles' bound
    for (int i = 0; i < kProfiles; ++i)
        install.write("c/WINDOWS/P" + std::to_string(i) + ".INI", "[s]\nk=" + std::to_string(i) + "\n");
    const host::Caches& kept = host::cache::Kept();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_EQ(Read("C:\\D\\F" + std::to_string(i) + ".TXT"), std::to_string(i));
            ASSERT_LE(kept.resolutions.size(), host::kMaxResolutions);
            ASSERT_LE(kept.readers.size(), host::kMaxKeptReaders);
        }
        for (int i = 0; i < kProfiles; ++i) {
            const std::string file = "P" + std::to_string(i) + ".INI";
            ASSERT_EQ(Profile(file.c_str(), "s", "k"), std::to_string(i));
            ASSERT_LE(kept.profiles.size(), host::kMaxProfiles);
            ASSERT_LE(kept.profileBytes, host::kMaxProfileBytes);
        }
        for (int i = 0; i < 12; ++i) {
            const std::string pattern = "C:\\D\\F" + std::to_string(i) + "?.TXT";
            ASSERT_NE(Search(pattern.c_str()), "(not found)");
            ASSERT_LE(kept.searches.size(), host::kMaxSearches);
        }
    }
    EXPECT_EQ(kept.profileOrder.size(), kept.profiles.size());
    EXPECT_LE(kept.indexes.size(), host::kMaxIndexes);
}

// The generation moves on with every change through the host layer.
TEST(HostCaches, TheGenerationMovesOnWithEachChange) {
    CachesSetTo caches(true);
    TempInstall install;
    install.write("c/D/A.TXT", "one");
    EXPECT_EQ(Read("C:\\D\\A.TXT"), "one");
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a file made", [] { ASSERT_TRUE(Write("C:\\D\\B.TXT", "b")); }},
        {"a write through a handle", [] {
             OFSTRUCT record;
             HFILE file = OpenFile("C:\\D\\A.TXT", &record, OF_WRITE);
             ASSERT_NE(file, HFILE_ERROR);
             _lwrite(file, "x", 1);
             _lclose(file);
         }},
        {"a profile written", [] { ASSERT_TRUE(WritePrivateProfileString("s", "k", "v", "TEST.INI")); }},
        {"a folder made", [] { ASSERT_EQ(DosCreateDirectory("C:\\D\\SUB"), 0); }},
        {"a reset", [] { host::cache::Reset(); }},
    };
    for (const auto& [what, change] : changes) {
        const unsigned long long before = host::cache::Generation();
        change();
        EXPECT_GT(host::cache::Generation(), before) << what;
    }
}

// Past their bound the indexes give way all at once, also while a kept resolution that
// rests on one of them is being checked: the resolution is found again, not lost.
TEST(HostCaches, TheIndexesGiveWayWithoutLosingWhatRestsOnThem) {
    CachesSetTo caches(true);
    TempInstall install;
    install.write("c/D/F.TXT", "kept");
    const std::string kept = (install.driveC / "D").string();
    const host::Caches& store = host::cache::Kept();
    EXPECT_EQ(Read("C:\\D\\F.TXT"), "kept");
    EXPECT_EQ(Read("C:\\D\\F.TXT"), "kept");
    ASSERT_FALSE(store.resolutions.empty());
    // Folders enough that the indexes give way once, D's with them, and fill up again:
    // made first, 64 to a folder, so that each is read once.
    const int folders = static_cast<int>(2 * host::kMaxIndexes) + 128;
    auto name = [](int i) { return "E" + std::to_string(i / 64) + "\\" + std::to_string(i % 64); };
    for (int i = 0; i < folders; ++i)
        fs::create_directories(install.driveC / ("E" + std::to_string(i / 64)) / std::to_string(i % 64));
    bool dropped = false;
    host::Resolved resolved;
    for (int i = 0; !(dropped && store.indexes.size() == host::kMaxIndexes); ++i) {
        ASSERT_LT(i, folders);
        ASSERT_EQ(host::ResolveText("C:\\" + name(i) + "\\X.TXT", resolved), host::PathStatus::Ok);
        ASSERT_LE(store.indexes.size(), host::kMaxIndexes);
        dropped = dropped || store.indexes.count(kept) == 0;
    }
    // The resolution is still kept: the read checks it against an index that must be
    // read anew, with the indexes full.
    ASSERT_EQ(store.indexes.count(kept), 0u);
    ASSERT_FALSE(store.resolutions.empty());
    EXPECT_EQ(Read("C:\\D\\F.TXT"), "kept");
    EXPECT_LE(store.indexes.size(), host::kMaxIndexes);
}
