/* A full or read-only disk for a program run under LD_PRELOAD: writes to files below
 * the folder TRK_FAULT_DIR take TRK_FAULT_WRITE_LIMIT bytes in all (0 when unset), then
 * fail with ENOSPC, or with the error TRK_FAULT_ERRNO names ("EROFS", "EIO"). A write
 * that crosses the limit writes the bytes up to it, as a filling disk does. Files are
 * known by their path (/proc/self/fd), however they were opened. Room reserved with
 * posix_fallocate counts as written. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long long g_left = -1; /* bytes still allowed; -1: not read yet */

static int Configured(const char** dir) {
    *dir = getenv("TRK_FAULT_DIR");
    return *dir != NULL && **dir != '\0';
}

static int FaultErrno(void) {
    const char* name = getenv("TRK_FAULT_ERRNO");
    if (name != NULL && strcmp(name, "EROFS") == 0) return EROFS;
    if (name != NULL && strcmp(name, "EIO") == 0) return EIO;
    return ENOSPC;
}

/* 1 when fd is a file below the folder. */
static int Watched(int fd) {
    const char* dir;
    if (!Configured(&dir)) return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    size_t length = strlen(dir);
    while (length > 1 && dir[length - 1] == '/') --length;
    return strncmp(path, dir, length) == 0 && path[length] == '/';
}

/* How many of count bytes fd may take: count when not watched, else what is left of the
 * limit; -1 with errno set when nothing is left. */
static ssize_t Allowed(int fd, size_t count) {
    if (count == 0 || !Watched(fd)) return (ssize_t)count;
    if (g_left < 0) {
        const char* limit = getenv("TRK_FAULT_WRITE_LIMIT");
        g_left = limit != NULL ? atoll(limit) : 0;
        if (g_left < 0) g_left = 0;
    }
    if (g_left == 0) {
        errno = FaultErrno();
        return -1;
    }
    size_t allowed = (unsigned long long)g_left < count ? (size_t)g_left : count;
    return (ssize_t)allowed;
}

static void Took(int fd, ssize_t written) {
    if (written > 0 && g_left > 0 && Watched(fd)) {
        g_left -= written;
        if (g_left < 0) g_left = 0;
    }
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*next)(int, const void*, size_t);
    if (next == NULL) *(void**)&next = dlsym(RTLD_NEXT, "write");
    ssize_t allowed = Allowed(fd, count);
    if (allowed < 0) return -1;
    ssize_t written = next(fd, buffer, (size_t)allowed);
    Took(fd, written);
    return written;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static ssize_t (*next)(int, const void*, size_t, off_t);
    if (next == NULL) *(void**)&next = dlsym(RTLD_NEXT, "pwrite");
    ssize_t allowed = Allowed(fd, count);
    if (allowed < 0) return -1;
    ssize_t written = next(fd, buffer, (size_t)allowed, offset);
    Took(fd, written);
    return written;
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    return pwrite(fd, buffer, count, offset);
}

/* A vector write that crosses the limit writes only its first buffer's allowed part. */
ssize_t writev(int fd, const struct iovec* vector, int count) {
    static ssize_t (*next)(int, const struct iovec*, int);
    if (next == NULL) *(void**)&next = dlsym(RTLD_NEXT, "writev");
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += vector[i].iov_len;
    ssize_t allowed = Allowed(fd, total);
    if (allowed < 0) return -1;
    if ((size_t)allowed == total) {
        ssize_t written = next(fd, vector, count);
        Took(fd, written);
        return written;
    }
    for (int i = 0; i < count; ++i) {
        if (vector[i].iov_len == 0) continue;
        size_t part = vector[i].iov_len < (size_t)allowed ? vector[i].iov_len : (size_t)allowed;
        return write(fd, vector[i].iov_base, part);
    }
    return 0;
}

/* Room taken for a file counts as written: a reservation the disk cannot hold fails
 * whole, as posix_fallocate does (the error as its value, not in errno). */
int posix_fallocate(int fd, off_t offset, off_t length) {
    static int (*next)(int, off_t, off_t);
    if (next == NULL) *(void**)&next = dlsym(RTLD_NEXT, "posix_fallocate");
    if (length > 0 && Watched(fd)) {
        ssize_t allowed = Allowed(fd, (size_t)length);
        if (allowed < 0) return errno;
        if (allowed < length) {
            Took(fd, allowed);
            return FaultErrno();
        }
    }
    int result = next(fd, offset, length);
    if (result == 0) Took(fd, (ssize_t)length);
    return result;
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    return posix_fallocate(fd, offset, length);
}
