// Image drive caches as stubs: the listing by the FAT reader, the stubs, their fill on
// first use through the floor's fill hook, and stubs made again at the end of a run.
#include "platform/host/imagecache.h"
#include "platform/host/imageparts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/host/host.h"
#include "platform/host/journal.h"
#include "platform/host/progress.h"
#include "platform/host/staging.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/mtime.h"
#include "platform/host/sys/text.h"

namespace host {

// ---- The listing ---------------------------------------------------------------------------

bool ListImageVolume(int fd, const ImageVolume& volume, ImageListing& listing, std::string& error,
                     Progress* progress) {
    listing = ImageListing{};
    // The bytes read so far, for the progress of a big listing (none after it).
    struct Counted {
        unsigned long long bytes = 0;
        Progress* progress = nullptr;
    };
    auto counted = std::make_shared<Counted>(Counted{0, progress});
    struct Done {
        std::shared_ptr<Counted> counted;
        ~Done() { counted->progress = nullptr; }
    } done{counted};
    FatSource plain = PreadSource(fd, volume.offset, volume.size);
    FatSource source = [plain, counted](unsigned long long offset, unsigned char* data, size_t size) {
        counted->bytes += size;
        if (counted->progress != nullptr && counted->progress->Due())
            counted->progress->Show(counted->bytes, 0);
        return plain(offset, data, size);
    };
    std::string why;
    std::unique_ptr<FatVolume> fat = FatVolume::Open(source, volume.size, why);
    std::vector<FatListed> listed;
    if (!fat || !ListFatVolume(*fat, listed, why)) {
        error = why;
        return false;
    }
    std::set<std::string> paths, shown;
    for (FatListed& item : listed) {
        ImageEntry entry;
        entry.path = item.path;
        entry.shownPath = item.shownPath;
        entry.shown = item.entry.shown;
        entry.directory = item.entry.directory();
        entry.size = item.entry.size;
        entry.attributes = item.entry.attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
        // The reader refuses two entries of one name in a directory; the whole paths as
        // the mtools listing's reader checks them, all the same.
        if (!paths.insert(entry.path).second || !shown.insert(entry.shownPath).second) {
            error = "two entries named " + sys::Escaped(entry.path);
            return false;
        }
        listing.entries.push_back(std::move(entry));
        listing.places.push_back(item.entry);
    }
    // From here on the bytes are read from whatever descriptor holds the disk then.
    listing.volume = std::move(fat);
    return true;
}

long long DosTimeNs(unsigned date, unsigned time) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(80 + (date >> 9));
    tm.tm_mon = static_cast<int>(((date >> 5) & 15)) - 1;
    tm.tm_mday = static_cast<int>(date & 31);
    tm.tm_hour = static_cast<int>(time >> 11);
    tm.tm_min = static_cast<int>((time >> 5) & 63);
    tm.tm_sec = static_cast<int>((time & 31) * 2);
    tm.tm_isdst = -1;
    const time_t seconds = mktime(&tm);
    return static_cast<long long>(seconds) * 1000000000LL;
}

long long DosClock::Ns(unsigned date, unsigned time) {
    const unsigned hour = date << 5 | (time >> 11);
    auto known = hours_.find(hour);
    if (known == hours_.end()) {
        if (hours_.size() >= 4096) hours_.clear();
        known = hours_.emplace(hour, DosTimeNs(date, time & 0xF800)).first;
    }
    const long long rest = ((time >> 5) & 63) * 60LL + (time & 31) * 2LL;
    return known->second + rest * 1000000000LL;
}

// ---- The stubs known ------------------------------------------------------------------------

namespace {

struct Stub {
    FatEntry place;
    unsigned long long ino = 0, size = 0;
    long long mtimeNs = 0;
    mode_t mode = 0644;
    bool stale = false;  // its bytes are in no image this process holds
};

struct Known {
    StubCache cache;
    std::shared_ptr<FatVolume> volume;
    sys::Fd root;  // the drive folder
    std::unordered_map<std::string, Stub> stubs;
    std::unordered_map<std::string, size_t> folders;  // folders holding stubs, with their count
    // The marker of this process: a locked file in the cache folder naming the file a
    // fill or restub works on.
    sys::Fd marker;
    std::string markerPath;
};

std::map<std::string, Known>& Caches() {
    static std::map<std::string, Known> caches;
    return caches;
}

mode_t ModeOf(unsigned attributes) { return (attributes & kAttrReadOnly) != 0 ? 0444 : 0644; }

using imageparts::ParentOf;

void Add(Known& known, const std::string& path, Stub stub) {
    if (known.stubs.emplace(path, std::move(stub)).second)
        for (std::string folder = ParentOf(path); !folder.empty(); folder = ParentOf(folder))
            ++known.folders[folder];
}

void Drop(Known& known, const std::string& path) {
    if (known.stubs.erase(path) == 0) return;
    for (std::string folder = ParentOf(path); !folder.empty(); folder = ParentOf(folder)) {
        auto it = known.folders.find(folder);
        if (it != known.folders.end() && --it->second == 0) known.folders.erase(it);
    }
}

// Says which file the process works on, or (empty) none: the marker's bytes, no flush (a
// kill keeps what was written; the fill's own bytes are no more durable).
void Mark(Known& known, const std::string& path) {
    if (!known.marker) return;
    const std::string line = path.empty() ? std::string() : path + "\n";
    if (!line.empty() && pwrite(known.marker.get(), line.data(), line.size(), 0) < 0) return;
    if (ftruncate(known.marker.get(), static_cast<off_t>(line.size())) != 0) return;
}

void OpenMarker(Known& known) {
    for (int attempt = 0; attempt < 16 && !known.marker; ++attempt) {
        known.markerPath = known.cache.cache + "/" + sys::TemporaryName("fill-", 16);
        known.marker.reset(sys::Open(known.markerPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (!known.marker && errno != EEXIST) break;
    }
    if (known.marker && flock(known.marker.get(), LOCK_EX | LOCK_NB) != 0) {
        known.marker.reset();
        sys::Unlink(known.markerPath);
    }
    if (!known.marker) known.markerPath.clear();
}

void CloseMarker(Known& known) {
    if (!known.markerPath.empty()) sys::Unlink(known.markerPath);
    known.marker.reset();
    known.markerPath.clear();
}

// The file open for writing, also where its mode has no write bit (a read-only DOS file):
// the bit is given for the write and `restore` says the mode to put back.
int OpenToWrite(const Known& known, const std::string& path, int readFd, const struct stat& st,
                mode_t& restore) {
    restore = 0;
    int fd = sys::OpenBeneath(known.root.get(), path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == EACCES && fchmod(readFd, (st.st_mode & 07777) | S_IWUSR) == 0) {
        restore = st.st_mode & 07777;
        fd = sys::OpenBeneath(known.root.get(), path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            fchmod(readFd, restore);
            errno = error;
        }
    }
    struct stat now {};
    if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)) {
        close(fd);
        if (restore != 0) fchmod(readFd, restore);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

bool SetTime(int fd, long long mtimeNs) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtimeNs / 1000000000LL);
    times[1].tv_nsec = static_cast<long>(mtimeNs % 1000000000LL);
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1000000000L;
        --times[1].tv_sec;
    }
    return futimens(fd, times) == 0;
}

// Copies `length` bytes at `from` of `in` to `to` of `out`: in the kernel where it can,
// else through a buffer.
bool CopyAt(int in, off_t from, int out, off_t to, unsigned long long length,
            const std::function<void(off_t)>& done) {
    while (length > 0) {
        done(to);
        const size_t step = static_cast<size_t>(std::min<unsigned long long>(length, 1ULL << 24));
        ssize_t copied = copy_file_range(in, &from, out, &to, step, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied > 0) {
            length -= static_cast<unsigned long long>(copied);
            continue;
        }
        if (copied == 0) return false;  // the image ends before
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        char buffer[1 << 16];
        const size_t want = static_cast<size_t>(std::min<unsigned long long>(length, sizeof buffer));
        const ssize_t got = pread(in, buffer, want, from);
        if (got <= 0 || pwrite(out, buffer, static_cast<size_t>(got), to) != got) return false;
        from += got;
        to += got;
        length -= static_cast<unsigned long long>(got);
    }
    return true;
}

// Writes a stub's bytes from the image into it. 0, or -1 with errno (EIO: the image).
int FillOne(Known& known, const std::string& path) {
    auto it = known.stubs.find(path);
    if (it == known.stubs.end()) return 0;
    const Stub stub = it->second;
    if (stub.stale) {
        errno = EIO;
        return -1;
    }
    sys::Fd readFd(sys::OpenBeneath(known.root.get(), path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    // What lies there now is no longer the stub (removed, replaced): nothing to fill.
    if (!readFd || fstat(readFd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != stub.ino ||
        static_cast<unsigned long long>(st.st_size) != stub.size) {
        Drop(known, path);
        return 0;
    }
    const int data = known.cache.data ? known.cache.data() : -1;
    std::vector<unsigned long long> chain;
    std::string why;
    const unsigned long long cb = known.volume ? known.volume->clusterBytes() : 0;
    if (data < 0 || cb == 0 ||
        !known.volume->Chain(stub.place.firstCluster, (stub.size + cb - 1) / cb, chain, why) ||
        chain.size() * cb < stub.size) {
        errno = EIO;
        return -1;
    }
    mode_t restore = 0;
    sys::Fd out(OpenToWrite(known, path, readFd.get(), st, restore));
    if (!out) return -1;
    Mark(known, path);
    const FatGeometry& g = known.volume->geometry();
    // A big file takes a while: how far its copy has come.
    Progress reading("reading " + ImageDriveName(known.cache.image));
    auto done = [&reading, &stub](off_t at) {
        if (reading.Due()) reading.Show(static_cast<unsigned long long>(at), stub.size);
    };
    bool ok = true;
    for (size_t i = 0; ok && i < chain.size();) {
        size_t j = i + 1;
        while (j < chain.size() && chain[j] == chain[j - 1] + 1) ++j;
        const unsigned long long at = i * cb;
        const unsigned long long length = std::min<unsigned long long>((j - i) * cb, stub.size - at);
        const unsigned long long from = known.cache.volume.offset + g.dataOffset + (chain[i] - 2) * cb;
        ok = CopyAt(data, static_cast<off_t>(from), out.get(), static_cast<off_t>(at), length, done);
        i = j;
    }
    if (!ok) {
        // Back to a stub: no bytes, its time.
        const int ignored = ftruncate(out.get(), 0) + ftruncate(out.get(), static_cast<off_t>(stub.size));
        (void)ignored;
    }
    const bool timed = SetTime(out.get(), stub.mtimeNs);
    if (restore != 0) fchmod(readFd.get(), restore);
    if (timed) Mark(known, {});
    if (!ok) {
        errno = EIO;
        return -1;
    }
    Drop(known, path);
    return 0;
}

// The fill hook of the floor: the stub at `hostPath`, and with `tree` the stubs beneath it.
int FillHook(const std::string& hostPath, bool tree) {
    for (auto& [root, known] : Caches()) {
        if (!sys::Inside(hostPath, root)) continue;
        const std::string path = hostPath.size() == root.size() ? std::string() : hostPath.substr(root.size() + 1);
        if (!path.empty() && known.stubs.count(path) != 0) return FillOne(known, path);
        if (!tree || known.stubs.empty() || (!path.empty() && known.folders.count(path) == 0)) return 0;
        std::vector<std::string> beneath;
        for (const auto& [stubPath, stub] : known.stubs)
            if (path.empty() || sys::Inside(stubPath, path)) beneath.push_back(stubPath);
        for (const std::string& stubPath : beneath)
            if (FillOne(known, stubPath) != 0) return -1;
        return 0;
    }
    return 0;
}

// Starts knowing a cache: its folder open, its marker made, the hook set.
Known& Begin(const StubCache& cache) {
    ForgetStubCache(cache.root);
    Known& known = Caches()[cache.root];
    known.cache = cache;
    known.root.reset(sys::Open(cache.root, O_PATH | O_DIRECTORY));
    sys::SetFillHook(&FillHook);
    sys::AddFillRoot(cache.root);
    return known;
}

bool Matches(const struct stat& st, const KnownEntry& k) {
    return S_ISREG(st.st_mode) && st.st_ino == k.ino &&
           static_cast<unsigned long long>(st.st_size) == k.entry.size && sys::MtimeOf(st) == k.mtimeNs;
}


// The folders of a drive folder, each opened once beneath it (no link followed), so that
// a file's status is one call on its folder and its last name.
class Folders {
public:
    explicit Folders(int root) : root_(root) {}
    int Of(const std::string& folder) {
        if (folder.empty()) return root_;
        auto it = open_.find(folder);
        if (it != open_.end()) return it->second.get();
        sys::Fd fd(sys::OpenBeneath(root_, folder, O_PATH | O_DIRECTORY));
        if (!fd) return -1;
        const int at = fd.get();
        open_.emplace(folder, std::move(fd));
        return at;
    }
    int Stat(const std::string& path, struct stat& st) {
        const int at = Of(ParentOf(path));
        return at < 0 ? -1 : fstatat(at, imageparts::LastOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }

private:
    int root_;
    std::unordered_map<std::string, sys::Fd> open_;
};

// True when a host time shows in DOS as the entry's time (local, in steps of 2 seconds):
// the time a commit wrote for a file of that time.
bool SameDosTime(long long mtimeNs, const FatEntry& place) {
    time_t seconds = static_cast<time_t>(mtimeNs / 1000000000LL);
    if (mtimeNs < 0 && mtimeNs % 1000000000LL != 0) --seconds;
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr || tm.tm_year < 80) return false;
    const unsigned date = static_cast<unsigned>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    const unsigned time = static_cast<unsigned>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return date == place.date && time == place.time;
}

// True when the file open as `fd` holds the bytes of the volume's file `place`.
bool SameAsImage(int fd, const FatVolume& constVolume, const FatEntry& place) {
    auto& volume = const_cast<FatVolume&>(constVolume);
    const unsigned long long step = 1ULL << 22;
    std::string image, mine(static_cast<size_t>(step), '\0'), why;
    for (unsigned long long at = 0; at < place.size; at += step) {
        if (!volume.Read(place, at, step, image, why)) return false;
        const ssize_t got = pread(fd, mine.data(), image.size(), static_cast<off_t>(at));
        if (got != static_cast<ssize_t>(image.size()) || std::memcmp(mine.data(), image.data(), image.size()) != 0)
            return false;
    }
    return true;
}

// Whether the cache's file `leaf` in folder `at` (status `st`, its manifest entry `was`
// or null) is still the volume's file `stub` describes: a stub of the same size and DOS
// time, or a file whose bytes are the image's (`real`). Then `stub` takes its inode and
// time, and its mode is set.
bool KeepCached(int at, const std::string& leaf, const struct stat& st, const KnownEntry* was,
                FatVolume& volume, Stub& stub, bool& real) {
    const bool wasStub = was != nullptr && !was->entry.directory && Matches(st, *was);
    bool keep = false;
    real = false;
    sys::Fd fd;
    if (wasStub && SameDosTime(sys::MtimeOf(st), stub.place)) {
        keep = true;  // the same file of the volume, as far as its size and time tell
    } else if (!wasStub || st.st_blocks > 0) {
        fd.reset(openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        keep = real = fd && SameAsImage(fd.get(), volume, stub.place);
    }
    if (!keep) return false;
    if ((st.st_mode & 07777) != stub.mode) {
        if (!fd) fd.reset(openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd) fchmod(fd.get(), stub.mode);
    }
    stub.ino = st.st_ino;
    stub.mtimeNs = sys::MtimeOf(st);
    return true;
}

// Makes `leaf` in folder `at` a stub of `stub`'s size, time and mode (over what is there,
// when `present`: made beside it under a name of its own, put in place by a rename); its
// inode and time go into `stub`. 0 or an errno.
int MakeStub(int at, const std::string& leaf, bool present, Stub& stub) {
    const std::string name = present ? sys::TemporaryName(".trk-stub-", 16) : leaf;
    // Made with its mode, which the umask may cut: set again only then.
    sys::Fd out(openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, stub.mode));
    struct stat made {};
    bool ok = out && ftruncate(out.get(), static_cast<off_t>(stub.size)) == 0 &&
              SetTime(out.get(), stub.mtimeNs) && fstat(out.get(), &made) == 0;
    if (ok && (made.st_mode & 07777) != stub.mode) ok = fchmod(out.get(), stub.mode) == 0;
    if (ok && present) ok = renameat(at, name.c_str(), at, leaf.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        if (out) unlinkat(at, name.c_str(), 0);
        return error;
    }
    stub.ino = made.st_ino;
    stub.mtimeNs = sys::MtimeOf(made);
    return 0;
}

}  // namespace

// ---- Building a cache ----------------------------------------------------------------------

int BuildStubCache(const StubCache& cache, const ImageListing& listing,
                   const ImageManifest* previous, std::vector<KnownEntry>& made, std::string& where) {
    Known& known = Begin(cache);
    known.volume = listing.volume;
    where = cache.root;
    if (!known.root) return errno;
    std::map<std::string, const KnownEntry*> before;
    if (previous != nullptr)
        for (const KnownEntry& k : previous->entries) before[k.entry.path] = &k;
    Folders folders(known.root.get());
    DosClock clock;
    std::unordered_set<std::string> wanted;
    std::vector<std::string> directories = {""};
    std::vector<std::pair<std::string, Stub>> stubs;
    made.clear();
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        const ImageEntry& e = listing.entries[i];
        const FatEntry& place = listing.places[i];
        wanted.insert(e.path);
        const std::string target = cache.root + "/" + e.path;
        where = target;
        const int at = folders.Of(ParentOf(e.path));
        if (at < 0) return errno;
        const std::string leaf = imageparts::LastOf(e.path);
        struct stat st {};
        bool present = fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        KnownEntry record;
        record.entry = e;
        if (e.directory) {
            if (present && !S_ISDIR(st.st_mode)) {
                RemoveTree(target);
                present = false;
            }
            if (!present && (mkdirat(at, leaf.c_str(), 0755) != 0 ||
                             fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0))
                return errno;
            record.ino = st.st_ino;
            made.push_back(record);
            directories.push_back(e.path);
            continue;
        }
        const long long mtime = clock.Ns(place.date, place.time);
        Stub stub{place, 0, e.size, mtime, ModeOf(e.attributes), false};
        if (present && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            static_cast<unsigned long long>(st.st_size) == e.size) {
            auto old = before.find(e.path);
            const KnownEntry* was = old == before.end() ? nullptr : old->second;
            bool real = false;
            if (KeepCached(at, leaf, st, was, *listing.volume, stub, real)) {
                if (!real && e.size > 0) stubs.emplace_back(e.path, stub);
                record.ino = stub.ino;
                record.mtimeNs = stub.mtimeNs;
                made.push_back(record);
                continue;
            }
        }
        if (present && S_ISDIR(st.st_mode)) {
            RemoveTree(target);
            present = false;
        }
        if (int error = MakeStub(at, leaf, present, stub)) return error;
        record.ino = stub.ino;
        record.mtimeNs = stub.mtimeNs;
        made.push_back(record);
        if (e.size > 0) stubs.emplace_back(e.path, stub);
    }
    // What the volume does not hold leaves the cache (the host's own names, beginning
    // with a dot, stay).
    where = cache.root;
    for (const std::string& folder : directories) {
        const std::string host = folder.empty() ? cache.root : cache.root + "/" + folder;
        for (const std::string& name : FolderNames(host)) {
            const std::string path = folder.empty() ? name : folder + "/" + name;
            if (name[0] != '.' && wanted.count(path) == 0) RemoveTree(host + "/" + name);
        }
    }
    for (auto& [path, stub] : stubs) Add(known, path, std::move(stub));
    OpenMarker(known);
    return 0;
}

bool TrackStubCache(const StubCache& cache, const ImageListing& listing, const ImageManifest& manifest) {
    std::unordered_map<std::string, size_t> listed;
    for (size_t i = 0; i < listing.entries.size(); ++i) listed[listing.entries[i].path] = i;
    if (listed.size() != manifest.entries.size()) return false;
    for (const KnownEntry& k : manifest.entries) {
        auto it = listed.find(k.entry.path);
        if (it == listed.end()) return false;
        const ImageEntry& e = listing.entries[it->second];
        if (e.directory != k.entry.directory || e.size != k.entry.size) return false;
    }
    Known& known = Begin(cache);
    known.volume = listing.volume;
    Folders folders(known.root.get());
    for (const KnownEntry& k : manifest.entries) {
        if (k.entry.directory || k.entry.size == 0) continue;
        struct stat st {};
        if (folders.Stat(k.entry.path, st) != 0 || !Matches(st, k)) continue;
        Add(known, k.entry.path,
            {listing.places[listed[k.entry.path]], k.ino, k.entry.size, k.mtimeNs, ModeOf(k.entry.attributes), false});
    }
    OpenMarker(known);
    return true;
}

void TrackStaleCache(const StubCache& cache, const ImageManifest& manifest) {
    Known& known = Begin(cache);
    Folders folders(known.root.get());
    for (const KnownEntry& k : manifest.entries) {
        if (k.entry.directory || k.entry.size == 0) continue;
        struct stat st {};
        if (known.root.get() < 0 || folders.Stat(k.entry.path, st) != 0 || !Matches(st, k) || st.st_blocks > 0)
            continue;
        Add(known, k.entry.path, {FatEntry{}, k.ino, k.entry.size, k.mtimeNs, ModeOf(k.entry.attributes), true});
    }
    OpenMarker(known);
}

bool StubCacheCurrent(const std::string& root, const ImageStamp& stamp) {
    auto it = Caches().find(root);
    return it != Caches().end() && it->second.volume && it->second.cache.stamp == stamp;
}

void MendInterruptedFills(const StubCache& cache, const ImageManifest& manifest) {
    std::map<std::string, const KnownEntry*> byPath;
    for (const KnownEntry& k : manifest.entries) byPath[k.entry.path] = &k;
    for (const std::string& name : FolderNames(cache.cache)) {
        if (name.rfind("fill-", 0) != 0) continue;
        const std::string marker = cache.cache + "/" + name;
        auto own = Caches().find(cache.root);
        if (own != Caches().end() && own->second.markerPath == marker) continue;
        sys::Fd fd(sys::OpenRegular(marker, O_RDWR));
        // A marker locked is a live process's.
        if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::string text;
        char buffer[4096];
        ssize_t got = pread(fd.get(), buffer, sizeof buffer, 0);
        if (got > 0) text.assign(buffer, static_cast<size_t>(got));
        const size_t end = text.find('\n');
        auto k = end == std::string::npos ? byPath.end() : byPath.find(text.substr(0, end));
        if (k != byPath.end() && !k->second->entry.directory) {
            const std::string path = cache.root + "/" + k->first;
            struct stat st {};
            sys::Fd file(sys::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
            if (file && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == k->second->ino &&
                static_cast<unsigned long long>(st.st_size) == k->second->entry.size) {
                mode_t restore = 0;
                Known probe;
                probe.root.reset(sys::Open(cache.root, O_PATH | O_DIRECTORY));
                sys::Fd out(OpenToWrite(probe, k->first, file.get(), st, restore));
                if (out) SetTime(out.get(), k->second->mtimeNs);
                fchmod(file.get(), ModeOf(k->second->entry.attributes));
            }
        }
        sys::Unlink(marker);
    }
}

size_t RestubCache(const StubCache& cache, const ImageManifest& manifest) {
    if (!cache.exclusive) return 0;
    auto it = Caches().find(cache.root);
    Known* known = it == Caches().end() ? nullptr : &it->second;
    Known local;
    if (known == nullptr) {
        local.cache = cache;
        local.root.reset(sys::Open(cache.root, O_PATH | O_DIRECTORY));
        OpenMarker(local);
        known = &local;
    }
    if (!known->root) return 0;
    size_t unknown = 0;
    Folders folders(known->root.get());
    for (const KnownEntry& k : manifest.entries) {
        if (k.entry.directory || k.entry.size == 0) continue;
        struct stat st {};
        if (folders.Stat(k.entry.path, st) != 0 || !Matches(st, k) || st.st_nlink != 1 ||
            st.st_blocks == 0)
            continue;
        sys::Fd readFd(sys::OpenBeneath(known->root.get(), k.entry.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        struct stat now {};
        if (!readFd || fstat(readFd.get(), &now) != 0 || now.st_ino != st.st_ino) continue;
        mode_t restore = 0;
        sys::Fd out(OpenToWrite(*known, k.entry.path, readFd.get(), now, restore));
        if (!out) continue;
        Mark(*known, k.entry.path);
        const bool emptied = ftruncate(out.get(), 0) == 0 &&
                             ftruncate(out.get(), static_cast<off_t>(k.entry.size)) == 0;
        const bool timed = SetTime(out.get(), k.mtimeNs);
        if (restore != 0) fchmod(readFd.get(), restore);
        if (timed) Mark(*known, {});
        if (emptied && known->stubs.count(k.entry.path) == 0) ++unknown;
    }
    if (known == &local) CloseMarker(local);
    return unknown;
}

void ForgetStubCache(const std::string& root) {
    auto it = Caches().find(root);
    if (it == Caches().end()) return;
    CloseMarker(it->second);
    Caches().erase(it);
    sys::RemoveFillRoot(root);
}

void ForgetStubCaches() {
    std::vector<std::string> roots;
    for (const auto& [root, known] : Caches()) roots.push_back(root);
    for (const std::string& root : roots) ForgetStubCache(root);
}

std::vector<StubCache> KnownStubCaches() {
    std::vector<StubCache> caches;
    for (const auto& [root, known] : Caches()) caches.push_back(known.cache);
    return caches;
}

bool IsKnownStub(const std::string& hostPath) {
    for (const auto& [root, known] : Caches())
        if (sys::Inside(hostPath, root) && hostPath.size() > root.size() &&
            known.stubs.count(hostPath.substr(root.size() + 1)) != 0)
            return true;
    return false;
}

}  // namespace host
