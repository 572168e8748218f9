// Programs the host layer starts (mtools, fsck.fat, qemu-img): an argv, an environment of
// our own, descriptors handed down by number, no shell.
#include "platform/host/imagedrive.h"
#include "platform/host/imageparts.h"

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

// ---- mtools ------------------------------------------------------------------------------

using sys::FirstLine;

// The path is resolved by whichever process opens it, so a child can use it only if it holds the
// same file at the same number: FdPath(7) gives "/proc/self/fd/7", and 7 must then be among the
// inherited descriptors.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the exit status, 128 plus the signal number for a child ended by a signal (signal 9 gives
// 137), or -1 with startError set when nothing was started. `env` is the child's whole
// environment; nothing of the caller's is added.
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string& output, std::string& errors, int& startError,
               const std::vector<int>& inherit, int workingDir,
               const std::function<void(pid_t)>& whileRunning) {
    output.clear();
    errors.clear();
    startError = 0;
    // Standard input, output and error are the program's own: a descriptor among them
    // cannot be handed on at its number.
    for (int fd : inherit) {
        if (fd < 3) {
            startError = EBADF;
            return -1;
        }
    }
    // posix_spawnp takes pointers to writable characters, so they point into these copies, which
    // must stay unchanged until the call returns.
    std::vector<std::string> envCopy = env, argCopy = argv;
    std::vector<char*> envp, args;
    for (std::string& entry : envCopy) envp.push_back(entry.data());
    envp.push_back(nullptr);
    for (std::string& arg : argCopy) args.push_back(arg.data());
    args.push_back(nullptr);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        startError = errno;
        for (int fd : {out[0], out[1]})
            if (fd >= 0) close(fd);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A descriptor duplicated onto its own number loses its close-on-exec flag in the
    // child alone.
    for (int fd : inherit) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    // The child changes folder before its close-on-exec descriptors close, so workingDir need not
    // be in `inherit`.
    if (workingDir >= 0) posix_spawn_file_actions_addfchdir_np(&actions, workingDir);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    startError = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds a write end, the pipe never reports its end and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&output, &errors};
    int open = startError == 0 ? 2 : 0;
    // Both pipes are drained together: read one after the other, a child that fills the second
    // would block while this process waits on the first.
    while (open > 0) {
        if (whileRunning) whileRunning(pid);
        // With a callback, poll wakes at least every 100 ms so that it runs even while the child
        // is silent; without one it sleeps until a pipe has something.
        if (poll(fds, 2, whileRunning ? 100 : -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buffer[65536];
            ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[k]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[k].fd);
                // poll passes over a negative descriptor, so the other pipe can still be waited
                // for.
                fds[k].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    if (startError != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True only for exit status 0, and `error` then still holds what the tool wrote to standard error.
// On failure it is replaced by a single reason.
bool RunMtools(const MtoolsPlace& place, const std::vector<std::string>& argv,
               std::string& output, std::string& error, bool vfat) {
    output.clear();
    // The configuration as a descriptor of the file itself: whatever lies in the folder
    // beside it, mtools reads this file and no other.
    sys::Fd config(place.base < 0 ? -1
                                  : sys::OpenBeneath(place.base, "mtoolsrc",
                                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    // O_NONBLOCK lets the open of a FIFO return at once; this test then refuses it.
    if (!config || fstat(config.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the mtools configuration beside the image cannot be read";
        return false;
    }
    std::vector<std::string> env = {"HOME=" + FdPath(place.base), "MTOOLSRC=" + FdPath(config.get()),
                                    "LC_ALL=C.UTF-8",
                                    std::string("MTOOLS_NO_VFAT=") + (vfat ? "0" : "1")};
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
    // FAT keeps file times as local time, so the tool needs the caller's time zone to convert them
    // alike.
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    std::vector<int> inherit = place.files;
    // HOME and MTOOLSRC above name these two by number, so the child must receive both.
    inherit.push_back(place.base);
    inherit.push_back(config.get());
    int startError = 0;
    const int status = RunCommand(argv, env, output, error, startError, inherit, place.workingDir,
                                  place.whileRunning);
    if (status == 0) return true;
    const std::string first = FirstLine(error);
    // Start errors are tested first: their status is -1, which would otherwise pass as below 128.
    // With a silent tool, status 1 gives "ended with status 1" and 137 gives "was killed".
    if (startError == ENOENT)
        error = "mtools is not installed (the Debian package mtools)";
    else if (startError != 0)
        error = std::string("cannot start mtools: ") + std::strerror(startError);
    else if (!first.empty())
        error = first;
    else if (status < 128)
        error = argv[0] + " ended with status " + std::to_string(status);
    else
        error = argv[0] + " was killed";
    return false;
}

}  // namespace host
