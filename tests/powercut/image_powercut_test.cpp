// Power cuts during a commit into a disk image itself. The commit saves what it may
// overwrite in a rollback journal beside the image, made durable before mtools writes into
// the image; mtools runs in an environment of its own, where the recorder of
// powercut_test.cpp never sees its writes, so the writes are told from the images instead:
// the kill seam stops a setup right after the journal is durable (S0: the image untouched,
// the cache holding the run's result), a recovery of S0 completes the commit (F), and the
// sectors where F differs from S0 are the writes the commit makes (D). A power cut keeps
// any of them, each 512-byte sector whole or not at all, with the journal beside; the
// states around the journal (torn, never made, dropped, with and without the pending stamp)
// and those a kill leaves at each step of the recovery are tried too. Each state is written
// into the image in place (its inode is what the journal and the cache's manifests name)
// and recovered with --recover; the volume must then read as F does (every name,
// attribute and file's bytes), pass fsck.fat -n, keep its inode and leave neither the
// journal nor the pending stamp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/host/fatreader.h"
#include "tests/support/e2e_support.h"
#include "tests/support/fixture.h"
#include "tools/demogen/demogen.h"
#include "tools/mkimage/mkimage.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned long long kSector = 512;

struct Kind {
    const char* name;
    int fatBits;
    unsigned long long sizeKiB;
    bool partitioned;  // partition 1 of an MBR disk, else a volume that fills the image
};

const Kind kKinds[] = {
    {"Fat12Floppy", 12, 1440, false},
    {"Fat16PartitionOfAnMbrDisk", 16, 16384, true},
    {"Fat32Volume", 32, 40960, false},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// What a volume shows, by 8.3 path: its shown path, attributes and a file's bytes.
using Volume = std::map<std::string, std::string>;

bool ReadVolume(const fs::path& image, unsigned long long offset, unsigned long long size,
                Volume& volume, std::string& error) {
    volume.clear();
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the image";
        return false;
    }
    bool ok = false;
    std::unique_ptr<host::FatVolume> fat = host::FatVolume::Open(host::PreadSource(fd, offset, size), size, error);
    std::vector<host::FatListed> listed;
    if (fat && host::ListFatVolume(*fat, listed, error)) {
        ok = true;
        for (const host::FatListed& item : listed) {
            std::string bytes = "<dir>";
            if (!item.entry.directory() && !fat->Read(item.entry, bytes, error)) {
                ok = false;
                break;
            }
            volume[item.path] = item.shownPath + " attributes " + std::to_string(item.entry.attributes) + ": " + bytes;
        }
    }
    close(fd);
    return ok;
}

std::string VolumeDifference(const Volume& expected, const Volume& actual) {
    for (const auto& [path, what] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) return path + " is missing";
        if (it->second != what) return path + " differs";
    }
    for (const auto& [path, what] : actual)
        if (expected.count(path) == 0) return path + " should not be there";
    return "";
}

// An image's bytes, in memory of their own that the program's forks leave out: a fork
// of the test would copy the page tables of images of tens of MiB and make each later
// write into them a copy, once a state.
class ImageBytes {
public:
    ImageBytes() = default;
    ImageBytes(const ImageBytes&) = delete;
    ImageBytes& operator=(const ImageBytes&) = delete;
    ~ImageBytes() { Free(); }

    // The whole file; false when it cannot be read.
    bool Read(const fs::path& image) {
        const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        bool ok = fd >= 0 && fstat(fd, &st) == 0 && Size(static_cast<size_t>(st.st_size));
        for (size_t done = 0; ok && done < size_;) {
            const ssize_t got = pread(fd, data_ + done, size_ - done, static_cast<off_t>(done));
            ok = got > 0;
            done += ok ? static_cast<size_t>(got) : 0;
        }
        if (fd >= 0) close(fd);
        return ok;
    }
    // Writes the bytes over the file's, in place.
    bool Write(const fs::path& image) const {
        const int fd = open(image.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        bool ok = fd >= 0 && pwrite(fd, data_, size_, 0) == static_cast<ssize_t>(size_);
        if (fd >= 0) close(fd);
        return ok;
    }
    size_t size() const { return size_; }
    unsigned long long sectors() const { return size_ / kSector; }
    const char* sector(unsigned long long n) const { return data_ + n * kSector; }
    std::string Sector(unsigned long long n) const { return std::string(sector(n), kSector); }
    bool SameSector(unsigned long long n, const char* bytes) const {
        return std::memcmp(sector(n), bytes, kSector) == 0;
    }
    bool operator==(const ImageBytes& other) const {
        return size_ == other.size_ && std::memcmp(data_, other.data_, size_) == 0;
    }

private:
    bool Size(size_t size) {
        if (size % kSector != 0) return false;
        if (size != size_) {
            Free();
            if (size == 0) return true;
            void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at == MAP_FAILED) return false;
            madvise(at, size, MADV_DONTFORK);
            data_ = static_cast<char*>(at);
            size_ = size;
        }
        return true;
    }
    void Free() {
        if (data_ != nullptr) munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
    char* data_ = nullptr;
    size_t size_ = 0;
};

// The host's files beside the image (`.NAME.trksetup`) outside its caches' files
// (`pN/drive`), the commit journal, stage and history in a cache's own area
// (`pN/drive/.trksetup`) among them: a state is written with them as S0 left them.
using Area = std::map<std::string, std::string>;

// A cache's folder itself, looked into for its area only.
bool IsCacheFolder(const fs::path& relative) {
    auto it = relative.begin();
    return it != relative.end() && ++it != relative.end() && *it == "drive" && ++it == relative.end();
}

// An entry of a cache's files (not of its area).
bool InCache(const fs::path& relative) {
    auto it = relative.begin();
    if (it == relative.end() || ++it == relative.end() || *it != "drive") return false;
    return ++it != relative.end() && *it != ".trksetup";
}

Area ReadArea(const fs::path& area) {
    Area files;
    for (auto it = fs::recursive_directory_iterator(area); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), area);
        if (InCache(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files[relative.string()] = testkit::ReadHostFile(it->path());
    }
    return files;
}

void WriteArea(const fs::path& area, const Area& files) {
    std::vector<fs::path> extra;
    for (auto it = fs::recursive_directory_iterator(area); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), area);
        if (InCache(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory() && files.count(relative.string()) == 0) extra.push_back(it->path());
    }
    for (const fs::path& path : extra) fs::remove(path);
    for (const auto& [relative, bytes] : files)
        if (!fs::exists(area / relative) || testkit::ReadHostFile(area / relative) != bytes)
            testkit::WriteHostFile(area / relative, bytes);
}

// The bytes of the caches' files as S0 left them. A completed recovery turns the files it
// wrote back into stubs (same inode, size and time, no bytes); a state is written with the
// caches S0 had, so their bytes are put back in place, their times kept.
using CacheBytes = std::map<std::string, std::string>;

CacheBytes ReadCacheBytes(const fs::path& area) {
    CacheBytes files;
    for (auto it = fs::recursive_directory_iterator(area); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), area);
        if (InCache(relative) && it->is_regular_file()) files[relative.string()] = testkit::ReadHostFile(it->path());
    }
    return files;
}

void PutCacheBytes(const fs::path& area, const CacheBytes& files) {
    for (const auto& [relative, bytes] : files) {
        const fs::path path = area / relative;
        if (testkit::ReadHostFile(path) == bytes) continue;
        struct stat was {};
        ASSERT_EQ(lstat(path.c_str(), &was), 0) << relative;
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << relative;
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())) << relative;
        const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0) << relative;
        close(fd);
    }
}

// The caches' entries with their identities (the manifests name them): a state is written
// with the caches as S0 left them, checked, never copied.
std::string CacheIdentity(const fs::path& area) {
    std::string all;
    for (auto it = fs::recursive_directory_iterator(area); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), area);
        if (!InCache(relative) && !IsCacheFolder(relative)) continue;
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        all += relative.string() + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return all;
}

// One state a cut can leave: S0's image with some sectors written, and the area's files.
struct State {
    std::string what;
    std::map<unsigned long long, std::string> sectors;  // by sector: its bytes
    bool s0Time = true;  // the image keeps S0's time (no write reached it), else a new one
    Area area;
    bool rereads = false;  // a pending stamp: the recovery reads the caches again (tried last)
};

class ImagePowerCut : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // The states are built here, not by the file system, so the folder may lie in
        // memory, where the program's flushes cost nothing.
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                                  ? fs::path("/dev/shm")
                                  : fs::temp_directory_path();
        std::string pattern = (base / "trksetup-imagecut-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work = pattern;
        demogen::Options demo;
        demo.out = work / "demo";
        std::string error;
        ASSERT_TRUE(demogen::Generate(demo, error)) << error;
        script = (demo.out / "script.txt").string();
        const Kind& kind = GetParam();
        options.out = work / "disk.img";
        options.volumes = {mkimage::Volume{kind.fatBits, kind.sizeKiB, demo.out / "c"}};
        options.partitioned = kind.partitioned;
        ASSERT_TRUE(mkimage::Make(options, error)) << error;
        ASSERT_TRUE(pristine.Read(options.out));
        offset = mkimage::PartitionOffset(options, 1);
        size = kind.sizeKiB * 1024;
        area = work / ".disk.img.trksetup";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }

    e2e::Ran Run(std::vector<std::string> args, const std::map<std::string, std::string>& environment = {}) {
        args.insert(args.begin(), {"--drive", "C=" + options.out.string()});
        return e2e::Start(work, args, environment).Wait();
    }

    // A setup on the pristine image killed at commit step `step`: true when the kill came
    // after the rollback journal was made (or the run ended first).
    bool KilledAfterTheJournal(int step, int& status) {
        std::error_code ignored;
        fs::remove_all(area, ignored);
        EXPECT_TRUE(pristine.Write(options.out));
        status = Run({"--script", script}, {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}}).status;
        return status != 128 + SIGKILL || fs::exists(area / "rollback") || !now.Read(options.out) ||
               !(now == pristine);
    }

    // Leaves S0: the first step whose kill finds the journal made, found by doubling and
    // halving (the steps before the image's commit are those of the cache's).
    void StopAtS0() {
        int status = 0, low = 0, high = 8;
        while (!KilledAfterTheJournal(high, status)) {
            low = high;
            high *= 2;
            ASSERT_LT(high, 4096);
        }
        while (high - low > 1) {
            const int middle = (low + high) / 2;
            (KilledAfterTheJournal(middle, status) ? high : low) = middle;
        }
        ASSERT_TRUE(KilledAfterTheJournal(high, status));
        ASSERT_EQ(status, 128 + SIGKILL) << "the commit writes no rollback journal";
        ASSERT_TRUE(fs::exists(area / "rollback"));
        ASSERT_TRUE(now.Read(options.out) && now == pristine) << "the image was written before the journal";
    }

    // Writes a state into the image in place (each sector that differs) and beside it.
    void Put(const State& state) {
        ASSERT_TRUE(now.Read(options.out));
        ASSERT_EQ(now.size(), s0.size());
        const int fd = open(options.out.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto next = state.sectors.begin();
        for (unsigned long long sector = 0; sector < now.sectors(); ++sector) {
            const char* want = s0.sector(sector);
            if (next != state.sectors.end() && next->first == sector) want = (next++)->second.data();
            if (!now.SameSector(sector, want)) {
                ASSERT_EQ(pwrite(fd, want, kSector, static_cast<off_t>(sector * kSector)),
                          static_cast<ssize_t>(kSector));
            }
        }
        if (state.s0Time) {
            const timespec times[2] = {{0, UTIME_OMIT}, s0Time};
            ASSERT_EQ(futimens(fd, times), 0);
        }
        close(fd);
        WriteArea(area, state.area);
        PutCacheBytes(area, s0Cache);
    }

    // Recovers the image as it stands: "" when it then reads as F, passes fsck.fat -n,
    // keeps its inode and has no journal or pending stamp beside it; else what is wrong.
    std::string Recover() {
        e2e::Ran ran = Run({"--recover"});
        if (ran.status != 0) return "--recover ended " + std::to_string(ran.status) + ": " + ran.err;
        std::string why;
        struct stat st {};
        if (stat(options.out.c_str(), &st) != 0 || st.st_ino != inode) return "the image was replaced";
        for (const char* name : {"rollback", "pending"})
            if (fs::exists(area / name)) return std::string("the ") + name + " file is left";
        Volume shown;
        if (!ReadVolume(options.out, offset, size, shown, why)) return "the volume does not read: " + why;
        const std::string difference = VolumeDifference(committed, shown);
        if (!difference.empty()) return "the volume is not the committed one: " + difference;
        if (!mkimage::CheckVolume(options.out, offset, size, why)) return "fsck.fat: " + why;
        return "";
    }

    mkimage::Options options;
    fs::path work, area;
    std::string script;
    ImageBytes pristine;
    unsigned long long offset = 0, size = 0;
    ImageBytes s0, f;  // the image at S0 and once committed
    ImageBytes now;    // the image as it stands
    timespec s0Time{};
    CacheBytes s0Cache;  // the caches' files as S0 left them
    ino_t inode = 0;
    Volume committed;     // what F shows
};

TEST_P(ImagePowerCut, ACutAnywhereInTheCommitRecoversToTheCommittedVolume) {
    StopAtS0();
    if (HasFatalFailure()) return;
    struct stat st {};
    ASSERT_EQ(stat(options.out.c_str(), &st), 0);
    inode = st.st_ino;
    s0Time = st.st_mtim;
    ASSERT_TRUE(s0.Read(options.out));
    const Area s0Area = ReadArea(area);
    const std::string journal = s0Area.at("rollback");
    const std::string caches = CacheIdentity(area);
    s0Cache = ReadCacheBytes(area);

    // F: S0 recovered. It holds what the cache holds.
    e2e::Ran first = Run({"--recover"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(f.Read(options.out));
    std::string why;
    ASSERT_TRUE(ReadVolume(options.out, offset, size, committed, why)) << why;
    ASSERT_TRUE(mkimage::CheckVolume(options.out, offset, size, why)) << why;
    const fs::path cache = area / (options.partitioned ? "p1" : "p0") / "drive";
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(cache); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), cache).string();
        if (relative.front() == '.') {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        ++files;
        auto shown = committed.find(relative);
        ASSERT_NE(shown, committed.end()) << relative;
        const std::string& what = shown->second;
        const std::string bytes = what.substr(what.find(": ") + 2);
        struct stat file {};
        ASSERT_EQ(lstat(it->path().c_str(), &file), 0) << relative;
        if (file.st_blocks == 0 && file.st_size > 0)
            EXPECT_EQ(bytes.size(), static_cast<size_t>(file.st_size)) << relative;  // a stub: the volume's bytes
        else
            EXPECT_EQ(bytes, testkit::ReadHostFile(it->path())) << relative;
    }
    EXPECT_GT(files, 40u);
    std::vector<unsigned long long> d;
    for (unsigned long long sector = 0; sector < s0.sectors(); ++sector)
        if (!s0.SameSector(sector, f.sector(sector))) d.push_back(sector);
    ASSERT_FALSE(d.empty());

    // The states: subsets of D with the journal beside, in offset order.
    std::vector<State> states;
    auto subset = [&](const std::string& what, const std::vector<bool>& keep) {
        State state{what, {}, false, s0Area};
        for (size_t i = 0; i < d.size(); ++i)
            if (keep[i]) state.sectors[d[i]] = f.Sector(d[i]);
        state.s0Time = state.sectors.empty();
        states.push_back(state);
    };
    const size_t n = d.size();
    subset("S0, nothing of D written", std::vector<bool>(n, false));
    for (size_t k = 1; k <= n; ++k) {
        std::vector<bool> prefix(n, false), suffix(n, false), single(n, false);
        for (size_t i = 0; i < k; ++i) prefix[i] = suffix[n - 1 - i] = true;
        single[k - 1] = true;
        subset("the first " + std::to_string(k) + " sectors of D", prefix);
        if (k < n) subset("the last " + std::to_string(k) + " sectors of D", suffix);
        if (k > 1 && k < n) subset("sector " + std::to_string(d[k - 1]) + " of D alone", single);
    }
    std::mt19937 random(21);
    for (int round = 0; round < 64; ++round) {
        std::vector<bool> keep(n);
        for (size_t i = 0; i < n; ++i) keep[i] = random() % 2 != 0;
        subset("random subset " + std::to_string(round) + " of D", keep);
    }
    // The journal torn (never durable, so the image untouched), or never made.
    for (size_t length : {size_t{0}, size_t{7}, journal.find('\n') + 1, journal.size() / 4, journal.size() / 2,
                          journal.size() * 3 / 4, journal.size() - 8, journal.size() - 1}) {
        State state{"the journal torn at " + std::to_string(length) + " of " + std::to_string(journal.size()) +
                        " bytes",
                    {}, true, s0Area};
        state.area["rollback"] = journal.substr(0, length);
        states.push_back(state);
        state.what = "the journal's bytes from " + std::to_string(length) + " on lost as zeros";
        state.area["rollback"] = journal.substr(0, length) + std::string(journal.size() - length, '\0');
        states.push_back(state);
    }
    State never{"no journal, the image untouched", {}, true, s0Area};
    never.area.erase("rollback");
    states.push_back(never);
    // What a kill leaves at each step of a recovery of S0: the states after the image's
    // flush, with its pending stamp, the journal beside or dropped.
    Put(states.front());
    for (int step = 1;; ++step) {
        e2e::Ran ran = Run({"--recover"}, {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}});
        if (ran.status != 128 + SIGKILL) {
            ASSERT_EQ(ran.status, 0) << ran.err;
            break;
        }
        State killed{"a kill at step " + std::to_string(step) + " of the recovery", {}, false, ReadArea(area)};
        ASSERT_TRUE(now.Read(options.out));
        for (unsigned long long sector = 0; sector < now.sectors(); ++sector)
            if (!now.SameSector(sector, s0.sector(sector))) killed.sectors[sector] = now.Sector(sector);
        killed.s0Time = killed.sectors.empty();
        killed.rereads = killed.area.count("pending") != 0;
        if (killed.rereads && killed.area.count("rollback") != 0) {
            State dropped = killed;
            dropped.what += ", the journal then dropped";
            dropped.area.erase("rollback");
            states.push_back(dropped);
        }
        states.push_back(killed);
        Put(states.front());
    }
    std::stable_partition(states.begin(), states.end(), [](const State& s) { return !s.rereads; });

    int tried = 0, mixed = 0, rereads = 0;
    std::set<std::string> seen;
    std::vector<std::string> failures;
    std::string previous = "S0";
    for (const State& state : states) {
        std::string key;
        for (const auto& [sector, data] : state.sectors)
            key += std::to_string(sector) + ":" + std::to_string(std::hash<std::string>{}(data)) + ",";
        for (const auto& [name, bytes] : state.area) key += "|" + name + "=" + bytes;
        if (!seen.insert(key + (state.s0Time ? "s0" : "")).second) continue;
        // A recovery that read the caches again from the image (it took the state for
        // an image another program wrote) lost the run: the states after it cannot be
        // written with the caches S0 has.
        if (!state.rereads) {
            ASSERT_EQ(CacheIdentity(area), caches) << "the recovery of \"" << previous
                                                   << "\" read the caches again from the image";
        }
        previous = state.what;
        Put(state);
        if (HasFatalFailure()) return;
        ++tried;
        rereads += state.rereads ? 1 : 0;
        const std::string wrong = Recover();
        if (!wrong.empty()) {
            ++mixed;
            failures.push_back(state.what + ": " + wrong);
        }
    }
    std::cout << GetParam().name << ": " << n << " sectors written by the commit (D), journal of "
              << journal.size() << " bytes\n"
              << "power-cut states: " << tried << " tried, " << mixed << " mixed (" << rereads
              << " with a pending stamp)\n";
    for (const std::string& failure : failures) std::cout << "  " << failure << "\n";
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(tried, static_cast<int>(3 * n));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImagePowerCut, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& kind) { return std::string(kind.param.name); });

}  // namespace
