// The commit of a staged run through its journal, the rollback of a commit that cannot
// complete, the recovery of one a kill interrupted, the undo history, and the lock that
// keeps a second setup off an installation's drive folders.
//
// Everything in a drive's area may come from someone else: every path of it is reached
// beneath the drive folder without following a link, a link, FIFO, socket or device
// found there is refused, and a journal or history entry is acted on only when it is
// whole and names nothing but plain relative paths beneath its drive folders.
#include "platform/host/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>

#include "platform/host/drive.h"
#include "platform/host/drives.h"
#include "platform/host/staging.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/fd.h"
#include "platform/host/sys/mtime.h"

namespace host {

// ---- Small file-system helpers ---------------------------------------------------------

namespace {

// True when a file or folder of the area (or of a drive) lies at `path`: a link, FIFO or
// anything else refused counts as none.
bool IsFile(const std::string& path, struct stat* st = nullptr) {
    int ignored = 0;
    return LookAt(path, ignored, st) == AreaEntry::File;
}

bool IsThere(const std::string& path) {
    int ignored = 0;
    return LookAt(path, ignored) != AreaEntry::Missing;
}

// Flushes many files to the disk. Each file system that holds many of them is flushed
// once, whole (one writeback of all and one flush of its journal and of the disk's cache
// instead of one per file); on one that holds a few, the writeback of each is started
// first, so the disk takes them together, and then each is flushed on its own. A file's
// file system is its folder's: one look per folder. `failed` gets the index of a file
// that could not be flushed.
bool SyncFiles(const std::vector<std::string>& paths, int& error, size_t& failed) {
    constexpr size_t kWholeFileSystem = 8;
    auto fail = [&](size_t i, int fd) {
        error = errno;
        failed = i;
        if (fd >= 0) close(fd);
        return false;
    };
    std::map<dev_t, std::vector<size_t>> byDevice;  // file system -> indexes in paths
    std::map<std::string, dev_t> folders;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string folder = HostParent(paths[i]);
        auto known = folders.find(folder);
        if (known == folders.end()) {
            struct stat st {};
            if (sys::Lstat(folder, st) != 0) return fail(i, -1);
            known = folders.emplace(folder, st.st_dev).first;
        }
        byDevice[known->second].push_back(i);
    }
    for (const auto& [device, members] : byDevice) {
        if (members.size() >= kWholeFileSystem) {
            const size_t i = members.front();
            int fd = OpenInArea(paths[i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0 || syncfs(fd) != 0) return fail(i, fd);
            close(fd);
            continue;
        }
        std::vector<int> descriptors;
        for (size_t i : members) {
            int fd = OpenInArea(paths[i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) {
                const int saved = errno;
                for (int held : descriptors) close(held);
                errno = saved;
                return fail(i, -1);
            }
            // Only a start: where the file system has no such call, the flush does it all.
            sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            descriptors.push_back(fd);
        }
        for (size_t k = 0; k < members.size(); ++k) {
            if (fsync(descriptors[k]) != 0) {
                const int saved = errno;
                for (size_t j = k; j < descriptors.size(); ++j) close(descriptors[j]);
                errno = saved;
                return fail(members[k], -1);
            }
            close(descriptors[k]);
        }
    }
    return true;
}

// The drive folders of the configuration, each once.
std::vector<std::pair<char, std::string>> MappedFolders() {
    std::vector<std::pair<char, std::string>> folders;
    std::set<std::string> seen;
    for (const auto& [letter, root] : State().roots)
        if (seen.insert(root).second) folders.emplace_back(letter, root);
    return folders;
}

bool IsMappedFolder(const std::string& folder) {
    for (const auto& [letter, root] : State().roots)
        if (root == folder) return true;
    return false;
}

// The names of a folder held open, in byte order.
std::vector<std::string> NamesIn(int folderFd) {
    std::vector<std::string> names;
    DIR* dir = fdopendir(openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Removes `name` in the folder held open, and all below it, reaching each entry from its
// folder's descriptor: a link is removed itself, never followed. Deeper than `depth`
// folders, what is left stays.
void RemoveAt(int folderFd, const std::string& name, int depth) {
    struct stat st {};
    if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(folderFd, name.c_str(), 0);
        return;
    }
    if (depth > 0) {
        sys::Fd inner(openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner)
            for (const std::string& entry : NamesIn(inner.get())) RemoveAt(inner.get(), entry, depth - 1);
    }
    unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
}

std::string TimeStamp() {
    time_t now = time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

std::vector<std::string> FolderNames(const std::string& folder) {
    sys::Fd opened(OpenInArea(folder, O_RDONLY | O_DIRECTORY));
    return opened ? NamesIn(opened.get()) : std::vector<std::string>();
}

void RemoveTree(const std::string& path) {
    constexpr int kDepth = 256;
    const std::string parent = HostParent(path);
    const std::string leaf = path.substr(path.find_last_of('/') + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return;
    // The folder that holds it reached beneath its root; a root itself is never removed.
    if (!sys::Beneath(parent)) return;
    sys::Fd folder(OpenInArea(parent, O_PATH | O_DIRECTORY));
    if (!folder) return;
    RemoveAt(folder.get(), leaf, kDepth);
}

bool SafeRelative(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(pos, slash - pos);
        if (name.empty() || name == "." || name == "..") return false;
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F) return false;
        // Nothing in an area (the drive's own, or a mount point's): no DOS path reaches
        // one, in any case of its name.
        if (FoldCase(name) == FoldCase(kAreaName)) return false;
        pos = slash + 1;
    }
    return true;
}

void Warn(const std::string& text) { std::cerr << "trksetup: warning: " << text << std::endl; }

namespace {

// Renames an entry of the area to `<name>.broken-<time>` (links and all, never followed);
// the new name, or "" with errno.
std::string PutAside(const std::string& path) {
    const std::string stamp = TimeStamp();
    for (int n = 1; n < 100; ++n) {
        std::string aside = path + ".broken-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        int renamed = sys::RenameNoReplace(path, aside);
        if (renamed != 0 && errno == EINVAL) {
            // A file system without a rename that keeps what is there: a link, then the old name gone.
            renamed = sys::Link(path, aside);
            if (renamed == 0) sys::Unlink(path);
        }
        if (renamed == 0) {
            sys::SyncParent(path);
            return aside;
        }
        if (errno != EEXIST) break;
    }
    return {};
}

}  // namespace

std::string SetAside(const std::string& path, const std::string& what, const std::string& why) {
    std::string aside = PutAside(path);
    if (!aside.empty()) {
        Warn(what + " " + path + " is not whole (" + why + "): it was never committed; set aside as " + aside);
    } else {
        Warn(what + " " + path + " is not whole (" + why + "): it was never committed, and is passed over (" +
             AreaErrorText(errno) + ")");
    }
    return aside;
}

// ---- The seams ---------------------------------------------------------------------------

namespace {
CommitSeam theCommitSeam = nullptr;
}  // namespace

void SetCommitSeam(CommitSeam seam) { theCommitSeam = seam; }

bool CommitStep() { return theCommitSeam == nullptr || theCommitSeam(); }

// ---- Line formats ------------------------------------------------------------------------

std::string EscapeField(const std::string& text) {
    if (text.empty()) return "-";
    if (text == "-") return "%2D";
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == '%' || c == 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string UnescapeField(const std::string& text) {
    if (text == "-") return {};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A field as EscapeField wrote it; false for anything it never writes (a '%' without two
// hex digits, an empty field).
bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    if (text == "-") return true;
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

}  // namespace

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t blank = line.find(' ', pos);
        if (blank == std::string::npos) blank = line.size();
        fields.push_back(line.substr(pos, blank - pos));
        pos = blank + 1;
    }
    return fields;
}

std::string LineSum(std::string_view text) {
    // FNV-1a, 64 bits: enough to tell a torn or mixed file from the one written.
    unsigned long long hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char out[20];
    std::snprintf(out, sizeof out, "%016llx", hash);
    return out;
}

namespace {

// One name of a folder, no way up or down.
bool SafeName(const std::string& name) {
    return SafeRelative(name) && name.find('/') == std::string::npos;
}

bool Digits(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size() || count == 0) return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A run id: "YYYYMMDD-HHMMSS", the local time of the commit, with "-N" (N from 2) for a
// later run of the same second; the ids of an older history are numbers.
bool IsRunId(const std::string& id) {
    if (Digits(id, 0, id.size()) && id.size() <= 20) return true;
    if (id.size() < 15 || !Digits(id, 0, 8) || id[8] != '-' || !Digits(id, 9, 6)) return false;
    return id.size() == 15 || (id[15] == '-' && id.size() <= 25 && Digits(id, 16, id.size() - 16));
}

// The order of the runs: an older history's numbers first, then by time and count.
struct RunIdKey {
    bool timed = false;
    std::string base;
    unsigned long long count = 0;
};
RunIdKey KeyOfRun(const std::string& id) {
    RunIdKey key;
    key.timed = id.size() >= 15 && id[8] == '-';
    key.base = key.timed ? id.substr(0, 15) : std::string(20 - std::min<size_t>(id.size(), 20), '0') + id;
    key.count = key.timed ? (id.size() > 16 ? std::strtoull(id.c_str() + 16, nullptr, 10) : 1) : 0;
    return key;
}

bool IsDriveField(const std::string& field) {
    return field.size() == 1 && field[0] >= 'A' && field[0] <= 'Z';
}

// A drive folder as the files name it: an absolute path, no control byte.
bool IsFolderPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// A whole number as the formats write it.
template <typename Number>
bool ParseNumber(const std::string& text, Number& value, bool maySign) {
    size_t start = maySign && !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == start || text.size() > 21 ||
        text.find_first_not_of("0123456789", start) != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    if constexpr (std::is_signed_v<Number>) {
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno != 0) return false;
        value = static_cast<Number>(v);
    } else {
        unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (errno != 0) return false;
        value = static_cast<Number>(v);
    }
    return true;
}

const char* const kStepNames[] = {"mkdir", "put", "profile", "restore", "remove", "rmdir", "image"};

constexpr const char* kJournalHeader = "TRKSETUP JOURNAL 2";
constexpr const char* kMountsJournalHeader = "TRKSETUP JOURNAL 3";  // with mount lines
constexpr const char* kImagesJournalHeader = "TRKSETUP JOURNAL 4";  // with image steps (and mounts)
constexpr const char* kOldJournalHeader = "TRKSETUP JOURNAL 1";
constexpr const char* kHistoryHeader = "TRKSETUP RUN 2";
constexpr const char* kMountsHistoryHeader = "TRKSETUP RUN 3";
constexpr const char* kOldHistoryHeader = "TRKSETUP RUN 1";

// The lines of a file in one of the formats, checked whole: the header (`header`, or
// `mountsHeader`, the version that names mount points, or `oldHeader`, the first version,
// written without a checksum), the end line, and before it the checksum line of every
// byte before that line. `lines` gets the lines between the header and the checksum (or
// the end), `mounts` whether it is the version with mount points; false with `why` when
// the file is not whole. `imagesHeader`, when given, is the version with image steps
// (and mount points): `images` tells it.
bool WholeLines(const std::string& text, const char* header, const char* mountsHeader,
                const char* oldHeader, std::vector<std::string>& lines, bool& mounts,
                std::string& why, const char* imagesHeader = nullptr, bool* images = nullptr) {
    lines.clear();
    if (text.empty()) {
        why = "it is empty";
        return false;
    }
    std::vector<std::string> all = SplitLines(text);
    const bool withImages = imagesHeader != nullptr && !all.empty() && all.front() == imagesHeader;
    if (all.empty() ||
        (all.front() != header && all.front() != mountsHeader && all.front() != oldHeader && !withImages)) {
        why = "no header line";
        return false;
    }
    mounts = all.front() == mountsHeader || withImages;
    if (images != nullptr) *images = withImages;
    if (all.back() != "end") {
        why = "no end line";
        return false;
    }
    size_t last = all.size() - 1;  // the end line
    if (all.front() != oldHeader) {
        // The checksum line: the last line before the end line.
        size_t endAt = text.rfind("\nend");
        size_t sumAt = endAt == std::string::npos || endAt == 0 ? std::string::npos
                                                                 : text.rfind('\n', endAt - 1);
        if (last < 2 || all[last - 1].rfind("sum ", 0) != 0 || sumAt == std::string::npos) {
            why = "no checksum line";
            return false;
        }
        if (all[last - 1] != "sum " + LineSum(std::string_view(text).substr(0, sumAt + 1))) {
            why = "its checksum does not match its lines";
            return false;
        }
        --last;
    }
    lines.assign(all.begin() + 1, all.begin() + static_cast<std::ptrdiff_t>(last));
    return true;
}

std::string Sealed(std::string body) {
    body += "sum " + LineSum(body) + "\n";
    body += "end\n";
    return body;
}

// A stage folder's name as the journal names it: `stage` or `stage-...`.
bool IsStageName(const std::string& name) {
    return SafeName(name) && (name == "stage" || name.rfind("stage-", 0) == 0);
}

}  // namespace

std::string FormatJournal(const Journal& journal) {
    bool mounts = false, images = false;
    for (const auto& [drive, points] : journal.mounts) mounts = mounts || !points.empty();
    for (const JournalStep& step : journal.steps) images = images || step.kind == JournalStep::WriteImage;
    // A journal without image steps keeps the version an older program reads.
    std::string out =
        std::string(images ? kImagesJournalHeader : mounts ? kMountsJournalHeader : kJournalHeader) + "\n";
    out += "id " + journal.id + "\n";
    out += std::string("kind ") + (journal.undo ? "undo" : "run") + "\n";
    out += std::string("state ") + (journal.rollback ? "rollback" : "commit") + "\n";
    out += "time " + EscapeField(journal.time) + "\n";
    out += std::string("home ") + journal.home + "\n";
    for (const auto& [drive, folder] : journal.folders)
        out += std::string("folder ") + drive + " " + EscapeField(folder) + "\n";
    for (const auto& [drive, stage] : journal.stages)
        out += std::string("stage ") + drive + " " + EscapeField(stage) + "\n";
    for (const auto& [drive, points] : journal.mounts)
        for (const auto& [mount, stage] : points)
            out += std::string("mount ") + drive + " " + EscapeField(mount) + " " + EscapeField(stage) + "\n";
    for (const JournalStep& step : journal.steps) {
        out += std::string("step ") + kStepNames[step.kind] + " " + step.drive + " " +
               EscapeField(step.path) + " " + EscapeField(step.dos) + " " +
               EscapeField(step.staged) + " " + EscapeField(step.entries) + " " +
               EscapeField(step.keep) + " " + EscapeField(step.aside) + " " +
               (step.fresh ? "fresh" : "old") + "\n";
    }
    return Sealed(std::move(out));
}

bool ParseJournal(const std::string& text, Journal& journal, std::string* why) {
    journal = Journal{};
    std::string reason;
    auto broken = [&](const std::string& what) {
        if (why != nullptr) *why = what;
        journal = Journal{};
        return false;
    };
    std::vector<std::string> lines;
    bool mounts = false, images = false;
    if (!WholeLines(text, kJournalHeader, kMountsJournalHeader, kOldJournalHeader, lines, mounts, reason,
                    kImagesJournalHeader, &images))
        return broken(reason);
    std::set<std::string> seen;
    std::set<char> imaged;  // the drives of the image steps so far
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        const std::string& word = f[0];
        const std::string bad = "line " + std::to_string(i + 2) + " does not parse";
        auto once = [&] { return seen.insert(word).second; };
        if (word == "id" && f.size() == 2 && once() && IsRunId(f[1])) {
            journal.id = f[1];
        } else if (word == "kind" && f.size() == 2 && once() && (f[1] == "run" || f[1] == "undo")) {
            journal.undo = f[1] == "undo";
        } else if (word == "state" && f.size() == 2 && once() &&
                   (f[1] == "commit" || f[1] == "rollback")) {
            journal.rollback = f[1] == "rollback";
        } else if (word == "time" && f.size() == 2 && once()) {
            if (!Unescape(f[1], journal.time)) return broken(bad);
        } else if (word == "home" && f.size() == 2 && once() && IsDriveField(f[1])) {
            journal.home = f[1][0];
        } else if (word == "folder" && f.size() == 3 && IsDriveField(f[1])) {
            std::string folder;
            if (!Unescape(f[2], folder) || !IsFolderPath(folder) || journal.folders.count(f[1][0]) != 0)
                return broken(bad);
            journal.folders[f[1][0]] = folder;
        } else if (word == "stage" && f.size() == 3 && IsDriveField(f[1])) {
            std::string stage;
            if (!Unescape(f[2], stage) || !IsStageName(stage) || journal.stages.count(f[1][0]) != 0)
                return broken(bad);
            if (journal.folders.count(f[1][0]) == 0) return broken("a drive without its folder line");
            journal.stages[f[1][0]] = stage;
        } else if (word == "mount" && mounts && f.size() == 4 && IsDriveField(f[1])) {
            // A mount point inside the drive folder and its stage folder (none: "-").
            std::string mount, stage;
            if (!Unescape(f[2], mount) || !Unescape(f[3], stage) || (!stage.empty() && !IsStageName(stage)))
                return broken(bad);
            if (!SafeRelative(mount)) return broken("a mount point that is no plain path in its drive folder");
            if (journal.folders.count(f[1][0]) == 0) return broken("a drive without its folder line");
            if (!journal.mounts[f[1][0]].emplace(mount, stage).second) return broken(bad);
        } else if (word == "step" && f.size() == 10 && IsDriveField(f[2]) &&
                   (f[9] == "fresh" || f[9] == "old")) {
            JournalStep step;
            auto kind = std::find(std::begin(kStepNames), std::end(kStepNames), f[1]);
            if (kind == std::end(kStepNames)) return broken(bad);
            step.kind = static_cast<JournalStep::Kind>(kind - std::begin(kStepNames));
            step.drive = f[2][0];
            step.fresh = f[9] == "fresh";
            if (!Unescape(f[3], step.path) || !Unescape(f[4], step.dos) || !Unescape(f[5], step.staged) ||
                !Unescape(f[6], step.entries) || !Unescape(f[7], step.keep) || !Unescape(f[8], step.aside))
                return broken(bad);
            if (journal.folders.count(step.drive) == 0) return broken("a drive without its folder line");
            if (step.kind == JournalStep::WriteImage) {
                // The image steps come after every step of the drives, once a drive, and
                // name nothing but their drive.
                if (!images || !step.path.empty() || !step.staged.empty() || !step.entries.empty() ||
                    !step.keep.empty() || !step.aside.empty() || step.fresh || !imaged.insert(step.drive).second)
                    return broken(bad);
                journal.steps.push_back(step);
                continue;
            }
            if (!imaged.empty()) return broken("a step after the image steps");
            // Every name stays inside its folder; each step has the names it uses.
            const bool puts = step.kind == JournalStep::PutFile || step.kind == JournalStep::PutProfile;
            if (!SafeRelative(step.path)) return broken("a path that is no plain path in its drive folder");
            if ((puts || !step.staged.empty()) && !SafeRelative(step.staged))
                return broken("a staged name that is no plain path in its stage folder");
            const bool needsKeep = puts || step.kind == JournalStep::RestoreFile;
            const bool needsAside = step.kind == JournalStep::RestoreFile || step.kind == JournalStep::RemoveFile;
            const bool needsEntries = step.kind == JournalStep::PutProfile;
            if ((needsKeep || !step.keep.empty()) && !SafeName(step.keep)) return broken(bad);
            if ((needsAside || !step.aside.empty()) && !SafeName(step.aside)) return broken(bad);
            if ((needsEntries || !step.entries.empty()) && !SafeName(step.entries)) return broken(bad);
            journal.steps.push_back(step);
        } else {
            return broken(bad);
        }
    }
    if (journal.id.empty()) return broken("no id line");
    if (journal.home == 0 || journal.folders.count(journal.home) == 0)
        return broken("a drive without its folder line");
    // A file put in place comes from the stage folder of its place.
    for (const JournalStep& step : journal.steps) {
        if (step.kind != JournalStep::PutFile && step.kind != JournalStep::PutProfile) continue;
        auto points = journal.mounts.find(step.drive);
        const std::string mount = points == journal.mounts.end() ? std::string() : MountHolding(points->second, step.path);
        const bool staged = mount.empty() ? journal.stages.count(step.drive) != 0 : !points->second.at(mount).empty();
        if (!staged) return broken(mount.empty() ? "a drive without its stage line" : "a mount point without its stage");
    }
    return true;
}

std::string FormatHistory(const History& history) {
    bool mounts = false;
    for (const auto& [drive, points] : history.mounts) mounts = mounts || !points.empty();
    std::string out = std::string(mounts ? kMountsHistoryHeader : kHistoryHeader) + "\n";
    out += "id " + history.id + "\n";
    out += "time " + EscapeField(history.time) + "\n";
    for (const auto& [drive, folder] : history.folders)
        out += std::string("folder ") + drive + " " + EscapeField(folder) + "\n";
    for (const auto& [drive, points] : history.mounts)
        for (const std::string& mount : points) out += std::string("mount ") + drive + " " + EscapeField(mount) + "\n";
    for (const HistoryEntry& entry : history.entries) {
        static const char* const kinds[] = {"dir", "new", "changed"};
        out += std::string(kinds[entry.kind]) + " " + entry.drive + " " + EscapeField(entry.path) +
               " " + EscapeField(entry.dos) + " " + EscapeField(entry.keep) + " " +
               std::to_string(entry.ino) + " " + std::to_string(entry.size) + " " +
               std::to_string(entry.mtimeNs) + "\n";
    }
    return Sealed(std::move(out));
}

bool ParseHistory(const std::string& text, History& history, std::string* why) {
    history = History{};
    std::string reason;
    auto broken = [&](const std::string& what) {
        if (why != nullptr) *why = what;
        history = History{};
        return false;
    };
    std::vector<std::string> lines;
    bool mounts = false;
    if (!WholeLines(text, kHistoryHeader, kMountsHistoryHeader, kOldHistoryHeader, lines, mounts, reason))
        return broken(reason);
    bool haveId = false, haveTime = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        const std::string bad = "line " + std::to_string(i + 2) + " does not parse";
        if (f[0] == "id" && f.size() == 2 && !haveId && IsRunId(f[1])) {
            history.id = f[1];
            haveId = true;
        } else if (f[0] == "time" && f.size() == 2 && !haveTime) {
            if (!Unescape(f[1], history.time)) return broken(bad);
            haveTime = true;
        } else if (f[0] == "folder" && f.size() == 3 && IsDriveField(f[1])) {
            std::string folder;
            if (!Unescape(f[2], folder) || !IsFolderPath(folder) || history.folders.count(f[1][0]) != 0)
                return broken(bad);
            history.folders[f[1][0]] = folder;
        } else if (f[0] == "mount" && mounts && f.size() == 3 && IsDriveField(f[1])) {
            std::string mount;
            if (!Unescape(f[2], mount)) return broken(bad);
            if (!SafeRelative(mount)) return broken("a mount point that is no plain path in its drive folder");
            if (history.folders.count(f[1][0]) == 0) return broken("a drive without its folder line");
            if (!history.mounts[f[1][0]].insert(mount).second) return broken(bad);
        } else if ((f[0] == "dir" || f[0] == "new" || f[0] == "changed") && f.size() == 8 &&
                   IsDriveField(f[1])) {
            HistoryEntry entry;
            entry.kind = f[0] == "dir" ? HistoryEntry::Directory
                         : f[0] == "new" ? HistoryEntry::NewFile
                                         : HistoryEntry::ChangedFile;
            entry.drive = f[1][0];
            if (!Unescape(f[2], entry.path) || !Unescape(f[3], entry.dos) || !Unescape(f[4], entry.keep) ||
                !ParseNumber(f[5], entry.ino, false) || !ParseNumber(f[6], entry.size, false) ||
                !ParseNumber(f[7], entry.mtimeNs, true))
                return broken(bad);
            if (history.folders.count(entry.drive) == 0) return broken("a drive without its folder line");
            if (!SafeRelative(entry.path)) return broken("a path that is no plain path in its drive folder");
            if ((entry.kind == HistoryEntry::ChangedFile || !entry.keep.empty()) && !SafeName(entry.keep))
                return broken(bad);
            history.entries.push_back(entry);
        } else {
            return broken(bad);
        }
    }
    if (!haveId) return broken("no id line");
    return true;
}

// ---- Ids and times -------------------------------------------------------------------------

std::string NowText() {
    time_t now = time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool RunIdBefore(const std::string& a, const std::string& b) {
    RunIdKey x = KeyOfRun(a), y = KeyOfRun(b);
    return std::tie(x.timed, x.base, x.count) < std::tie(y.timed, y.base, y.count);
}

std::vector<std::string> RunIdsIn(const std::string& area) {
    std::vector<std::string> ids;
    for (const std::string& name : FolderNames(area + "/history"))
        if (IsRunId(name)) ids.push_back(name);
    std::sort(ids.begin(), ids.end(), RunIdBefore);
    return ids;
}

std::string NewRunId(const std::string& area) {
    time_t now = time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    const std::string id = text;
    // Later than every run of the history and every undo folder left: a run in the same
    // second as the newest (or after the clock was set back) counts on from it.
    std::string newest;
    for (const char* folder : {"/history", "/undo"})
        for (const std::string& name : FolderNames(area + folder))
            if (IsRunId(name) && (newest.empty() || RunIdBefore(newest, name))) newest = name;
    if (newest.empty() || RunIdBefore(newest, id)) return id;
    const RunIdKey key = KeyOfRun(newest);
    return key.base + "-" + std::to_string(key.count + 1);
}

bool IsHistoryName(const std::string& name) { return IsRunId(name); }

// ---- Running a journal -----------------------------------------------------------------------

namespace {

// What a file a step put in place was when it was put there: the same file, renamed.
struct PutFacts {
    struct stat st {};
    bool kept = false;  // the file it replaced is kept in the undo folder
};

struct Places {
    const Journal& journal;
    // What this pass over the journal checked or made already: the folders its steps
    // change, the undo folders, and the files put in place.
    std::set<std::string> checkedParents = {};
    std::set<std::string> undoFolders = {};
    std::map<const JournalStep*, PutFacts> put = {};
    std::string folder(char drive) const { return journal.folders.at(drive); }
    std::string area(char drive) const { return AreaOf(folder(drive)); }
    // The place of a step: the innermost mount point the journal names that holds its
    // path, or "" for its drive folder.
    std::string mount(const JournalStep& step) const {
        auto points = journal.mounts.find(step.drive);
        return points == journal.mounts.end() ? std::string() : MountHolding(points->second, step.path);
    }
    std::string area(char drive, const std::string& mount) const {
        return AreaOf(PlaceFolder(folder(drive), mount));
    }
    // The places the journal names, each drive folder and each mount point.
    std::vector<std::pair<char, std::string>> all() const {
        std::vector<std::pair<char, std::string>> places;
        for (const auto& [drive, root] : journal.folders) {
            places.emplace_back(drive, std::string());
            auto points = journal.mounts.find(drive);
            if (points != journal.mounts.end())
                for (const auto& [mount, stage] : points->second) places.emplace_back(drive, mount);
        }
        return places;
    }
    std::string stage(char drive, const std::string& mount) const {
        if (mount.empty()) {
            auto it = journal.stages.find(drive);
            return it == journal.stages.end() ? std::string() : area(drive) + "/" + it->second;
        }
        const std::string& name = journal.mounts.at(drive).at(mount);
        return name.empty() ? std::string() : area(drive, mount) + "/" + name;
    }
    std::string stage(const JournalStep& step) const { return stage(step.drive, mount(step)); }
    std::string staged(const JournalStep& step) const { return stage(step) + "/" + step.staged; }
    std::string undo(char drive, const std::string& mount) const {
        return area(drive, mount) + "/undo/" + journal.id;
    }
    std::string undo(const JournalStep& step) const { return undo(step.drive, mount(step)); }
    std::string target(const JournalStep& step) const { return folder(step.drive) + "/" + step.path; }
    std::string journalFile() const { return area(journal.home) + "/journal"; }
    std::string historyFile() const { return area(journal.home) + "/history/" + journal.id; }
};

// The folder a step changes must be the one the journal names, reached beneath its
// drive folder without a link.
bool ReachedFolder(const std::string& folder, int& error) {
    sys::Fd opened(OpenInArea(folder, O_PATH | O_DIRECTORY));
    if (!opened) {
        error = errno;
        return false;
    }
    return true;
}

bool CheckParent(Places& places, const JournalStep& step, int& error) {
    std::string parent = HostParent(places.target(step));
    if (places.checkedParents.count(parent) != 0) return true;
    if (!ReachedFolder(parent, error)) return false;
    if (!WritableFolder(parent)) {
        error = EACCES;
        return false;
    }
    places.checkedParents.insert(parent);
    return true;
}

bool MakeUndoFolder(Places& places, const JournalStep& step, int& error) {
    const std::string undo = places.undo(step);
    if (places.undoFolders.count(undo) != 0) return true;
    const std::string area = places.area(step.drive, places.mount(step));
    if (!MakeAreaFolder(area, error) || !MakeAreaFolder(area + "/undo", error) || !MakeAreaFolder(undo, error))
        return false;
    // The folders' names durable before a link into them is relied on.
    sys::SyncParent(area);
    sys::SyncParent(area + "/undo");
    sys::SyncParent(undo);
    places.undoFolders.insert(undo);
    return true;
}

// `error` for an entry that is there but is no file.
bool NoFile(AreaEntry entry, int& error) {
    if (entry == AreaEntry::Folder) error = EISDIR;
    return false;
}

// Links `target` as `keep`, unless `keep` already is that file. `kept` tells whether
// there was a file to keep.
bool KeepAs(const std::string& target, const std::string& keep, int& error, bool* kept = nullptr) {
    struct stat t {}, k {};
    if (kept != nullptr) *kept = false;
    AreaEntry there = LookAt(target, error, &t);
    if (there == AreaEntry::Missing) return true;
    if (there != AreaEntry::File) return NoFile(there, error);
    if (kept != nullptr) *kept = true;
    AreaEntry old = LookAt(keep, error, &k);
    if (old == AreaEntry::File) {
        if (k.st_ino == t.st_ino && k.st_dev == t.st_dev) return true;
        if (sys::Unlink(keep) != 0) {
            error = errno;
            return false;
        }
    } else if (old != AreaEntry::Missing) {
        return NoFile(old, error);
    }
    if (sys::Link(target, keep) != 0) {
        error = errno;
        return false;
    }
    // The kept link durable before the rename over the target: a power cut that keeps the
    // rename must keep the bytes it replaced under their undo name.
    if (!sys::SyncParent(keep)) {
        error = errno;
        return false;
    }
    return true;
}

bool MakeDirectoryStep(Places& places, const JournalStep& step, const std::string& target, int& error) {
    AreaEntry there = LookAt(target, error);
    if (there == AreaEntry::Folder) return true;
    if (there != AreaEntry::Missing) {
        if (there == AreaEntry::File) error = EEXIST;
        return false;
    }
    if (!CheckParent(places, step, error)) return false;
    if (sys::Mkdir(target, 0777) != 0) {
        error = errno;
        return false;
    }
    // The new folder's name durable before anything is renamed into it.
    if (!sys::SyncParent(target)) {
        error = errno;
        return false;
    }
    return true;
}

bool PutFileStep(Places& places, const JournalStep& step, const std::string& target,
                 const std::string& undo, int& error) {
    const std::string staged = places.staged(step);
    PutFacts facts;
    AreaEntry there = LookAt(staged, error, &facts.st);
    if (there == AreaEntry::Missing) return true;  // renamed into place before
    if (there != AreaEntry::File) return NoFile(there, error);
    if (!CheckParent(places, step, error) || !MakeUndoFolder(places, step, error) ||
        !KeepAs(target, undo + "/" + step.keep, error, &facts.kept))
        return false;
    if (sys::Rename(staged, target) != 0) {
        error = errno;
        return false;
    }
    places.put[&step] = facts;
    return true;
}

bool PutProfileStep(Places& places, const JournalStep& step, const std::string& target,
                    const std::string& undo, int& error) {
    const std::string staged = places.staged(step);
    struct stat st {};
    AreaEntry there = LookAt(staged, error, &st);
    if (there == AreaEntry::Missing) return true;
    if (there != AreaEntry::File) return NoFile(there, error);
    if (!CheckParent(places, step, error) || !MakeUndoFolder(places, step, error)) return false;
    // The file the profile replaces must be one the undo folder can keep.
    AreaEntry old = LookAt(target, error);
    if (old != AreaEntry::Missing && old != AreaEntry::File) return NoFile(old, error);
    std::string text;
    std::vector<ProfileEntry> entries;
    if (!ReadAreaFile(places.stage(step) + "/" + step.entries, text, error)) return false;
    if (!ParseProfileEntries(text, entries)) {
        error = EIO;
        return false;
    }
    RemoveLeftoverProfileFiles(HostParent(target));
    ProfileReplacement replacement;
    replacement.target = target;
    replacement.directory = HostParent(target);
    replacement.newFile = staged;
    replacement.keepOld = undo + "/" + step.keep;
    ReplaceResult result = ReplaceProfile(replacement, entries, error);
    if (result == ReplaceResult::Failed) return false;
    if (result == ReplaceResult::Unchanged) sys::Unlink(staged);
    return true;
}

bool RestoreFileStep(Places& places, const JournalStep& step, const std::string& target,
                     const std::string& undo, int& error) {
    const std::string keep = undo + "/" + step.keep;
    AreaEntry there = LookAt(keep, error);
    if (there == AreaEntry::Missing) return true;
    if (there != AreaEntry::File) return NoFile(there, error);
    if (!CheckParent(places, step, error) || !KeepAs(target, undo + "/" + step.aside, error)) return false;
    if (sys::Rename(keep, target) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool RemoveFileStep(Places& places, const JournalStep& step, const std::string& target,
                    const std::string& undo, int& error) {
    AreaEntry there = LookAt(target, error);
    if (there == AreaEntry::Missing) return true;
    if (there != AreaEntry::File) return NoFile(there, error);
    if (!CheckParent(places, step, error) || !MakeUndoFolder(places, step, error)) return false;
    const std::string aside = undo + "/" + step.aside;
    AreaEntry old = LookAt(aside, error);
    if (old != AreaEntry::Missing && old != AreaEntry::File) return NoFile(old, error);
    if (sys::Rename(target, aside) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool RemoveDirectoryStep(Places& places, const JournalStep& step, const std::string& target, int& error) {
    if (LookAt(target, error) != AreaEntry::Folder) return true;
    if (!CheckParent(places, step, error)) return false;
    // A folder that holds files made since is left in place.
    if (sys::Rmdir(target) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
        error = errno;
        return false;
    }
    return true;
}

// Runs one step; each can run twice, and tells from the drive whether it ran.
bool ApplyStep(Places& places, const JournalStep& step, int& error) {
    const std::string target = places.target(step);
    const std::string undo = places.undo(step);
    switch (step.kind) {
        case JournalStep::MakeDirectory: return MakeDirectoryStep(places, step, target, error);
        case JournalStep::PutFile: return PutFileStep(places, step, target, undo, error);
        case JournalStep::PutProfile: return PutProfileStep(places, step, target, undo, error);
        case JournalStep::RestoreFile: return RestoreFileStep(places, step, target, undo, error);
        case JournalStep::RemoveFile: return RemoveFileStep(places, step, target, undo, error);
        case JournalStep::WriteImage: return true;  // RunJournal runs the image steps itself
        case JournalStep::RemoveDirectory: return RemoveDirectoryStep(places, step, target, error);
    }
    return true;
}

// What a rollback finds at a path: a link, FIFO or a way that needs a link is none of
// the program's making, and is passed over with a warning.
AreaEntry Found(const std::string& path) {
    int error = 0;
    AreaEntry entry = LookAt(path, error);
    if (entry == AreaEntry::Refused) Warn("passed over " + path + ": " + AreaErrorText(error));
    return entry;
}

// The folder a step changes, reached without a link. When it is not, the step never ran.
bool Confined(const Places& places, const JournalStep& step) {
    int error = 0;
    const std::string parent = HostParent(places.target(step));
    if (ReachedFolder(parent, error)) return true;
    if (error != ENOENT && error != ENOTDIR) Warn("passed over " + parent + ": " + AreaErrorText(error));
    return false;
}

// Takes a step back; false when that failed (what it would have put back stays kept).
bool RevertStep(const Places& places, const JournalStep& step) {
    const std::string target = places.target(step);
    const std::string undo = places.undo(step);
    switch (step.kind) {
        case JournalStep::MakeDirectory:
            if (Found(target) == AreaEntry::Folder && Confined(places, step)) sys::Rmdir(target);
            return true;
        case JournalStep::PutFile:
        case JournalStep::PutProfile: {
            if (Found(places.staged(step)) != AreaEntry::Missing) return true;  // never put
            const std::string keep = undo + "/" + step.keep;
            const bool kept = Found(keep) == AreaEntry::File;
            if (!kept && !(step.fresh && Found(target) == AreaEntry::File)) return true;
            if (!Confined(places, step)) return true;
            if (kept) return sys::Rename(keep, target) == 0;
            return sys::Unlink(target) == 0;
        }
        case JournalStep::RestoreFile: {
            const std::string keep = undo + "/" + step.keep, aside = undo + "/" + step.aside;
            if (Found(keep) != AreaEntry::Missing) return true;  // never restored
            if (!Confined(places, step)) return true;
            if (Found(target) == AreaEntry::File && sys::Link(target, keep) != 0) return false;
            if (Found(aside) == AreaEntry::File) return sys::Rename(aside, target) == 0;
            return sys::Unlink(target) == 0 || errno == ENOENT;
        }
        case JournalStep::RemoveFile: {
            const std::string aside = undo + "/" + step.aside;
            if (Found(aside) != AreaEntry::File) return true;
            if (!Confined(places, step)) return true;
            return sys::Rename(aside, target) == 0;
        }
        case JournalStep::WriteImage:  // RunJournal takes the image steps back itself
            return true;
        case JournalStep::RemoveDirectory:
            if (Found(target) != AreaEntry::Missing) return true;
            if (!Confined(places, step)) return true;
            return sys::Mkdir(target, 0777) == 0;
    }
    return true;
}

void SyncTouchedFolders(const Places& places) {
    std::set<std::string> folders;
    for (const JournalStep& step : places.journal.steps) {
        if (step.kind == JournalStep::WriteImage) continue;
        folders.insert(HostParent(places.target(step)));
        folders.insert(places.undo(step));
    }
    for (const std::string& folder : folders) SyncFolderOf(folder);
}

// Puts a file of the area in place: written, flushed, renamed, its folder flushed.
bool WriteAtomically(const std::string& path, const std::string& bytes, int& error) {
    if (!CommitStep()) {
        error = errno;
        return false;
    }
    return WriteWholeFile(path, bytes, 0600, error);
}

bool WriteHistory(const Places& places, int& error) {
    const Journal& journal = places.journal;
    History history;
    history.id = journal.id;
    history.time = journal.time;
    history.folders = journal.folders;
    for (const auto& [drive, points] : journal.mounts)
        for (const auto& [mount, stage] : points) history.mounts[drive].insert(mount);
    for (const JournalStep& step : journal.steps) {
        if (step.kind == JournalStep::WriteImage) continue;  // the cache's steps tell it
        HistoryEntry entry;
        entry.drive = step.drive;
        entry.path = step.path;
        entry.dos = step.dos;
        std::string target = places.target(step);
        struct stat st {};
        // A file this pass put in place is the staged file it renamed, as it was then.
        auto put = places.put.find(&step);
        if (step.kind == JournalStep::MakeDirectory) {
            entry.kind = HistoryEntry::Directory;
        } else if (put != places.put.end()) {
            st = put->second.st;
            if (put->second.kept) {
                entry.kind = HistoryEntry::ChangedFile;
                entry.keep = step.keep;
            } else if (step.fresh) {
                entry.kind = HistoryEntry::NewFile;
            } else {
                continue;
            }
        } else if (!IsFile(target, &st)) {
            continue;
        } else if (IsFile(places.undo(step) + "/" + step.keep)) {
            entry.kind = HistoryEntry::ChangedFile;
            entry.keep = step.keep;
        } else if (step.fresh) {
            entry.kind = HistoryEntry::NewFile;
        } else {
            continue;  // a profile the commit found as the run would leave it
        }
        if (entry.kind != HistoryEntry::Directory) {
            entry.ino = st.st_ino;
            entry.size = static_cast<unsigned long long>(st.st_size);
            entry.mtimeNs = sys::MtimeOf(st);
        }
        history.entries.push_back(entry);
    }
    if (history.entries.empty()) return true;
    if (!MakeAreaFolder(places.area(journal.home) + "/history", error)) return false;
    return WriteAtomically(places.historyFile(), FormatHistory(history), error);
}

// Forgets a run of the history: its entry and the files its undo kept.
void DropHistoryRun(const std::string& area, const std::string& id) {
    std::string file = area + "/history/" + id;
    std::string text;
    History history;
    int error = 0;
    if (ReadAreaFile(file, text, error) && ParseHistory(text, history)) {
        for (const auto& [drive, folder] : history.folders) {
            if (!IsMappedFolder(folder)) continue;
            RemoveTree(AreaOf(folder) + "/undo/" + id);
            for (const std::string& mount : history.mounts[drive])
                RemoveTree(AreaOf(PlaceFolder(folder, mount)) + "/undo/" + id);
        }
    }
    RemoveTree(area + "/undo/" + id);
    sys::Unlink(file);
}

void TrimHistory(const std::string& area) {
    std::vector<std::string> ids = RunIdsIn(area);
    for (size_t i = 0; i + kHistoryRuns < ids.size(); ++i) DropHistoryRun(area, ids[i]);
}

void RemoveStages(const Places& places) {
    for (const auto& [drive, mount] : places.all()) {
        const std::string stage = places.stage(drive, mount);
        if (stage.empty()) continue;
        RemoveTree(stage);
        if (!mount.empty()) sys::Rmdir(places.area(drive, mount));  // when nothing else is in it
    }
}

}  // namespace

bool WriteJournal(const Journal& journal, int& error) {
    Places places{journal};
    if (!MakeAreaFolder(places.area(journal.home), error)) return false;
    return WriteAtomically(places.journalFile(), FormatJournal(journal), error);
}

void AddImageSteps(Journal& journal) {
    std::set<char> changed;
    for (const JournalStep& step : journal.steps)
        if (step.kind != JournalStep::WriteImage) changed.insert(step.drive);
    for (char drive : changed) {
        if (!IsWritableImageCache(journal.folders.at(drive))) continue;
        JournalStep step;
        step.kind = JournalStep::WriteImage;
        step.drive = drive;
        step.dos = std::string(1, drive) + ":";
        journal.steps.push_back(step);
    }
}

RunOutcome RunJournal(Journal& journal, bool resumed) {
    Places places{journal};
    std::string message;
    const bool resumedRollback = journal.rollback;
    if (!journal.rollback) {
        int error = 0;
        const JournalStep* failed = nullptr;
        // The image steps run together, after the cache steps and the history: the images
        // of one commit are written (and, when one fails, taken back) as one, and nothing
        // after them can fail the commit (so an image is never written only to be taken
        // back again). A rollback removes the history it wrote.
        const JournalStep* imageStep = nullptr;
        std::set<std::string> caches;
        RunOutcome images;
        for (const JournalStep& step : journal.steps) {
            if (step.kind == JournalStep::WriteImage) {
                if (imageStep == nullptr) imageStep = &step;
                caches.insert(places.folder(step.drive));
                continue;
            }
            if (!CommitStep()) {
                error = errno;
                failed = &step;
                break;
            }
            if (!ApplyStep(places, step, error)) {
                failed = &step;
                break;
            }
        }
        std::string what;
        if (failed != nullptr) {
            what = failed->dos;
        } else {
            SyncTouchedFolders(places);
            if (!journal.undo && !WriteHistory(places, error)) what = "the undo history in " + places.area(journal.home);
        }
        if (what.empty() && imageStep != nullptr) {
            if (!CommitStep()) {
                error = errno;
                what = imageStep->dos;
            } else {
                images = WriteImagesOf(caches, resumed);
                if (images.status != 0) what = imageStep->dos;
            }
        }
        if (what.empty()) {
            if (journal.undo) {
                DropHistoryRun(places.area(journal.home), journal.id);
                // A history taken back to its start leaves no area behind.
                for (const auto& [drive, mount] : places.all()) {
                    RemoveTree(places.undo(drive, mount));
                    sys::Rmdir(places.area(drive, mount) + "/undo");
                    if (drive != journal.home || !mount.empty()) sys::Rmdir(places.area(drive, mount));
                }
                sys::Rmdir(places.area(journal.home) + "/history");
            } else {
                TrimHistory(places.area(journal.home));
            }
            if (CommitStep()) sys::Unlink(places.journalFile());
            SyncFolderOf(places.area(journal.home));
            RemoveStages(places);
            if (journal.undo) sys::Rmdir(places.area(journal.home));
            return {};
        }
        // An image that cannot be written says why (its commit put it back as it was).
        if (images.status != 0)
            message = (journal.undo ? "cannot undo: " : "") + images.message;
        else
            message = std::string(journal.undo ? "cannot undo: " : "cannot commit ") + what + ": " +
                      AreaErrorText(error);
        journal.rollback = true;
        int ignored = 0;
        WriteJournal(journal, ignored);
    } else {
        message = journal.undo ? "an interrupted undo that could not complete"
                               : "an interrupted commit that could not complete";
    }
    bool complete = true;
    for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
        // An image step that failed took its image back before it returned; one a kill
        // stopped left its rollback journal beside the image, which the start's settling
        // of the images writes back (the cache then matches the image again).
        if (step->kind == JournalStep::WriteImage) continue;
        CommitStep();  // a kill here: the next start completes the rollback
        if (!RevertStep(places, *step)) complete = false;
    }
    SyncTouchedFolders(places);
    if (!complete) {
        // What could not be put back stays in the journal for the next start.
        return {kCommitFailedStatus, message + "; some files could not be put back yet (" +
                                         places.journalFile() + " keeps them)"};
    }
    if (!journal.undo) {
        sys::Unlink(places.historyFile());
        for (const auto& [drive, mount] : places.all()) {
            RemoveTree(places.undo(drive, mount));
            if (!mount.empty()) {
                sys::Rmdir(places.area(drive, mount) + "/undo");
                sys::Rmdir(places.area(drive, mount));
            }
        }
    }
    sys::Unlink(places.journalFile());
    SyncFolderOf(places.area(journal.home));
    RemoveStages(places);
    // A rollback a kill interrupted, completed now: the journal is done, which is what a
    // recovery is for.
    if (resumedRollback) return {};
    return {kCommitFailedStatus, message + "; the drives are as they were before"};
}

// ---- The commit of the staged run ------------------------------------------------------------

namespace {

// The steps that make the run's new directories (each after the one holding it).
void AddDirectorySteps(const StagedView& stage, Journal& journal) {
    const Installed& state = State();
    for (const auto& [target, made] : stage.directories) {
        const StagedDirectory& directory = *made;
        if (IsThere(target)) continue;
        JournalStep step;
        step.kind = JournalStep::MakeDirectory;
        step.drive = directory.drive;
        step.path = RelativeToDrive(directory.drive, target);
        step.dos = directory.dos;
        if (!SafeRelative(step.path)) continue;
        journal.folders[step.drive] = state.roots.at(step.drive);
        journal.steps.push_back(step);
    }
}

// True when the drive's file holds the staged file's bytes and mode.
bool SameFile(const std::string& target, const std::string& data) {
    std::string before, after;
    struct stat a {}, b {};
    return sys::Lstat(target, a) == 0 && sys::Lstat(data, b) == 0 && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && ReadWholeFile(target, before) && ReadWholeFile(data, after) &&
           before == after;
}

// The staging folders of the drives the commit changes, each by its place.
void NameStageFolders(const StagedView& stage, Journal& journal) {
    for (const auto& [place, staging] : stage.folders) {
        const StageFolder& folder = *staging;
        if (journal.folders.count(folder.drive) == 0) continue;
        const std::string name = folder.folder.substr(folder.folder.find_last_of('/') + 1);
        if (folder.mount.empty())
            journal.stages[folder.drive] = name;
        else
            journal.mounts[folder.drive][folder.mount] = name;
    }
}

}  // namespace

RunOutcome CommitStaged() {
    if (!CurrentRun().active) return {};
    CloseAllFiles();
    WriteOutStagedProfiles();
    const Installed& state = State();
    const StagedView stage = ViewOfRun();
    Journal journal;
    journal.home = state.windows.drive;
    journal.folders[journal.home] = state.roots.at(journal.home);
    int error = 0;
    std::string failedName;
    auto prepareFailed = [&](const std::string& what) {
        RunOutcome outcome{kCommitFailedStatus, "cannot commit " + what + ": " + AreaErrorText(error) +
                                                    "; nothing was changed"};
        DiscardStaged();
        return outcome;
    };
    auto addDrive = [&](char drive) { journal.folders[drive] = state.roots.at(drive); };
    AddDirectorySteps(stage, journal);
    // Data files first, then the profiles that name them.
    unsigned entriesFiles = 0, kept = 0;
    // The staged bytes the journal will name, flushed together once all are known.
    std::vector<std::string> toSync, toSyncNames;
    for (bool profiles : {false, true}) {
        for (const auto& [target, staged] : stage.files) {
            const StagedFile& file = *staged;
            if (file.profileWritten != profiles) continue;
            JournalStep step;
            step.drive = file.drive;
            step.path = RelativeToDrive(file.drive, target);
            step.dos = file.dos;
            // The staging folder of the file's place: its drive folder or a mount point.
            auto place = stage.folders.find(PlaceFolder(state.roots.at(file.drive), file.mount));
            if (place == stage.folders.end()) continue;
            const std::string& folder = place->second->folder;
            if (file.data.compare(0, folder.size() + 1, folder + "/") != 0) continue;
            step.staged = file.data.substr(folder.size() + 1);
            char keep[16];
            std::snprintf(keep, sizeof keep, "o%06u", ++kept);
            step.keep = keep;
            step.fresh = !IsThere(target);
            if (!SafeRelative(step.path) || !IsFile(file.data)) continue;
            if (!CommitStep()) {
                error = errno;
                return prepareFailed(file.dos);
            }
            if (file.byEntries) {
                step.kind = JournalStep::PutProfile;
                char name[16];
                // Beside the staged tree: no DOS name starts with a dot.
                std::snprintf(name, sizeof name, ".e%06u", ++entriesFiles);
                step.entries = name;
                std::string path = folder + "/" + name;
                // Put in place whole and flushed, like every file of the area.
                if (!WriteWholeFile(path, FormatProfileEntries(file.entries), 0600, error))
                    return prepareFailed(file.dos);
            } else {
                step.kind = JournalStep::PutFile;
                // A file whose bytes did not change is left as it is.
                if (!step.fresh && SameFile(target, file.data)) continue;
                toSync.push_back(file.data);
                toSyncNames.push_back(file.dos);
            }
            addDrive(step.drive);
            journal.steps.push_back(step);
        }
    }
    if (size_t failed = 0; !SyncFiles(toSync, error, failed)) return prepareFailed(toSyncNames[failed]);
    if (journal.steps.empty()) {
        DiscardStaged();
        return {};
    }
    AddImageSteps(journal);
    NameStageFolders(stage, journal);
    journal.id = NewRunId(AreaOf(journal.folders.at(journal.home)));
    journal.time = NowText();
    for (const auto& [place, folder] : stage.folders) SyncFolderOf(folder->folder);
    if (!WriteJournal(journal, error))
        return prepareFailed("(the journal in " + AreaOf(journal.folders.at(journal.home)) + ")");
    // From here on the journal carries the commit; the staged files are its to use.
    CurrentRun().active = false;
    RemoveStagedDrives();
    RunOutcome outcome = RunJournal(journal);
    DiscardStaged();
    return outcome;
}

// ---- The lock of the installation and the recovery at the start ---------------------------------

namespace {

std::vector<int>& DriveLocks() {
    static std::vector<int> locks;
    return locks;
}

}  // namespace

RunOutcome LockDrives() {
    UnlockDrives();
    const Installed& state = State();
    auto program = state.roots.find(state.program.drive);
    auto windows = state.roots.find(state.windows.drive);
    for (const auto& [letter, folder] : MappedFolders()) {
        // The program's own drive is only read: setups of two installations share it.
        if (program != state.roots.end() && folder == program->second &&
            (windows == state.roots.end() || windows->second != folder))
            continue;
        int fd = OpenFd(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            close(fd);
            UnlockDrives();
            return {kBusyStatus, std::string("another setup is running on drive ") + letter + ": (" +
                                     folder + "); try again when it has ended"};
        }
        DriveLocks().push_back(fd);
    }
    return {};
}

void UnlockDrives() {
    for (int fd : DriveLocks()) close(fd);
    DriveLocks().clear();
}

namespace {

// The area of a drive folder when it is a folder. A link or anything else in its place
// is set aside (renamed, never followed), with a warning, so that the run can make its
// own; false then.
bool AreaUsable(const std::string& area) {
    int error = 0;
    AreaEntry entry = LookAt(area, error);
    if (entry == AreaEntry::Folder) return true;
    if (entry == AreaEntry::Missing) return false;
    const std::string what = entry == AreaEntry::File ? "a file" : AreaErrorText(error);
    std::string aside = PutAside(area);
    Warn(area + " is " + what + " where the program keeps its folder; " +
         (aside.empty() ? "passed over (" + AreaErrorText(errno) + ")" : "set aside as " + aside));
    return false;
}

// The journal of an area, read whole; false with `why` when it is not (then it was
// never committed).
bool ReadJournal(const std::string& file, Journal& journal, std::string& why) {
    int error = 0;
    AreaEntry entry = LookAt(file, error);
    if (entry == AreaEntry::Folder) {
        why = "a folder";
        return false;
    }
    std::string text;
    if (entry != AreaEntry::File || !ReadAreaFile(file, text, error)) {
        why = AreaErrorText(error);
        return false;
    }
    return ParseJournal(text, journal, &why);
}

// What killed writers of the area's files left beside them.
void RemoveLeftoverPuts(const std::string& folder) {
    for (const std::string& name : FolderNames(folder)) {
        if (name.rfind(".trk-put-", 0) != 0 && name != "journal.new") continue;
        if (IsFile(folder + "/" + name)) sys::Unlink(folder + "/" + name);
    }
}

// What killed runs staged in an area: their stage folders are no longer locked.
void RemoveKilledStages(const std::string& area) {
    for (const std::string& name : FolderNames(area)) {
        if (name != "stage" && name.rfind("stage-", 0) != 0) continue;
        std::string path = area + "/" + name;
        int error = 0;
        AreaEntry entry = LookAt(path, error);
        if (entry != AreaEntry::Folder) {
            // No stage folder of a run: what lies in the way of one goes.
            if (entry == AreaEntry::Refused) Warn("removed " + path + ": " + AreaErrorText(error));
            if (entry != AreaEntry::Missing) sys::Unlink(path);
            continue;
        }
        int fd = OpenInArea(path, O_RDONLY | O_DIRECTORY);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) RemoveTree(path);
        close(fd);
    }
}

}  // namespace

bool AreaReady(const std::string& area) { return AreaUsable(area); }

RunOutcome RecoverDrives() {
    RunOutcome result;
    // Every journal is run to its end before any stage folder is cleared: a commit over
    // two drives, or a mount point, stages where the journal of another area names.
    std::vector<std::string> usable;
    for (const auto& [letter, folder] : MappedFolders()) {
        std::string area = AreaOf(folder);
        if (!AreaUsable(area)) continue;
        usable.push_back(folder);
        std::string file = area + "/journal";
        if (IsThere(file)) {
            Journal journal;
            std::string why;
            if (!ReadJournal(file, journal, why)) {
                // Never committed: the drives are as before it; the run goes on.
                SetAside(file, "the commit journal", why);
            } else {
                for (const auto& [drive, named] : journal.folders)
                    if (!IsMappedFolder(named))
                        return {kCommitFailedStatus, "an interrupted commit in " + area + " changes " + named +
                                                         ", which is not mapped; map it with --drive to complete it"};
                if (journal.folders.at(journal.home) != folder)
                    return {kCommitFailedStatus, "the commit journal " + file + " belongs to another folder"};
                bool rollback = journal.rollback;
                RunOutcome outcome = RunJournal(journal, true);
                if (outcome.status != 0) return outcome;
                const std::string what = journal.undo ? "undo" : "commit";
                std::string done = rollback ? "rolled back an interrupted " + what +
                                                  " that could not complete; the drives are as they were before it"
                                   : journal.undo ? "completed an interrupted undo of the run of " + journal.time
                                                  : "completed the interrupted commit of the run of " + journal.time;
                result.message += (result.message.empty() ? "" : "; ") + done;
            }
        }
    }
    for (const auto& [letter, folder] : MappedFolders()) {
        // The areas of the mount points inside the drive folder hold stage folders too.
        for (const std::string& mount : MountPointsBeneath(folder)) {
            const std::string inner = AreaOf(PlaceFolder(folder, mount));
            if (!AreaUsable(inner)) continue;
            RemoveKilledStages(inner);
            sys::Rmdir(inner);  // only when nothing is left in it
        }
        if (std::find(usable.begin(), usable.end(), folder) == usable.end()) continue;
        const std::string area = AreaOf(folder);
        RemoveLeftoverPuts(area);
        RemoveLeftoverPuts(area + "/history");
        // Where the program keeps its folders, anything else would fail every later commit.
        for (const char* name : {"undo", "history"}) {
            const std::string path = area + "/" + name;
            int error = 0;
            AreaEntry entry = LookAt(path, error);
            if (entry == AreaEntry::Missing || entry == AreaEntry::Folder) continue;
            const std::string what = entry == AreaEntry::File ? "a file" : AreaErrorText(error);
            std::string aside = PutAside(path);
            Warn(path + " is " + what + " where the program keeps a folder; " +
                 (aside.empty() ? "it stays (" + AreaErrorText(errno) + ")" : "set aside as " + aside));
        }
        RemoveKilledStages(area);
        sys::Rmdir(area);  // only when nothing is left in it
    }
    return result;
}

}  // namespace host
