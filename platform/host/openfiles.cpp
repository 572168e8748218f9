// The table of open files behind the DOS handles, with the sharing rules: an exclusive
// opener holds the file against every other open, in this process through the table and
// in other processes through advisory locks (flock).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/internal.h"
#include "platform/host/staging.h"
#include "platform/winapi.h"

namespace host {

namespace {

// DOS hands out 0 to 4 to the standard devices; file handles start above them.
constexpr int kFirstHandle = 5;

struct OpenEntry {
    int fd = -1;
    int lockFd = -1;     // the descriptor that holds the flock, when not fd itself
    std::string target;  // the file's host path on the drive
    dev_t dev = 0;       // the file the lock is on
    ino_t ino = 0;
    bool exclusive = false;
};

// An open that only reads waits this long for another process's exclusive holder to
// let the file go before it fails with a sharing violation.
constexpr long long kSharingWaitNs = 3000000000LL;

void CloseEntry(OpenEntry& entry) {
    if (entry.lockFd >= 0 && entry.lockFd != entry.fd) close(entry.lockFd);
    if (entry.fd >= 0) close(entry.fd);
    entry = OpenEntry{};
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

int DosErrorOf(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        default: return ERROR_ACCESS_DENIED;
    }
}

}  // namespace

int NextFreeHandle() {
    auto& table = Table();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].fd < 0) return kFirstHandle + static_cast<int>(i);
    return kFirstHandle + static_cast<int>(table.size());
}

int OpenHostFile(const Resolved& file, unsigned access, bool create, bool exclusive,
                 int& dosError) {
    const bool writing = create || access != OF_READ;
    const bool staged = StagingActive();
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;  // a FIFO or a device never blocks
    if (create) {
        flags |= O_RDWR | O_CREAT;
    } else if (access == OF_WRITE) {
        flags |= O_WRONLY;
    } else if (access == OF_READWRITE) {
        flags |= O_RDWR;
    } else {
        flags |= O_RDONLY;
    }
    OpenEntry entry;
    entry.target = file.host;
    auto fail = [&](int code) {
        CloseEntry(entry);
        dosError = code;
        return HFILE_ERROR;
    };
    // Nothing on a read-only drive (a CD-ROM) is written; a new file needs a folder that
    // takes new entries.
    if (writing && ReadOnlyDrive(file.drive)) return fail(ERROR_ACCESS_DENIED);
    if (create && !file.exists && !WritableFolder(file.hostParent)) return fail(ERROR_ACCESS_DENIED);
    struct stat st {};
    // The descriptor the sharing lock is on: the drive's file, or (staged) the run's copy
    // of a file the drive does not hold.
    if (!staged) {
        entry.fd = open(file.host.c_str(), flags, 0666);
        if (entry.fd < 0) return fail(DosErrorOf(errno));
        entry.lockFd = entry.fd;
    } else {
        entry.lockFd = open(file.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (entry.lockFd < 0 && errno != ENOENT && errno != EACCES) return fail(DosErrorOf(errno));
        if (entry.lockFd < 0 && file.data != file.host)
            entry.lockFd = open(file.data.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (entry.lockFd < 0 && !(create && !file.exists)) return fail(DosErrorOf(errno));
    }
    if (entry.lockFd >= 0) {
        if (fstat(entry.lockFd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
        // A file without any write permission is read-only, as with the DOS attribute,
        // even for a host user whom the permissions do not bind.
        if (writing && (st.st_mode & 0222) == 0) return fail(ERROR_ACCESS_DENIED);
        if (staged && writing && file.data == file.host && ::access(file.host.c_str(), W_OK) != 0)
            return fail(ERROR_ACCESS_DENIED);
        entry.dev = st.st_dev;
        entry.ino = st.st_ino;
    }
    for (const OpenEntry& other : Table()) {
        if (other.fd < 0 || !(other.exclusive || exclusive)) continue;
        if (other.target == entry.target ||
            (entry.lockFd >= 0 && other.dev == entry.dev && other.ino == entry.ino))
            return fail(ERROR_SHARING_VIOLATION);  // sharing violation
    }
    if (entry.lockFd >= 0 && !LockWaiting(entry.lockFd, exclusive ? LOCK_EX : LOCK_SH, writing ? 0 : kSharingWaitNs))
        return fail(ERROR_SHARING_VIOLATION);
    if (staged) {
        std::string data = file.data;
        if (writing) {
            data = StageFileForWrite(file, create, dosError);
            if (data.empty()) return fail(dosError);
        }
        entry.fd = open(data.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW, 0666);
        if (entry.fd < 0) return fail(DosErrorOf(errno));
        if (entry.lockFd < 0) {
            // A file new to the drive: nobody else can hold it yet.
            entry.lockFd = entry.fd;
            if (fstat(entry.fd, &st) == 0) {
                entry.dev = st.st_dev;
                entry.ino = st.st_ino;
            }
            flock(entry.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
        }
    }
    // Emptied only now that the file is ours to change.
    struct stat now {};
    if (create && fstat(entry.fd, &now) == 0 && now.st_size != 0 && ftruncate(entry.fd, 0) != 0)
        return fail(ERROR_ACCESS_DENIED);
    if (create && !file.exists && !staged) NoteCreated(file.hostParent, file.leaf);
    int handle = NextFreeHandle();
    size_t index = static_cast<size_t>(handle - kFirstHandle);
    auto& table = Table();
    if (index >= table.size()) table.resize(index + 1);
    entry.exclusive = exclusive;
    table[index] = std::move(entry);
    dosError = DOS_OK;
    return handle;
}

int DescriptorOf(int handle) {
    OpenEntry* entry = EntryOf(handle);
    return entry ? entry->fd : -1;
}

bool CloseHandle(int handle) {
    OpenEntry* entry = EntryOf(handle);
    if (entry == nullptr) return false;
    // The lock goes with the last descriptor of the open file. A close that fails
    // (a write the file system could not keep) is reported.
    bool closed = true;
    if (entry->lockFd >= 0 && entry->lockFd != entry->fd) close(entry->lockFd);
    if (close(entry->fd) != 0 && errno != EINTR) closed = false;
    *entry = OpenEntry{};
    return closed;
}

void CloseAllFiles() {
    for (OpenEntry& entry : Table())
        if (entry.fd >= 0) CloseEntry(entry);
    Table().clear();
}

}  // namespace host
