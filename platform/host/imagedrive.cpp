// Drives kept in disk images, read and written through mtools: the image locks, the
// image's folder of host data, the cache read from the volume, and the commit into it.
#include "platform/host/imagedrive.h"
#include "platform/host/imageparts.h"
#include "platform/host/imageholders.h"
#include "platform/host/progress.h"

#include <fcntl.h>
#include <iconv.h>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/host/fatreader.h"
#include "platform/host/imagecache.h"
#include "platform/host/imageformat.h"
#include "platform/host/imagejournal.h"
#include "platform/host/journal.h"
#include "platform/host/staging.h"
#include "platform/host/sys/bytes.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/mtime.h"
#include "platform/host/sys/text.h"

namespace host {

using namespace imageparts;
using sys::FirstLine;

// ---- Host files ----------------------------------------------------------------------------

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

// Puts a file of the image's folder in place: written, flushed, renamed, the folder
// flushed (a link planted at its name is replaced, never followed).
bool WriteDurably(const std::string& path, const std::string& bytes, int& error) {
    return sys::PutFile(path, bytes, 0644, error);
}

// Reads a regular file of the image's folder; a link, FIFO or device there is none.
bool ReadRegular(const std::string& path, std::string& bytes) {
    bytes.clear();
    sys::Fd fd(sys::OpenRegular(path, O_RDONLY));
    return fd && ReadAll(fd.get(), bytes);
}

// Makes `path` a folder: what else lies there (a file, a link, a FIFO) is removed first.
// 0, or an errno.
int MakeFolder(const std::string& path) {
    struct stat st {};
    if (sys::Lstat(path, st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        RemoveConfined(path);
    }
    return sys::Mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : errno;
}

// Copies `size` bytes at `from` of `in` to offset 0 of `out` (truncated to that size), its
// data ranges only, so that a sparse image stays sparse.
bool CopyRange(int in, off_t from, off_t size, int out, Progress* progress = nullptr) {
    bool ok = ftruncate(out, size) == 0;
    const off_t end = from + size;
    off_t position = from;
    while (ok && position < end) {
        off_t data = lseek(in, position, SEEK_DATA);
        if (data < 0 || data >= end) break;  // only a hole is left
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        off_t source = data, target = data - from;
        bool kernel = true;
        while (ok && source < hole) {
            if (progress != nullptr && progress->Due())
                progress->Show(static_cast<unsigned long long>(source - from),
                               static_cast<unsigned long long>(size));
            if (kernel) {
                // In steps, so that the progress moves.
                ssize_t copied = copy_file_range(
                    in, &source, out, &target,
                    static_cast<size_t>(std::min<off_t>(hole - source, off_t{1} << 26)), 0);
                if (copied > 0 || (copied < 0 && errno == EINTR)) continue;
                kernel = false;  // not offered here: through a buffer
            }
            char buffer[1 << 16];
            ssize_t got = pread(
                in, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, hole - source)),
                source);
            ok = got > 0 && pwrite(out, buffer, static_cast<size_t>(got), target) == got;
            if (ok) {
                source += got;
                target += got;
            }
        }
        position = hole;
    }
    return ok;
}

// Copies an image into `out`, sharing its blocks where the file system can (a reflink),
// else its data ranges only.
bool CloneImage(int in, int out, int& error, Progress* progress = nullptr) {
    errno = 0;
    bool ok = ioctl(out, FICLONE, in) == 0;
    if (!ok) {
        struct stat st {};
        ok = fstat(in, &st) == 0 && CopyRange(in, 0, st.st_size, out, progress);
    }
    if (!ok) error = errno != 0 ? errno : EIO;
    return ok;
}

}  // namespace

// ---- Checking a volume -----------------------------------------------------------------------

namespace {

// fsck's first problem, one line: "/PATH: what" when it names a file first.
std::string FirstProblem(const std::string& report) {
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(report))
        if (!line.empty()) lines.push_back(line);
    for (size_t i = 1; i < lines.size(); ++i) {  // the first line is fsck's version
        std::string line = lines[i];
        if (line[0] == '/' && i + 1 < lines.size() && lines[i + 1][0] == ' ')
            line += ":" + lines[i + 1];
        std::string out;
        for (char c : line)
            if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }
    return "fsck.fat -n reported errors";
}

}  // namespace

namespace {

// What fsck.fat -n reads of a volume: its reserved sectors, FATs and fixed root directory,
// and the clusters of its directories; it reads no file's bytes. Empty when the FAT
// reader cannot list the volume (then all of it is copied, and fsck says what is wrong).
std::vector<std::pair<unsigned long long, unsigned long long>> CheckedRanges(
    int image, unsigned long long offset, unsigned long long size) {
    std::string error;
    std::unique_ptr<FatVolume> fat = FatVolume::Open(PreadSource(image, offset, size), size, error);
    std::vector<FatListed> listed;
    if (!fat || !ListFatVolume(*fat, listed, error)) return {};
    const FatGeometry& g = fat->geometry();
    std::vector<std::pair<unsigned long long, unsigned long long>> ranges = {{0, g.dataOffset}};
    std::vector<unsigned long long> firsts;
    if (g.fatBits == 32) firsts.push_back(g.rootCluster);
    for (const FatListed& item : listed)
        if (item.entry.directory()) firsts.push_back(item.entry.firstCluster);
    for (unsigned long long first : firsts) {
        std::vector<unsigned long long> chain;
        if (!fat->Chain(first, g.clusterCount, chain, error)) return {};
        for (size_t i = 0; i < chain.size();) {
            size_t j = i + 1;
            while (j < chain.size() && chain[j] == chain[j - 1] + 1) ++j;
            ranges.push_back({g.dataOffset + (chain[i] - 2) * g.clusterBytes, (j - i) * g.clusterBytes});
            i = j;
        }
    }
    return ranges;
}

// Copies the `ranges` (offset, length) of the volume at `offset` of `in` to the same
// offsets of `out`, which takes the volume's `size` (the rest a hole).
bool CopyRanges(int in, unsigned long long offset, unsigned long long size,
                const std::vector<std::pair<unsigned long long, unsigned long long>>& ranges, int out,
                Progress* progress) {
    if (ftruncate(out, static_cast<off_t>(size)) != 0) return false;
    unsigned long long total = 0, done = 0;
    for (const auto& range : ranges) total += range.second;
    char buffer[1 << 16];
    for (const auto& [at, length] : ranges) {
        for (unsigned long long copied = 0; copied < length;) {
            if (progress != nullptr && progress->Due()) progress->Show(done, total);
            const size_t want = static_cast<size_t>(std::min<unsigned long long>(sizeof buffer, length - copied));
            const ssize_t got = pread(in, buffer, want, static_cast<off_t>(offset + at + copied));
            if (got <= 0 || pwrite(out, buffer, static_cast<size_t>(got), static_cast<off_t>(at + copied)) != got) {
                if (got == 0) errno = EIO;
                return false;
            }
            copied += static_cast<unsigned long long>(got);
            done += static_cast<unsigned long long>(got);
        }
    }
    return true;
}

}  // namespace

int CheckFatVolume(int image, unsigned long long offset, unsigned long long size,
                   int scratchFolder, const std::string& scratchName, std::string& problem,
                   Progress* progress) {
    problem.clear();
    struct stat st {};
    if (fstat(image, &st) != 0) {
        problem = std::strerror(errno);
        return -1;
    }
    sys::Fd scratch;
    // A volume at the start of the file is checked in place (what follows it, a VHD's
    // footer, fsck.fat does not read).
    const bool whole = offset == 0 && static_cast<unsigned long long>(st.st_size) >= size;
    if (!whole) {
        // fsck.fat takes no offset: the volume's bytes, as a sparse copy made anew (what
        // lay at its name before, a link too, is removed, not followed); of a volume the
        // FAT reader lists, only what fsck.fat -n reads.
        unlinkat(scratchFolder, scratchName.c_str(), 0);
        scratch.reset(openat(scratchFolder, scratchName.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        errno = scratch ? 0 : errno;
        const std::vector<std::pair<unsigned long long, unsigned long long>> ranges =
            CheckedRanges(image, offset, size);
        bool ok = scratch && (ranges.empty() ? CopyRange(image, static_cast<off_t>(offset),
                                                         static_cast<off_t>(size), scratch.get(), progress)
                                             : CopyRanges(image, offset, size, ranges, scratch.get(), progress));
        if (!ok) {
            const int error = errno != 0 ? errno : EIO;
            if (scratch) unlinkat(scratchFolder, scratchName.c_str(), 0);
            problem = "cannot copy its volume beside it to check it: " + std::string(std::strerror(error));
            errno = error;
            return -1;
        }
    }
    std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    std::string output, errors;
    int startError = 0;
    const int checked = whole ? image : scratch.get();
    // fsck.fat reads the tables and directories, not every cluster: the bytes it has read.
    auto counted = [progress](pid_t pid) {
        if (progress != nullptr && progress->Due()) progress->Show(BytesReadBy(pid), 0);
    };
    const int status = RunCommand({"fsck.fat", "-n", FdPath(checked)}, env, output, errors,
                                  startError, {checked}, -1,
                                  progress != nullptr ? std::function<void(pid_t)>(counted)
                                                      : std::function<void(pid_t)>());
    if (!whole) unlinkat(scratchFolder, scratchName.c_str(), 0);
    errno = 0;
    if (status == 0) return 0;
    if (startError == ENOENT) {
        problem = "fsck.fat is not installed (the Debian package dosfstools)";
        return -1;
    }
    if (startError != 0 || status != 1) {
        problem = startError != 0 ? std::string("cannot start fsck.fat: ") + std::strerror(startError)
                                  : "fsck.fat -n failed: " + FirstLine(errors + output);
        return -1;
    }
    problem = FirstProblem(output + errors);
    return 1;
}

int CheckFatVolume(const std::string& image, unsigned long long offset, unsigned long long size,
                   const std::string& scratch, std::string& problem) {
    sys::Fd in(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    std::string folder = HostParent(scratch);
    sys::Fd at(open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!in || !at) {
        problem = std::strerror(errno);
        return -1;
    }
    return CheckFatVolume(in.get(), offset, size, at.get(), LastOf(scratch), problem);
}

// ---- Image locks -------------------------------------------------------------------------

namespace {

struct HeldImage {
    int fd = -1;
    bool exclusive = false;
};

std::map<std::string, HeldImage>& Held() {
    static std::map<std::string, HeldImage> held;
    return held;
}

// True when another program holds a lock on the file that `exclusive` would conflict with:
// an flock (another setup) or a record lock (an emulator that runs the image).
bool Conflicts(int fd, bool exclusive) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return true;
    struct flock probe {};
    probe.l_type = exclusive ? F_WRLCK : F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

RunOutcome BusyOutcome(const std::string& image) {
    return {kBusyStatus, "the image " + image +
                             " is in use by another program (it holds a lock on it); "
                             "close that program first"};
}

// An image that another program has open without a lock (an emulator that runs it) is
// refused as a locked one is. Checked when no program this one started runs.
RunOutcome HeldOpenOutcome(const std::string& image, int fd) {
    const std::vector<ImageHolder> holders = ImageHolders(fd);
    if (holders.empty()) return {};
    return {kBusyStatus, "the image " + image + " is open in another program, " +
                             DescribeHolders(holders) + "; close that program first"};
}

RunOutcome LockImage(const std::string& image, bool exclusive, bool& writable) {
    auto& held = Held();
    auto it = held.find(image);
    if (it != held.end()) {
        writable = fcntl(it->second.fd, F_GETFL) >= 0 &&
                   (fcntl(it->second.fd, F_GETFL) & O_ACCMODE) == O_RDWR;
        if (exclusive && !it->second.exclusive) {
            if (Conflicts(it->second.fd, true)) return BusyOutcome(image);
            it->second.exclusive = true;
        }
        return {};
    }
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    writable = fd >= 0;
    if (fd < 0) fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {kImageBadStatus, "cannot open the image " + image + ": " + ErrorText(errno)};
    if (Conflicts(fd, exclusive)) {
        close(fd);
        return BusyOutcome(image);
    }
    RunOutcome open = HeldOpenOutcome(image, fd);
    if (open.status != 0) {
        close(fd);
        return open;
    }
    held[image] = {fd, exclusive};
    return {};
}

}  // namespace

// ---- The image's folder of host data ---------------------------------------------------------

namespace {

// The folders of host data this process opened: each reached from a descriptor of the
// image's folder without following a link, and a folder the host layer reaches paths
// beneath (sys::AddRoot), so that nothing planted in it leads anywhere else.
struct Place {
    sys::Fd folder;  // the image's folder
    sys::Fd base;    // .NAME.trksetup in it
};

std::map<std::string, Place>& Places() {
    static std::map<std::string, Place> places;
    return places;
}

int FolderFdOf(const std::string& base) {
    auto it = Places().find(base);
    return it == Places().end() ? -1 : it->second.folder.get();
}

int ImageFdOf(const std::string& image) {
    auto it = Held().find(image);
    return it == Held().end() ? -1 : it->second.fd;
}

// The file that holds the image's disk as raw bytes: the image, or the raw working copy
// of an image in another format.
int DataFdOf(const std::string& image) {
    const int raw = RawCopyFd(image);
    return raw >= 0 ? raw : ImageFdOf(image);
}

bool StampOfImage(const std::string& image, ImageStamp& stamp) {
    const int fd = ImageFdOf(image);
    return fd >= 0 && FormattedStamp(image, fd, stamp);
}

void ForgetPlace(const std::string& base) {
    sys::RemoveRoot(base);
    Places().erase(base);
}

// Opens the folder `base` beside the image (made when missing; a link planted at its name
// is removed and the folder made instead, what else is no folder is refused with ENOTDIR)
// and makes it a folder paths are reached beneath. The descriptor, or -1 with errno.
int OpenPlace(const std::string& image, const std::string& base, bool& made) {
    const std::string folderPath = HostParent(image);
    sys::Fd folder(open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return -1;
    const std::string leaf = LastOf(base);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (mkdirat(folder.get(), leaf.c_str(), 0755) == 0)
            made = true;
        else if (errno != EEXIST)
            return -1;
        sys::Fd fd(openat(folder.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
            auto& place = Places()[base];
            place.base = sys::Fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
            place.folder = std::move(folder);
            sys::AddRoot(base, std::move(fd));
            return place.base.get();
        }
        if (errno == ENOENT) continue;  // removed between the mkdir and the open
        struct stat st {};
        if (fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (unlinkat(folder.get(), leaf.c_str(), 0) != 0) return -1;
    }
    errno = EAGAIN;
    return -1;
}

// Removes the folder beside the image with all it holds.
void RemovePlace(const std::string& base) {
    const int folder = FolderFdOf(base);
    for (const std::string& name : FolderNames(base)) RemoveConfined(base + "/" + name);
    if (folder >= 0) unlinkat(folder, LastOf(base).c_str(), AT_REMOVEDIR);
    ForgetPlace(base);
}

}  // namespace

int ImageBaseFd(const std::string& base) {
    auto it = Places().find(base);
    return it == Places().end() ? -1 : it->second.base.get();
}

void CloseImageDrives() {
    ForgetStubCaches();
    for (auto& [image, lock] : Held()) close(lock.fd);
    Held().clear();
    std::vector<std::string> bases;
    for (const auto& [base, place] : Places()) bases.push_back(base);
    for (const std::string& base : bases) ForgetPlace(base);
    CloseImageFormats();
}

// ---- Reading a volume into its cache -------------------------------------------------------

namespace {

const char kMtoolsConfig[] =
    "# The mtools settings of trksetup's image drives: checks as usual, 8.3 names as DOS\n"
    "# shows them, names in code page 850, dates and times in one form.\n"
    "mtools_skip_check=0\n"
    "mtools_fat_compatibility=0\n"
    "mtools_lower_case=0\n"
    "mtools_name_numeric_tail=1\n"
    "mtools_dotted_dir=0\n"
    "mtools_twenty_four_hour_clock=1\n"
    "mtools_date_string=\"yyyy-mm-dd\"\n"
    "default_codepage=850\n";

// What mtools is told the volume is: the descriptor's name and the volume's offset. The
// image's own name never reaches mtools, which passes a file name with any of
// $*(){}[]\?`~ through a shell to expand it.
std::string Target(int fd, const ImageVolume& volume) {
    return FdPath(fd) + "@@" + std::to_string(volume.offset);
}

MtoolsPlace PlaceOf(const ImageDrive& drive, std::vector<int> files = {}, int workingDir = -1) {
    return {ImageBaseFd(drive.base), std::move(files), workingDir, {}};
}

std::string BaseOf(const std::string& image) {
    return HostParent(image) + (HostParent(image) == "/" ? "." : "/.") + LastOf(image) + ".trksetup";
}

RunOutcome Bad(const ImageDrive& drive, const std::string& why) {
    return {kImageBadStatus,
            "the file system of the image " + drive.image + " cannot be read: " + why};
}

// A file beside the image that cannot be written: a failure of the host, not of the image.
RunOutcome HostFailed(const ImageDrive& drive, const std::string& what, int error) {
    if (error == ENOSPC || error == EDQUOT)
        return {kCommitFailedStatus, "no room beside the image " + drive.image + " for " + what +
                                         ": " + ErrorText(error)};
    return {kCommitFailedStatus, "cannot write " + what + " beside the image " + drive.image + ": " +
                                     ErrorText(error)};
}

// The errno a failed mtools call names in its message when it is the host's full disk.
int FullDiskIn(const std::string& message) {
    for (int error : {ENOSPC, EDQUOT})
        if (message.find(ErrorText(error)) != std::string::npos) return error;
    return 0;
}

// The volume of the image open as `fd` as mtools lists it, with the attributes of its
// entries.
RunOutcome ListVolume(const ImageDrive& drive, int fd, std::vector<ImageEntry>& entries) {
    const std::string target = Target(fd, drive.volume);
    std::string out, err;
    if (!RunMtools(PlaceOf(drive, {fd}), {"mdir", "-/", "-a", "-i", target, "::/"}, out, err)) {
        // mdir lists an empty volume only without -/.
        std::string second, secondError;
        if (!RunMtools(PlaceOf(drive, {fd}), {"mdir", "-a", "-i", target, "::/"}, second,
                       secondError))
            return Bad(drive, secondError);
        std::string why;
        if (!ParseImageListing(second, entries, why)) return Bad(drive, why);
        if (!entries.empty()) return Bad(drive, err);
        return {};
    }
    std::string why;
    if (!ParseImageListing(out, entries, why)) return Bad(drive, why);
    if (entries.empty()) return {};
    if (!RunMtools(PlaceOf(drive, {fd}), {"mattrib", "-/", "-i", target, "::/"}, out, err))
        return Bad(drive, err);
    ParseImageAttributes(out, entries);
    return {};
}

RunOutcome WriteManifest(const ImageDrive& drive, const ImageManifest& manifest) {
    int error = 0;
    if (!WriteDurably(drive.cache + "/manifest", FormatImageManifest(manifest), error))
        return HostFailed(drive, drive.cache + "/manifest", error);
    return {};
}

// The manifest of a cache that matches `entries`.
ImageManifest ManifestOf(const ImageDrive& drive, const ImageStamp& stamp,
                         const std::vector<ImageEntry>& entries) {
    std::map<std::string, CacheEntry> cache;
    for (CacheEntry& c : WalkCache(drive.root)) cache[c.path] = c;
    ImageManifest manifest;
    manifest.image = stamp;
    manifest.offset = drive.volume.offset;
    for (const ImageEntry& e : entries) {
        KnownEntry known;
        known.entry = e;
        auto c = cache.find(e.path);
        if (c != cache.end()) {
            known.ino = c->second.ino;
            known.mtimeNs = c->second.mtimeNs;
        }
        manifest.entries.push_back(known);
    }
    return manifest;
}

bool ReadManifest(const ImageDrive& drive, ImageManifest& manifest);

// The cache of a drive as its stubs are known, of the image `stamp`.
StubCache StubCacheOf(const ImageDrive& drive, const ImageStamp& stamp) {
    StubCache cache;
    cache.image = drive.image;
    cache.root = drive.root;
    cache.cache = drive.cache;
    cache.volume = drive.volume;
    const std::string image = drive.image;
    cache.data = [image] { return DataFdOf(image); };
    auto held = Held().find(drive.image);
    cache.exclusive = held != Held().end() && held->second.exclusive;
    cache.stamp = stamp;
    return cache;
}

// Reads the volume into the cache: its listing, and each file a stub that the run's first
// use fills from the image; a file the cache holds already stays as it is when it is the
// same, and what the volume does not hold leaves the cache. Every path of the cache is
// reached beneath the folder beside the image, no link followed.
RunOutcome ReadIntoCache(const ImageDrive& drive) {
    const int image = DataFdOf(drive.image);
    ImageStamp stamp;
    if (image < 0 || !StampOfImage(drive.image, stamp))
        return {kImageBadStatus, "cannot read the image " + drive.image + ": " + ErrorText(errno)};
    // A damaged volume would take the commit's writes into its damage: refused, as fsck
    // finds it, before anything is read from it.
    std::string problem;
    int checked = 0;
    {
        Progress checking("checking " + ImageDriveName(drive.image));
        checked = CheckFatVolume(image, drive.volume.offset, drive.volume.size,
                                 ImageBaseFd(drive.base), LastOf(drive.cache) + ".check", problem,
                                 &checking);
    }
    if (checked > 0) return Bad(drive, "fsck.fat -n finds it damaged: " + problem);
    if (checked < 0 && errno != 0) return HostFailed(drive, "the copy of its volume fsck.fat checks", errno);
    if (checked < 0) return Bad(drive, problem);
    // One listing by the FAT reader; the files become stubs, read when the run opens them.
    ImageListing listing;
    {
        Progress listingProgress("listing " + ImageDriveName(drive.image));
        if (!ListImageVolume(image, drive.volume, listing, problem, &listingProgress))
            return Bad(drive, problem);
    }
    ImageManifest previous;
    const bool hadManifest = ReadManifest(drive, previous);
    StubCache cache = StubCacheOf(drive, stamp);
    if (hadManifest) MendInterruptedFills(cache, previous);
    RemoveConfined(drive.cache + "/fresh");  // where the volume was once copied whole
    for (const std::string& folder : {drive.cache, drive.root})
        if (int error = MakeFolder(folder); error != 0)
            return HostFailed(drive, "its cache " + drive.root, error);
    std::string where;
    ImageManifest manifest;
    manifest.image = stamp;
    manifest.offset = drive.volume.offset;
    if (int error = BuildStubCache(cache, listing, hadManifest ? &previous : nullptr, manifest.entries, where);
        error != 0)
        return HostFailed(drive, "its cache " + where, error);
    return WriteManifest(drive, manifest);
}

// Knows the stubs of a cache that its manifest describes: listed again by the FAT reader
// when the manifest is the image's (a cache the listing does not match is read again);
// one whose image changed since is read again by SettleImageDrives, and until then its
// stubs cannot be opened.
RunOutcome TrackCache(const ImageDrive& drive, const ImageManifest& manifest) {
    const int image = DataFdOf(drive.image);
    ImageStamp stamp;
    if (image < 0 || !StampOfImage(drive.image, stamp))
        return {kImageBadStatus, "cannot read the image " + drive.image + ": " + ErrorText(errno)};
    StubCache cache = StubCacheOf(drive, stamp);
    MendInterruptedFills(cache, manifest);
    if (!(manifest.image == stamp) || manifest.offset != drive.volume.offset) {
        TrackStaleCache(cache, manifest);
        return {};
    }
    ImageListing listing;
    std::string why;
    {
        Progress listingProgress("listing " + ImageDriveName(drive.image));
        if (!ListImageVolume(image, drive.volume, listing, why, &listingProgress)) return Bad(drive, why);
    }
    RestubCache(cache, manifest);
    if (!TrackStubCache(cache, listing, manifest)) return ReadIntoCache(drive);
    return {};
}

// Makes the image's folder (another setup may make it at the same moment) and takes its
// refresh lock, under which the folder's configuration and caches are made: runs that
// only read one image may start on it at once. A folder that the holder before removed
// (its image was bad) is made again. What lies at the lock's name and is no regular file
// (a link, a FIFO) is removed, never opened. The lock's descriptor, or -1 with `error`
// set; `made` tells whether this process made the folder.
int LockBase(const std::string& image, const std::string& base, bool& made, int& error) {
    made = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int dir = OpenPlace(image, base, made);
        if (dir < 0) {
            error = errno;
            return -1;
        }
        struct stat st {};
        if (fstatat(dir, "refresh.lock", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            RemoveConfined(base + "/refresh.lock");
            continue;
        }
        int fd = openat(dir, "refresh.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = errno;
            if (error == ENOENT || error == ELOOP) continue;  // removed, or swapped for a link
            return -1;
        }
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            fstatat(dir, "refresh.lock", &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            // mtools reads $HOME/.mtoolsrc before the configuration it is given: HOME is
            // this folder, which holds no such file of anyone else's.
            RemoveConfined(base + "/.mtoolsrc");
            return fd;
        }
        close(fd);
    }
    error = EAGAIN;
    return -1;
}

RunOutcome Refresh(const ImageDrive& drive) {
    bool made = false;
    int error = 0;
    int guard = LockBase(drive.image, drive.base, made, error);
    if (guard < 0) return HostFailed(drive, "its folder " + drive.base, error);
    RunOutcome outcome = ReadIntoCache(drive);
    close(guard);
    return outcome;
}

bool ReadManifest(const ImageDrive& drive, ImageManifest& manifest) {
    std::string text;
    return ReadRegular(drive.cache + "/manifest", text) && ParseImageManifest(text, manifest);
}

}  // namespace

RunOutcome OpenImageDrive(const std::string& imageArg, bool onlyRead, ImageDrive& drive) {
    drive = ImageDrive{};
    std::string file;
    int partition = 0;
    SplitImageSpec(imageArg, file, partition);
    if (partition < 0)
        return {kImageBadStatus,
                "the partition after '@' in " + imageArg + " is not a number from 1 to 999"};
    char* real = realpath(file.c_str(), nullptr);
    if (real == nullptr) return {kImageBadStatus, "the image " + file + " does not exist"};
    drive.image = real;
    std::free(real);
    struct stat st {};
    if (stat(drive.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {kImageBadStatus, drive.image + " is neither a folder nor a disk image file"};
    bool writable = false;
    RunOutcome locked = LockImage(drive.image, !onlyRead, writable);
    if (locked.status != 0) return locked;
    const int fd = ImageFdOf(drive.image);
    auto readerOf = [](int from) {
        return [from](unsigned long long offset, unsigned char* data, size_t size) {
            return pread(from, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        };
    };
    std::string why = FindImageVolume(readerOf(fd), static_cast<unsigned long long>(st.st_size),
                                      partition, drive.volume);
    // No raw image: an image of another format, as its own bytes tell it.
    std::string format, refusal;
    if (!why.empty()) format = SniffImageFormat(fd, refusal);
    if (!refusal.empty()) why = refusal;
    if (format.empty() && !why.empty())
        return {kImageBadStatus, drive.image + " is not a FAT disk image: " + why};
    // A file without a write permission bit is read-only, also for a user whom the
    // permissions do not bind.
    drive.readOnly = !writable || (st.st_mode & 0222) == 0;
    drive.base = BaseOf(drive.image);

    bool made = false, madeForRaw = false;
    int error = 0;
    if (!format.empty()) {
        sys::Fd folder(open(HostParent(drive.image).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        RunOutcome learned = folder ? LearnImageFormat(drive.image, format, fd, folder.get())
                                    : RunOutcome{kImageBadStatus, "cannot open the folder of the image " +
                                                                      drive.image + ": " + ErrorText(errno)};
        if (learned.status != 0) return learned;
        int guard = LockBase(drive.image, drive.base, madeForRaw, error);
        if (guard < 0) return HostFailed(drive, "its folder " + drive.base, error);
        RunOutcome raw = MakeRawCopy(drive.image, fd, drive.base, ImageBaseFd(drive.base));
        struct stat rawSt {};
        if (raw.status == 0 && fstat(RawCopyFd(drive.image), &rawSt) != 0)
            raw = {kImageBadStatus, "cannot read the raw copy of " + drive.image};
        if (raw.status == 0) {
            why = FindImageVolume(readerOf(RawCopyFd(drive.image)),
                                  static_cast<unsigned long long>(rawSt.st_size), partition, drive.volume);
            if (!why.empty())
                raw = {kImageBadStatus, drive.image + " is not a FAT disk image: its " + format +
                                            " disk: " + why};
        }
        if (raw.status != 0 && madeForRaw) RemovePlace(drive.base);
        close(guard);
        if (raw.status != 0) return raw;
    }
    drive.cache = drive.base + "/p" + std::to_string(drive.volume.partition);
    drive.root = drive.cache + "/drive";

    int guard = LockBase(drive.image, drive.base, made, error);
    made = made || madeForRaw;
    if (guard < 0) return HostFailed(drive, "its folder " + drive.base, error);
    struct stat existing {}, folder {};
    const bool cacheExisted = sys::Lstat(drive.cache, existing) == 0 && S_ISDIR(existing.st_mode);
    // A cache whose drive folder is no folder (a link planted there) is made anew.
    const bool cacheSound =
        cacheExisted && sys::Lstat(drive.root, folder) == 0 && S_ISDIR(folder.st_mode);
    std::string config;
    RunOutcome read;
    ImageManifest manifest;
    if ((!ReadRegular(drive.base + "/mtoolsrc", config) || config != kMtoolsConfig) &&
        !WriteDurably(drive.base + "/mtoolsrc", kMtoolsConfig, error))
        read = HostFailed(drive, drive.base + "/mtoolsrc", error);
    else if (!cacheSound || !ReadManifest(drive, manifest))  // else SettleImageDrives checks it
        read = ReadIntoCache(drive);
    else
        read = TrackCache(drive, manifest);
    if (read.status != 0) {
        // Under the lock: a setup that waits for it makes the folder again.
        if (made)
            RemovePlace(drive.base);
        else if (!cacheExisted)
            RemoveConfined(drive.cache);
    }
    close(guard);
    return read;
}

void RestubImageDrives() {
    for (StubCache cache : KnownStubCaches()) {
        auto held = Held().find(cache.image);
        ImageDrive drive;
        drive.image = cache.image;
        drive.volume = cache.volume;
        drive.base = BaseOf(cache.image);
        drive.cache = cache.cache;
        drive.root = cache.root;
        ImageManifest manifest;
        ImageStamp now;
        if (held == Held().end() || !held->second.exclusive || !StampOfImage(cache.image, now) ||
            !ReadManifest(drive, manifest) || !(manifest.image == now))
            continue;
        cache.exclusive = true;
        cache.stamp = now;
        // Files made stubs that the table does not know (filled, or written by the run):
        // known from a listing of the image as it is now.
        if (RestubCache(cache, manifest) == 0) continue;
        ImageListing listing;
        std::string why;
        if (!ListImageVolume(DataFdOf(cache.image), cache.volume, listing, why) ||
            !TrackStubCache(cache, listing, manifest))
            TrackStaleCache(cache, manifest);
    }
}

// ---- Writing the caches back -----------------------------------------------------------------

namespace {

std::string DosTarget(const std::string& path) {
    std::string shown;
    if (!ToShown(path, shown)) shown = path;
    return "::/" + shown;
}

std::string AttributeFlag(unsigned attributes, unsigned bit, char letter) {
    return std::string((attributes & bit) != 0 ? "+" : "-") + letter;
}

// Puts the change set of one drive into the volume of the image's copy, open as `file`.
// Files go to mcopy by their plain 8.3 names ("./WIN.INI"), taken from the folder of the
// cache that holds them, in which mcopy starts.
// What the writes of one commit into a volume share: the volume as mtools names it, what
// it held before, the cache's folders open for mcopy to start in, the last error.
struct VolumeWriter {
    const ImageDrive& drive;
    int file;
    std::string target;
    std::map<std::string, const ImageEntry*> present;
    std::map<std::string, sys::Fd> folders;
    std::string out, err;

    // Runs one mtools call, each a step: a kill between two of them leaves the image half
    // written. False with `err` set.
    bool Run(const std::vector<std::string>& argv, bool vfat = false, int workingDir = -1) {
        if (!CommitStep())
            err = ErrorText(errno);
        else if (RunMtools(PlaceOf(drive, {file}, workingDir), argv, out, err, vfat))
            return true;
        const int full = FullDiskIn(err);
        err = full != 0 ? HostFailed(drive, "its copy", full).message
                        : "cannot write " + drive.image + " through " + argv[0] + ": " + err;
        return false;
    }
    // The paths of `paths` the volume holds as a directory (or a file) to `command`.
    bool Batch(const char* command, const std::vector<std::string>& paths, bool wantDirectory) {
        std::vector<std::string> argv = {command, "-i", target};
        for (const std::string& path : paths) {
            auto it = present.find(path);
            if (it != present.end() && it->second->directory == wantDirectory)
                argv.push_back(DosTarget(path));
        }
        return argv.size() == 3 || Run(argv);
    }
    // The cache's folder `directory`, open for mcopy to start in; -1 when it cannot be.
    int FolderOf(const std::string& directory) {
        sys::Fd& fd = folders[directory];
        if (!fd)
            fd.reset(sys::Open(directory.empty() ? drive.root : drive.root + "/" + directory,
                               O_PATH | O_DIRECTORY));
        return fd.get();
    }
    RunOutcome CannotRead(const std::string& path) const {
        return RunOutcome{kCommitFailedStatus, "cannot read " + drive.root + "/" + path +
                                                   " to write it into " + drive.image + ": " +
                                                   ErrorText(errno)};
    }
};

// Writes the change's files, by directory; a file the volume shows under a long name (or
// an 8.3 name in lower case) is written under that name, so that it keeps it. The files
// whose attributes the commit keeps go into `keepAttributes`.
RunOutcome PutFiles(VolumeWriter& w, const ImageChanges& changes,
                    std::map<unsigned, std::vector<std::string>>& keepAttributes) {
    std::map<std::string, std::vector<std::string>> byDirectory;
    for (const ImagePut& put : changes.putFiles) {
        const std::string source = "./" + LastOf(put.path);
        auto it = w.present.find(put.path);
        const bool replaces = it != w.present.end() && !it->second->directory;
        if (replaces && put.replaces && put.old.attributes != kAttrArchive)
            keepAttributes[put.old.attributes].push_back(put.path);
        const std::string shownName = replaces ? LastOf(it->second->shownPath) : std::string();
        std::string plain;
        ToShown(LastOf(put.path), plain);
        const std::string parent = ParentOf(put.path);
        if (replaces && shownName != plain) {
            const int folder = w.FolderOf(parent);
            if (folder < 0) return w.CannotRead(put.path);
            if (!w.Run({"mcopy", "-m", "-Q", "-D", "oO", "-i", w.target, source,
                        DosTarget(parent) + (parent.empty() ? "" : "/") + shownName},
                       true, folder))
                return {kCommitFailedStatus, w.err};
        } else if (!IsAscii(put.path)) {
            const int folder = w.FolderOf(parent);
            if (folder < 0) return w.CannotRead(put.path);
            if (!w.Run({"mcopy", "-m", "-Q", "-D", "oO", "-i", w.target, source, DosTarget(put.path)},
                       false, folder))
                return {kCommitFailedStatus, w.err};
        } else {
            byDirectory[parent].push_back(source);
        }
    }
    for (const auto& [directory, sources] : byDirectory) {
        const int folder = w.FolderOf(directory);
        if (folder < 0) return w.CannotRead(directory);
        std::vector<std::string> copy = {"mcopy", "-m", "-Q", "-D", "oO", "-i", w.target};
        copy.insert(copy.end(), sources.begin(), sources.end());
        copy.push_back(DosTarget(directory) + (directory.empty() ? "" : "/"));
        if (!w.Run(copy, false, folder)) return {kCommitFailedStatus, w.err};
    }
    return {};
}

RunOutcome Apply(const ImageDrive& drive, int file, const ImageChanges& changes) {
    VolumeWriter w{drive, file, Target(file, drive.volume), {}, {}, {}, {}};
    std::vector<ImageEntry> listed;
    RunOutcome before = ListVolume(drive, file, listed);
    if (before.status != 0) return {kCommitFailedStatus, before.message};
    for (const ImageEntry& e : listed) w.present[e.path] = &e;

    if (!w.Batch("mdel", changes.deleteFiles, false) || !w.Batch("mrd", changes.removeDirectories, true))
        return {kCommitFailedStatus, w.err};
    std::vector<std::string> argv = {"mmd", "-i", w.target};
    for (const std::string& path : changes.makeDirectories) {
        auto it = w.present.find(path);
        if (it == w.present.end() || !it->second->directory) argv.push_back(DosTarget(path));
    }
    if (argv.size() > 3 && !w.Run(argv)) return {kCommitFailedStatus, w.err};

    std::map<unsigned, std::vector<std::string>> keepAttributes;
    if (RunOutcome put = PutFiles(w, changes, keepAttributes); put.status != 0) return put;
    for (const auto& [attributes, paths] : keepAttributes) {
        std::vector<std::string> set = {"mattrib",
                                        "-i",
                                        w.target,
                                        AttributeFlag(attributes, kAttrArchive, 'a'),
                                        AttributeFlag(attributes, kAttrHidden, 'h'),
                                        AttributeFlag(attributes, kAttrReadOnly, 'r'),
                                        AttributeFlag(attributes, kAttrSystem, 's')};
        for (const std::string& path : paths) set.push_back(DosTarget(path));
        if (!w.Run(set)) return {kCommitFailedStatus, w.err};
    }
    return {};
}

// The first difference between the volume as listed and the cache, or empty.
std::string Mismatch(const std::vector<ImageEntry>& listed, const std::vector<CacheEntry>& cache) {
    std::map<std::string, const ImageEntry*> byPath;
    for (const ImageEntry& e : listed) byPath[e.path] = &e;
    for (const CacheEntry& c : cache) {
        auto it = byPath.find(c.path);
        if (it == byPath.end()) return c.path + " is missing";
        if (it->second->directory != c.directory || it->second->size != c.size)
            return c.path + " differs";
        byPath.erase(it);
    }
    return byPath.empty() ? std::string() : byPath.begin()->first + " should not be there";
}

// Checks the volume of `file` against the cache. An 8.3 name that mtools made anew for a
// long name it wrote (the old one is free again) is given back its old name; the long name
// is lost then, the 8.3 name DOS knows the file by is kept.
RunOutcome Verify(const ImageDrive& drive, int file, const ImageChanges& changes,
                  std::vector<ImageEntry>& listed) {
    RunOutcome outcome = ListVolume(drive, file, listed);
    if (outcome.status != 0) return {kCommitFailedStatus, outcome.message};
    const std::vector<CacheEntry> cache = WalkCache(drive.root);
    std::string mismatch = Mismatch(listed, cache);
    if (mismatch.empty()) return {};
    std::set<std::string> have;
    for (const ImageEntry& e : listed) have.insert(e.path);
    bool renamed = false;
    for (const ImagePut& put : changes.putFiles) {
        if (!put.replaces || have.count(put.path) != 0) continue;
        for (const ImageEntry& e : listed) {
            if (e.directory || ParentOf(e.path) != ParentOf(put.path) ||
                LastOf(e.shownPath) != LastOf(put.old.shownPath))
                continue;
            std::string out, err;
            if (!RunMtools(PlaceOf(drive, {file}),
                           {"mren", "-i", Target(file, drive.volume), DosTarget(e.path),
                            DosTarget(put.path)},
                           out, err))
                return {kCommitFailedStatus,
                        "cannot write " + drive.image + " through mren: " + err};
            renamed = true;
            break;
        }
    }
    if (renamed) {
        outcome = ListVolume(drive, file, listed);
        if (outcome.status != 0) return {kCommitFailedStatus, outcome.message};
        mismatch = Mismatch(listed, cache);
    }
    if (mismatch.empty()) return {};
    return {kCommitFailedStatus,
            "the image " + drive.image + " does not hold what was written into it: " + mismatch};
}

// The attributes the volume's entries have after a commit: those of the file it replaced,
// the archive bit alone for a new one.
void CarryAttributes(std::vector<ImageEntry>& listed, const ImageManifest& manifest,
                     const ImageChanges& changes) {
    std::map<std::string, unsigned> known;
    for (const KnownEntry& k : manifest.entries) known[k.entry.path] = k.entry.attributes;
    for (const ImagePut& put : changes.putFiles)
        known[put.path] = put.replaces ? put.old.attributes : kAttrArchive;
    for (const std::string& path : changes.makeDirectories) known[path] = 0;
    for (ImageEntry& e : listed) {
        auto it = known.find(e.path);
        if (it != known.end()) e.attributes = it->second;
    }
}

// The drives of one image file.
struct Group {
    std::string image, base;
    std::vector<ImageDrive*> drives;
    std::vector<ImageManifest> manifests;
    std::vector<bool> known;  // the drive's manifest could be read
    std::vector<ImageChanges> changes;
    bool changed() const {
        return std::any_of(changes.begin(), changes.end(),
                           [](const ImageChanges& c) { return !c.empty(); });
    }
};

std::vector<Group> GroupsOf(std::vector<ImageDrive>& drives) {
    std::vector<Group> groups;
    for (ImageDrive& drive : drives) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.image == drive.image; });
        if (it == groups.end()) {
            groups.push_back({drive.image, drive.base, {}, {}, {}, {}});
            it = groups.end() - 1;
        }
        if (std::any_of(it->drives.begin(), it->drives.end(),
                        [&](const ImageDrive* d) { return d->cache == drive.cache; }))
            continue;  // the same volume mapped twice is one cache
        it->drives.push_back(&drive);
    }
    return groups;
}

// Reads each drive's manifest and what its cache changed since.
bool Measure(Group& group) {
    group.manifests.assign(group.drives.size(), {});
    group.known.assign(group.drives.size(), false);
    group.changes.assign(group.drives.size(), {});
    bool all = true;
    for (size_t i = 0; i < group.drives.size(); ++i) {
        group.known[i] = ReadManifest(*group.drives[i], group.manifests[i]);
        if (!group.known[i]) {
            all = false;
            continue;
        }
        group.changes[i] = DiffCache(group.manifests[i].entries, WalkCache(group.drives[i]->root));
    }
    return all;
}

std::string PendingOf(const Group& group) { return group.base + "/pending"; }
std::string CopyOf(const Group& group) { return group.base + "/image.new"; }
// The copy of an image of another format that replaces it (CopyOf is then its raw disk).
std::string FormattedCopyOf(const Group& group) { return group.base + "/image.fmt"; }

// Writes the changes of each drive of the group into the volumes of `file` (the image,
// or its copy), each checked against its cache; the manifests become the ones that match.
// A failed step: kCommitFailedStatus without a message, errno set.
RunOutcome ApplyDrives(Group& group, int file) {
    for (size_t i = 0; i < group.drives.size(); ++i) {
        if (group.changes[i].empty()) continue;
        if (!CommitStep()) return {kCommitFailedStatus, ""};
        ImageDrive& drive = *group.drives[i];
        std::vector<ImageEntry> listed;
        RunOutcome outcome = Apply(drive, file, group.changes[i]);
        if (outcome.status == 0) outcome = Verify(drive, file, group.changes[i], listed);
        if (outcome.status != 0) return outcome;
        CarryAttributes(listed, group.manifests[i], group.changes[i]);
        group.manifests[i] = ManifestOf(drive, {}, listed);
    }
    return {};
}

// Writes the changes of one image's drives into a copy of it, checked and flushed. On
// success `stamp` is the copy's, `fd` holds a lock on it and the manifests are the ones to
// write once it replaces the image. The copy is made anew beside the image (what lay at
// its name is removed, never followed) and handed to mtools as its descriptor. For an image
// of another format `fd` is the copy in that format, and `rawFd` its raw disk (else -1).
RunOutcome Prepare(Group& group, ImageStamp& stamp, int& fd, int& rawFd) {
    const std::string copy = CopyOf(group);
    const ImageDrive& first = *group.drives.front();
    int error = 0;
    RemoveConfined(copy);
    sys::Fd out;
    if (CommitStep()) out.reset(sys::Open(copy, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    const int image = ImageFdOf(group.image), data = DataFdOf(group.image);
    bool cloned = false;
    if (out && image >= 0) {
        Progress copying("copying " + ImageDriveName(group.image));
        cloned = CloneImage(data, out.get(), error, &copying);
    }
    if (!cloned) {
        if (error == 0) error = errno;
        RemoveConfined(copy);
        if (error == ENOSPC || error == EDQUOT) return HostFailed(first, "its copy", error);
        return {kCommitFailedStatus,
                "cannot copy the image " + group.image + ": " + ErrorText(error)};
    }
    rawFd = -1;
    auto failed = [&](int code) {
        RemoveConfined(copy);
        RemoveConfined(FormattedCopyOf(group));
        if (rawFd >= 0) close(rawFd);
        rawFd = -1;
        if (code == ENOSPC || code == EDQUOT) return HostFailed(first, "its copy", code);
        return RunOutcome{kCommitFailedStatus, "cannot write the copy of the image " + group.image +
                                                   ": " + ErrorText(code)};
    };
    RunOutcome applied = ApplyDrives(group, out.get());
    if (applied.status != 0) {
        if (applied.message.empty()) return failed(errno);
        RemoveConfined(copy);
        return applied;
    }
    if (RawCopyFd(group.image) >= 0) {
        // An image of another format: the changed raw copy is written into a copy of it,
        // which is the file that replaces the image.
        if (fsync(out.get()) != 0) return failed(errno);
        int formatted = -1;
        RunOutcome written = WriteFormattedCopy(group.image, image, group.base, ImageBaseFd(group.base),
                                                out.get(), LastOf(FormattedCopyOf(group)), formatted);
        if (written.status != 0) {
            RemoveConfined(copy);
            return written;
        }
        rawFd = out.release();
        out.reset(formatted);
    }
    // The copy takes the image's owner (where the process may give files away) and mode.
    struct stat owner {};
    if (fstat(image, &owner) != 0) return failed(errno);
    if (fchown(out.get(), owner.st_uid, owner.st_gid) != 0) errno = 0;  // it keeps the process's
    if (fchmod(out.get(), owner.st_mode & 07777) != 0 || fsync(out.get()) != 0 ||
        flock(out.get(), LOCK_EX | LOCK_NB) != 0 || !FormattedStamp(group.image, out.get(), stamp))
        return failed(errno);
    fd = out.release();
    return {};
}

bool ReadPending(const Group& group, ImageStamp& stamp) {
    std::string text;
    if (!ReadRegular(PendingOf(group), text) || text.empty() || text.back() != '\n') return false;
    text.pop_back();
    const std::vector<std::string> fields = Fields(text);
    return fields.size() == 4 && ParseStamp(fields, 0, stamp);
}

// Renames the copy beside the image over the image, from descriptors of both folders,
// and flushes the image's folder.
bool ReplaceImage(const Group& group) {
    const int base = ImageBaseFd(group.base), folder = FolderFdOf(group.base);
    if (base < 0 || folder < 0) {
        errno = EBADF;
        return false;
    }
    const std::string copy = LastOf(RawCopyFd(group.image) >= 0 ? FormattedCopyOf(group) : CopyOf(group));
    if (renameat(base, copy.c_str(), folder, LastOf(group.image).c_str()) != 0) return false;
    sys::Fd entries(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (entries) fsync(entries.get());
    return true;
}

// ---- The commit into the image itself (a raw image, a fixed VHD, a partition of one) ---

std::string RollbackOf(const Group& group) { return group.base + "/rollback"; }

// An image whose disk this process writes as raw bytes: the commit writes into it in place
// through a rollback journal. An image of another format is replaced by a changed copy.
bool InPlace(const Group& group) { return RawCopyFd(group.image) < 0; }

// The clusters the files a drive's change puts take, by their sizes in the cache.
unsigned long long PutClusters(const ImageDrive& drive, const ImageChanges& changes) {
    const unsigned long long cluster = std::max<unsigned long long>(drive.volume.clusterBytes, kSector);
    std::map<std::string, unsigned long long> sizes;
    for (const CacheEntry& c : WalkCache(drive.root)) sizes[c.path] = c.size;
    unsigned long long clusters = 0;
    for (const ImagePut& put : changes.putFiles) clusters += (sizes[put.path] + cluster - 1) / cluster;
    return clusters;
}

// Removes the rollback journal and flushes the folder it was in.
void DropRollback(const Group& group) {
    sys::Unlink(RollbackOf(group));
    sys::SyncParent(RollbackOf(group));
}

// Saves what the changes of the group's drives may overwrite in the image, as its rollback
// journal, flushed with its folder before the first byte of the image is written.
RunOutcome SaveRollback(Group& group, RollbackJournal& journal) {
    const ImageDrive& first = *group.drives.front();
    const int fd = ImageFdOf(group.image);
    journal = {};
    if (fd < 0 || !StampOfImage(group.image, journal.image))
        return {kCommitFailedStatus, "cannot read the image " + group.image + ": " + ErrorText(errno)};
    for (size_t i = 0; i < group.drives.size(); ++i) {
        if (group.changes[i].empty()) continue;
        const ImageDrive& drive = *group.drives[i];
        std::string error;
        if (!SaveRollbackRanges(fd, drive.volume, group.changes[i], PutClusters(drive, group.changes[i]),
                                journal, error))
            return {kCommitFailedStatus, "the image " + group.image + " cannot be written: " + error};
    }
    int error = 0;
    if (!CommitStep() || !WriteDurably(RollbackOf(group), FormatRollback(journal), error))
        return HostFailed(first, "its rollback journal", error != 0 ? error : errno);
    return {};
}

// Writes the saved ranges back: the image is again what it was before the commit. The
// journal is dropped once they are in place (kept, for the next start, when they are not).
RunOutcome RollBack(Group& group, const RollbackJournal& journal) {
    int error = 0;
    const int fd = ImageFdOf(group.image);
    if (fd < 0 || !WriteRollback(fd, journal, error))
        return {kCommitFailedStatus, "cannot take the commit back from the image " + group.image +
                                         ": " + ErrorText(error != 0 ? error : EBADF) +
                                         "; the next start of trksetup on it does"};
    DropRollback(group);
    return {};
}

// Writes the changes of the group's drives into the image itself: journal, changes,
// checks, flush. A failure writes the saved ranges back (the image is as before).
RunOutcome WriteInPlace(Group& group, ImageStamp& stamp) {
    RollbackJournal journal;
    RunOutcome outcome = SaveRollback(group, journal);
    if (outcome.status != 0) return outcome;
    const int fd = ImageFdOf(group.image);
    outcome = ApplyDrives(group, fd);
    if (outcome.status == 0 && outcome.message.empty() &&
        (!CommitStep() || fsync(fd) != 0 || !StampOfImage(group.image, stamp)))
        outcome = {kCommitFailedStatus, ""};
    if (outcome.status != 0 && outcome.message.empty()) {
        const int error = errno != 0 ? errno : EIO;
        outcome = error == ENOSPC || error == EDQUOT
                      ? HostFailed(*group.drives.front(), "the image's changes", error)
                      : RunOutcome{kCommitFailedStatus,
                                   "cannot write the image " + group.image + ": " + ErrorText(error)};
    }
    if (outcome.status == 0) return outcome;
    RunOutcome back = RollBack(group, journal);
    if (back.status != 0) outcome.message += "; " + back.message;
    return outcome;
}

// Takes back the commit of a group whose image was written in place and whose pending
// stamp is already written: the stamp goes first, so that a kill leaves the journal only.
void TakeBack(Group& group) {
    RemoveConfined(PendingOf(group));
    sys::SyncParent(PendingOf(group));
    std::string text, why;
    RollbackJournal journal;
    if (ReadRegular(RollbackOf(group), text) && ParseRollback(text, journal, why))
        RollBack(group, journal);
}

// Writes every changed group into its image: every image is written in place (or its copy
// made) and checked before the first commit counts as done (its pending stamp), and all
// are taken back when one fails.
RunOutcome Sync(std::vector<Group*>& groups) {
    std::vector<ImageStamp> stamps(groups.size());
    std::vector<int> fds(groups.size(), -1), raws(groups.size(), -1);
    std::vector<bool> written(groups.size(), false);
    auto dropCopies = [&](size_t upTo) {
        for (size_t k = 0; k < upTo; ++k) {
            if (fds[k] >= 0) close(fds[k]);
            if (raws[k] >= 0) close(raws[k]);
            fds[k] = raws[k] = -1;
            if (written[k]) {
                TakeBack(*groups[k]);
                written[k] = false;
                continue;
            }
            RemoveConfined(CopyOf(*groups[k]));
            RemoveConfined(FormattedCopyOf(*groups[k]));
            RemoveConfined(PendingOf(*groups[k]));
        }
    };
    for (size_t k = 0; k < groups.size(); ++k) {
        const bool inPlace = InPlace(*groups[k]);
        RunOutcome prepared = inPlace ? WriteInPlace(*groups[k], stamps[k])
                                      : Prepare(*groups[k], stamps[k], fds[k], raws[k]);
        written[k] = inPlace && prepared.status == 0;
        int error = 0;
        if (prepared.status == 0 &&
            !WriteDurably(PendingOf(*groups[k]), FormatStamp(stamps[k]) + "\n", error))
            prepared = HostFailed(*groups[k]->drives.front(), PendingOf(*groups[k]), error);
        if (prepared.status != 0) {
            dropCopies(k + 1);
            return prepared;
        }
    }
    for (size_t k = 0; k < groups.size(); ++k) {
        Group& group = *groups[k];
        if (InPlace(group)) {
            // The image holds the commit (its pending stamp says so): the journal is done.
            CommitStep();
            DropRollback(group);
            written[k] = false;
        } else {
            if (!CommitStep() || !ReplaceImage(group)) {
                int error = errno;
                dropCopies(groups.size());
                return {kCommitFailedStatus,
                        "cannot replace the image " + group.image + ": " + ErrorText(error)};
            }
            HeldImage& held = Held()[group.image];
            close(held.fd);
            held = {fds[k], true};
            fds[k] = -1;
            if (raws[k] >= 0) {
                // The changed raw disk becomes the working copy (a kill before this: the
                // next start makes the working copy anew from the image).
                CommitStep();
                AdoptRawCopy(group.image, held.fd, group.base, ImageBaseFd(group.base),
                             LastOf(CopyOf(group)), raws[k]);
                raws[k] = -1;
            }
        }
        CommitStep();  // a kill here: the next start finds the image written (pending)
        for (size_t i = 0; i < group.drives.size(); ++i) {
            group.manifests[i].image = stamps[k];
            group.manifests[i].offset = group.drives[i]->volume.offset;
            RunOutcome manifest = WriteManifest(*group.drives[i], group.manifests[i]);
            if (manifest.status != 0) return manifest;  // the next start reads the volume again
        }
        RemoveConfined(PendingOf(group));
    }
    return {};
}

// What a commit into the image itself that a kill stopped left: a whole rollback journal
// is written back, so that the image is what the caches' manifests match and the commit
// runs again from the caches; a journal that is not whole was never durable, and the
// image was not written. An image replaced since (another inode, another size) is left
// as it is. False, with `outcome`, when the journal cannot be written back.
bool SettleRollback(Group& group, RunOutcome& outcome) {
    std::string text, why;
    struct stat st {};
    if (sys::Lstat(RollbackOf(group), st) != 0) return true;
    RollbackJournal journal;
    ImageStamp now;
    // Each volume it names is one the image's own boot sectors and partitions place there:
    // the file beside the image writes nothing else of it back (its partition table).
    const int fd = ImageFdOf(group.image);
    const ImageReader read = [fd](unsigned long long offset, unsigned char* data, size_t size) {
        return pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    };
    auto known = [&](const RollbackVolume& v) {
        for (const ImageDrive* drive : group.drives)
            if (drive->volume.offset == v.offset && drive->volume.size == v.size) return true;
        for (int partition = 0; partition <= 32; ++partition) {
            ImageVolume volume;
            if (FindImageVolume(read, now.size, partition, volume).empty() &&
                volume.offset == v.offset && volume.size == v.size)
                return true;
        }
        return false;
    };
    if (!ReadRegular(RollbackOf(group), text) || !ParseRollback(text, journal, why) ||
        !StampOfImage(group.image, now) || now.dev != journal.image.dev ||
        now.ino != journal.image.ino || now.size != journal.image.size ||
        !std::all_of(journal.volumes.begin(), journal.volumes.end(), known)) {
        RemoveConfined(RollbackOf(group));
        sys::SyncParent(RollbackOf(group));
        return true;
    }
    outcome = RollBack(group, journal);
    return outcome.status == 0;
}

}  // namespace

RunOutcome SettleImageDrives(std::vector<ImageDrive>& drives) {
    std::vector<Group> groups = GroupsOf(drives);
    std::vector<Group*> toSync;
    std::vector<ImageDrive*> toRefresh;
    std::string warning;
    for (Group& group : groups) {
        ImageStamp now, pending;
        const int fd = ImageFdOf(group.image);
        if (fd < 0 || !StampOfImage(group.image, now))
            return {kImageBadStatus,
                    "cannot read the image " + group.image + ": " + ErrorText(errno)};
        // Under a shared lock the run only reads: what a killed commit left is the next
        // writer's to complete; the cache shows it completed meanwhile.
        const bool writer = Held()[group.image].exclusive;
        Measure(group);
        // The copy is a file of its own: the image is that file when it has its inode, even
        // if another program wrote into it since. Written in place, the image holds the
        // commit once its pending stamp is there.
        if (ReadPending(group, pending) && pending.dev == now.dev && pending.ino == now.ino) {
            // The copy replaced the image (or the image was written) before the manifests
            // were written: the caches are read again from what the image holds.
            for (ImageDrive* drive : group.drives) toRefresh.push_back(drive);
            if (writer) {
                RemoveConfined(RollbackOf(group));
                RemoveConfined(PendingOf(group));
            }
            continue;
        }
        if (writer) {
            RunOutcome rolled;
            if (!SettleRollback(group, rolled)) return rolled;
            if (!StampOfImage(group.image, now))
                return {kImageBadStatus,
                        "cannot read the image " + group.image + ": " + ErrorText(errno)};
            RemoveConfined(PendingOf(group));
            RemoveConfined(CopyOf(group));
            RemoveConfined(FormattedCopyOf(group));
            bool changedOutside = false;
            for (size_t i = 0; i < group.drives.size(); ++i)
                changedOutside = changedOutside || (group.known[i] && !(group.manifests[i].image == now));
            if (group.changed() && changedOutside) {
                // A commit (or undo) that reached the caches and not the image, which another
                // program wrote since: written now, it would undo what that program wrote.
                // It was never committed into the image, and the caches become the image.
                warning = "warning: what a setup that was stopped or failed had committed to the "
                          "drive of the image " +
                          group.image +
                          " never reached the image, which another program has written since: it "
                          "is dropped as never committed, and the drive holds what the image holds "
                          "now";
                for (ImageDrive* drive : group.drives) toRefresh.push_back(drive);
                continue;
            }
            if (group.changed()) toSync.push_back(&group);
        }
        for (size_t i = 0; i < group.drives.size(); ++i) {
            if (!writer && !group.changes[i].empty()) continue;
            if (!group.known[i] || !(group.manifests[i].image == now) ||
                group.manifests[i].offset != group.drives[i]->volume.offset)
                toRefresh.push_back(group.drives[i]);
        }
    }
    if (!toSync.empty()) {
        RunOutcome synced = Sync(toSync);
        if (synced.status != 0) return synced;
    }
    for (ImageDrive* drive : toRefresh) {
        RunOutcome read = Refresh(*drive);
        if (read.status != 0) return read;
    }
    // The stubs known for the image as it is now (a commit completed above changed it).
    for (ImageDrive& drive : drives) {
        ImageStamp now;
        ImageManifest manifest;
        if (!StampOfImage(drive.image, now) || StubCacheCurrent(drive.root, now) ||
            !ReadManifest(drive, manifest))
            continue;
        RunOutcome tracked = TrackCache(drive, manifest);
        if (tracked.status != 0) return tracked;
    }
    // The room the run's staging counts against; where mdir does not tell it, none is counted.
    for (ImageDrive& drive : drives) {
        drive.freeKnown = false;
        if (drive.readOnly || !Held()[drive.image].exclusive) continue;
        const int image = DataFdOf(drive.image);
        std::string out, err;
        if (RunMtools(PlaceOf(drive, {image}), {"mdir", "-i", Target(image, drive.volume), "::/"},
                      out, err))
            drive.freeKnown = ParseImageFree(out, drive.freeBytes);
    }
    return {0, warning};
}

RunOutcome CommitImageDrives(std::vector<ImageDrive>& drives) {
    std::vector<Group> groups = GroupsOf(drives);
    std::vector<Group*> toSync;
    for (Group& group : groups) {
        if (!Measure(group))
            return {kCommitFailedStatus, "the cache of the image " + group.image +
                                             " lost its manifest; nothing was written"};
        if (!group.changed()) continue;
        bool writable = false;
        RunOutcome locked = LockImage(group.image, true, writable);
        if (locked.status != 0) return {kCommitFailedStatus, locked.message};
        if (!writable)
            return {kCommitFailedStatus, "the image " + group.image + " cannot be written"};
        // A program that opened the image during the run.
        RunOutcome open = HeldOpenOutcome(group.image, ImageFdOf(group.image));
        if (open.status != 0) return {kCommitFailedStatus, open.message};
        toSync.push_back(&group);
    }
    if (toSync.empty()) return {};
    return Sync(toSync);
}

bool ImageDrivesChanged(const std::vector<ImageDrive>& drives) {
    std::vector<ImageDrive> copy = drives;
    std::vector<Group> groups = GroupsOf(copy);
    for (Group& group : groups) {
        Measure(group);
        if (group.changed()) return true;
    }
    return false;
}

}  // namespace host
