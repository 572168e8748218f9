// DOS paths over host folders: DOS name rules, "." and "..", case-insensitive lookup
// through a cached name index per host directory, and confinement to the drive folders.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/host/drive.h"
#include "platform/host/cache.h"
#include "platform/host/internal.h"
#include "platform/host/staging.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/mtime.h"
#include "platform/win/windef.h"

namespace host {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsRefused(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr;
}

bool IsDeviceName(std::string_view base) {
    static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                           "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
    if (base.size() != 3 && base.size() != 4) return false;
    for (const char* device : kDevices) {
        size_t i = 0;
        while (i < base.size() && device[i] != '\0' && FoldChar(base[i]) == device[i]) ++i;
        if (i == base.size() && device[i] == '\0') return true;
    }
    return false;
}

std::string Join(const std::string& directory, const std::string& name);

// ---- The name index of one host directory (kept in the host's caches: cache.h) -----------

// An index read outside its folder's last clock tick and not changed by us since: what
// it holds stays so until its folder's stamp, or a reported change, says otherwise.
bool Settled(const DirectoryIndex& index) { return !index.racy && !index.ownChange; }

// ---- Watched folders ---------------------------------------------------------------------
//
// On a local file system the kernel tells of every change of a folder's entries
// (inotify): an index read while its folder is watched stays valid until a change is
// reported, which one look at the queue tells, without a stat of the folder. A change
// that moves or removes a folder, or a queue that overflowed, marks every index to be
// read again; a file system whose changes may come from elsewhere (a network share) is
// not watched.
//
// The queue also raises SIGIO on the thread that made it whenever a change is queued.
// The kernel hands that signal over before the thread's next system call returns, so
// whatever another process changed before a lookup's last system call has set the flag
// by then: while the flag is down, that thread need not read the queue to know it is
// empty. Another thread, or a thread where the signal cannot be had (SIGIO blocked, or
// handled by someone else), reads the queue each time. With the caches off, nothing is
// watched.

Watcher& TheWatcher() { return cache::Kept().watcher; }

// Up when the queue may hold reports not read yet.
volatile sig_atomic_t changesQueued = 1;
// This thread owns the queue: the queue's signal comes to it.
thread_local bool signalOwner = false;

void OnChangesQueued(int) { changesQueued = 1; }

// Has the queue signal this thread of every report it takes; false when it cannot.
bool SignalOnReports(int fd) {
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0 ||
        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN &&
         current.sa_handler != OnChangesQueued))
        return false;  // the program's own use of the signal
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGIO)) return false;
    struct sigaction action {};
    action.sa_handler = OnChangesQueued;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGIO, &action, nullptr) != 0) return false;
    f_owner_ex owner{F_OWNER_TID, gettid()};
    const int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETOWN_EX, &owner) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags | O_ASYNC) != 0)
        return false;
    signalOwner = true;
    changesQueued = 1;
    return true;
}

// A child process shares the queue with its parent: it lets it be and looks for itself.
void ForgetWatcherInChild() {
    Watcher& watcher = TheWatcher();
    if (watcher.fd >= 0) close(watcher.fd);
    watcher.fd = -1;
    watcher.signals = false;
    watcher.folders.clear();
    for (auto& [folder, index] : cache::Kept().indexes) index.watched = false;
}

int WatcherFd() {
    Watcher& watcher = TheWatcher();
    if (watcher.fd == -2) {
        watcher.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        pthread_atfork(nullptr, nullptr, ForgetWatcherInChild);
        if (watcher.fd >= 0) watcher.signals = SignalOnReports(watcher.fd);
    }
    return watcher.fd;
}

bool LocalFileSystem(int folder) {
    struct statfs fs {};
    if (fstatfs(folder, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case 0x2FC12FC1UL:  // zfs
        case 0xCA451A4EUL:  // bcachefs
            return true;
        default:
            return false;
    }
}

// Watches a folder (`folder`, its descriptor) before it is read, so that a change while
// it is read is reported. The watch is put on the folder the descriptor holds, by its
// /proc name, never on whatever the host path leads to by then.
bool Watch(const std::string& directory, int folder) {
    if (!cache::Enabled()) return false;
    const int fd = WatcherFd();
    if (fd < 0 || !LocalFileSystem(folder)) return false;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", folder);
    const int wd = inotify_add_watch(fd, self,
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return false;
    std::vector<std::string>& folders = TheWatcher().folders[wd];
    if (std::find(folders.begin(), folders.end(), directory) == folders.end()) folders.push_back(directory);
    return true;
}

// An index the kernel reported a change of: read again at its next use. (Marked, not
// dropped: a caller may be holding it.)
void MarkChanged(DirectoryIndex& index) {
    index.watched = false;
    index.racy = true;
}

void MarkAllChanged() {
    for (auto& [folder, index] : cache::Kept().indexes) MarkChanged(index);
}

// Takes in the changes the kernel reported: the indexes of changed folders are marked
// to be read again. False when the reports cannot be read (every index is then marked,
// and from now on checked with a stat of its folder).
bool TakeReportedChanges() {
    Watcher& watcher = TheWatcher();
    if (watcher.fd < 0) return false;
    if (watcher.signals && signalOwner) {
        if (!changesQueued) return true;
        changesQueued = 0;  // down before the queue is read: a report after the read raises it again
    }
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = read(watcher.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            close(watcher.fd);
            watcher.fd = -1;
            watcher.signals = false;
            watcher.folders.clear();
            MarkAllChanged();
            return false;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof event) + static_cast<ssize_t>(event.len);
            if ((event.mask & (IN_Q_OVERFLOW | IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                // A folder came, went or moved: every way through it may lead elsewhere.
                MarkAllChanged();
                if (event.mask & IN_IGNORED) watcher.folders.erase(event.wd);
                continue;
            }
            auto folders = watcher.folders.find(event.wd);
            if (folders == watcher.folders.end()) continue;
            for (const std::string& folder : folders->second) {
                auto index = cache::Kept().indexes.find(folder);
                if (index != cache::Kept().indexes.end()) MarkChanged(index->second);
            }
        }
    }
}

EntryKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Link;
    return EntryKind::Other;
}

// The stamp a status tells.
void StampFrom(const struct stat& st, FileStamp& stamp) {
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = static_cast<unsigned long long>(st.st_size);
    stamp.mtimeNs = sys::MtimeOf(st);
    stamp.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

bool Scan(const std::string& directory, DirectoryIndex& index) {
    long long start = NowNs();
    // One descriptor, reached beneath the drive folder with no link followed, is watched,
    // stamped and read: all three are of the one folder.
    const int folder = OpenFd(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    index.watched = Watch(directory, folder);
    struct stat status {};
    if (fstat(folder, &status) != 0) {
        close(folder);
        return false;
    }
    StampFrom(status, index.stamp);
    DIR* dir = fdopendir(folder);
    if (dir == nullptr) {
        close(folder);
        return false;
    }
    index.names.clear();
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
            std::strcmp(entry->d_name, kAreaName) == 0)
            continue;
        EntryKind kind;
        switch (entry->d_type) {
            case DT_REG: kind = EntryKind::File; break;
            case DT_DIR: kind = EntryKind::Directory; break;
            case DT_LNK: kind = EntryKind::Link; break;
            case DT_UNKNOWN: {
                struct stat st {};
                if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                kind = KindOf(st.st_mode);
                break;
            }
            default: kind = EntryKind::Other; break;
        }
        auto [it, added] = index.names.try_emplace(FoldCase(entry->d_name));
        if (added) it->second.dosName = DosNameFcb(it->first, it->second.fcb);
        it->second.spellings.push_back({entry->d_name, kind, static_cast<unsigned long long>(entry->d_ino)});
    }
    closedir(dir);
    for (auto& [folded, name] : index.names)
        std::sort(name.spellings.begin(), name.spellings.end(),
                  [](const Spelling& a, const Spelling& b) { return a.name < b.name; });
    // A watched folder's changes from now on are reported, whatever its times say.
    index.racy = !index.watched && StampIsRacy(index.stamp, start);
    index.epoch = cache::Advance();
    return true;
}

// The index of a host directory, read again when the directory changed since (one stat
// of it); null when it cannot be read (`gone` then tells that it is not there).
// Reading a new index may drop the others (cache::PutIndex).
DirectoryIndex* ValidIndex(const std::string& directory, bool* gone = nullptr) {
    DirectoryIndex* index = cache::FindIndex(directory);
    if (index != nullptr && index->watched && !index->ownChange) {
        // No change reported since it was read: as it was.
        TakeReportedChanges();
        if (index->watched) return index;
    }
    FileStamp now;
    if (!StampOf(directory, now)) {
        cache::DropIndex(directory);
        if (gone != nullptr) *gone = true;
        return nullptr;
    }
    if (index == nullptr || index->racy || !(index->stamp == now)) {
        DirectoryIndex fresh;
        if (!Scan(directory, fresh)) {
            cache::DropIndex(directory);
            if (gone != nullptr) *gone = true;  // no folder there now
            return nullptr;
        }
        index = &cache::PutIndex(directory, std::move(fresh));
    }
    return index;
}

// The host spelling of `name` in `directory`: the exact spelling when present, else the
// first match in byte order. Null when nothing matches. With `trusted`, a folder on the
// way to the last one is taken from its index as last read, when that index is settled
// and holds the name: the stat of the last folder tells whether the way still leads there.
const Spelling* Lookup(const std::string& directory, const std::string& name, bool trusted = false,
                       bool* gone = nullptr) {
    const std::string folded = FoldCase(name);
    DirectoryIndex* index = nullptr;
    std::map<std::string, NameEntry>::iterator found;
    if (trusted) {
        DirectoryIndex* known = cache::FindIndex(directory);
        if (known != nullptr && Settled(*known)) {
            found = known->names.find(folded);
            if (found != known->names.end() && !found->second.spellings.empty()) index = known;
        }
    }
    if (index == nullptr) {
        index = ValidIndex(directory, gone);
        if (index == nullptr) return nullptr;
        found = index->names.find(folded);
    }
    if ((found == index->names.end() || found->second.spellings.empty()) && index->ownChange) {
        // Another process may have added the name within the clock tick of the stamp
        // our own change left. The usual spellings are probed directly, at a constant
        // cost, before the name is taken as missing.
        std::string probes[] = {name, folded, FoldCase(name, DosCase::Lower)};
        bool present = false;
        struct stat st {};
        for (const std::string& probe : probes)
            if (sys::Lstat(Join(directory, probe), st) == 0) present = true;
        if (!present) return nullptr;
        DirectoryIndex fresh;
        if (!Scan(directory, fresh)) return nullptr;
        index = &cache::PutIndex(directory, std::move(fresh));
        found = index->names.find(folded);
    }
    if (found == index->names.end() || found->second.spellings.empty()) return nullptr;
    for (const Spelling& spelling : found->second.spellings)
        if (spelling.name == name) return &spelling;
    return &found->second.spellings.front();
}

std::string Join(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace

bool FindInFolder(const std::string& directory, const std::string& name, bool trusted, bool& gone,
                  DriveEntry& entry) {
    const Spelling* found = Lookup(directory, name, trusted, &gone);
    if (found == nullptr) return false;
    entry.spelling = found->name;
    switch (found->kind) {
        case EntryKind::File: entry.kind = DriveEntry::Kind::File; break;
        case EntryKind::Directory: entry.kind = DriveEntry::Kind::Directory; break;
        case EntryKind::Link: entry.kind = DriveEntry::Kind::Link; break;
        case EntryKind::Other: entry.kind = DriveEntry::Kind::Other; break;
    }
    entry.staged = false;
    entry.ino = found->ino;
    return true;
}

std::string FoldCase(std::string_view text, DosCase to) {
    std::string out(text);
    for (char& c : out) c = FoldChar(c, to);
    return out;
}

bool NormalizeDosName(std::string_view component, std::string& name) {
    size_t end = component.size();
    while (end > 0 && component[end - 1] == ' ') --end;
    std::string_view text = component.substr(0, end);
    size_t dot = text.find('.');
    if (dot != std::string_view::npos && dot + 1 == text.size()) text = text.substr(0, dot);
    dot = text.find('.');
    std::string_view base = text.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && ext.empty()) return false;
    for (char c : base)
        if (c == '.' || IsRefused(static_cast<unsigned char>(c))) return false;
    for (char c : ext)
        if (c == '.' || IsRefused(static_cast<unsigned char>(c))) return false;
    if (IsDeviceName(base)) return false;
    name.assign(text);
    return true;
}

bool IsBareName(std::string_view name) {
    return name.find_first_of("\\/:") == std::string_view::npos;
}

bool ParseDosPath(std::string_view text, const DosPath& current, DosPath& path) {
    DosPath result;
    size_t i = 0;
    if (text.size() >= 2 && text[1] == ':') {
        char letter = FoldCase(text.substr(0, 1))[0];
        if (letter < 'A' || letter > 'Z') return false;
        result.drive = letter;
        // Another drive's current directory is its root.
        if (letter == current.drive) result.parts = current.parts;
        i = 2;
    } else {
        result = current;
    }
    if (result.drive == 0) return false;
    if (i < text.size() && IsSeparator(text[i])) result.parts.clear();
    while (i < text.size()) {
        while (i < text.size() && IsSeparator(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !IsSeparator(text[i])) ++i;
        std::string_view component = text.substr(start, i - start);
        size_t end = component.size();
        while (end > 0 && component[end - 1] == ' ') --end;
        component = component.substr(0, end);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!result.parts.empty()) result.parts.pop_back();
            continue;
        }
        std::string name;
        if (!NormalizeDosName(component, name)) return false;
        result.parts.push_back(std::move(name));
    }
    path = std::move(result);
    return true;
}

std::string FormatDosPath(const DosPath& path) {
    std::string out;
    out += path.drive;
    out += ":\\";
    for (size_t i = 0; i < path.parts.size(); ++i) {
        if (i > 0) out += '\\';
        out += FoldCase(path.parts[i]);
    }
    return out;
}

namespace {

// A link within the drive is followed on purpose: its target's path, with no link in
// it, is checked and then used from here on (`next`, `st` its status), so every later
// call on it is made beneath the drive folder with no link followed (a link swapped in
// meanwhile stops it). False when it leads out of the drive, into an area, or nowhere.
bool FollowLink(const std::string& root, std::string& next, struct stat& st) {
    char* real = realpath(next.c_str(), nullptr);
    if (real == nullptr) return false;  // a dangling link is never followed
    std::string target = real;
    std::free(real);
    if (!sys::Inside(target, root)) return false;
    // No area (the drive's own or a mount point's) is part of what DOS sees.
    if (InsideAnArea(target, root)) return false;
    if (sys::Lstat(target, st) != 0 || S_ISLNK(st.st_mode)) return false;
    next = target;
    return true;
}

// The resolution of an existing last name `spelling` in `current`, found at `next`
// (where a link led) with status `st`.
void FoundLast(Drive& drive, const std::string& current, const std::string& spelling,
               const std::string& next, const struct stat& st, Resolved& result) {
    result.hostParent = current;
    result.leaf = spelling;
    result.host = next;
    result.exists = true;
    result.isDirectory = S_ISDIR(st.st_mode);
    result.isOther = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
    if (S_ISREG(st.st_mode) && st.st_ino != 0) {
        result.dev = static_cast<unsigned long long>(st.st_dev);
        result.ino = static_cast<unsigned long long>(st.st_ino);
    }
    if (next != Join(current, spelling)) {
        // A link within the drive: the entry lives where it points.
        size_t slash = next.find_last_of('/');
        result.hostParent = slash == 0 ? "/" : next.substr(0, slash);
        result.leaf = next.substr(slash + 1);
    }
    result.data = result.host;
    if (!result.isDirectory && drive.StagedAt(result.host, &result.data) == StagedKind::File)
        result.isOther = false;
}

// What a resolution found without a link rests on, for keeping it: the stage, or the
// settled index of its folder.
void NoteWhatItRestsOn(const std::string& current, bool fromStage, Resolved& result, WalkNotes* notes) {
    if (fromStage) {
        if (notes != nullptr) notes->keepable = notes->fromStage = true;
    } else if (DirectoryIndex* index = cache::FindIndex(current); index != nullptr && Settled(*index)) {
        if (index->watched) result.watchedEpoch = index->epoch;
        if (notes != nullptr) {
            notes->keepable = true;
            notes->indexEpoch = index->epoch;
        }
    }
}

// Resolves with the folders on the way taken from their indexes (`trusted`) or each
// checked; `trustedGone` tells that a trusted way led to a folder that is not there.
PathStatus Walk(const DosPath& path, Drive* drive, Resolved& result, bool trusted, bool& trustedGone,
                WalkNotes* notes = nullptr) {
    result = Resolved{};
    bool followedLink = false;
    bool tookTrusted = false;
    if (drive == nullptr) return PathStatus::NoDrive;
    const std::string& root = drive->Root();
    result.dos = FormatDosPath(path);
    result.drive = path.drive;
    std::string current = root;
    if (path.parts.empty()) {
        result.host = current;
        result.data = current;
        result.hostParent = current;
        result.exists = true;
        result.isDirectory = true;
        result.isRoot = true;
        return PathStatus::Ok;
    }
    DriveEntry entry;
    for (size_t i = 0; i < path.parts.size(); ++i) {
        const std::string& part = path.parts[i];
        bool last = i + 1 == path.parts.size();
        // The drive tells what the entry is (the run's staged one over the folder's, on a
        // staged drive); only a link is looked at.
        const Drive::Lookup lookup = drive->FindEntry(current, part, trusted && !last, entry);
        std::string next;
        struct stat st {};
        bool found = false;
        bool fromStage = false;
        if (lookup == Drive::Lookup::Gone && tookTrusted) {
            trustedGone = true;
            return PathStatus::NoDirectory;
        }
        const std::string& spelling = entry.spelling;
        if (lookup == Drive::Lookup::Found) {
            fromStage = entry.staged;
            if (!fromStage && trusted && !last) tookTrusted = true;
            next = Join(current, spelling);
            found = true;
            switch (entry.kind) {
                case DriveEntry::Kind::File:
                    st.st_mode = S_IFREG;
                    if (last && entry.ino != 0) {
                        st.st_ino = static_cast<ino_t>(entry.ino);
                        st.st_dev = static_cast<dev_t>(cache::Kept().indexes[current].stamp.dev);
                    }
                    break;
                case DriveEntry::Kind::Directory: st.st_mode = S_IFDIR; break;
                case DriveEntry::Kind::Link: found = sys::Lstat(next, st) == 0; break;
                case DriveEntry::Kind::Other: st.st_mode = S_IFIFO; break;
            }
        }
        if (found && S_ISLNK(st.st_mode)) {
            followedLink = true;
            if (!FollowLink(root, next, st)) return PathStatus::Outside;
        }
        if (!found) {
            if (!last) return PathStatus::NoDirectory;
            result.hostParent = current;
            result.leaf = FoldCase(part);
            result.host = Join(current, result.leaf);
            result.data = result.host;
            result.exists = false;
            return PathStatus::Ok;
        }
        if (last) {
            FoundLast(*drive, current, spelling, next, st, result);
            if (!followedLink && !result.isOther) NoteWhatItRestsOn(current, fromStage, result, notes);
            return PathStatus::Ok;
        }
        if (!S_ISDIR(st.st_mode)) return PathStatus::NoDirectory;
        current = next;
    }
    return PathStatus::Ok;  // not reached
}

}  // namespace

namespace {

// One look at the folder the name lies in; a way that no longer leads there is walked
// again with every folder checked.
PathStatus ResolveNoting(const DosPath& path, Drive* drive, Resolved& result, WalkNotes* notes) {
    bool trustedGone = false;
    PathStatus status = Walk(path, drive, result, true, trustedGone, notes);
    if (!trustedGone) return status;
    if (notes != nullptr) *notes = WalkNotes{};
    return Walk(path, drive, result, false, trustedGone, notes);
}

}  // namespace

PathStatus Resolve(const DosPath& path, Resolved& result) {
    return ResolveNoting(path, DriveOf(path.drive), result, nullptr);
}

PathStatus Resolve(const DosPath& path, const std::map<char, std::string>& roots,
                   Resolved& result) {
    // Folders of a configuration not installed: looked at as they stand.
    auto root = roots.find(path.drive);
    if (root == roots.end()) return ResolveNoting(path, nullptr, result, nullptr);
    FolderDrive drive(path.drive, root->second, false);
    return ResolveNoting(path, &drive, result, nullptr);
}

namespace {

// Resolutions of existing files and folders by the text the program named them by, each
// with what it rested on: the index of the folder it lies in as last read (checked again
// with the one stat a resolution makes) and the run's staged entries in that folder.
auto& KeptResolutions() { return cache::Kept().resolutions; }

bool StillHolds(const KeptResolution& kept) {
    Drive* drive = DriveOf(kept.result.drive);
    const bool staging = drive != nullptr && drive->Stages();
    if (staging != kept.staging) return false;
    if (staging && !(drive->ChangesIn(kept.result.hostParent) == kept.staged)) return false;
    if (kept.notes.fromStage) return true;
    DirectoryIndex* index = ValidIndex(kept.result.hostParent);
    return index != nullptr && index->epoch == kept.notes.indexEpoch && Settled(*index);
}

}  // namespace

PathStatus ResolveText(std::string_view text, Resolved& result) {
    auto& kept = KeptResolutions();
    auto known = cache::Enabled() ? kept.find(text) : kept.end();
    if (known != kept.end()) {
        if (StillHolds(known->second)) {
            result = known->second.result;
            return PathStatus::Ok;
        }
        kept.erase(known);
    }
    const Installed& state = State();
    DosPath path;
    if (!ParseDosPath(text, state.current, path)) return PathStatus::Invalid;
    WalkNotes notes;
    Drive* drive = DriveOf(path.drive);
    const PathStatus status = ResolveNoting(path, drive, result, &notes);
    if (status == PathStatus::Ok && result.exists && notes.keepable && cache::Enabled()) {
        // Bounded: what serves is the name opened again soon (a program tested, then
        // read; a folder file item after item); past the bound, start again.
        if (kept.size() >= kMaxResolutions) kept.clear();
        kept.emplace(std::string(text),
                     KeptResolution{result, notes, drive->Stages(), drive->ChangesIn(result.hostParent)});
    }
    return status;
}

void NoteCreated(const std::string& directory, const std::string& name, bool isDirectory) {
    const EntryKind kind = isDirectory ? EntryKind::Directory : EntryKind::File;
    const unsigned long long generation = cache::Advance();
    DirectoryIndex* index = cache::FindIndex(directory);
    if (index == nullptr) return;
    auto [at_name, added] = index->names.try_emplace(FoldCase(name));
    if (added) at_name->second.dosName = DosNameFcb(at_name->first, at_name->second.fcb);
    auto& spellings = at_name->second.spellings;
    auto at = std::lower_bound(spellings.begin(), spellings.end(), name,
                               [](const Spelling& a, const std::string& b) { return a.name < b; });
    if (at == spellings.end() || at->name != name) spellings.insert(at, Spelling{name, kind});
    // The directory changed through us: its new stamp is the one to trust. (A change by
    // another process within the same clock tick as ours would go unseen; trusting our
    // own changes keeps a long run of creations from rescanning the directory each time.)
    if (!StampOf(directory, index->stamp)) {
        cache::DropIndex(directory);
    } else {
        index->racy = false;
        index->ownChange = true;
        index->epoch = generation;
    }
}

namespace {

// A DOS name or pattern in its 11 blank-padded characters, upper case; a '*' fills the
// rest of its part with '?'. False when it does not fit 8.3.
bool ToFcb(std::string_view text, char out[11], bool pattern) {
    std::memset(out, ' ', 11);
    size_t dot = text.find('.');
    std::string_view base = text.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
    auto fill = [&](std::string_view part, char* field, size_t width) {
        for (size_t i = 0; i < part.size(); ++i) {
            char c = part[i];
            if (pattern && c == '*') {
                for (size_t j = i; j < width; ++j) field[j] = '?';
                return;
            }
            field[i] = FoldChar(c);
        }
    };
    fill(base, out, 8);
    fill(ext, out + 8, 3);
    return true;
}

bool FcbMatches(const char pattern[11], const char name[11]) {
    for (int i = 0; i < 11; ++i)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

}  // namespace

bool DosNameFcb(std::string_view folded, char fcb[11]) {
    std::string normalized;
    return ToFcb(folded, fcb, false) && NormalizeDosName(folded, normalized) && normalized == folded;
}

namespace {

// Searches kept with what they rested on (cache.h). A name the run stages in the folder
// is added to the searches kept in step with it, so that a run making folder after
// folder does not read the whole folder again for each.
std::vector<KeptSearch>& KeptSearches() { return cache::Kept().searches; }

// Watched folders found writable: folder -> the epoch of its index then.
std::unordered_map<std::string, unsigned long long>& WritableFolders() { return cache::Kept().writable; }

}  // namespace

void DropDirectoryIndex() {
    // What the kernel reported so far is of no more use.
    TakeReportedChanges();
    cache::Kept().indexes.clear();
    cache::Kept().indexedNames = 0;
    KeptResolutions().clear();
    KeptSearches().clear();
    WritableFolders().clear();
}

void NoteStagedNameForSearches(const std::string& folder, const std::string& folded,
                               const StagedName& name, unsigned long long before,
                               unsigned long long after) {
    cache::Advance();  // a change through the host layer
    for (KeptSearch& kept : KeptSearches()) {
        if (kept.folder != folder || kept.stagedChanges != before) continue;
        kept.stagedChanges = after;
        auto at = std::lower_bound(kept.entries.begin(), kept.entries.end(), folded,
                                   [](const FoundEntry& entry, const std::string& key) {
                                       return std::strcmp(entry.name, key.c_str()) < 0;
                                   });
        const bool present = at != kept.entries.end() && folded == at->name;
        const bool listed = name.dosName && FcbMatches(kept.pattern, name.fcb) &&
                            (kept.withDirectories || !name.directory);
        if (!listed) {
            if (present) kept.entries.erase(at);
            continue;
        }
        if (!present) {
            FoundEntry entry{};
            std::memcpy(entry.name, folded.c_str(), folded.size() + 1);  // at most 12 characters
            at = kept.entries.insert(at, entry);
        }
        at->directory = name.directory;
    }
}

namespace {

// The entries of a folder whose names are DOS names and match `pattern`, the run's staged
// ones (`staged`) over the drive's (`index`), merged in name order into `found`; the
// places of links among them in `links`, for the caller to look at once the index is
// left. Only the names that begin with the pattern's characters before its first
// wildcard are looked at.
void MergeMatches(const char* pattern, bool withDirectories,
                  const std::map<std::string, StagedName>* staged, const DirectoryIndex* index,
                  std::vector<FoundEntry>& found, std::vector<size_t>& links) {
    size_t fixed = 0;
    while (fixed < 8 && pattern[fixed] != '?' && pattern[fixed] != ' ') ++fixed;
    const std::string prefix(pattern, fixed);
    auto add = [&](const std::string& folded, bool isDirectory) {
        FoundEntry entry{};
        std::memcpy(entry.name, folded.c_str(), folded.size() + 1);  // at most 12 characters
        entry.directory = isDirectory;
        found.push_back(entry);
    };
    using StagedIt = std::map<std::string, StagedName>::const_iterator;
    using DriveIt = std::map<std::string, NameEntry>::const_iterator;
    StagedIt s = staged ? staged->lower_bound(prefix) : StagedIt(), sEnd = staged ? staged->end() : StagedIt();
    DriveIt d = index ? index->names.lower_bound(prefix) : DriveIt(), dEnd = index ? index->names.end() : DriveIt();
    auto inPrefix = [&](const std::string& folded) {
        return folded.size() >= fixed && std::memcmp(folded.data(), prefix.data(), fixed) == 0;
    };
    bool sMore = staged && s != sEnd && inPrefix(s->first);
    bool dMore = index && d != dEnd && inPrefix(d->first);
    while (sMore || dMore) {
        bool takeStaged = sMore && (!dMore || s->first <= d->first);
        if (takeStaged) {
            if (dMore && d->first == s->first) ++d;  // the staged entry wins
            const StagedName& name = s->second;
            if (name.dosName && FcbMatches(pattern, name.fcb) && (withDirectories || !name.directory))
                add(s->first, name.directory);
            ++s;
        } else {
            const NameEntry& name = d->second;
            if (name.dosName && FcbMatches(pattern, name.fcb)) {
                EntryKind kind = name.spellings.front().kind;
                if (kind == EntryKind::Link) {
                    links.push_back(found.size());
                    add(d->first, false);
                } else if (kind == EntryKind::File || (withDirectories && kind == EntryKind::Directory)) {
                    add(d->first, kind == EntryKind::Directory);
                }
            }
            ++d;
        }
        sMore = staged && s != sEnd && inPrefix(s->first);
        dMore = index && d != dEnd && inPrefix(d->first);
    }
}

// A link found in `directory` counts as what it leads to, when that lies inside the
// drive; else it is left out.
void ResolveLinks(const Resolved& directory, bool withDirectories, const std::vector<size_t>& links,
                  std::vector<FoundEntry>& found) {
    size_t kept = 0, nextLink = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        if (nextLink < links.size() && links[nextLink] == i) {
            ++nextLink;
            Resolved target;
            if (ResolveText(directory.dos + (directory.isRoot ? "" : "\\") + found[i].name, target) !=
                    PathStatus::Ok ||
                !target.exists || target.isOther || (target.isDirectory && !withDirectories))
                continue;
            found[i].directory = target.isDirectory;
        }
        found[kept++] = found[i];
    }
    found.resize(kept);
}

}  // namespace

int SearchDirectory(std::string_view dosPattern, bool withDirectories,
                    std::vector<FoundEntry>& found) {
    found.clear();
    size_t cut = dosPattern.find_last_of("\\/:");
    std::string_view directoryText =
        cut == std::string_view::npos ? std::string_view() : dosPattern.substr(0, cut + 1);
    std::string_view patternText = cut == std::string_view::npos ? dosPattern : dosPattern.substr(cut + 1);
    char pattern[11];
    if (patternText.empty() || !ToFcb(patternText, pattern, true)) return ERROR_PATH_NOT_FOUND;
    Resolved directory;
    PathStatus status = directoryText.empty() ? ResolveText(".", directory)
                                              : ResolveText(directoryText, directory);
    if (status != PathStatus::Ok || !directory.exists || !directory.isDirectory)
        return ERROR_PATH_NOT_FOUND;
    Drive* drive = DriveOf(directory.drive);
    const bool staging = drive->Stages();
    const unsigned long long stagedChanges = drive->ChangesIn(directory.host).folder;
    DirectoryIndex* index = ValidIndex(directory.host);
    const bool settled = index == nullptr || Settled(*index);
    // Noted now: resolving a link below may read other indexes, and this one may give way.
    const bool onDrive = index != nullptr;
    const unsigned long long indexEpoch = onDrive ? index->epoch : 0;
    auto& keptSearches = KeptSearches();
    for (auto kept = keptSearches.begin(); kept != keptSearches.end() && cache::Enabled(); ++kept) {
        if (kept->folder != directory.host || std::memcmp(kept->pattern, pattern, 11) != 0 ||
            kept->withDirectories != withDirectories)
            continue;
        if (settled && kept->staging == staging && kept->stagedChanges == stagedChanges &&
            kept->onDrive == (index != nullptr) && (index == nullptr || kept->indexEpoch == index->epoch)) {
            found = kept->entries;
            return DOS_OK;
        }
        keptSearches.erase(kept);
        break;
    }
    std::vector<size_t> links;
    MergeMatches(pattern, withDirectories, drive->NamesIn(directory.host), index, found, links);
    ResolveLinks(directory, withDirectories, links, found);
    // Kept where it rested on nothing that is looked at anew each time (a link).
    if (settled && links.empty() && cache::Enabled()) {
        if (keptSearches.size() >= kMaxSearches) keptSearches.erase(keptSearches.begin());
        KeptSearch search;
        search.folder = directory.host;
        std::memcpy(search.pattern, pattern, 11);
        search.withDirectories = withDirectories;
        search.staging = staging;
        search.onDrive = onDrive;
        search.indexEpoch = indexEpoch;
        search.stagedChanges = stagedChanges;
        search.entries = found;
        keptSearches.push_back(std::move(search));
    }
    return DOS_OK;
}

bool WritableFolder(const std::string& hostPath) {
    // A watched folder found writable stays so until a change of it is reported (a change
    // of its permissions is one): the index it was found with is then read again.
    auto& writableAt = WritableFolders();
    DirectoryIndex* index = cache::FindIndex(hostPath);
    auto known = writableAt.find(hostPath);
    if (index != nullptr && known != writableAt.end() && index->watched) {
        TakeReportedChanges();
        if (index->watched && index->epoch == known->second) return true;
    }
    struct stat st {};
    if (sys::Lstat(hostPath, st) != 0) return false;
    const bool writable =
        S_ISDIR(st.st_mode) && (st.st_mode & 0222) != 0 && sys::Access(hostPath, W_OK) == 0;
    if (writable && index != nullptr && index->watched) {
        if (writableAt.size() >= kMaxWritableFolders) writableAt.clear();
        writableAt[hostPath] = index->epoch;
    } else {
        writableAt.erase(hostPath);
    }
    return writable;
}

bool StampOf(const std::string& hostPath, FileStamp& stamp) {
    // The path's own status, reached beneath its drive folder: a link anywhere on the way
    // (one swapped in for a folder) makes it fail.
    struct stat st {};
    if (sys::Lstat(hostPath, st) != 0) return false;
    StampFrom(st, stamp);
    return true;
}

bool StampOfFd(int fd, FileStamp& stamp) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    StampFrom(st, stamp);
    return true;
}

long long NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool StampIsRacy(const FileStamp& stamp, long long readNs) {
    // File times advance in clock ticks (a few milliseconds); a file system that keeps
    // whole seconds shows zero nanoseconds.
    long long newest = std::max(stamp.mtimeNs, stamp.ctimeNs);
    long long margin = (newest % 1000000000LL) == 0 ? 2000000000LL : 50000000LL;
    return newest + margin >= readNs;
}

bool ResolveDosPath(const std::string& dosPath, std::filesystem::path& hostPath) {
    Resolved resolved;
    if (ResolveText(dosPath, resolved) != PathStatus::Ok) return false;
    hostPath = resolved.host;
    return true;
}

}  // namespace host
