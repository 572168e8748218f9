/* A recorder of what a program run under LD_PRELOAD changes in the file system below the
 * folder TRK_POWERCUT_DIR, for the power-cut tests: every write (with its offset and
 * bytes), truncation, reservation, flush, creation, rename, link, removal and mode
 * change, appended as records to the file TRK_POWERCUT_LOG. Files are known by their
 * inode (fstat, or lstat of the name before the call), names by their absolute path
 * (a directory descriptor is read back through /proc/self/fd). Opens through
 * syscall(SYS_openat2) are recorded as the other opens are. The recorder knows nothing
 * of what the program writes: the tests rebuild the states a power cut can leave from
 * the records alone.
 *
 * One record: "<kind>\t<inode>\t<a>\t<b>\t<path>\t<path2>\t<length>\n" and then <length>
 * bytes of data (a write's). Kinds:
 *   C  a new file <path> (inode), mode a        M  a new folder <path>, mode a
 *   W  bytes written to the inode at offset a   T  the inode truncated to size a
 *   X  the inode made at least a bytes long     P  the inode's mode set to a
 *   F  fsync or fdatasync of the inode (a = 1: a folder)
 *   Y  syncfs or sync: everything flushed       R  sync_file_range: only a writeback start
 *   N  rename <path> to <path2> (flags b)       L  link <path> as <path2>
 *   U  the name <path> removed (a file or a folder)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Declares a static pointer `next_<name>` in the calling function and fills it, on first use, with
   the next definition of that name after this library in the lookup order, normally libc's.
   Calling through it is what keeps a wrapper from calling itself. It expands to a declaration and
   an `if`, so it belongs at the start of a block, before the first use of the pointer. */
#define NEXT(name)                                   \
    static __typeof__(&name) next_##name = NULL;     \
    if (next_##name == NULL) *(void**)&next_##name = dlsym(RTLD_NEXT, #name)

/* -1 covers both no log named and a log that could not be opened: Record then drops its records
   and the program runs on as usual. */
static int g_log = -2; /* -2: not opened yet; -1: not recording */
static int g_busy = 0; /* inside the recorder: its own calls are not recorded */

/* Returns the environment's own string, uncut; only `*length` leaves out trailing slashes, so
   callers must compare by length and not by the whole string. "/w/c//" gives length 4. An unset or
   empty variable gives NULL, which makes Inside refuse every path. */
static const char* WatchedDir(size_t* length) {
    const char* dir = getenv("TRK_POWERCUT_DIR");
    if (dir == NULL || *dir == '\0') return NULL;
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/') --n;
    *length = n;
    return dir;
}

/* A comparison of text: no symbolic link or ".." is resolved, so the folder must be given in the
   spelling the kernel reports for descriptors. The test passes a canonical path for it. */
static int Inside(const char* path) {
    size_t length;
    const char* dir = WatchedDir(&length);
    if (dir == NULL || path == NULL) return 0;
    /* The character after the prefix must end a component: with the folder "/w/c", "/w/c" and
       "/w/c/x" are inside but "/w/cd" is not. Reading path[length] stays within the string because
       the first `length` characters have just matched. */
    return strncmp(path, dir, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

/* The absolute path of `name` as reached from `dirfd`, in out (PATH_MAX). */
static int Absolute(int dirfd, const char* name, char* out, size_t size) {
    if (name == NULL) return 0;
    if (name[0] == '/') {
        snprintf(out, size, "%s", name);
        return 1;
    }
    char base[4096];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) == NULL) return 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        /* readlink writes no terminator, so one byte is held back for it and it is added below. */
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0) return 0;
        base[n] = '\0';
    }
    /* An empty name or "." stands for the directory itself: from base "/w/c", "a" gives "/w/c/a"
       and "." gives "/w/c". A joined path that does not fit counts as a failure, so a cut-off name
       is not recorded. */
    int n = name[0] == '\0' || strcmp(name, ".") == 0 ? snprintf(out, size, "%s", base)
                                                      : snprintf(out, size, "%s/%s", base, name);
    return n > 0 && (size_t)n < size;
}

/* Asks the kernel for the descriptor's present path, so a file renamed since it was opened is
   reported under its new name. Pipes and sockets read back as text such as "pipe:[123]", which
   does not begin with the folder and is thus not watched. */
static int FdPath(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    return 1;
}

static int LogFd(void) {
    if (g_log == -2) {
        const char* file = getenv("TRK_POWERCUT_LOG");
        /* Set before the attempt, so that a missing variable is settled once and not looked up
           again at each record. */
        g_log = -1;
        if (file != NULL && *file != '\0') {
            NEXT(open);
            g_busy = 1;
            /* O_APPEND puts each write at the log's present end, also when a child process shares
               the log. O_CLOEXEC closes it on exec; a program started that way with the same
               environment opens the log anew for itself. */
            g_log = next_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            g_busy = 0;
        }
    }
    return g_log;
}

/* Joins header and data in one buffer, so that a record normally goes out in a single append. It
   may change errno, which is why the wrappers save the real call's errno before recording and put
   it back after. */
static void Record(char kind, unsigned long long inode, long long a, long long b, const char* path,
                   const char* path2, const void* data, size_t length) {
    int fd = LogFd();
    if (fd < 0) return;
    /* Room for two paths of up to 4095 bytes each, 8190 together, and the numbers and separators
       around them. */
    char head[9000];
    int n = snprintf(head, sizeof head, "%c\t%llu\t%lld\t%lld\t%s\t%s\t%zu\n", kind, inode, a, b,
                     path ? path : "", path2 ? path2 : "", length);
    if (n < 0 || (size_t)n >= sizeof head) return;
    size_t total = (size_t)n + length;
    char* record = malloc(total);
    if (record == NULL) abort();
    memcpy(record, head, (size_t)n);
    if (length > 0) memcpy(record + n, data, length);
    NEXT(write);
    size_t done = 0;
    g_busy = 1;
    while (done < total) {
        /* A short write is carried on from where it stopped. The reader finds the next record by
           the length in the header, so half a record would also spoil those after it. */
        ssize_t w = next_write(fd, record + done, total - done);
        if (w <= 0) abort(); /* a record lost would make every state wrong */
        done += (size_t)w;
    }
    g_busy = 0;
    free(record);
}

/* The inode and path of a watched descriptor; 0 when it is not below the folder. */
static int WatchedFd(int fd, unsigned long long* inode, int* isDir, char* path, size_t size) {
    /* On 0 the caller must not use `*inode`: it is set only once the path and the fstat have both
       succeeded. */
    if (g_busy || fd < 0) return 0;
    if (!FdPath(fd, path, size) || !Inside(path)) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    *inode = (unsigned long long)st.st_ino;
    if (isDir != NULL) *isDir = S_ISDIR(st.st_mode);
    return 1;
}

/* 0 stands for "no such name" as well as for any other failure. A symbolic link is not followed,
   since a rename or a removal acts on the link itself. */
static unsigned long long InodeAt(int dirfd, const char* name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return (unsigned long long)st.st_ino;
}

/* ---- Opens -------------------------------------------------------------------------- */

struct OpenNote {
    /* Set only for an open that may create or truncate a name below the folder; while it is 0 the
       other fields are not filled in. */
    int watched;
    int existed;
    char path[4096];
};

/* Has to run before the real open: afterwards a file just created looks the same as one that was
   there already. */
static void BeforeOpen(struct OpenNote* note, int dirfd, const char* name, long long flags) {
    note->watched = 0;
    /* Without O_CREAT or O_TRUNC the open makes no name and drops no bytes, so the path lookups
       are spared. */
    if (g_busy || (flags & (O_CREAT | O_TRUNC)) == 0) return;
    if (!Absolute(dirfd, name, note->path, sizeof note->path) || !Inside(note->path)) return;
    note->watched = 1;
    note->existed = InodeAt(dirfd, name) != 0;
}

/* Turns the note and the result into at most one record: a creation, a truncation, or nothing when
   an existing file was merely opened. A failed open leaves none. */
static void AfterOpen(const struct OpenNote* note, int fd, long long flags, mode_t mode) {
    if (!note->watched || fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (!note->existed) {
        /* The mode is read back from the file rather than taken from the argument, because the
           umask has been applied: 0666 asked for under umask 022 is recorded as 0644. A new file
           is empty, so O_TRUNC needs no record of its own here. */
        Record('C', (unsigned long long)st.st_ino, (long long)(st.st_mode & 07777), 0, note->path, NULL,
               NULL, 0);
        (void)mode;
    } else if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && (flags & O_ACCMODE) != O_RDONLY) {
        Record('T', (unsigned long long)st.st_ino, 0, 0, note->path, NULL, NULL, 0);
    }
}

/* All the wrapped opens that take a name and flags end here, so creation and truncation are judged
   in one place. The order is fixed: note the state, make the call, save errno, record, restore
   errno. */
static int OpenAt(int dirfd, const char* name, int flags, mode_t mode) {
    NEXT(openat);
    struct OpenNote note;
    BeforeOpen(&note, dirfd, name, flags);
    int fd = next_openat(dirfd, name, flags, mode);
    /* fstat and the log writes in AfterOpen can overwrite errno, and the program must see the one
       its own open left. */
    int saved = errno;
    AfterOpen(&note, fd, flags, mode);
    errno = saved;
    return fd;
}

static mode_t ModeArgument(int flags, va_list ap) {
    /* The caller passes a mode only with these flags, and reading an argument that was not passed
       is undefined. O_TMPFILE contains the bits of O_DIRECTORY, so all its bits are compared;
       testing for any of them would take a plain folder open for one with a mode. */
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, int);
    return 0;
}

/* Handed on as an openat from the current directory, which for open means the same. */
int open(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    return OpenAt(AT_FDCWD, name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    return OpenAt(AT_FDCWD, name, flags, mode);
}

int openat(int dirfd, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    return OpenAt(dirfd, name, flags, mode);
}

int openat64(int dirfd, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArgument(flags, ap);
    va_end(ap);
    return OpenAt(dirfd, name, flags, mode);
}

/* glibc's headers turn an open without a mode into these names when _FORTIFY_SOURCE is on; a
   program built that way would otherwise open files past the recorder. */
int __open_2(const char* name, int flags) { return OpenAt(AT_FDCWD, name, flags, 0); }
int __open64_2(const char* name, int flags) { return OpenAt(AT_FDCWD, name, flags, 0); }
int __openat_2(int dirfd, const char* name, int flags) { return OpenAt(dirfd, name, flags, 0); }
int __openat64_2(int dirfd, const char* name, int flags) { return OpenAt(dirfd, name, flags, 0); }

int creat(const char* name, mode_t mode) {
    return OpenAt(AT_FDCWD, name, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* A temporary file made under a name of its own: a new file. */
static int MadeTemporary(char* pattern, int fd) {
    /* Must follow the real call, which has by then replaced the X's of the pattern with the name
       chosen. No check beforehand is needed, as these calls succeed only by creating a file that
       did not exist. */
    if (fd >= 0 && !g_busy) {
        char path[4096];
        if (Absolute(AT_FDCWD, pattern, path, sizeof path) && Inside(path)) {
            struct stat st;
            if (fstat(fd, &st) == 0)
                Record('C', (unsigned long long)st.st_ino, (long long)(st.st_mode & 07777), 0, path, NULL,
                       NULL, 0);
        }
    }
    return fd;
}

/* Needs its own wrapper: libc makes the file by an internal call that does not come through the
   open defined above. */
int mkstemp(char* pattern) {
    NEXT(mkstemp);
    int fd = next_mkstemp(pattern);
    int saved = errno;
    MadeTemporary(pattern, fd);
    errno = saved;
    return fd;
}

int mkostemp(char* pattern, int flags) {
    NEXT(mkostemp);
    int fd = next_mkostemp(pattern, flags);
    int saved = errno;
    MadeTemporary(pattern, fd);
    errno = saved;
    return fd;
}

/* The raw system call: openat2 is recorded as an open; every call is passed on. */
long syscall(long number, ...) {
    NEXT(syscall);
    va_list ap;
    va_start(ap, number);
    /* How many arguments were passed cannot be known here, so six are taken, the most a Linux
       system call has, and all are handed on; the kernel looks only at those the call uses. */
    long a1 = va_arg(ap, long), a2 = va_arg(ap, long), a3 = va_arg(ap, long);
    long a4 = va_arg(ap, long), a5 = va_arg(ap, long), a6 = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_openat2
    /* The one raw call that is looked into. Any other change of a file made through syscall()
       would need a case of its own here to be recorded. */
    if (number == SYS_openat2) {
        const struct open_how* how = (const struct open_how*)a3;
        struct OpenNote note;
        /* With a null `how` the flags count as 0, so BeforeOpen watches nothing and the kernel is
           left to refuse the call. The flags of open_how have 64 bits, hence the long long in
           BeforeOpen and AfterOpen. */
        long long flags = how != NULL ? (long long)how->flags : 0;
        BeforeOpen(&note, (int)a1, (const char*)a2, flags);
        long fd = next_syscall(number, a1, a2, a3, a4, a5, a6);
        int saved = errno;
        AfterOpen(&note, (int)fd, flags, how != NULL ? (mode_t)how->mode : 0);
        errno = saved;
        return fd;
    }
#endif
    return next_syscall(number, a1, a2, a3, a4, a5, a6);
}

/* ---- Data ----------------------------------------------------------------------------- */

/* Where a write without an offset lands: the end for O_APPEND, else the position. */
static off_t WritePosition(int fd) {
    int status = fcntl(fd, F_GETFL);
    /* Under O_APPEND the kernel moves to the end at each write, so the position before it says
       nothing of where the bytes go; the size does. */
    if (status >= 0 && (status & O_APPEND) != 0) {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_size : 0;
    }
    /* A seek by 0 from the current position only reports it. */
    return lseek(fd, 0, SEEK_CUR);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    NEXT(write);
    unsigned long long inode;
    char path[4096];
    if (!WatchedFd(fd, &inode, NULL, path, sizeof path)) return next_write(fd, buffer, count);
    /* Taken before the write, which moves both the position and the end: 10 bytes written at 100
       leave the position at 110, and the record must say 100. */
    off_t at = WritePosition(fd);
    ssize_t n = next_write(fd, buffer, count);
    int saved = errno;
    /* Records what was written, not what was asked for: a write of 100 bytes that returns 60 gives
       a record of 60, and the program's next call brings the rest. Zero or an error leaves no
       record. */
    if (n > 0) Record('W', inode, (long long)at, 0, path, NULL, buffer, (size_t)n);
    errno = saved;
    return n;
}

/* The offset comes with the call and the file position is not moved, so WritePosition is not
   asked. */
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    NEXT(pwrite);
    unsigned long long inode;
    char path[4096];
    if (!WatchedFd(fd, &inode, NULL, path, sizeof path)) return next_pwrite(fd, buffer, count, offset);
    ssize_t n = next_pwrite(fd, buffer, count, offset);
    int saved = errno;
    if (n > 0) Record('W', inode, (long long)offset, 0, path, NULL, buffer, (size_t)n);
    errno = saved;
    return n;
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    /* Goes through the pwrite defined above, so the bytes are recorded once. */
    return pwrite(fd, buffer, count, offset);
}

static void RecordVector(int fd, unsigned long long inode, const char* path, off_t at,
                         const struct iovec* vector, int count, ssize_t n) {
    /* Tested before anything else: a failed call's -1 would become a huge size in the malloc
       below. */
    if (n <= 0) return;
    char* joined = malloc((size_t)n);
    if (joined == NULL) abort();
    size_t done = 0;
    for (int i = 0; i < count && done < (size_t)n; ++i) {
        /* Takes no more than the kernel did. For parts of 4 and 10 bytes and n = 9, it copies 4
           from the first and 5 from the second; later parts are not touched. */
        size_t part = vector[i].iov_len < (size_t)n - done ? vector[i].iov_len : (size_t)n - done;
        memcpy(joined + done, vector[i].iov_base, part);
        done += part;
    }
    Record('W', inode, (long long)at, 0, path, NULL, joined, (size_t)n);
    free(joined);
    (void)fd;
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
    NEXT(writev);
    unsigned long long inode;
    char path[4096];
    if (!WatchedFd(fd, &inode, NULL, path, sizeof path)) return next_writev(fd, vector, count);
    off_t at = WritePosition(fd);
    ssize_t n = next_writev(fd, vector, count);
    int saved = errno;
    RecordVector(fd, inode, path, at, vector, count, n);
    errno = saved;
    return n;
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset) {
    NEXT(pwritev);
    unsigned long long inode;
    char path[4096];
    if (!WatchedFd(fd, &inode, NULL, path, sizeof path)) return next_pwritev(fd, vector, count, offset);
    ssize_t n = next_pwritev(fd, vector, count, offset);
    int saved = errno;
    RecordVector(fd, inode, path, offset, vector, count, n);
    errno = saved;
    return n;
}

/* Bytes the kernel copied from one file into another: recorded as the write they are. */
static void RecordCopied(int from, off_t fromAt, int to, off_t toAt, size_t count) {
    unsigned long long inode;
    char path[4096];
    /* Only the target decides whether there is a record; the source may lie outside the folder. */
    if (count == 0 || !WatchedFd(to, &inode, NULL, path, sizeof path)) return;
    char* bytes = malloc(count);
    if (bytes == NULL) abort();
    size_t done = 0;
    while (done < count) {
        /* The bytes never passed through the program's memory, so they are read back from the
           source. pread leaves the source's position where the program expects it. The source
           descriptor must be readable and still hold the same bytes. */
        ssize_t n = pread(from, bytes + done, count - done, fromAt + (off_t)done);
        /* Also taken when the source ends before `count` bytes: a record with fewer bytes than
           were copied would falsify the states built from it. */
        if (n <= 0) abort();
        done += (size_t)n;
    }
    Record('W', inode, (long long)toAt, 0, path, NULL, bytes, count);
    free(bytes);
}

ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t count,
                        unsigned flags) {
    NEXT(copy_file_range);
    /* Both starting points are read before the call, because the kernel advances the offsets
       given, or the file positions where none are. */
    off_t fromAt = fromOffset != NULL ? *fromOffset : lseek(from, 0, SEEK_CUR);
    off_t toAt = toOffset != NULL ? *toOffset : lseek(to, 0, SEEK_CUR);
    ssize_t n = next_copy_file_range(from, fromOffset, to, toOffset, count, flags);
    int saved = errno;
    if (n > 0) RecordCopied(from, fromAt, to, toAt, (size_t)n);
    errno = saved;
    return n;
}

int ioctl(int fd, unsigned long request, ...) {
    NEXT(ioctl);
    va_list ap;
    va_start(ap, request);
    /* An ioctl has at most one further argument, an integer or a pointer; either fits an unsigned
       long and is passed on unchanged. */
    unsigned long argument = va_arg(ap, unsigned long);
    va_end(ap);
    int result = next_ioctl(fd, request, argument);
    int saved = errno;
    /* For FICLONE, `fd` is the target and the argument is the descriptor of the source. */
    if (result == 0 && request == FICLONE) {
        /* A clone: the target now holds the source's bytes, all of them. */
        unsigned long long inode;
        char path[4096];
        struct stat st;
        if (WatchedFd(fd, &inode, NULL, path, sizeof path) && fstat((int)argument, &st) == 0) {
            /* The truncation comes first so that, on replay, nothing of the target's earlier
               contents is left behind the bytes recorded next. With an empty source RecordCopied
               writes no record and this one stands alone. */
            Record('T', inode, 0, 0, path, NULL, NULL, 0);
            RecordCopied((int)argument, 0, fd, 0, (size_t)st.st_size);
        }
    }
    errno = saved;
    return result;
}

/* Serves every record made of a descriptor and one number, not only sizes: the new size for T and
   X, the mode for P, and an unused 0 for R. */
static void RecordSize(char kind, int fd, long long size) {
    unsigned long long inode;
    char path[4096];
    if (WatchedFd(fd, &inode, NULL, path, sizeof path)) Record(kind, inode, size, 0, path, NULL, NULL, 0);
}

int ftruncate(int fd, off_t length) {
    NEXT(ftruncate);
    int result = next_ftruncate(fd, length);
    int saved = errno;
    /* Recorded only on success, as throughout: a call that failed is not replayed as a change. */
    if (result == 0) RecordSize('T', fd, (long long)length);
    errno = saved;
    return result;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int truncate(const char* name, off_t length) {
    NEXT(truncate);
    int result = next_truncate(name, length);
    int saved = errno;
    char path[4096];
    /* The name can be looked up after the call, since a truncation changes neither the name nor
       the inode; renames and removals have to look before. */
    if (result == 0 && !g_busy && Absolute(AT_FDCWD, name, path, sizeof path) && Inside(path)) {
        struct stat st;
        if (lstat(name, &st) == 0) Record('T', (unsigned long long)st.st_ino, (long long)length, 0, path, NULL, NULL, 0);
    }
    errno = saved;
    return result;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    NEXT(fallocate);
    int result = next_fallocate(fd, mode, offset, length);
    int saved = errno;
    /* With FALLOC_FL_KEEP_SIZE the file's length stays as it was and there is nothing to record.
       Otherwise the record holds the end of the range: offset 4096 and length 8192 give 12288. */
    if (result == 0 && (mode & FALLOC_FL_KEEP_SIZE) == 0) RecordSize('X', fd, (long long)(offset + length));
    errno = saved;
    return result;
}

int fallocate64(int fd, int mode, off_t offset, off_t length) { return fallocate(fd, mode, offset, length); }

/* Reports failure by its return value and not through errno, so unlike its neighbours it has no
   errno to keep. */
int posix_fallocate(int fd, off_t offset, off_t length) {
    NEXT(posix_fallocate);
    int result = next_posix_fallocate(fd, offset, length);
    if (result == 0) RecordSize('X', fd, (long long)(offset + length));
    return result;
}

int posix_fallocate64(int fd, off_t offset, off_t length) { return posix_fallocate(fd, offset, length); }

int fchmod(int fd, mode_t mode) {
    NEXT(fchmod);
    int result = next_fchmod(fd, mode);
    int saved = errno;
    if (result == 0) RecordSize('P', fd, (long long)(mode & 07777));
    errno = saved;
    return result;
}

/* The counterpart of RecordSize for calls that name the file instead of holding it open. It runs
   after the change, which leaves name and inode as they were; if the inode cannot be read, no
   record is made. */
static void RecordModeAt(int dirfd, const char* name, mode_t mode) {
    char path[4096];
    if (g_busy || !Absolute(dirfd, name, path, sizeof path) || !Inside(path)) return;
    unsigned long long inode = InodeAt(dirfd, name);
    if (inode != 0) Record('P', inode, (long long)(mode & 07777), 0, path, NULL, NULL, 0);
}

int chmod(const char* name, mode_t mode) {
    NEXT(chmod);
    int result = next_chmod(name, mode);
    int saved = errno;
    if (result == 0) RecordModeAt(AT_FDCWD, name, mode);
    errno = saved;
    return result;
}

int fchmodat(int dirfd, const char* name, mode_t mode, int flags) {
    NEXT(fchmodat);
    int result = next_fchmodat(dirfd, name, mode, flags);
    int saved = errno;
    if (result == 0) RecordModeAt(dirfd, name, mode);
    errno = saved;
    return result;
}

/* ---- Flushes ---------------------------------------------------------------------------- */

static void RecordFlush(int fd) {
    unsigned long long inode;
    int isDir = 0;
    char path[4096];
    /* The folder flag matters to the reader of the log: flushing a folder concerns the names in
       it, flushing a file its bytes. */
    if (WatchedFd(fd, &inode, &isDir, path, sizeof path)) Record('F', inode, isDir, 0, path, NULL, NULL, 0);
}

int fsync(int fd) {
    NEXT(fsync);
    int result = next_fsync(fd);
    int saved = errno;
    /* A failed flush guarantees nothing; recorded, it would make the tests count bytes as durable
       that a cut may lose. */
    if (result == 0) RecordFlush(fd);
    errno = saved;
    return result;
}

int fdatasync(int fd) {
    NEXT(fdatasync);
    int result = next_fdatasync(fd);
    int saved = errno;
    /* Recorded just like fsync: fdatasync may leave out times, but it does flush the bytes and the
       size needed to read them back. */
    if (result == 0) RecordFlush(fd);
    errno = saved;
    return result;
}

int syncfs(int fd) {
    NEXT(syncfs);
    int result = next_syncfs(fd);
    int saved = errno;
    unsigned long long inode;
    char path[4096];
    /* The descriptor only selects the file system, so the record carries inode 0. It is made only
       when that descriptor lies below the folder. */
    if (result == 0 && WatchedFd(fd, &inode, NULL, path, sizeof path)) Record('Y', 0, 0, 0, path, NULL, NULL, 0);
    errno = saved;
    return result;
}

void sync(void) {
    NEXT(sync);
    next_sync();
    /* sync returns no result to test and has no descriptor, so the record is made without a path. */
    if (!g_busy) Record('Y', 0, 0, 0, "", NULL, NULL, 0);
}

int sync_file_range(int fd, off_t offset, off_t count, unsigned flags) {
    NEXT(sync_file_range);
    int result = next_sync_file_range(fd, offset, count, flags);
    int saved = errno;
    /* Kept apart from F because this call flushes neither the file's metadata nor the drive's own
       cache, and so proves nothing durable. */
    if (result == 0) RecordSize('R', fd, 0);
    errno = saved;
    return result;
}

/* ---- Names ------------------------------------------------------------------------------ */

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    NEXT(renameat2);
    char fromPath[4096], toPath[4096];
    /* One end inside is enough: a file moved into or out of the folder changes the names there
       too. Both paths are worked out before the call. */
    int watched = !g_busy && Absolute(fromDir, from, fromPath, sizeof fromPath) &&
                  Absolute(toDir, to, toPath, sizeof toPath) && (Inside(fromPath) || Inside(toPath));
    /* Read before the call, because afterwards `from` is gone or, with RENAME_EXCHANGE, names the
       other file. */
    unsigned long long inode = watched ? InodeAt(fromDir, from) : 0;
    int result = next_renameat2(fromDir, from, toDir, to, flags);
    int saved = errno;
    /* The flags go into the record because an exchange keeps both names, while a plain rename
       removes the first. */
    if (result == 0 && watched) Record('N', inode, 0, (long long)flags, fromPath, toPath, NULL, 0);
    errno = saved;
    return result;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    /* rename and renameat both pass through renameat2 with no flags, so a rename is recorded in
       one place and in one form. */
    return renameat2(fromDir, from, toDir, to, 0);
}

int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    NEXT(linkat);
    char fromPath[4096], toPath[4096];
    int watched = !g_busy && Absolute(fromDir, from, fromPath, sizeof fromPath) &&
                  Absolute(toDir, to, toPath, sizeof toPath) && (Inside(fromPath) || Inside(toPath));
    int result = next_linkat(fromDir, from, toDir, to, flags);
    int saved = errno;
    /* Taken from the new name, which exists only after the call. The old name will not always do:
       with AT_SYMLINK_FOLLOW it may be a symbolic link with an inode of its own. */
    if (result == 0 && watched) Record('L', InodeAt(toDir, to), 0, 0, fromPath, toPath, NULL, 0);
    errno = saved;
    return result;
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

/* Shared by unlink, unlinkat, rmdir and remove; `call` makes the real removal, and AT_REMOVEDIR in
   `flags` tells a folder from a file. */
static int RemoveAt(int dirfd, const char* name, int flags, int (*call)(int, const char*, int)) {
    char path[4096];
    int watched = !g_busy && Absolute(dirfd, name, path, sizeof path) && Inside(path);
    /* Must be read before the removal, after which the name no longer leads to the inode. */
    unsigned long long inode = watched ? InodeAt(dirfd, name) : 0;
    int result = call(dirfd, name, flags);
    int saved = errno;
    if (result == 0 && watched) Record('U', inode, 0, 0, path, NULL, NULL, 0);
    errno = saved;
    return result;
}

/* A function of its own because NEXT keeps its pointer inside the function that uses it, while
   RemoveAt needs something it can be handed. */
static int NextUnlinkat(int dirfd, const char* name, int flags) {
    NEXT(unlinkat);
    return next_unlinkat(dirfd, name, flags);
}

int unlinkat(int dirfd, const char* name, int flags) { return RemoveAt(dirfd, name, flags, NextUnlinkat); }
int unlink(const char* name) { return RemoveAt(AT_FDCWD, name, 0, NextUnlinkat); }
int rmdir(const char* name) { return RemoveAt(AT_FDCWD, name, AT_REMOVEDIR, NextUnlinkat); }

int remove(const char* name) {
    struct stat st;
    /* lstat rather than stat, so that a symbolic link to a folder is removed as a name and not
       taken for the folder. If lstat fails, the removal is still tried without the flag and sets
       errno itself. */
    int flags = lstat(name, &st) == 0 && S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    return RemoveAt(AT_FDCWD, name, flags, NextUnlinkat);
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
    NEXT(mkdirat);
    char path[4096];
    int watched = !g_busy && Absolute(dirfd, name, path, sizeof path) && Inside(path);
    int result = next_mkdirat(dirfd, name, mode);
    int saved = errno;
    /* mkdirat fails on a name that already exists, so success alone shows that the folder is new,
       and no look beforehand is needed as it is for opens. */
    if (result == 0 && watched) {
        struct stat st;
        /* Looks the folder up for its inode and for the mode it really got, after the umask. */
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            Record('M', (unsigned long long)st.st_ino, (long long)(st.st_mode & 07777), 0, path, NULL, NULL, 0);
    }
    errno = saved;
    return result;
}

int mkdir(const char* name, mode_t mode) { return mkdirat(AT_FDCWD, name, mode); }
