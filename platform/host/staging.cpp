// The staging of a run: its start and end (a staged drive laid over each drive, and
// taken off again with what it staged), the state area's helpers, the profile entries,
// and the dry run's change list and preview.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>

#include "platform/host/drive.h"
#include "platform/host/journal.h"
#include "platform/host/runs.h"
#include "platform/host/staging.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/doserror.h"
#include "platform/win/windef.h"

namespace host {

// One StagedRun serves the whole process. DiscardStaged resets it by assignment in place, so a
// reference taken earlier stays valid but then shows the empty run.
StagedRun& CurrentRun() {
    static StagedRun run;
    return run;
}

std::string AreaOf(const std::string& driveRoot) {
    if (!driveRoot.empty() && driveRoot.back() == '/') return driveRoot + kAreaName;
    return driveRoot + "/" + kAreaName;
}

// Looks at every component below the drive folder, not just the first, because a mount point
// deeper in the drive has an area of its own. Case is folded, so another spelling of the area's
// name matches too. The drive folder itself is not inside an area.
bool InsideAnArea(const std::string& hostPath, const std::string& driveRoot) {
    if (!sys::Inside(hostPath, driveRoot) || hostPath.size() <= driveRoot.size()) return false;
    const std::string area = FoldCase(kAreaName);
    size_t pos = driveRoot.back() == '/' ? driveRoot.size() : driveRoot.size() + 1;
    while (pos < hostPath.size()) {
        size_t slash = hostPath.find('/', pos);
        if (slash == std::string::npos) slash = hostPath.size();
        if (FoldCase(hostPath.substr(pos, slash - pos)) == area) return true;
        pos = slash + 1;
    }
    return false;
}

// An empty mount stands for the drive's own folder and gives back the root unchanged;
// StagingFolder uses the result as its key, so one place must yield one spelling.
std::string PlaceFolder(const std::string& driveRoot, const std::string& mount) {
    if (mount.empty()) return driveRoot;
    if (!driveRoot.empty() && driveRoot.back() == '/') return driveRoot + mount;
    return driveRoot + "/" + mount;
}

// Gives the mount points relative to the drive folder, sorted. When the kernel's table cannot be
// read the list is empty, just as when nothing is mounted there.
std::vector<std::string> MountPointsBeneath(const std::string& driveRoot) {
    std::vector<std::string> mounts;
    // The kernel's own table, outside every drive: read as it stands.
    std::string table;
    {
        sys::Fd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (!fd || !ReadAll(fd.get(), table)) return mounts;
    }
    for (const std::string& line : SplitLines(table)) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...", the mount point's blanks, tabs,
        // line breaks and backslashes as octal escapes.
        std::vector<std::string> fields;
        size_t pos = 0;
        for (int n = 0; n < 5 && pos <= line.size(); ++n) {
            size_t blank = line.find(' ', pos);
            if (blank == std::string::npos) blank = line.size();
            fields.push_back(line.substr(pos, blank - pos));
            pos = blank + 1;
        }
        // The mount point is the fifth field; a line with fewer is passed over.
        if (fields.size() < 5) continue;
        std::string point;
        const std::string& raw = fields[4];
        for (size_t i = 0; i < raw.size(); ++i) {
            // A blank comes as \040: 0 * 64 + 4 * 8 + 0 = 32. The first digit goes no higher than
            // 3, so the value fits a byte. A backslash without three such digits after it is taken
            // as it stands.
            if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3' &&
                raw[i + 2] >= '0' && raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
                point += static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
                i += 3;
            } else {
                point += raw[i];
            }
        }
        // The drive folder may be a mount point itself; it is not beneath itself, and callers know
        // it as the empty mount.
        if (point == driveRoot || !sys::Inside(point, driveRoot)) continue;
        std::string mount = point.substr(driveRoot.back() == '/' ? driveRoot.size() : driveRoot.size() + 1);
        if (SafeRelative(mount)) mounts.push_back(mount);
    }
    // File systems mounted over one another at the same point have a line each in the table;
    // sorting brings them together so that one stays.
    std::sort(mounts.begin(), mounts.end());
    mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
    return mounts;
}

// Appends to `bytes` from the descriptor's current position on, so a caller that wants only the
// file clears it first. On failure errno tells why, and the part read so far stays in `bytes`.
bool ReadAll(int fd, std::string& bytes) {
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

// A short write is carried on from where it stopped. On false, errno is set for the caller, but
// part of the data may have been written.
bool WriteAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno of its own; without this the caller would
            // report a stale one.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Polls instead of blocking, so that the wait can end. False means only that the time ran out;
// true means the lock is held or that flock gave an error other than a refusal, and the caller may
// go on.
bool LockWaiting(int fd, int operation, long long waitNs) {
    long long until = -1;  // taken at the first refusal
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here: not held
        const long long now = NowNs();
        // The time runs from the first refusal, so a free lock costs no look at the clock. With
        // `waitNs` 0 the lock is still tried a second time after the short sleep.
        if (until < 0) until = now + waitNs;
        if (now > until) return false;
        usleep(2000);
    }
}

// Takes both LF and CR LF as line ends and drops them. A line end at the very end opens no further
// line: "a\r\n\nb\n" gives "a", "" and "b", and empty input gives no lines.
std::vector<std::string> SplitLines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// "/srv/c" gives "/srv", "/c" gives "/", and a bare "c" gives ".", so the result can be opened as
// a folder in each case.
std::string HostParent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// `path` is the folder itself, not a file in it: with O_DIRECTORY a file's path opens nothing.
// Syncing a folder makes the names in it durable, which syncing a file's bytes does not promise.
// The caller is not told of a failure.
void SyncFolderOf(const std::string& path) {
    int fd = OpenInArea(path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// When the first open fails and MakeRoomForDescriptor reports room, the same open is tried once
// more; errno is then that of the second try.
int OpenInArea(const std::string& path, int flags, mode_t mode) {
    int fd = sys::Open(path, flags | O_CLOEXEC, mode);
    if (fd < 0 && MakeRoomForDescriptor()) fd = sys::Open(path, flags | O_CLOEXEC, mode);
    return fd;
}

// Looks at the entry itself, never through a link at its end. `error` is written only for Missing
// and Refused; for File and Folder it keeps its old value, which callers must allow for. With
// `st`, the caller gets the entry's data as well.
AreaEntry LookAt(const std::string& path, int& error, struct stat* st) {
    struct stat local {};
    struct stat& found = st != nullptr ? *st : local;
    if (sys::Lstat(path, found) != 0) {
        error = errno;
        // ENOTDIR counts as missing too: a component on the way is no folder, so nothing can lie
        // at the path.
        return error == ENOENT || error == ENOTDIR ? AreaEntry::Missing : AreaEntry::Refused;
    }
    if (S_ISREG(found.st_mode)) return AreaEntry::File;
    if (S_ISDIR(found.st_mode)) return AreaEntry::Folder;
    error = S_ISLNK(found.st_mode) ? ELOOP : kOddEntry;
    return AreaEntry::Refused;
}

// Makes the last component only; the folders above must be there, which is why deeper trees are
// made one level at a time. Making comes before looking, so a folder that another process makes
// first is accepted like one already there.
bool MakeAreaFolder(const std::string& path, int& error) {
    if (sys::Mkdir(path, 0700) == 0) return true;
    if (errno != EEXIST) {
        error = errno;
        return false;
    }
    AreaEntry entry = LookAt(path, error);
    if (entry == AreaEntry::Folder) return true;
    // LookAt sets no error for a plain file, so the cause is given here; a refused entry keeps its
    // own, such as ELOOP for a link, which AreaErrorText puts into words.
    if (entry != AreaEntry::Refused) error = ENOTDIR;
    return false;
}

// Takes an errno value or kOddEntry, which is the host's own code and means nothing to strerror.
std::string AreaErrorText(int error) {
    switch (error) {
        case ELOOP: return "a link, which is never followed";
        case EXDEV: return "a way out of the drive folder";
        case kOddEntry: return "a FIFO, socket or device, which is never opened";
        default: return std::strerror(error);
    }
}

namespace {

// Reads an open regular file whole: `room` bytes more reserved, none beyond `limit`.
bool ReadOpened(int fd, std::string& bytes, size_t room, size_t limit, int& error) {
    struct stat st {};
    bytes.clear();
    if (fstat(fd, &st) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = kOddEntry;
        return false;
    }
    // A file already known to be too large is turned away before memory is reserved for it; one of
    // exactly `limit` bytes is taken.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        error = EFBIG;
        return false;
    }
    // Read into a string of the file's size (and the room asked for), not one grown
    // by doubling: no more memory than the bytes.
    bytes.reserve(static_cast<size_t>(st.st_size) + room);
    if (!ReadAll(fd, bytes)) {
        error = errno;
        return false;
    }
    // The size is checked again on what was really read, since the file may have grown after
    // fstat.
    if (bytes.size() > limit) {
        error = EFBIG;
        return false;
    }
    return true;
}

int OpenRegularInArea(const std::string& path) {
    int fd = sys::OpenRegular(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && MakeRoomForDescriptor()) fd = sys::OpenRegular(path, O_RDONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

// `bytes` counts only when the result is true: a read that fails midway or passes the limit may
// leave part of the file in it.
bool ReadAreaFile(const std::string& path, std::string& bytes, int& error, size_t limit) {
    bytes.clear();
    int fd = OpenRegularInArea(path);
    if (fd < 0) {
        error = errno;
        // A link or a FIFO is no file of the area: say which it is.
        if (error == EACCES || error == ELOOP) {
            int why = 0;
            // `why` is kept apart from `error`: if the entry has since gone or become a plain
            // file, the errno of the open stays the reason.
            if (LookAt(path, why) == AreaEntry::Refused) error = why;
        }
        return false;
    }
    bool ok = ReadOpened(fd, bytes, 0, limit, error);
    close(fd);
    return ok;
}

bool ReadWholeFile(const std::string& hostPath, std::string& bytes, size_t room) {
    // Without blocking: a FIFO or a device is no file to read.
    int fd = OpenRegularInArea(hostPath);
    if (fd < 0) {
        bytes.clear();
        return false;
    }
    // The reason is dropped, as this function reports only success. The limit of half the size
    // range stands in for none while leaving space for `room` in the sum that ReadOpened reserves.
    int error = 0;
    bool ok = ReadOpened(fd, bytes, room, static_cast<size_t>(-1) / 2, error);
    close(fd);
    return ok;
}

bool WriteWholeFile(const std::string& hostPath, const std::string& bytes, mode_t mode,
                    int& error) {
    return sys::PutFile(hostPath, bytes, mode, error);
}

// An empty result has three meanings: the drive is not mapped, the path lies outside it, or the
// path is the drive folder itself. The '/' added to the prefix keeps "/srv/cd/X" from passing as a
// path below "/srv/c".
std::string RelativeToDrive(char drive, const std::string& hostPath) {
    const auto& roots = State().roots;
    auto root = roots.find(drive);
    if (root == roots.end()) return {};
    std::string prefix = root->second;
    if (prefix.back() != '/') prefix += '/';
    if (hostPath.compare(0, prefix.size(), prefix) != 0) return {};
    return hostPath.substr(prefix.size());
}

mode_t DefaultFileMode() {
    // Read once: the program never sets its mask.
    static const mode_t mode = [] {
        // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
        // 0666 & ~022 = 0644.
        mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Gathers the records of the run into one view that owns nothing: it points into the records, so
// it must not outlive them or be used after an entry it names is erased. Should two records hold
// the same key, the first one met stays.
StagedView ViewOfRun() {
    StagedView view;
    for (const auto& records : CurrentRun().records) {
        for (auto& [target, file] : records->files) view.files.emplace(target, &file);
        for (const auto& [target, directory] : records->directories) view.directories.emplace(target, &directory);
        for (const auto& [place, folder] : records->folders) view.folders.emplace(place, &folder);
    }
    return view;
}

void BeginStaging() {
    // Whatever an earlier staging left is thrown away first, so beginning twice loses the first
    // run's changes. It must come before the token is set, since it resets the whole run.
    DiscardStaged();
    StagedRun& run = CurrentRun();
    char token[64];
    // Time and process id together keep apart two processes that start at once, and two runs of
    // one process. StagingFolder uses the token to name a folder of the run's own when `stage` is
    // taken.
    std::snprintf(token, sizeof token, "%lld-%ld", NowNs(), static_cast<long>(getpid()));
    run.token = token;
    run.active = true;
    // Every drive staged from now on; an image drive's staging counts its free room.
    LayStagedDrives(run);
    DropDirectoryIndex();
}

// Also serves when nothing is staged: the view is then empty and only the resets take effect. The
// order matters: files are closed and the staged drives taken off before the staged copies beneath
// them are removed.
void DiscardStaged() {
    StagedRun& run = CurrentRun();
    CloseAllFiles();
    RemoveStagedDrives();
    // The temporary view lives as long as the loop, because the loop holds a reference to its
    // member.
    for (const auto& [place, folder] : ViewOfRun().folders) {
        RemoveTree(folder->folder);
        sys::Rmdir(HostParent(folder->folder));  // the area, when nothing else is in it
        // Closing the descriptor gives up the lock, so it comes after the removal: until then
        // another start still sees a live run's folder.
        if (folder->lock >= 0) close(folder->lock);
    }
    // Only now may the records go, as the view in the loop above points into them.
    run = StagedRun{};
    DropProfileCache();
    DropDirectoryIndex();
}

// ---- The dry run -----------------------------------------------------------------------

namespace {

// `dos` serves as the sort key alone; `line` is the finished text, line ends included, and may
// span a whole diff.
struct Change {
    std::string dos;
    std::string line;  // the change list's lines for it
};

// The changed lines of a text as the hunks of a unified diff, three lines of context.
std::string UnifiedDiff(const std::string& before, const std::string& after) {
    // Works in two steps: first a script of kept, removed and added lines over both files, then
    // hunks cut out of that script. Texts with the same lines give an empty result.
    std::vector<std::string> a = SplitLines(before), b = SplitLines(after);
    // The common head and tail are passed over before the longest common subsequence.
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    size_t tail = 0;
    // The tail may use only what the head left, or a line would count twice. For "x", "x" against
    // "x" the head takes one line, the tail none, and one removal remains.
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    size_t n = a.size() - head - tail, m = b.size() - head - tail;
    // The edit script: ' ' kept, '-' removed, '+' added, over the whole files.
    std::vector<std::pair<char, size_t>> script;  // (kind, index in a for ' '/'-', in b for '+')
    for (size_t i = 0; i < head; ++i) script.push_back({' ', i});
    // The table needs about n * m cells, so 2000 changed lines against 2000 are the most it takes
    // on for files of equal length. Beyond that the whole middle is shown as removed and then
    // added: still right, only longer.
    if (n * m <= 4000000) {
        // lcs[i][j] is the length of the longest common subsequence of the two middles from lines
        // i and j on. The extra last row and column stay 0, which is why it is filled from the
        // end.
        std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
        for (size_t i = n; i-- > 0;)
            for (size_t j = m; j-- > 0;)
                lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                                       : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        size_t i = 0, j = 0;
        // Walks the table forward, dropping the line whose loss keeps the longer match. A tie goes
        // to the removal, so "B" turned into "C" reads "-B", then "+C". Testing j == m first keeps
        // the index j + 1 within the row.
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                script.push_back({' ', head + i});
                ++i;
                ++j;
            } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
                script.push_back({'-', head + i++});
            } else {
                script.push_back({'+', head + j++});
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) script.push_back({'-', head + i});
        for (size_t j = 0; j < m; ++j) script.push_back({'+', head + j});
    }
    for (size_t t = 0; t < tail; ++t) script.push_back({' ', a.size() - tail + t});

    constexpr size_t kContext = 3;
    std::string out;
    size_t k = 0;
    while (k < script.size()) {
        while (k < script.size() && script[k].first == ' ') ++k;
        if (k == script.size()) break;
        // Up to three kept lines lead the hunk, fewer at the start of the file.
        size_t start = k >= kContext ? k - kContext : 0;
        // The hunk runs on while the next change is within twice the context.
        size_t end = k;
        // `end` stands just past the last change found. Six kept lines between two changes still
        // join them into one hunk; with seven the hunks part, and since each takes three lines of
        // context, one line is left out and they cannot overlap.
        for (;;) {
            while (end < script.size() && script[end].first != ' ') ++end;
            size_t gap = end;
            while (gap < script.size() && script[gap].first == ' ' && gap - end < 2 * kContext) ++gap;
            if (gap < script.size() && script[gap].first != ' ') {
                end = gap;
                continue;
            }
            end = std::min(script.size(), end + kContext);
            break;
        }
        // Line numbers of the hunk in both files.
        size_t aLine = 0, bLine = 0;
        // An added line does not exist in the old file nor a removed one in the new, so each
        // counts on one side only.
        for (size_t s = 0; s < start; ++s) {
            if (script[s].first != '+') ++aLine;
            if (script[s].first != '-') ++bLine;
        }
        size_t aCount = 0, bCount = 0;
        std::string body;
        for (size_t s = start; s < end; ++s) {
            char kind = script[s].first;
            // Kept and removed lines carry an index into the old text, added ones into the new.
            const std::string& text = kind == '+' ? b[script[s].second] : a[script[s].second];
            if (kind != '+') ++aCount;
            if (kind != '-') ++bCount;
            body += "  ";
            body += kind;
            body += text + "\n";
        }
        char header[96];
        // A side without lines names the line before the hunk, as unified diffs do: one line put
        // into an empty file gives "-0,0 +1,1". The buffer holds four numbers of 20 digits with
        // the 14 other characters and the closing zero.
        std::snprintf(header, sizeof header, "  @@ -%zu,%zu +%zu,%zu @@\n",
                      aCount ? aLine + 1 : aLine, aCount, bCount ? bLine + 1 : bLine, bCount);
        out += header + body;
        k = end;
    }
    return out;
}

// One zero byte anywhere is enough, so UTF-16 text with Latin letters counts as binary too; an
// empty file counts as text.
bool LooksBinary(const std::string& bytes) { return bytes.find('\0') != std::string::npos; }

// The bytes a staged file will leave on the drive.
bool FinalBytes(StagedFile& file, std::string& bytes) {
    // Refreshing comes first: a profile staged by entries is rebuilt if the drive's file has
    // changed since, so the bytes read are those over the drive as it now stands. This may rewrite
    // the staged copy, not the drive's file.
    RefreshStagedFile(file);
    WriteOutStagedProfile(file.data, false);
    return ReadWholeFile(file.data, bytes);
}

}  // namespace

std::string ChangedLines(const std::string& dos, const std::string& before, const std::string& after) {
    std::string line = "changed " + dos + "\n";
    // Either side being binary is enough for the two sizes to take the place of the diff.
    if (LooksBinary(before) || LooksBinary(after))
        line += "  binary file: " + std::to_string(before.size()) + " bytes before, " +
                std::to_string(after.size()) + " after\n";
    else
        line += UnifiedDiff(before, after);
    return line;
}

std::string StagedChangeList() {
    // The staged files are compared with the drive as it stands at this call, not as it was when
    // they were staged.
    const StagedView stage = ViewOfRun();
    std::vector<Change> changes;
    for (const auto& [target, directory] : stage.directories) {
        struct stat st {};
        // If something has come to lie at the path meanwhile, the run no longer makes it.
        if (sys::Lstat(target, st) == 0) continue;
        changes.push_back({directory->dos, "mkdir " + directory->dos + "\n"});
    }
    for (const auto& [target, staged] : stage.files) {
        StagedFile& file = *staged;
        std::string after, before;
        if (!FinalBytes(file, after)) continue;
        bool present = ReadWholeFile(target, before);
        if (!present) {
            // Profile entries that leave no bytes, with no file on the drive, make nothing worth
            // listing. An empty file written through a handle has byEntries off and is listed as
            // new with size 0.
            if (file.byEntries && after.empty()) continue;
            changes.push_back({file.dos, "new " + file.dos + " " + std::to_string(after.size()) + "\n"});
            continue;
        }
        // A file rewritten with the bytes it had is no change.
        if (before == after) continue;
        changes.push_back({file.dos, ChangedLines(file.dos, before, after)});
    }
    // Directories and files were gathered apart, so only this sort mixes them. A directory's path
    // is a prefix of what lies in it, so "C:\DIR" comes before "C:\DIR\FILE".
    std::sort(changes.begin(), changes.end(),
              [](const Change& x, const Change& y) { return x.dos < y.dos; });
    std::string out;
    for (const Change& change : changes) out += change.line;
    return out;
}

namespace {

// DIR/<drive letter>/<DOS path>, the components as DOS names them.
std::string PreviewPath(const std::string& directory, const std::string& dos) {
    // "C:\DIR\FILE" below "/tmp/p" becomes "/tmp/p/c/DIR/FILE". `dos` must begin with a capital
    // letter and a colon; copying starts at the backslash after them, which supplies the '/'
    // behind the drive letter.
    std::string out = directory;
    if (out.empty() || out.back() != '/') out += '/';
    out += static_cast<char>(dos[0] - 'A' + 'a');
    for (size_t i = 2; i < dos.size(); ++i) out += dos[i] == '\\' ? '/' : dos[i];
    return out;
}

// The folders of a path as the user named it, made where missing (the folders above a
// preview folder).
bool MakeFolders(const std::string& path, int& error) {
    std::string sofar;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        sofar = path.substr(0, slash);
        pos = slash + 1;
        // The part before a leading '/' is empty and there is nothing to make.
        if (sofar.empty()) continue;
        // Anything already there is passed, links to folders included, since these folders are the
        // user's own. A file in the way shows itself when the next level cannot be made beneath
        // it.
        if (mkdir(sofar.c_str(), 0777) != 0 && errno != EEXIST) {
            error = errno;
            return false;
        }
    }
    return true;
}

// The folders of a path below the preview folder `top`, made beneath it.
bool MakePreviewFolders(const std::string& top, const std::string& path, int& error) {
    // Begins past `top` and its '/', so `top` must have no '/' at its end and `path` must lie
    // below it. The last component is made as well: "/p/c/DIR" under "/p" makes "/p/c" and
    // "/p/c/DIR", so for a file the caller passes its parent.
    for (size_t slash = path.find('/', top.size() + 1);; slash = path.find('/', slash + 1)) {
        const std::string sofar = path.substr(0, slash);
        if (sys::Mkdir(sofar, 0777) != 0) {
            if (errno != EEXIST) {
                error = errno;
                return false;
            }
            if (LookAt(sofar, error) != AreaEntry::Folder) {
                // A plain file in the way sets no error in LookAt; the message still needs a
                // cause.
                if (error == 0) error = ENOTDIR;
                return false;
            }
        }
        if (slash == std::string::npos) return true;
    }
}

// The preview folder as an absolute path without "." or "..", no '/' at its end.
std::string PreviewFolderPath(const std::string& directory) {
    std::error_code ignored;
    // The ".." parts are resolved by the text alone, without looking at links. If no absolute path
    // can be formed the result is empty, which PreviewFolderRefused turns away.
    std::string path = std::filesystem::absolute(directory, ignored).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Why `path` cannot take a preview ("" when it can): it must be missing or an empty
// folder, not a link, and no drive folder. With `folder`, an existing folder is opened
// (without following a link) into it.
std::string PreviewFolderRefused(const std::string& directory, const std::string& path,
                                 sys::Fd* folder) {
    const std::string wanted = "; give a folder that does not exist yet or an empty one";
    if (path.empty() || path == "/") return "--preview " + directory + " cannot take a preview" + wanted;
    // Refuses a folder that is a drive folder or has one somewhere beneath it; a folder inside a
    // drive is not refused here.
    for (const auto& [letter, root] : State().roots)
        if (root == path || sys::Inside(root, path))
            return "--preview " + directory + " holds the folder of drive " + letter + ":" + wanted;
    struct stat st {};
    // A missing folder is fine, and `folder` then stays unopened; any other failure is a refusal.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string()
                               : "cannot use --preview " + directory + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "--preview " + directory + " is a link" + wanted;
    if (!S_ISDIR(st.st_mode)) return "--preview " + directory + " is not a folder" + wanted;
    // The checks above serve to word the refusal; the flags make sure that what is opened is a
    // folder and no link, even if the entry changed in between.
    sys::Fd opened(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return "cannot use --preview " + directory + ": " + std::strerror(errno);
    // The folder's entries, read from a descriptor of its own.
    DIR* listing = fdopendir(openat(opened.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing == nullptr) return "cannot use --preview " + directory + ": " + std::strerror(errno);
    bool empty = true;
    while (dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    // Closes the listing's own descriptor only; `opened` stays open to be handed to the caller.
    closedir(listing);
    if (!empty) return "--preview " + directory + " is not empty" + wanted;
    if (folder != nullptr) *folder = std::move(opened);
    return {};
}

}  // namespace

// Makes nothing and keeps nothing open, so the answer holds only for the moment;
// WriteStagedPreview asks again when it writes.
std::string PreviewFolderProblem(const std::string& directory) {
    return PreviewFolderRefused(directory, PreviewFolderPath(directory), nullptr);
}

RunOutcome WriteStagedPreview(const std::string& directory) {
    // Needs the run still staged: once it is discarded the view is empty. A failure partway leaves
    // in the folder what was written until then.
    const StagedView stage = ViewOfRun();
    int error = 0;
    // Holds `error` by reference, so the message gives the value at the time of the failure.
    auto failed = [&](const std::string& path) {
        return RunOutcome{kCommitFailedStatus,
                          "cannot write the preview " + path + ": " + AreaErrorText(error)};
    };
    // The folder is made now, or found empty, and everything is written beneath the
    // descriptor opened on it: a link someone puts into it meanwhile is never followed.
    const std::string top = PreviewFolderPath(directory);
    if (top.size() > 1 && !MakeFolders(HostParent(top), error)) return failed(directory);
    // A folder already there passes here, because the check below decides whether it is empty and
    // fit to use.
    if (top.size() > 1 && mkdir(top.c_str(), 0777) != 0 && errno != EEXIST) {
        error = errno;
        return failed(directory);
    }
    sys::Fd folder;
    std::string refused = PreviewFolderRefused(directory, top, &folder);
    if (!refused.empty()) return {kUsageErrorStatus, refused};
    sys::AddRoot(top, std::move(folder));
    // Takes the root off again on every way out, the early returns included. It refers to `top`,
    // which is declared before it and so outlives it.
    struct Registered {
        const std::string& path;
        ~Registered() { sys::RemoveRoot(path); }
    } registered{top};
    for (const auto& [target, made] : stage.directories) {
        std::string path = PreviewPath(top, made->dos);
        if (!MakePreviewFolders(top, path, error)) return failed(path);
    }
    for (const auto& [target, staged] : stage.files) {
        StagedFile& file = *staged;
        std::string after, before;
        if (!FinalBytes(file, after)) continue;
        bool present = ReadWholeFile(target, before);
        // The same tests as in StagedChangeList, so the preview leaves out the files that the list
        // leaves out.
        if ((present && before == after) || (!present && file.byEntries && after.empty())) continue;
        std::string path = PreviewPath(top, file.dos);
        // A file may lie in a folder that the drive already has and the run did not make, so its
        // folders are made here too.
        if (!MakePreviewFolders(top, HostParent(path), error)) return failed(path);
        if (!sys::PutFile(path, after, DefaultFileMode(), error)) return failed(path);
    }
    return {};
}

}  // namespace host
