// The table of open files behind the DOS handles, with the sharing rules: an exclusive
// opener holds the file against every other open, in this process through the table and
// in other processes through advisory locks (flock).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/internal.h"
#include "platform/winapi.h"

namespace host {

namespace {

// DOS hands out 0 to 4 to the standard devices; file handles start above them.
constexpr int kFirstHandle = 5;

struct OpenEntry {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool exclusive = false;
};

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
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (create) {
        flags |= O_RDWR | O_CREAT;
    } else if (access == OF_WRITE) {
        flags |= O_WRONLY;
    } else if (access == OF_READWRITE) {
        flags |= O_RDWR;
    } else {
        flags |= O_RDONLY;
    }
    int fd = open(file.host.c_str(), flags, 0666);
    if (fd < 0) {
        dosError = DosErrorOf(errno);
        return HFILE_ERROR;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        dosError = ERROR_ACCESS_DENIED;
        return HFILE_ERROR;
    }
    // A file without any write permission is read-only, as with the DOS attribute, even
    // for a host user whom the permissions do not bind.
    if ((create || access != OF_READ) && (st.st_mode & 0222) == 0) {
        close(fd);
        dosError = ERROR_ACCESS_DENIED;
        return HFILE_ERROR;
    }
    for (const OpenEntry& entry : Table()) {
        if (entry.fd >= 0 && entry.dev == st.st_dev && entry.ino == st.st_ino &&
            (entry.exclusive || exclusive)) {
            close(fd);
            dosError = ERROR_SHARING_VIOLATION;
            return HFILE_ERROR;
        }
    }
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        dosError = ERROR_SHARING_VIOLATION;
        return HFILE_ERROR;
    }
    // Emptied only now that the file is ours to change.
    if (create && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        dosError = ERROR_ACCESS_DENIED;
        return HFILE_ERROR;
    }
    if (create && !file.exists) NoteCreated(file.hostParent, file.leaf);
    int handle = NextFreeHandle();
    size_t index = static_cast<size_t>(handle - kFirstHandle);
    auto& table = Table();
    if (index >= table.size()) table.resize(index + 1);
    table[index] = OpenEntry{fd, st.st_dev, st.st_ino, exclusive};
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
    close(entry->fd);  // releases the lock with the last descriptor of the open file
    *entry = OpenEntry{};
    return true;
}

void CloseAllFiles() {
    for (OpenEntry& entry : Table())
        if (entry.fd >= 0) close(entry.fd);
    Table().clear();
}

}  // namespace host
