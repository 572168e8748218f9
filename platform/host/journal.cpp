// The commit of a staged run through its journal, the rollback of a commit that cannot
// complete, the recovery of one a kill interrupted, the undo history, and the lock that
// keeps a second setup off an installation's drive folders.
#include "platform/host/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "platform/host/staging.h"

namespace host {

// ---- Small file-system helpers ---------------------------------------------------------

namespace {

bool Exists(const std::string& path, struct stat* st = nullptr) {
    struct stat local {};
    return lstat(path.c_str(), st ? st : &local) == 0;
}

bool SyncFile(const std::string& path, int& error) {
    int fd = OpenFd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        error = errno;
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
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
            if (stat(folder.c_str(), &st) != 0) return fail(i, -1);
            known = folders.emplace(folder, st.st_dev).first;
        }
        byDevice[known->second].push_back(i);
    }
    for (const auto& [device, members] : byDevice) {
        if (members.size() >= kWholeFileSystem) {
            const size_t i = members.front();
            int fd = OpenFd(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || syncfs(fd) != 0) return fail(i, fd);
            close(fd);
            continue;
        }
        std::vector<int> descriptors;
        for (size_t i : members) {
            int fd = OpenFd(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

bool MakeFolder(const std::string& path, int& error) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st {};
    if (errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    error = errno == EEXIST ? ENOTDIR : errno;
    return false;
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


}  // namespace

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = OpenDir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : FolderNames(path)) RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

bool SafeRelative(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(pos, slash - pos);
        if (name.empty() || name == "." || name == ".." || (pos == 0 && name == kAreaName)) return false;
        pos = slash + 1;
    }
    return true;
}

// ---- The seams ---------------------------------------------------------------------------

bool CommitStep() {
    // Counted from the first step a seam sees, again whenever the seams change.
    static long count = 0, lastStop = 0, lastFail = 0;
    const char* stop = std::getenv("TRK_TEST_COMMIT_STOP_AT");
    const char* fail = std::getenv("TRK_TEST_COMMIT_FAIL_AT");
    long stopAt = stop ? std::atol(stop) : 0;
    long failAt = fail ? std::atol(fail) : 0;
    if (stopAt != lastStop || failAt != lastFail) count = 0;
    lastStop = stopAt;
    lastFail = failAt;
    if (stopAt == 0 && failAt == 0) return true;
    ++count;
    if (count == stopAt) raise(SIGKILL);
    if (count == failAt) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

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

const char* const kStepNames[] = {"mkdir", "put", "profile", "restore", "remove", "rmdir"};

}  // namespace

std::string FormatJournal(const Journal& journal) {
    std::string out = "TRKSETUP JOURNAL 1\n";
    out += "id " + journal.id + "\n";
    out += std::string("kind ") + (journal.undo ? "undo" : "run") + "\n";
    out += std::string("state ") + (journal.rollback ? "rollback" : "commit") + "\n";
    out += "time " + EscapeField(journal.time) + "\n";
    out += std::string("home ") + journal.home + "\n";
    for (const auto& [drive, folder] : journal.folders)
        out += std::string("folder ") + drive + " " + EscapeField(folder) + "\n";
    for (const auto& [drive, stage] : journal.stages)
        out += std::string("stage ") + drive + " " + EscapeField(stage) + "\n";
    for (const JournalStep& step : journal.steps) {
        out += std::string("step ") + kStepNames[step.kind] + " " + step.drive + " " +
               EscapeField(step.path) + " " + EscapeField(step.dos) + " " +
               EscapeField(step.staged) + " " + EscapeField(step.entries) + " " +
               EscapeField(step.keep) + " " + EscapeField(step.aside) + " " +
               (step.fresh ? "fresh" : "old") + "\n";
    }
    out += "end\n";
    return out;
}

bool ParseJournal(const std::string& text, Journal& journal) {
    journal = Journal{};
    std::vector<std::string> lines = SplitLines(text);
    if (lines.empty() || lines.front() != "TRKSETUP JOURNAL 1" || lines.back() != "end") return false;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::vector<std::string> f = Fields(lines[i]);
        const std::string& word = f[0];
        auto drive = [&](const std::string& field) { return field.size() == 1 ? field[0] : '\0'; };
        if (word == "id" && f.size() == 2) {
            journal.id = f[1];
        } else if (word == "kind" && f.size() == 2) {
            journal.undo = f[1] == "undo";
        } else if (word == "state" && f.size() == 2) {
            journal.rollback = f[1] == "rollback";
        } else if (word == "time" && f.size() == 2) {
            journal.time = UnescapeField(f[1]);
        } else if (word == "home" && f.size() == 2) {
            journal.home = drive(f[1]);
        } else if (word == "folder" && f.size() == 3 && drive(f[1])) {
            journal.folders[drive(f[1])] = UnescapeField(f[2]);
        } else if (word == "stage" && f.size() == 3 && drive(f[1])) {
            journal.stages[drive(f[1])] = UnescapeField(f[2]);
        } else if (word == "step" && f.size() == 10) {
            JournalStep step;
            auto kind = std::find(std::begin(kStepNames), std::end(kStepNames), f[1]);
            if (kind == std::end(kStepNames)) return false;
            step.kind = static_cast<JournalStep::Kind>(kind - std::begin(kStepNames));
            step.drive = drive(f[2]);
            step.path = UnescapeField(f[3]);
            step.dos = UnescapeField(f[4]);
            step.staged = UnescapeField(f[5]);
            step.entries = UnescapeField(f[6]);
            step.keep = UnescapeField(f[7]);
            step.aside = UnescapeField(f[8]);
            step.fresh = f[9] == "fresh";
            // Every name stays inside its folder.
            if (journal.folders.count(step.drive) == 0 || !SafeRelative(step.path) ||
                (!step.staged.empty() && !SafeRelative(step.staged)))
                return false;
            for (const std::string* name : {&step.entries, &step.keep, &step.aside})
                if (!name->empty() && !SafeName(*name)) return false;
            journal.steps.push_back(step);
        } else {
            return false;
        }
    }
    for (const auto& [drive, stage] : journal.stages)
        if ((stage != "stage" && stage.rfind("stage-", 0) != 0) || stage.find('/') != std::string::npos)
            return false;
    return IsRunId(journal.id) && journal.folders.count(journal.home) != 0;
}

std::string FormatHistory(const History& history) {
    std::string out = "TRKSETUP RUN 1\n";
    out += "id " + history.id + "\n";
    out += "time " + EscapeField(history.time) + "\n";
    for (const auto& [drive, folder] : history.folders)
        out += std::string("folder ") + drive + " " + EscapeField(folder) + "\n";
    for (const HistoryEntry& entry : history.entries) {
        static const char* const kinds[] = {"dir", "new", "changed"};
        out += std::string(kinds[entry.kind]) + " " + entry.drive + " " + EscapeField(entry.path) +
               " " + EscapeField(entry.dos) + " " + EscapeField(entry.keep) + " " +
               std::to_string(entry.ino) + " " + std::to_string(entry.size) + " " +
               std::to_string(entry.mtimeNs) + "\n";
    }
    out += "end\n";
    return out;
}

bool ParseHistory(const std::string& text, History& history) {
    history = History{};
    std::vector<std::string> lines = SplitLines(text);
    if (lines.empty() || lines.front() != "TRKSETUP RUN 1" || lines.back() != "end") return false;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::vector<std::string> f = Fields(lines[i]);
        if (f[0] == "id" && f.size() == 2) {
            history.id = f[1];
        } else if (f[0] == "time" && f.size() == 2) {
            history.time = UnescapeField(f[1]);
        } else if (f[0] == "folder" && f.size() == 3 && f[1].size() == 1) {
            history.folders[f[1][0]] = UnescapeField(f[2]);
        } else if ((f[0] == "dir" || f[0] == "new" || f[0] == "changed") && f.size() == 8 &&
                   f[1].size() == 1) {
            HistoryEntry entry;
            entry.kind = f[0] == "dir" ? HistoryEntry::Directory
                         : f[0] == "new" ? HistoryEntry::NewFile
                                         : HistoryEntry::ChangedFile;
            entry.drive = f[1][0];
            entry.path = UnescapeField(f[2]);
            entry.dos = UnescapeField(f[3]);
            entry.keep = UnescapeField(f[4]);
            entry.ino = std::strtoull(f[5].c_str(), nullptr, 10);
            entry.size = std::strtoull(f[6].c_str(), nullptr, 10);
            entry.mtimeNs = std::strtoll(f[7].c_str(), nullptr, 10);
            if (history.folders.count(entry.drive) == 0 || !SafeRelative(entry.path) ||
                (!entry.keep.empty() && !SafeName(entry.keep)))
                return false;
            history.entries.push_back(entry);
        } else {
            return false;
        }
    }
    return IsRunId(history.id);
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
    std::set<char> undoFolders = {};
    std::map<const JournalStep*, PutFacts> put = {};
    std::string folder(char drive) const { return journal.folders.at(drive); }
    std::string area(char drive) const { return AreaOf(folder(drive)); }
    std::string stage(char drive) const {
        auto it = journal.stages.find(drive);
        return it == journal.stages.end() ? std::string() : area(drive) + "/" + it->second;
    }
    std::string undo(char drive) const { return area(drive) + "/undo/" + journal.id; }
    std::string target(const JournalStep& step) const { return folder(step.drive) + "/" + step.path; }
    std::string journalFile() const { return area(journal.home) + "/journal"; }
    std::string historyFile() const { return area(journal.home) + "/history/" + journal.id; }
};

// The folder a step changes must be the one the journal names, reached without a link.
bool CheckParent(Places& places, const JournalStep& step, int& error) {
    std::string parent = HostParent(places.target(step));
    if (places.checkedParents.count(parent) != 0) return true;
    char* real = realpath(parent.c_str(), nullptr);
    if (real == nullptr) {
        error = errno;
        return false;
    }
    bool same = parent == real;
    std::free(real);
    if (!same) {
        error = ELOOP;
        return false;
    }
    if (!WritableFolder(parent)) {
        error = EACCES;
        return false;
    }
    places.checkedParents.insert(parent);
    return true;
}

bool MakeUndoFolder(Places& places, char drive, int& error) {
    if (places.undoFolders.count(drive) != 0) return true;
    if (!MakeFolder(places.area(drive) + "/undo", error) || !MakeFolder(places.undo(drive), error))
        return false;
    places.undoFolders.insert(drive);
    return true;
}

// Links `target` as `keep`, unless `keep` already is that file. `kept` tells whether
// there was a file to keep.
bool KeepAs(const std::string& target, const std::string& keep, int& error, bool* kept = nullptr) {
    struct stat t {}, k {};
    if (kept != nullptr) *kept = false;
    if (lstat(target.c_str(), &t) != 0) return true;
    if (kept != nullptr) *kept = true;
    if (lstat(keep.c_str(), &k) == 0) {
        if (k.st_ino == t.st_ino && k.st_dev == t.st_dev) return true;
        unlink(keep.c_str());
    }
    if (link(target.c_str(), keep.c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool ApplyStep(Places& places, const JournalStep& step, int& error) {
    const std::string target = places.target(step);
    const std::string undo = places.undo(step.drive);
    struct stat st {};
    switch (step.kind) {
        case JournalStep::MakeDirectory:
            if (lstat(target.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) return true;
                error = EEXIST;
                return false;
            }
            if (!CheckParent(places, step, error)) return false;
            if (mkdir(target.c_str(), 0777) != 0) {
                error = errno;
                return false;
            }
            return true;
        case JournalStep::PutFile: {
            std::string staged = places.stage(step.drive) + "/" + step.staged;
            PutFacts facts;
            if (!Exists(staged, &facts.st)) return true;  // renamed into place before
            if (!CheckParent(places, step, error) || !MakeUndoFolder(places, step.drive, error) ||
                !KeepAs(target, undo + "/" + step.keep, error, &facts.kept))
                return false;
            if (rename(staged.c_str(), target.c_str()) != 0) {
                error = errno;
                return false;
            }
            places.put[&step] = facts;
            return true;
        }
        case JournalStep::PutProfile: {
            std::string staged = places.stage(step.drive) + "/" + step.staged;
            if (!Exists(staged)) return true;
            if (!CheckParent(places, step, error) || !MakeUndoFolder(places, step.drive, error))
                return false;
            std::string text;
            std::vector<ProfileEntry> entries;
            if (!ReadWholeFile(places.stage(step.drive) + "/" + step.entries, text) ||
                !ParseProfileEntries(text, entries)) {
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
            if (result == ReplaceResult::Unchanged) unlink(staged.c_str());
            return true;
        }
        case JournalStep::RestoreFile: {
            std::string keep = undo + "/" + step.keep;
            if (!Exists(keep)) return true;
            if (!CheckParent(places, step, error) || !KeepAs(target, undo + "/" + step.aside, error))
                return false;
            if (rename(keep.c_str(), target.c_str()) != 0) {
                error = errno;
                return false;
            }
            return true;
        }
        case JournalStep::RemoveFile:
            if (!Exists(target)) return true;
            if (!CheckParent(places, step, error) || !MakeUndoFolder(places, step.drive, error))
                return false;
            if (rename(target.c_str(), (undo + "/" + step.aside).c_str()) != 0) {
                error = errno;
                return false;
            }
            return true;
        case JournalStep::RemoveDirectory:
            if (lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
            if (!CheckParent(places, step, error)) return false;
            // A folder that holds files made since is left in place.
            if (rmdir(target.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
                error = errno;
                return false;
            }
            return true;
    }
    return true;
}

// The folder a step changes, reached without a link.
bool Confined(const Places& places, const JournalStep& step) {
    std::string parent = HostParent(places.target(step));
    char* real = realpath(parent.c_str(), nullptr);
    if (real == nullptr) return false;
    bool same = parent == real;
    std::free(real);
    return same;
}

// Takes a step back; false when that failed (what it would have put back stays kept).
bool RevertStep(const Places& places, const JournalStep& step) {
    const std::string target = places.target(step);
    const std::string undo = places.undo(step.drive);
    switch (step.kind) {
        case JournalStep::MakeDirectory:
            if (Exists(target) && Confined(places, step)) rmdir(target.c_str());
            return true;
        case JournalStep::PutFile:
        case JournalStep::PutProfile: {
            if (Exists(places.stage(step.drive) + "/" + step.staged)) return true;  // never put
            std::string keep = undo + "/" + step.keep;
            bool kept = Exists(keep);
            if (!kept && !(step.fresh && Exists(target))) return true;
            if (!Confined(places, step)) return false;
            if (kept) return rename(keep.c_str(), target.c_str()) == 0;
            return unlink(target.c_str()) == 0;
        }
        case JournalStep::RestoreFile: {
            std::string keep = undo + "/" + step.keep, aside = undo + "/" + step.aside;
            if (Exists(keep)) return true;  // never restored
            if (!Confined(places, step)) return false;
            if (Exists(target) && link(target.c_str(), keep.c_str()) != 0) return false;
            if (Exists(aside)) return rename(aside.c_str(), target.c_str()) == 0;
            return unlink(target.c_str()) == 0 || errno == ENOENT;
        }
        case JournalStep::RemoveFile: {
            std::string aside = undo + "/" + step.aside;
            if (!Exists(aside)) return true;
            if (!Confined(places, step)) return false;
            return rename(aside.c_str(), target.c_str()) == 0;
        }
        case JournalStep::RemoveDirectory:
            if (Exists(target)) return true;
            if (!Confined(places, step)) return false;
            return mkdir(target.c_str(), 0777) == 0;
    }
    return true;
}

void SyncTouchedFolders(const Places& places) {
    std::set<std::string> folders;
    for (const JournalStep& step : places.journal.steps) {
        folders.insert(HostParent(places.target(step)));
        folders.insert(places.undo(step.drive));
    }
    for (const std::string& folder : folders) SyncFolderOf(folder);
}

bool WriteAtomically(const std::string& path, const std::string& bytes, int& error) {
    if (!CommitStep()) {
        error = errno;
        return false;
    }
    if (!WriteWholeFile(path, bytes, 0600, error)) return false;
    if (!SyncFile(path, error)) return false;
    SyncFolderOf(HostParent(path));
    return true;
}

bool WriteHistory(const Places& places, int& error) {
    const Journal& journal = places.journal;
    History history;
    history.id = journal.id;
    history.time = journal.time;
    history.folders = journal.folders;
    for (const JournalStep& step : journal.steps) {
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
        } else if (lstat(target.c_str(), &st) != 0) {
            continue;
        } else if (Exists(places.undo(step.drive) + "/" + step.keep)) {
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
            entry.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        }
        history.entries.push_back(entry);
    }
    if (history.entries.empty()) return true;
    if (!MakeFolder(places.area(journal.home) + "/history", error)) return false;
    return WriteAtomically(places.historyFile(), FormatHistory(history), error);
}

// Forgets a run of the history: its entry and the files its undo kept.
void DropHistoryRun(const std::string& area, const std::string& id) {
    std::string file = area + "/history/" + id;
    std::string text;
    History history;
    if (ReadWholeFile(file, text) && ParseHistory(text, history)) {
        for (const auto& [drive, folder] : history.folders)
            if (IsMappedFolder(folder)) RemoveTree(AreaOf(folder) + "/undo/" + id);
    }
    RemoveTree(area + "/undo/" + id);
    unlink(file.c_str());
}

void TrimHistory(const std::string& area) {
    std::vector<std::string> ids = RunIdsIn(area);
    for (size_t i = 0; i + kHistoryRuns < ids.size(); ++i) DropHistoryRun(area, ids[i]);
}

void RemoveStages(const Places& places) {
    for (const auto& [drive, stage] : places.journal.stages) RemoveTree(places.area(drive) + "/" + stage);
}

}  // namespace

bool WriteJournal(const Journal& journal, int& error) {
    Places places{journal};
    if (!MakeFolder(places.area(journal.home), error)) return false;
    return WriteAtomically(places.journalFile(), FormatJournal(journal), error);
}

RunOutcome RunJournal(Journal& journal) {
    Places places{journal};
    std::string message;
    const bool resumedRollback = journal.rollback;
    if (!journal.rollback) {
        int error = 0;
        const JournalStep* failed = nullptr;
        for (const JournalStep& step : journal.steps) {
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
        if (what.empty()) {
            if (journal.undo) {
                DropHistoryRun(places.area(journal.home), journal.id);
                // A history taken back to its start leaves no area behind.
                for (const auto& [drive, folder] : journal.folders) {
                    RemoveTree(places.undo(drive));
                    rmdir((places.area(drive) + "/undo").c_str());
                    if (drive != journal.home) rmdir(places.area(drive).c_str());
                }
                rmdir((places.area(journal.home) + "/history").c_str());
            } else {
                TrimHistory(places.area(journal.home));
            }
            if (CommitStep()) unlink(places.journalFile().c_str());
            SyncFolderOf(places.area(journal.home));
            RemoveStages(places);
            if (journal.undo) rmdir(places.area(journal.home).c_str());
            return {};
        }
        message = std::string(journal.undo ? "cannot undo: " : "cannot commit ") + what + ": " +
                  std::strerror(error);
        journal.rollback = true;
        int ignored = 0;
        WriteJournal(journal, ignored);
    } else {
        message = journal.undo ? "an interrupted undo that could not complete"
                               : "an interrupted commit that could not complete";
    }
    bool complete = true;
    for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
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
        unlink(places.historyFile().c_str());
        for (const auto& [drive, folder] : journal.folders) RemoveTree(places.undo(drive));
    }
    unlink(places.journalFile().c_str());
    SyncFolderOf(places.area(journal.home));
    RemoveStages(places);
    // A rollback a kill interrupted, completed now: the journal is done, which is what a
    // recovery is for.
    if (resumedRollback) return {};
    return {kCommitFailedStatus, message + "; the drives are as they were before"};
}

// ---- The commit of the staged run ------------------------------------------------------------

RunOutcome CommitStaged() {
    Stage& stage = CurrentStage();
    if (!stage.active) return {};
    CloseAllFiles();
    WriteOutStagedProfiles();
    const Installed& state = State();
    Journal journal;
    journal.home = state.windows.drive;
    journal.folders[journal.home] = state.roots.at(journal.home);
    int error = 0;
    std::string failedName;
    auto prepareFailed = [&](const std::string& what) {
        RunOutcome outcome{kCommitFailedStatus, "cannot commit " + what + ": " + std::strerror(error) +
                                                    "; nothing was changed"};
        DiscardStaged();
        return outcome;
    };
    auto addDrive = [&](char drive) {
        journal.folders[drive] = state.roots.at(drive);
        auto folder = stage.folders.find(drive);
        if (folder != stage.folders.end())
            journal.stages[drive] = folder->second.substr(folder->second.find_last_of('/') + 1);
    };
    for (const auto& [target, directory] : stage.directories) {
        if (Exists(target)) continue;
        JournalStep step;
        step.kind = JournalStep::MakeDirectory;
        step.drive = directory.drive;
        step.path = RelativeToDrive(directory.drive, target);
        step.dos = directory.dos;
        if (!SafeRelative(step.path)) continue;
        addDrive(step.drive);
        journal.steps.push_back(step);
    }
    // Data files first, then the profiles that name them.
    unsigned entriesFiles = 0, kept = 0;
    // The staged bytes the journal will name, flushed together once all are known.
    std::vector<std::string> toSync, toSyncNames;
    for (bool profiles : {false, true}) {
        for (const auto& [target, file] : stage.files) {
            if (file.profileWritten != profiles) continue;
            JournalStep step;
            step.drive = file.drive;
            step.path = RelativeToDrive(file.drive, target);
            step.dos = file.dos;
            auto folder = stage.folders.find(file.drive);
            if (folder == stage.folders.end()) continue;
            step.staged = file.data.substr(folder->second.size() + 1);
            char keep[16];
            std::snprintf(keep, sizeof keep, "o%06u", ++kept);
            step.keep = keep;
            step.fresh = !Exists(target);
            if (!SafeRelative(step.path) || !Exists(file.data)) continue;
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
                std::string path = folder->second + "/" + name;
                if (!WriteWholeFile(path, FormatProfileEntries(file.entries), 0600, error))
                    return prepareFailed(file.dos);
                toSync.push_back(path);
                toSyncNames.push_back(file.dos);
            } else {
                step.kind = JournalStep::PutFile;
                // A file whose bytes did not change is left as it is.
                std::string before, after;
                struct stat a {}, b {};
                if (!step.fresh && stat(target.c_str(), &a) == 0 && stat(file.data.c_str(), &b) == 0 &&
                    a.st_size == b.st_size && ReadWholeFile(target, before) &&
                    ReadWholeFile(file.data, after) && before == after && a.st_mode == b.st_mode)
                    continue;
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
    journal.id = NewRunId(AreaOf(journal.folders.at(journal.home)));
    journal.time = NowText();
    for (const auto& [drive, folder] : stage.folders) SyncFolderOf(folder);
    if (!WriteJournal(journal, error))
        return prepareFailed("(the journal in " + AreaOf(journal.folders.at(journal.home)) + ")");
    // From here on the journal carries the commit; the staged files are its to use.
    stage.active = false;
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

RunOutcome RecoverDrives() {
    RunOutcome result;
    for (const auto& [letter, folder] : MappedFolders()) {
        std::string area = AreaOf(folder);
        struct stat st {};
        if (lstat(area.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string file = area + "/journal";
        std::string text;
        if (lstat(file.c_str(), &st) == 0) {
            Journal journal;
            if (!S_ISREG(st.st_mode) || !ReadWholeFile(file, text) || !ParseJournal(text, journal))
                return {kCommitFailedStatus, "cannot read the commit journal " + file};
            for (const auto& [drive, named] : journal.folders)
                if (!IsMappedFolder(named))
                    return {kCommitFailedStatus, "an interrupted commit in " + area + " changes " + named +
                                                     ", which is not mapped; map it with --drive to complete it"};
            if (journal.folders.at(journal.home) != folder)
                return {kCommitFailedStatus, "the commit journal " + file + " belongs to another folder"};
            bool rollback = journal.rollback;
            RunOutcome outcome = RunJournal(journal);
            if (outcome.status != 0) return outcome;
            const std::string what = journal.undo ? "undo" : "commit";
            std::string done = rollback ? "rolled back an interrupted " + what +
                                              " that could not complete; the drives are as they were before it"
                               : journal.undo ? "completed an interrupted undo of the run of " + journal.time
                                              : "completed the interrupted commit of the run of " + journal.time;
            result.message += (result.message.empty() ? "" : "; ") + done;
        }
        unlink((area + "/journal.new").c_str());
        // What killed runs staged: their stage folders are no longer locked.
        for (const std::string& name : FolderNames(area)) {
            if (name != "stage" && name.rfind("stage-", 0) != 0) continue;
            std::string path = area + "/" + name;
            int fd = OpenFd(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) RemoveTree(path);
            close(fd);
        }
        rmdir(area.c_str());  // only when nothing is left in it
    }
    return result;
}

}  // namespace host
