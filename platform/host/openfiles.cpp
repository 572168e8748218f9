// The table of open files behind the DOS handles, with the sharing rules: an exclusive
// opener holds the file against every other open, in this process through the table and
// in other processes through advisory locks (flock). Each handle keeps its own position
// (no seek reaches the host) and, where no other process can change the file under it,
// a read buffer.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/host/drive.h"
#include "platform/host/cache.h"
#include "platform/host/internal.h"
#include "platform/host/staging.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/doserror.h"
#include "platform/win/windef.h"

namespace host {

namespace {

// DOS hands out 0 to 4 to the standard devices; file handles start above them.
constexpr int kFirstHandle = 5;
// A read buffer holds this much: a group file, an NE header and its icon in one read.
constexpr size_t kBufferSize = 32768;
constexpr long long kPage = 4096;

// What the handles of this process share about one file: a write through any of them
// raises the generation, so every other handle's buffer and size are known stale.
using FileKey = std::pair<dev_t, ino_t>;
struct SharedFile {
    FileKey key{};
    unsigned long long generation = 0;
    int handles = 0;
};

// One per file open in this process: a few at a time.
std::vector<SharedFile>& SharedFiles() {
    static std::vector<SharedFile> files;
    return files;
}

// The shared record of a file, made when it is not there yet.
SharedFile& SharedFileOf(const FileKey& key) {
    auto& files = SharedFiles();
    for (SharedFile& file : files)
        if (file.key == key) return file;
    files.push_back(SharedFile{key, 0, 0});
    return files.back();
}

struct OpenEntry {
    int fd = -1;
    int lockFd = -1;     // the descriptor that holds the flock, when not fd itself
    std::string target;  // the file's host path on the drive
    char drive = 0;      // the letter of the drive it was opened on
    dev_t dev = 0;       // the file the lock is on
    ino_t ino = 0;
    unsigned long long watchedEpoch = 0;  // of the resolution it was opened by
    FileKey key{};       // the file the bytes are read from and written to
    bool exclusive = false;
    bool readable = false;
    bool writable = false;
    // Only this process changes the bytes: the file is held exclusively, or it is the
    // run's staged copy, which lies in the area no other program writes.
    bool stable = false;
    bool onDrive = false;  // fd is the drive's file itself, and holds the lock
    // The host path of the run's copy of a file new to the drive, opened for reading and
    // writing: its descriptor is kept when the handle is closed, for the next open.
    std::string keptAs;
    mode_t mode = 0;
    long long position = 0;
    long long size = -1;  // known (stable) size, -1 when unknown
    std::unique_ptr<char[]> buffer;
    long long bufferStart = 0;
    size_t bufferLength = 0;
    unsigned long long generation = 0;  // of the buffer and the size
    unsigned long long writesSeen = 0;  // the count of writes when it last looked
};

// An open that only reads waits this long for another process's exclusive holder to
// let the file go before it fails with a sharing violation.
constexpr long long kSharingWaitNs = 3000000000LL;

// The read buffer of a closed handle, for the next handle that reads.
std::vector<std::unique_ptr<char[]>>& SpareBuffers() { return cache::Kept().spareBuffers; }

std::unique_ptr<char[]> TakeBuffer() {
    auto& spare = SpareBuffers();
    if (spare.empty()) return std::make_unique_for_overwrite<char[]>(kBufferSize);
    std::unique_ptr<char[]> buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

void Release(OpenEntry& entry) {
    if (entry.buffer && cache::Enabled() && SpareBuffers().size() < kMaxSpareBuffers)
        SpareBuffers().push_back(std::move(entry.buffer));
    if (entry.fd < 0) return;
    auto& files = SharedFiles();
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].key != entry.key) continue;
        if (--files[i].handles <= 0) {
            files[i] = files.back();
            files.pop_back();
        }
        break;
    }
}

void CloseEntry(OpenEntry& entry) {
    Release(entry);
    if (entry.lockFd >= 0 && entry.lockFd != entry.fd) close(entry.lockFd);
    if (entry.fd >= 0) close(entry.fd);
    entry = OpenEntry{};
}

// Copies of files new to the drive whose handles were closed, their descriptors kept
// for the next open: only this process ever opens the run's copies (the staging area is
// its own, and one setup at a time works on an installation), so nothing can change
// them in between, and they need no lock. The most recently closed are kept.
std::vector<KeptCopy>& KeptCopies() { return cache::Kept().copies; }

bool TakeKeptCopy(const std::string& data, KeptCopy& out) {
    auto& kept = KeptCopies();
    for (size_t i = kept.size(); i-- > 0;) {  // the copy used last is the one asked for again
        if (kept[i].data != data) continue;
        out = std::move(kept[i]);
        kept.erase(kept.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

void KeepCopy(KeptCopy copy) {
    if (!cache::Enabled()) {
        close(copy.fd);
        return;
    }
    auto& kept = KeptCopies();
    // Of two handles of one copy, the one closed last knows its size: it replaces the other.
    for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i].ino == copy.ino && kept[i].dev == copy.dev) {
            close(kept[i].fd);
            kept.erase(kept.begin() + static_cast<long>(i));
            break;
        }
    if (kept.size() >= kMaxKeptCopies) {
        close(kept.front().fd);
        kept.erase(kept.begin());
    }
    kept.push_back(std::move(copy));
}

void CloseKeptCopies() {
    for (const KeptCopy& copy : KeptCopies()) close(copy.fd);
    KeptCopies().clear();
}

// Handles to drive files that were opened only to read, closed: each one's lock let go
// at once, its descriptor kept for a later open of the same file that only reads (a
// program is tested, then read; many items take their icons from one program), which
// then takes only its lock again (when one serves: see TakeKeptReader).
// In no order; the count of readers kept so far tells which was kept last.
std::vector<KeptReader>& KeptReaders() { return cache::Kept().readers; }

unsigned long long& ReadersKept() { return cache::Kept().readersKept; }

// Takes entry i out of the list (the last one takes its place).
void DropKeptReader(size_t i) {
    auto& kept = KeptReaders();
    if (i + 1 != kept.size()) kept[i] = std::move(kept.back());
    kept.pop_back();
}

std::vector<OpenEntry>& Table() {
    static std::vector<OpenEntry> table;
    return table;
}

OpenEntry* EntryOf(int handle) {
    auto& table = Table();
    if (handle < kFirstHandle) return nullptr;
    size_t index = static_cast<size_t>(handle - kFirstHandle);
    if (index >= table.size() || table[index].fd < 0) return nullptr;
    return &table[index];
}

unsigned long long& GenerationOf(const OpenEntry& entry) {
    return SharedFileOf(entry.key).generation;
}

// The buffer and the size of a handle, forgotten when another handle wrote the file. A
// write through any handle moves the host's generation on: a handle that has seen the
// generation now needs no look at its file's own.
void Revalidate(OpenEntry& entry) {
    if (entry.writesSeen == cache::Generation()) return;
    entry.writesSeen = cache::Generation();
    unsigned long long now = GenerationOf(entry);
    if (entry.generation == now) return;
    entry.bufferLength = 0;
    entry.size = -1;
    entry.generation = now;
}

// A write through the handle: the file's generation and the count of writes move on,
// and the handle has seen its own write.
void NoteWrite(OpenEntry& entry, unsigned long long& generation) {
    entry.generation = ++generation;
    entry.writesSeen = cache::Advance();
}

// Reads up to count bytes at position from the host, as many as there are; with
// `once`, what one read gives (a regular file gives less only at its end).
bool ReadFromHost(int fd, long long position, char* out, size_t count, size_t& got,
                  bool once = false) {
    got = 0;
    while (got < count) {
        ssize_t n = pread(fd, out + got, count - got, static_cast<off_t>(position + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (once) break;
    }
    return true;
}

void CloseKeptReaders() {
    for (const KeptReader& kept : KeptReaders()) close(kept.fd);
    KeptReaders().clear();
}

// How many closed readers are kept: no more than an eighth of the descriptors the
// process may have.
size_t KeptReadersAllowed() {
    static const size_t allowed = [] {
        struct rlimit limit {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxKeptReaders;
        return std::min(kMaxKeptReaders, static_cast<size_t>(limit.rlim_cur / 8));
    }();
    return allowed;
}

void KeepReader(KeptReader reader) {
    auto& kept = KeptReaders();
    if (KeptReadersAllowed() == 0 || !cache::Enabled()) {
        close(reader.fd);
        return;
    }
    reader.kept = ++ReadersKept();
    if (kept.size() < KeptReadersAllowed()) {
        kept.push_back(std::move(reader));
        return;
    }
    // The one kept longest ago gives way.
    size_t oldest = 0;
    for (size_t i = 1; i < kept.size(); ++i)
        if (kept[i].kept < kept[oldest].kept) oldest = i;
    close(kept[oldest].fd);
    kept[oldest] = std::move(reader);
}

// The kept descriptor of the file a resolution names, taken out of the list; false when
// none serves. The index naming the file's inode tells that the name still leads to the
// file the descriptor holds (an inode held open is not given to another file). It serves
// while the watched index of its folder is the one it was opened with (no entry renamed,
// made, removed or given other permissions since); in a folder that is not watched, whose
// index would not show other permissions, only the one closed last serves.
bool TakeKeptReader(const Resolved& file, KeptReader& out) {
    auto& kept = KeptReaders();
    const ino_t ino = static_cast<ino_t>(file.ino);
    const dev_t dev = static_cast<dev_t>(file.dev);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].ino != ino || kept[i].dev != dev || kept[i].target != file.host) continue;
        const bool serves = file.watchedEpoch != 0 ? kept[i].watchedEpoch == file.watchedEpoch
                                                   : kept[i].kept == ReadersKept();
        if (serves) out = std::move(kept[i]);
        else close(kept[i].fd);
        DropKeptReader(i);
        return serves;
    }
    return false;
}

// Gives up the descriptors kept for later opens; false when there were none.
bool GiveUpKeptDescriptors() {
    if (KeptReaders().empty() && KeptCopies().empty()) return false;
    CloseKeptReaders();
    CloseKeptCopies();
    return true;
}

bool OutOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

}  // namespace

bool MakeRoomForDescriptor() { return OutOfDescriptors() && GiveUpKeptDescriptors(); }

int OpenFd(const char* path, int flags, mode_t mode) {
    const std::string hostPath(path);
    int fd = sys::Open(hostPath, flags, mode);
    if (fd < 0 && OutOfDescriptors() && GiveUpKeptDescriptors()) fd = sys::Open(hostPath, flags, mode);
    return fd;
}

DIR* OpenDir(const char* path) {
    const std::string hostPath(path);
    DIR* dir = sys::OpenDirectory(hostPath);
    if (dir == nullptr && OutOfDescriptors() && GiveUpKeptDescriptors()) dir = sys::OpenDirectory(hostPath);
    return dir;
}

void KeepNewCopy(const std::string& data, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    KeepCopy({data, fd, st.st_size, st.st_mode, st.st_dev, st.st_ino, std::string()});
}

int NextFreeHandle() {
    auto& table = Table();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].fd < 0) return kFirstHandle + static_cast<int>(i);
    return kFirstHandle + static_cast<int>(table.size());
}

namespace {

constexpr int kCommonFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;  // a FIFO or a device never blocks

// An entry's one descriptor, which also holds its lock, and the file it is.
void SetDescriptor(OpenEntry& entry, int fd, dev_t dev, ino_t ino, bool exclusive) {
    entry.fd = entry.lockFd = fd;
    entry.dev = dev;
    entry.ino = ino;
    entry.key = {dev, ino};
    entry.exclusive = exclusive;
}

// True when an open handle of the program keeps this open from sharing the file (by its
// host path, or by its inode where `ino` is known).
bool HeldAgainst(const std::string& target, dev_t dev, ino_t ino, bool exclusive) {
    for (const OpenEntry& other : Table()) {
        if (other.fd < 0 || !(other.exclusive || exclusive)) continue;
        if (other.target == target || (ino != 0 && other.dev == dev && other.ino == ino)) return true;
    }
    return false;
}

// Puts an opened file in the table: its handle.
int Install(OpenEntry entry, int& dosError) {
    SharedFile& shared = SharedFileOf(entry.key);
    ++shared.handles;
    entry.generation = shared.generation;
    entry.writesSeen = cache::Generation();
    int handle = NextFreeHandle();
    size_t index = static_cast<size_t>(handle - kFirstHandle);
    auto& table = Table();
    if (index >= table.size()) table.resize(index + 1);
    table[index] = std::move(entry);
    dosError = DOS_OK;
    return handle;
}

// Opens the run's copy of a file the drive does not hold (made first for a new file):
// the copy is all there is, and no other process can reach it, so it takes no lock,
// and its descriptor is kept from one handle to the next. The profile store's bytes of a
// profile new to the drive are written out first; such a copy is never kept, as the
// store replaces it.
int OpenNewFileCopy(Drive& drive, const Resolved& file, int flags, unsigned access, bool create,
                    bool exclusive, int& dosError) {
    const bool writing = create || access != OF_READ;
    if (HeldAgainst(file.host, 0, 0, exclusive)) {
        dosError = ERROR_SHARING_VIOLATION;
        return HFILE_ERROR;
    }
    if (file.data != file.host) WriteOutStagedProfile(file.data, writing);
    const std::string* staged = &file.data;
    if (writing) {
        staged = drive.PrepareWrite(file, create, dosError);
        if (staged == nullptr) return HFILE_ERROR;
    }
    const std::string& data = *staged;
    KeptCopy copy;
    const bool keepable = !drive.StagedAsProfile(file.host);
    if (!keepable || !TakeKeptCopy(data, copy)) {
        // Opened for reading and writing where it can be, so that any later open can use it.
        int fd = keepable ? OpenFd(data.c_str(), (flags & ~(O_CREAT | O_ACCMODE)) | O_RDWR) : -1;
        if (fd >= 0) copy.data = data;
        if (fd < 0) fd = OpenFd(data.c_str(), flags & ~O_CREAT);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            dosError = fd < 0 ? sys::DosErrorOf(errno) : ERROR_ACCESS_DENIED;
            if (fd >= 0) close(fd);
            return HFILE_ERROR;
        }
        copy.fd = fd;
        copy.size = st.st_size;
        copy.mode = st.st_mode;
        copy.dev = st.st_dev;
        copy.ino = st.st_ino;
    } else if (copy.size < 0) {
        struct stat st {};
        if (fstat(copy.fd, &st) != 0) {
            close(copy.fd);
            dosError = ERROR_ACCESS_DENIED;
            return HFILE_ERROR;
        }
        copy.size = st.st_size;
    }
    auto refuse = [&](int code) {
        if (copy.data.empty()) {
            close(copy.fd);
        } else {
            KeepCopy(std::move(copy));
        }
        dosError = code;
        return HFILE_ERROR;
    };
    if (writing && (copy.mode & 0222) == 0) return refuse(ERROR_ACCESS_DENIED);
    if (create && copy.size != 0) {
        if (ftruncate(copy.fd, 0) != 0) return refuse(ERROR_ACCESS_DENIED);
        copy.size = 0;
    }
    OpenEntry entry;
    if (copy.target == file.host) entry.target = std::move(copy.target);  // its room with it
    else entry.target = file.host;
    entry.drive = file.drive;
    SetDescriptor(entry, copy.fd, copy.dev, copy.ino, exclusive);
    entry.stable = true;
    entry.keptAs = std::move(copy.data);
    entry.mode = copy.mode;
    entry.readable = create || access != OF_WRITE;
    entry.writable = writing;
    entry.size = copy.size;
    return Install(std::move(entry), dosError);
}

// What OpenKeptReader returns when no kept descriptor serves the open.
constexpr int kNotKept = -2;

// A file closed before, still the one the validated index names: its kept descriptor
// serves again once it holds the lock the sharing asks for. The handle, HFILE_ERROR
// when the lock is not to be had, or kNotKept when none was kept or another handle of
// this process holds the file against the open.
int OpenKeptReader(const Resolved& file, bool exclusive, OpenEntry& entry, int& dosError) {
    KeptReader kept;
    if (!TakeKeptReader(file, kept)) return kNotKept;
    const bool shared = HeldAgainst(file.host, kept.dev, kept.ino, exclusive);
    if (!shared && LockWaiting(kept.fd, exclusive ? LOCK_EX : LOCK_SH, kSharingWaitNs)) {
        SetDescriptor(entry, kept.fd, kept.dev, kept.ino, exclusive);
        entry.stable = exclusive;
        entry.readable = true;
        entry.onDrive = true;
        entry.watchedEpoch = file.watchedEpoch;
        entry.target = std::move(kept.target);  // the same path, its room with it
        return Install(std::move(entry), dosError);
    }
    close(kept.fd);
    if (shared) return kNotKept;  // the open below meets the same sharing
    dosError = ERROR_SHARING_VIOLATION;
    return HFILE_ERROR;
}

// The open(2) flags of an OpenFile access.
int OpenFlags(bool create, unsigned access) {
    if (create) return kCommonFlags | O_RDWR | O_CREAT;
    if (access == OF_WRITE) return kCommonFlags | O_WRONLY;
    if (access == OF_READWRITE) return kCommonFlags | O_RDWR;
    return kCommonFlags | O_RDONLY;
}

// On a staged drive: the descriptor that holds the sharing lock, the drive's file (which
// also gives the bytes of a file only read), or where the drive has none, the run's own
// copy. 0, or the DOS error; `lockOnDrive` tells which.
int OpenStagedLock(const Resolved& file, int flags, bool writing, OpenEntry& entry, bool& lockOnDrive) {
    // A staged profile's bytes are on the disk before the copy is opened.
    if (file.data != file.host) WriteOutStagedProfile(file.data, writing);
    const bool readsDrive = !writing && file.data == file.host;
    entry.lockFd = OpenFd(file.host.c_str(), readsDrive ? flags : (O_RDONLY | kCommonFlags));
    if (entry.lockFd < 0 && errno != ENOENT && errno != EACCES) return sys::DosErrorOf(errno);
    lockOnDrive = entry.lockFd >= 0;
    if (entry.lockFd >= 0 && readsDrive) entry.fd = entry.lockFd;
    if (entry.lockFd < 0 && file.data != file.host) {
        // The run's own copy, already staged: opened as the handle uses it.
        entry.lockFd = OpenFd(file.data.c_str(), flags & ~O_CREAT);
        entry.fd = entry.lockFd;
        entry.stable = true;
    }
    return entry.lockFd < 0 ? sys::DosErrorOf(errno) : 0;
}

// The file behind the lock descriptor, looked at: a regular file, writable when written
// (a file without any write permission is read-only, as with the DOS attribute, even for
// a host user whom the permissions do not bind). 0, or the DOS error.
int CheckLockedFile(const Resolved& file, OpenEntry& entry, bool writing, bool staged, struct stat& st) {
    if (fstat(entry.lockFd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (writing && (st.st_mode & 0222) == 0) return ERROR_ACCESS_DENIED;
    if (staged && writing && file.data == file.host && sys::Access(file.host, W_OK) != 0)
        return ERROR_ACCESS_DENIED;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    return 0;
}

}  // namespace

int OpenHostFile(const Resolved& file, unsigned access, bool create, bool exclusive,
                 int& dosError) {
    const bool writing = create || access != OF_READ;
    Drive* drive = DriveOf(file.drive);
    if (drive == nullptr) {
        dosError = ERROR_INVALID_DRIVE;
        return HFILE_ERROR;
    }
    // On a staged drive the bytes a write changes are the run's copy; the drive's file
    // holds the sharing lock.
    const bool staged = drive->Stages();
    const int flags = OpenFlags(create, access);
    OpenEntry entry;
    entry.drive = file.drive;
    auto fail = [&](int code) {
        if (entry.lockFd >= 0 && entry.lockFd != entry.fd) close(entry.lockFd);
        if (entry.fd >= 0) close(entry.fd);
        dosError = code;
        return HFILE_ERROR;
    };
    // Nothing on a read-only drive (a CD-ROM) is written; a new file needs a folder that
    // takes new entries.
    if (writing && drive->ReadOnly()) return fail(ERROR_ACCESS_DENIED);
    if (create && !file.exists && !drive->TakesNewEntries(file.hostParent)) return fail(ERROR_ACCESS_DENIED);
    if (!writing && file.ino != 0 && (!staged || file.data == file.host)) {
        const int reused = OpenKeptReader(file, exclusive, entry, dosError);
        if (reused != kNotKept) return reused;
    }
    if (staged && ((create && !file.exists) || (file.data != file.host && drive->NewToDrive(file.host))))
        return OpenNewFileCopy(*drive, file, flags, access, create, exclusive, dosError);
    entry.target = file.host;
    struct stat st {};
    bool haveStat = false;  // st tells the file the bytes are read from and written to
    bool lockOnDrive = false;
    // The descriptor the sharing lock is on: the drive's file. Where that is also the
    // file the bytes come from, the one descriptor serves both.
    if (!staged) {
        entry.fd = OpenFd(file.host.c_str(), flags, 0666);
        if (entry.fd < 0) return fail(sys::DosErrorOf(errno));
        entry.lockFd = entry.fd;
        lockOnDrive = true;
    } else if (int code = OpenStagedLock(file, flags, writing, entry, lockOnDrive)) {
        return fail(code);
    }
    if (!writing && lockOnDrive && file.ino != 0) {
        // A regular file, as the index validated a moment ago tells: opened to read, it
        // needs no look of its own.
        entry.dev = static_cast<dev_t>(file.dev);
        entry.ino = static_cast<ino_t>(file.ino);
    } else {
        if (int code = CheckLockedFile(file, entry, writing, staged, st)) return fail(code);
        haveStat = true;
    }
    if (HeldAgainst(entry.target, entry.dev, entry.ino, exclusive)) return fail(ERROR_SHARING_VIOLATION);
    if (!LockWaiting(entry.lockFd, exclusive ? LOCK_EX : LOCK_SH, writing ? 0 : kSharingWaitNs))
        return fail(ERROR_SHARING_VIOLATION);
    if (staged && writing) {
        // Also for a copy opened above: written through a handle, it is committed as it
        // stands from now on.
        const std::string* data = drive->PrepareWrite(file, create, dosError);
        if (data == nullptr) return fail(dosError);
        if (entry.fd < 0) {
            entry.fd = OpenFd(data->c_str(), flags & ~O_CREAT, 0666);
            if (entry.fd < 0) return fail(sys::DosErrorOf(errno));
            entry.stable = true;
            if (fstat(entry.fd, &st) != 0) return fail(ERROR_ACCESS_DENIED);
            haveStat = true;
        }
    } else if (entry.fd < 0) {
        // Staged reading of the run's copy of a file the drive holds.
        entry.fd = OpenFd(file.data.c_str(), flags & ~O_CREAT);
        if (entry.fd < 0 || fstat(entry.fd, &st) != 0) return fail(sys::DosErrorOf(errno));
        haveStat = true;
        entry.stable = true;
    }
    // Emptied only now that the file is ours to change.
    if (create && st.st_size != 0 && ftruncate(entry.fd, 0) != 0) return fail(ERROR_ACCESS_DENIED);
    if (create) st.st_size = 0;
    if (create && !file.exists && !staged) NoteCreated(file.hostParent, file.leaf, false);
    entry.key = haveStat ? FileKey{st.st_dev, st.st_ino} : FileKey{entry.dev, entry.ino};
    entry.onDrive = lockOnDrive && entry.fd == entry.lockFd;
    entry.exclusive = exclusive;
    entry.stable = entry.stable || exclusive;
    entry.readable = create || access != OF_WRITE;
    entry.writable = writing;
    // Where no stat told the size, the first read that meets the end tells it.
    if (entry.stable && haveStat) entry.size = st.st_size;
    entry.watchedEpoch = writing ? 0 : file.watchedEpoch;
    return Install(std::move(entry), dosError);
}

UINT ReadHandle(int handle, void* buffer, UINT count) {
    OpenEntry* entry = EntryOf(handle);
    if (entry == nullptr || !entry->readable || (buffer == nullptr && count != 0)) return LFILE_ERROR;
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    size_t got = 0;
    if (!entry->stable || !cache::Enabled()) {
        // Another process may write the file between two reads (or the caches are off):
        // each read asks the host.
        if (!ReadFromHost(entry->fd, entry->position, out, count, got)) return LFILE_ERROR;
        entry->position += static_cast<long long>(got);
        return static_cast<UINT>(got);
    }
    Revalidate(*entry);
    while (done < count) {
        const long long at = entry->position + static_cast<long long>(done);
        if (entry->bufferLength > 0 && at >= entry->bufferStart &&
            at < entry->bufferStart + static_cast<long long>(entry->bufferLength)) {
            size_t offset = static_cast<size_t>(at - entry->bufferStart);
            size_t take = std::min(count - done, entry->bufferLength - offset);
            std::memcpy(out + done, entry->buffer.get() + offset, take);
            done += take;
            continue;
        }
        if (entry->size >= 0 && at >= entry->size) break;  // the end of the file
        size_t want = count - done;
        if (want >= kBufferSize) {
            if (!ReadFromHost(entry->fd, at, out + done, want, got)) return LFILE_ERROR;
            done += got;
            break;
        }
        if (!entry->buffer) entry->buffer = TakeBuffer();
        entry->bufferLength = 0;
        // From the start of the page asked for (a reader that starts a little way in
        // comes back for the start), or from the start of a file the buffer holds whole;
        // up to the end of the file where its size is known: no read that finds nothing.
        long long from = at - at % kPage;
        if (entry->size >= 0 && entry->size <= static_cast<long long>(kBufferSize)) from = 0;
        size_t fill = kBufferSize;
        if (entry->size >= 0 && entry->size - from < static_cast<long long>(fill))
            fill = static_cast<size_t>(entry->size - from);
        if (!ReadFromHost(entry->fd, from, entry->buffer.get(), fill, got, true)) return LFILE_ERROR;
        entry->bufferStart = from;
        entry->bufferLength = got;
        if (got < fill) entry->size = from + static_cast<long long>(got);
        if (from + static_cast<long long>(got) <= at) break;
    }
    entry->position += static_cast<long long>(done);
    return static_cast<UINT>(done);
}

UINT WriteHandle(int handle, const void* buffer, UINT count) {
    OpenEntry* entry = EntryOf(handle);
    if (entry == nullptr || !entry->writable || (buffer == nullptr && count != 0)) return LFILE_ERROR;
    Revalidate(*entry);
    unsigned long long& generation = GenerationOf(*entry);
    // A staged file on an image drive takes no more than its volume has room for: the
    // write is cut short there, as a full disk cuts it.
    Drive* drive = DriveOf(entry->drive);
    const long long limit = drive != nullptr ? drive->SizeLimit(entry->target) : -1;
    if (count == 0) {
        // As DOS: a write of no bytes sets the file's end at the current position.
        if (limit >= 0 && entry->position > limit) return LFILE_ERROR;
        if (drive != nullptr) drive->ChargeSize(entry->target, static_cast<unsigned long long>(entry->position));
        if (ftruncate(entry->fd, static_cast<off_t>(entry->position)) != 0) return LFILE_ERROR;
        NoteWrite(*entry, generation);
        entry->size = entry->stable ? entry->position : -1;
        long long kept = std::max(0LL, entry->position - entry->bufferStart);
        entry->bufferLength = std::min(entry->bufferLength, static_cast<size_t>(kept));
        return 0;
    }
    if (limit >= 0 && entry->position + static_cast<long long>(count) > limit) {
        if (entry->position >= limit) return LFILE_ERROR;
        count = static_cast<UINT>(limit - entry->position);
    }
    const char* in = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(entry->fd, in + done, count - done,
                           static_cast<off_t>(entry->position + static_cast<long long>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a disk that takes nothing more
        done += static_cast<size_t>(n);
    }
    if (done > 0) {
        // This handle's buffer takes the bytes it covers; the others are stale now.
        const long long start = entry->position, end = start + static_cast<long long>(done);
        const long long bufferEnd = entry->bufferStart + static_cast<long long>(entry->bufferLength);
        const long long from = std::max(start, entry->bufferStart), to = std::min(end, bufferEnd);
        if (from < to)
            std::memcpy(entry->buffer.get() + (from - entry->bufferStart), in + (from - start),
                        static_cast<size_t>(to - from));
        NoteWrite(*entry, generation);
        if (drive != nullptr) drive->ChargeSize(entry->target, static_cast<unsigned long long>(end));
        if (entry->size >= 0) entry->size = std::max(entry->size, end);
        entry->position = end;
    }
    // The count written so far, none as a failure.
    return done == 0 ? LFILE_ERROR : static_cast<UINT>(done);
}

LONG SeekHandle(int handle, LONG offset, int origin) {
    OpenEntry* entry = EntryOf(handle);
    if (entry == nullptr) return -1;
    long long base;
    switch (origin) {
        case FILE_BEGIN: base = 0; break;
        case FILE_CURRENT: base = entry->position; break;
        case FILE_END: {
            Revalidate(*entry);
            base = cache::Enabled() ? entry->size : -1;
            if (base < 0) {
                struct stat st {};
                if (fstat(entry->fd, &st) != 0) return -1;
                base = st.st_size;
                if (entry->stable) entry->size = base;
            }
            break;
        }
        default: return -1;
    }
    const long long position = base + offset;
    if (position < 0 || position > 0x7FFFFFFF) return -1;
    entry->position = position;
    return static_cast<LONG>(position);
}

bool CloseHandle(int handle) {
    OpenEntry* entry = EntryOf(handle);
    if (entry == nullptr) return false;
    // The lock goes with the last descriptor of the open file. A close that fails
    // (a write the file system could not keep) is reported.
    bool closed = true;
    if (!entry->writable && entry->onDrive && flock(entry->fd, LOCK_UN) == 0) {
        // The lock goes now; the descriptor waits for the next open of the file.
        Release(*entry);
        KeepReader({entry->fd, std::move(entry->target), entry->dev, entry->ino, entry->watchedEpoch});
        *entry = OpenEntry{};
        return true;
    }
    if (!entry->keptAs.empty()) {
        // Kept for the next open; its size stays known unless another handle wrote since.
        Revalidate(*entry);
        KeepCopy({std::move(entry->keptAs), entry->fd, entry->size, entry->mode, entry->dev, entry->ino,
                  std::move(entry->target)});
        Release(*entry);
        *entry = OpenEntry{};
        return true;
    }
    Release(*entry);
    if (entry->lockFd >= 0 && entry->lockFd != entry->fd) close(entry->lockFd);
    if (close(entry->fd) != 0 && errno != EINTR) closed = false;
    *entry = OpenEntry{};
    return closed;
}

void CloseAllFiles() {
    CloseKeptReaders();
    for (OpenEntry& entry : Table())
        if (entry.fd >= 0) CloseEntry(entry);
    Table().clear();
    SharedFiles().clear();
    CloseKeptCopies();
}

}  // namespace host
