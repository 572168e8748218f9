// The other programs that have an image open, from /proc/<pid>/fd.
#include "platform/host/imageholders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/host/sys/fd.h"

namespace host {

namespace {

// A decimal process or descriptor number, or -1.
long NumberOf(const char* name) {
    if (*name < '0' || *name > '9') return -1;
    char* end = nullptr;
    const long n = std::strtol(name, &end, 10);
    return *end == '\0' ? n : -1;
}

// What a file beneath `dir` holds, at most `limit` bytes; empty when unreadable.
std::string ReadSmall(int dir, const std::string& name, size_t limit) {
    sys::Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, limit);
}

// The name is another program's text: only printable ASCII is shown.
std::string Printable(std::string_view text) {
    std::string shown;
    for (char c : text) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return shown;
}

// True when the open file description behind descriptor `fd` of the process whose /proc
// folder is `proc` holds an flock ("lock:\t1: FLOCK  ADVISORY ..." in its fdinfo).
bool HoldsFlock(int proc, const std::string& fd) {
    const std::string info = ReadSmall(proc, "fdinfo/" + fd, 65536);
    size_t at = 0;
    while (at < info.size()) {
        size_t end = info.find('\n', at);
        if (end == std::string::npos) end = info.size();
        const std::string_view line(info.data() + at, end - at);
        if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos)
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

namespace {

// What one process has of the image: whether it has it open, and whether one of its
// descriptors of it holds an flock.
struct Opened {
    bool open = false;
    bool locked = false;
};

Opened OpenedBy(int proc, const struct stat& image) {
    Opened opened;
    sys::Fd fds(openat(proc, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) return opened;  // gone, or another user's
    DIR* list = fdopendir(fds.get());
    if (list == nullptr) return opened;
    fds.release();
    while (dirent* link = readdir(list)) {
        if (NumberOf(link->d_name) < 0) continue;
        struct stat st {};
        // The link followed: the file the descriptor is open on, whatever its name.
        if (fstatat(dirfd(list), link->d_name, &st, 0) != 0) continue;
        if (st.st_dev != image.st_dev || st.st_ino != image.st_ino) continue;
        opened.open = true;
        if (HoldsFlock(proc, link->d_name)) {
            opened.locked = true;
            break;
        }
    }
    closedir(list);
    return opened;
}

// The parent of a process, from its status; 0 when unknown.
pid_t ParentOf(int proc) {
    const std::string status = ReadSmall(proc, "status", 65536);
    const size_t at = status.find("\nPPid:");
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::strtol(status.c_str() + at + 7, nullptr, 10));
}

bool SameFile(int dirA, const char* nameA, int dirB, const char* nameB) {
    struct stat a {}, b {};
    return fstatat(dirA, nameA, &a, 0) == 0 && fstatat(dirB, nameB, &b, 0) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::vector<ImageHolder> ImageHolders(int fd) {
    std::vector<ImageHolder> holders;
    struct stat image {};
    if (fstat(fd, &image) != 0) return holders;
    DIR* all = opendir("/proc");
    if (all == nullptr) return holders;
    sys::Fd self(open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const pid_t me = getpid();
    struct Seen {
        sys::Fd proc;
        Opened opened;
    };
    std::map<pid_t, Seen> seen;
    while (dirent* entry = readdir(all)) {
        const long pid = NumberOf(entry->d_name);
        if (pid <= 0 || pid == me) continue;
        sys::Fd proc(openat(dirfd(all), entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!proc) continue;
        const Opened opened = OpenedBy(proc.get(), image);
        if (opened.open) seen[static_cast<pid_t>(pid)] = {std::move(proc), opened};
    }
    closedir(all);
    for (auto& [pid, process] : seen) {
        // A setup's descriptor carries its flock, which the setup's locks judge.
        if (process.opened.locked) continue;
        // A tool that a setup started (mtools, fsck.fat), on the setup's descriptor.
        auto parent = seen.find(ParentOf(process.proc.get()));
        if (parent != seen.end() && parent->second.opened.locked) continue;
        // Another setup of this very program, between opening the image and locking it.
        if (self && SameFile(process.proc.get(), "exe", self.get(), "exe")) continue;
        std::string name = ReadSmall(process.proc.get(), "comm", 64);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        holders.push_back({pid, name.empty() ? "?" : Printable(name)});
    }
    return holders;
}

std::string DescribeHolders(const std::vector<ImageHolder>& holders) {
    std::string text;
    const size_t shown = holders.size() > 3 ? 3 : holders.size();
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) text += i + 1 == holders.size() ? " and " : ", ";
        text += holders[i].program + " (process " + std::to_string(holders[i].pid) + ")";
    }
    if (holders.size() > shown)
        text += " and " + std::to_string(holders.size() - shown) + " more";
    return text;
}

}  // namespace host
