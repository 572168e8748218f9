/*
 * Opens, creates, renames and removes host files by path, keeping lookups below registered folders
 * and refusing links on the way. A path is matched by its text to the innermost root; the rest is
 * checked name by name and resolved from that root's open descriptor, by openat2 or, where the
 * kernel lacks it, by a walk. Calls that change a name open its parent folder first and act on the
 * last name there. Roots must be registered first: a path outside them fails with EACCES. Opens,
 * renames and links first let a hook fill stub files.
 */
#include "platform/host/sys/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

namespace host::sys {

namespace {

// Lookups start at the open descriptor, so they still reach the same folder if it is renamed
// later. The path serves to match text and has no trailing '/', except for "/" itself.
struct Root {
    std::string path;
    Fd folder;
};

struct Roots {
    std::vector<Root> list;
    std::vector<std::string> fillRoots;  // folders that hold stubs (AddFillRoot)
    FillHook fill = nullptr;
    bool filling = false;  // the hook runs: its own calls are not handed to it again
    bool walk = false;        // the tests' choice: the walk instead of openat2
    bool noOpenat2 = false;   // the kernel said it has no openat2
};

Roots& TheRoots() {
    static Roots roots;
    return roots;
}

// True when `relative` is names separated by single '/', none of them "." or "..".
bool PlainRelative(std::string_view relative) {
    // The empty path means the folder itself and passes; callers that need a name test for it
    // themselves.
    if (relative.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t slash = relative.find('/', start);
        std::string_view name = relative.substr(start, slash == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : slash - start);
        // An empty name comes from a leading, doubled or trailing '/': for "a/b/" the last round
        // starts at 4, the end of the text. A ".." would climb out in Walk, which hands names to
        // openat as they are.
        if (name.empty() || name == "." || name == "..") return false;
        // c_str() ends at the first NUL, so such a name would be checked whole but opened cut
        // short.
        if (name.find('\0') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

int Openat2(int dirFd, const std::string& relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // openat2 refuses a mode without O_CREAT or O_TMPFILE.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    // Mounts are not barred (no RESOLVE_NO_XDEV), so a path may enter a file system mounted
    // beneath the root. A link as the last name fails with ELOOP, unless O_PATH and O_NOFOLLOW
    // together ask for the link itself, as in Lstat.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        long fd = syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
        // EAGAIN: a rename elsewhere raced the walk; the kernel asks for another try.
        if (fd < 0 && errno == EAGAIN && attempt < 16) continue;
        return static_cast<int>(fd);
    }
}

// The walk where the kernel has no openat2: each folder on the way opened from the one
// before with O_NOFOLLOW, so a link anywhere stops it.
int Walk(int dirFd, std::string_view relative, int flags, mode_t mode) {
    if (relative.empty()) return openat(dirFd, ".", flags | O_CLOEXEC, mode);
    Fd current;
    // The caller's descriptor is borrowed; folders opened on the way belong to `current`, which
    // must not take over dirFd.
    int at = dirFd;
    size_t start = 0;
    while (true) {
        size_t slash = relative.find('/', start);
        std::string name(relative.substr(start, slash == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : slash - start));
        if (slash == std::string_view::npos) {
            return openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        }
        int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // A link opened without following is no folder: say it was a link.
            if (errno == ENOTDIR) {
                struct stat st {};
                // The look may itself change errno, so both branches set it again.
                if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    errno = ELOOP;
                else
                    errno = ENOTDIR;
            }
            return -1;
        }
        current.reset(next);
        at = next;
        start = slash + 1;
    }
}

// The innermost root that holds `path`, and the path below it.
const Root* RootOf(const std::string& path, std::string& relative) {
    const Root* best = nullptr;
    for (const Root& root : TheRoots().list) {
        if (!Inside(path, root.path)) continue;
        // The longest match wins: with roots "/d" and "/d/m", "/d/m/f" belongs to "/d/m". The
        // pointer leads into the list and holds until roots are added or removed.
        if (best == nullptr || root.path.size() > best->path.size()) best = &root;
    }
    if (best == nullptr) {
        errno = EACCES;
        return nullptr;
    }
    if (path.size() == best->path.size()) {
        relative.clear();
    } else {
        // The root's text and one '/' are skipped: for "/d/m/f" under "/d/m" that is 5 characters,
        // leaving "f". The root "/" already ends in its slash, so 1 is enough.
        size_t skip = best->path == "/" ? 1 : best->path.size() + 1;
        relative = path.substr(skip);
    }
    return best;
}

// The folder a path lies in, opened beneath its root, and its last name. A root itself
// has no last name beneath it: EACCES.
Fd OpenParent(const std::string& path, std::string& leaf) {
    std::string relative;
    const Root* root = RootOf(path, relative);
    if (root == nullptr) return Fd();
    if (relative.empty()) {
        errno = EACCES;
        return Fd();
    }
    size_t slash = relative.rfind('/');
    // "WINDOWS/WIN.INI" gives the leaf "WIN.INI" and the folder "WINDOWS"; a lone name gives an
    // empty folder, which opens the root.
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    // The last name is checked too, because callers pass it straight to calls such as unlinkat,
    // past the check in OpenBeneath.
    if (!PlainRelative(relative)) {
        errno = EACCES;
        return Fd();
    }
    return Fd(OpenBeneath(root->folder.get(), folder, O_PATH | O_DIRECTORY));
}

// Hands a path beneath a folder of stubs to the fill hook. Nothing to do, and no lookup,
// when no folder holds stubs.
int Filled(const std::string& path, bool tree) {
    Roots& roots = TheRoots();
    if (roots.fillRoots.empty() || roots.fill == nullptr || roots.filling) return 0;
    bool beneath = false;
    for (const std::string& root : roots.fillRoots) beneath = beneath || Inside(path, root);
    if (!beneath) return 0;
    roots.filling = true;
    const int result = roots.fill(path, tree);
    // Resetting the flag must not cost the caller the hook's errno, as a non-zero result becomes a
    // plain -1 further up.
    const int error = errno;
    roots.filling = false;
    errno = error;
    return result;
}

}  // namespace

int OpenBeneath(int dirFd, std::string_view relative, int flags, mode_t mode) {
    if (!PlainRelative(relative)) {
        errno = EACCES;
        return -1;
    }
    Roots& roots = TheRoots();
    if (!roots.walk && !roots.noOpenat2) {
        // The kernel takes no empty path here, so the folder itself is asked for as ".".
        std::string path = relative.empty() ? std::string(".") : std::string(relative);
        int fd = Openat2(dirFd, path, flags, mode);
        if (fd >= 0 || errno != ENOSYS) return fd;
        // Remembered for the life of the process, so later opens go to the walk without a failing
        // call first.
        roots.noOpenat2 = true;
    }
    return Walk(dirFd, relative, flags, mode);
}

bool AddRoot(const std::string& path) {
    // The root's own path is opened the ordinary way, links followed; the confinement begins below
    // it.
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    AddRoot(path, Fd(fd));
    return true;
}

void AddRoot(const std::string& path, Fd folder) {
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    // A path registered again gets the new descriptor in place of a second entry. The trimming
    // above matters to Inside: with a root "/d/", "/d/f" would be tested for a '/' where the 'f'
    // stands.
    for (Root& root : TheRoots().list) {
        if (root.path == clean) {
            root.folder = std::move(folder);
            return;
        }
    }
    TheRoots().list.push_back({clean, std::move(folder)});
}

void RemoveRoot(const std::string& path) {
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    auto& list = TheRoots().list;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->path == clean) {
            list.erase(it);
            return;
        }
    }
}

// The fill roots and the hook stay registered.
void ClearRoots() { TheRoots().list.clear(); }

// Compares text alone: "/data" is not inside "/d", since 'a' stands where a '/' must. "/d/../x"
// does count as inside; PlainRelative refuses it later.
bool Inside(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

int Open(const std::string& hostPath, int flags, mode_t mode) {
    // Filling comes before the open, so that the descriptor returned is of a file that has its
    // bytes.
    if (Filled(hostPath, false) != 0) return -1;
    std::string relative;
    const Root* root = RootOf(hostPath, relative);
    if (root == nullptr) return -1;
    return OpenBeneath(root->folder.get(), relative, flags, mode);
}

int OpenRegular(const std::string& hostPath, int flags) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting. The type is then checked
    // on the open descriptor, so a name exchanged meanwhile changes nothing.
    Fd fd(Open(hostPath, flags | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EACCES;
        return -1;
    }
    // The flag served the open alone; reads and writes by the caller block as usual.
    int status = fcntl(fd.get(), F_GETFL);
    if (status >= 0) fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd.release();
}

// Looks without calling the fill hook, so a stub is reported as it stands.
int Lstat(const std::string& hostPath, struct stat& st) {
    std::string relative;
    const Root* root = RootOf(hostPath, relative);
    if (root == nullptr) return -1;
    if (relative.empty()) return fstat(root->folder.get(), &st);
    // A single name directly below the root needs no folder opened on the way. A name such as ".."
    // fails the test and is refused by OpenBeneath.
    if (relative.find('/') == std::string::npos && PlainRelative(relative))
        return fstatat(root->folder.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    Fd fd(OpenBeneath(root->folder.get(), relative, O_PATH | O_NOFOLLOW));
    if (!fd) return -1;
    return fstat(fd.get(), &st);
}

int Mkdir(const std::string& hostPath, mode_t mode) {
    std::string leaf;
    Fd parent = OpenParent(hostPath, leaf);
    if (!parent) return -1;
    return mkdirat(parent.get(), leaf.c_str(), mode);
}

int Rmdir(const std::string& hostPath) {
    std::string leaf;
    Fd parent = OpenParent(hostPath, leaf);
    if (!parent) return -1;
    return unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
}

// A link is removed itself, not what it names; a folder is refused, as Rmdir is for those.
int Unlink(const std::string& hostPath) {
    std::string leaf;
    Fd parent = OpenParent(hostPath, leaf);
    if (!parent) return -1;
    return unlinkat(parent.get(), leaf.c_str(), 0);
}

namespace {

int RenameWith(const std::string& from, const std::string& to, unsigned flags) {
    // A stub moved keeps no bytes of its own: filled first (and what a folder holds).
    if (Filled(from, true) != 0) return -1;
    std::string fromLeaf, toLeaf;
    Fd fromParent = OpenParent(from, fromLeaf);
    if (!fromParent) return -1;
    // The two parents may lie under different roots; a rename across mounts then fails with EXDEV.
    Fd toParent = OpenParent(to, toLeaf);
    if (!toParent) return -1;
    return renameat2(fromParent.get(), fromLeaf.c_str(), toParent.get(), toLeaf.c_str(), flags);
}

}  // namespace

int Rename(const std::string& from, const std::string& to) { return RenameWith(from, to, 0); }

int RenameNoReplace(const std::string& from, const std::string& to) {
    // The kernel tests and renames in one step, so a target that appears at the last moment gives
    // EEXIST and is not overwritten.
    return RenameWith(from, to, RENAME_NOREPLACE);
}

int Link(const std::string& from, const std::string& to) {
    // A stub linked elsewhere (kept for an undo) must hold its bytes there.
    if (Filled(from, false) != 0) return -1;
    std::string fromLeaf, toLeaf;
    Fd fromParent = OpenParent(from, fromLeaf);
    if (!fromParent) return -1;
    Fd toParent = OpenParent(to, toLeaf);
    if (!toParent) return -1;
    // linkat without AT_SYMLINK_FOLLOW links a link itself, never what it names.
    return linkat(fromParent.get(), fromLeaf.c_str(), toParent.get(), toLeaf.c_str(), 0);
}

DIR* OpenDirectory(const std::string& hostPath) {
    Fd fd(Open(hostPath, O_RDONLY | O_DIRECTORY));
    if (!fd) return nullptr;
    DIR* dir = fdopendir(fd.get());
    // On success the DIR owns the descriptor and closedir closes it; on failure it stays with
    // `fd`.
    if (dir != nullptr) fd.release();
    return dir;
}

bool SyncParent(const std::string& hostPath) {
    std::string leaf;
    Fd parent = OpenParent(hostPath, leaf);
    if (!parent) return false;
    // An O_PATH descriptor cannot be flushed: open the folder itself to read.
    Fd folder(openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && fsync(folder.get()) == 0;
}

bool PutFile(const std::string& target, std::string_view bytes, mode_t mode, int& error) {
    std::string leaf;
    // The parent is opened once, so the temporary file, the rename and the flush concern the same
    // folder even if its path changes meanwhile.
    Fd parent = OpenParent(target, leaf);
    if (!parent) {
        error = errno;
        return false;
    }
    return PutFileAt(parent.get(), leaf, bytes, mode, error);
}

std::string TemporaryName(const char* prefix, int hexDigits) {
    static std::mt19937_64 random{std::random_device{}()};
    const int digits = hexDigits < 1 ? 1 : hexDigits > 16 ? 16 : hexDigits;
    // A shift by 64 bits is undefined, so 16 digits get their mask apart. Six digits give (1 <<
    // 24) - 1, or 0xffffff.
    const unsigned long long mask = digits == 16 ? ~0ULL : (1ULL << (4 * digits)) - 1;
    char name[24];
    std::snprintf(name, sizeof name, "%0*llx", digits, static_cast<unsigned long long>(random() & mask));
    return std::string(prefix) + name;
}

bool PutFileAt(int folderFd, const std::string& leaf, std::string_view bytes, mode_t mode,
               int& error) {
    // PlainRelative accepts an empty text and names joined by '/', so both are ruled out here: the
    // leaf must be one name in this folder.
    if (leaf.empty() || !PlainRelative(leaf) || leaf.find('/') != std::string::npos) {
        error = EACCES;
        return false;
    }
    std::string temporary;
    Fd out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        temporary = TemporaryName(".trk-put-", 16);
        // O_EXCL makes a taken name fail with EEXIST, and another is drawn, up to 16 times; other
        // errors end the loop at once.
        out.reset(openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         mode));
        if (!out && errno != EEXIST) break;
    }
    if (!out) {
        error = errno;
        return false;
    }
    auto fail = [&] {
        // errno is saved first, as unlinkat may overwrite it.
        error = errno;
        unlinkat(folderFd, temporary.c_str(), 0);
        return false;
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return fail();
        }
        // A write may take fewer bytes than asked, so the next one goes on from here.
        done += static_cast<size_t>(n);
    }
    // The mode as asked, whatever the umask took away.
    if (fchmod(out.get(), mode) != 0) return fail();
    // The bytes must be on the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (fsync(out.get()) != 0) return fail();
    out.reset();
    if (renameat(folderFd, temporary.c_str(), folderFd, leaf.c_str()) != 0) return fail();
    Fd folder(openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename is done by now: false here means the new file is in place but its folder entry
    // may not survive a crash. There is no temporary file left to remove.
    if (!folder || fsync(folder.get()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

void UseWalk(bool walk) { TheRoots().walk = walk; }

void SetFillHook(FillHook hook) { TheRoots().fill = hook; }

// The path is kept as given and compared as text, so it must come without a trailing '/', and
// RemoveFillRoot needs the same spelling.
void AddFillRoot(const std::string& path) {
    auto& list = TheRoots().fillRoots;
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

void RemoveFillRoot(const std::string& path) {
    auto& list = TheRoots().fillRoots;
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
}

// Asks about the text alone: nothing is opened and errno is left as it was.
bool Beneath(const std::string& hostPath) {
    for (const Root& root : TheRoots().list)
        if (Inside(hostPath, root.path)) return true;
    return false;
}

int Access(const std::string& hostPath, int mode) {
    std::string relative;
    const Root* root = RootOf(hostPath, relative);
    if (root == nullptr) return -1;
    // The root is handled apart because OpenParent refuses a path with no name below the root.
    if (relative.empty()) return faccessat(root->folder.get(), ".", mode, 0);
    std::string leaf;
    Fd parent = OpenParent(hostPath, leaf);
    if (!parent) return -1;
    return faccessat(parent.get(), leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace host::sys
