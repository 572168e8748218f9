// DOS paths over host folders: DOS name rules, "." and "..", case-insensitive lookup
// through a cached name index per host directory, and confinement to the drive folders.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/host/internal.h"
#include "platform/host/staging.h"

namespace host {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsRefused(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr;
}

bool IsDeviceName(std::string_view base) {
    static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                           "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
    std::string upper = FoldCase(base);
    for (const char* device : kDevices)
        if (upper == device) return true;
    return false;
}

std::string Join(const std::string& directory, const std::string& name);

// ---- The name index of one host directory ----------------------------------------------

struct DirectoryIndex {
    FileStamp stamp;
    bool racy = true;
    // Upper-cased name -> host spellings in byte order.
    std::unordered_map<std::string, std::vector<std::string>> names;
};

std::unordered_map<std::string, DirectoryIndex>& Indexes() {
    static std::unordered_map<std::string, DirectoryIndex> indexes;
    return indexes;
}

bool Scan(const std::string& directory, DirectoryIndex& index) {
    long long start = NowNs();
    if (!StampOf(directory, index.stamp)) return false;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return false;
    index.names.clear();
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
            std::strcmp(entry->d_name, kAreaName) == 0)
            continue;
        index.names[FoldCase(entry->d_name)].push_back(entry->d_name);
    }
    closedir(dir);
    for (auto& [folded, spellings] : index.names) std::sort(spellings.begin(), spellings.end());
    index.racy = StampIsRacy(index.stamp, start);
    return true;
}

// The host spelling of `name` in `directory`: the exact spelling when present, else the
// first match in byte order. Empty when nothing matches.
std::string Lookup(const std::string& directory, const std::string& name) {
    auto& indexes = Indexes();
    auto it = indexes.find(directory);
    FileStamp now;
    if (!StampOf(directory, now)) {
        if (it != indexes.end()) indexes.erase(it);
        return {};
    }
    if (it == indexes.end() || it->second.racy || !(it->second.stamp == now)) {
        DirectoryIndex fresh;
        if (!Scan(directory, fresh)) return {};
        it = indexes.insert_or_assign(directory, std::move(fresh)).first;
    }
    auto found = it->second.names.find(FoldCase(name));
    if (found == it->second.names.end() || found->second.empty()) {
        // Another process may have added the name within the clock tick of the stamp
        // we trust. The usual spellings are probed directly, at a constant cost, before
        // the name is taken as missing.
        std::string probes[] = {name, FoldCase(name), FoldCase(name, DosCase::Lower)};
        bool present = false;
        struct stat st {};
        for (const std::string& probe : probes)
            if (lstat(Join(directory, probe).c_str(), &st) == 0) present = true;
        if (!present) return {};
        DirectoryIndex fresh;
        if (!Scan(directory, fresh)) return {};
        it = indexes.insert_or_assign(directory, std::move(fresh)).first;
        found = it->second.names.find(FoldCase(name));
        if (found == it->second.names.end() || found->second.empty()) return {};
    }
    const auto& spellings = found->second;
    if (std::find(spellings.begin(), spellings.end(), name) != spellings.end()) return name;
    return spellings.front();
}

void Forget(const std::string& directory) { Indexes().erase(directory); }

bool Inside(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

std::string Join(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace

std::string FoldCase(std::string_view text, DosCase to) {
    std::string out(text);
    for (char& c : out) {
        if (to == DosCase::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (to == DosCase::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool NormalizeDosName(std::string_view component, std::string& name) {
    size_t end = component.size();
    while (end > 0 && component[end - 1] == ' ') --end;
    std::string_view text = component.substr(0, end);
    size_t dot = text.find('.');
    if (dot != std::string_view::npos && dot + 1 == text.size()) text = text.substr(0, dot);
    dot = text.find('.');
    std::string_view base = text.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && ext.empty()) return false;
    for (char c : base)
        if (c == '.' || IsRefused(static_cast<unsigned char>(c))) return false;
    for (char c : ext)
        if (c == '.' || IsRefused(static_cast<unsigned char>(c))) return false;
    if (IsDeviceName(base)) return false;
    name.assign(text);
    return true;
}

bool IsBareName(std::string_view name) {
    return name.find_first_of("\\/:") == std::string_view::npos;
}

bool ParseDosPath(std::string_view text, const DosPath& current, DosPath& path) {
    DosPath result;
    size_t i = 0;
    if (text.size() >= 2 && text[1] == ':') {
        char letter = FoldCase(text.substr(0, 1))[0];
        if (letter < 'A' || letter > 'Z') return false;
        result.drive = letter;
        // Another drive's current directory is its root.
        if (letter == current.drive) result.parts = current.parts;
        i = 2;
    } else {
        result = current;
    }
    if (result.drive == 0) return false;
    if (i < text.size() && IsSeparator(text[i])) result.parts.clear();
    while (i < text.size()) {
        while (i < text.size() && IsSeparator(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !IsSeparator(text[i])) ++i;
        std::string_view component = text.substr(start, i - start);
        size_t end = component.size();
        while (end > 0 && component[end - 1] == ' ') --end;
        component = component.substr(0, end);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!result.parts.empty()) result.parts.pop_back();
            continue;
        }
        std::string name;
        if (!NormalizeDosName(component, name)) return false;
        result.parts.push_back(std::move(name));
    }
    path = std::move(result);
    return true;
}

std::string FormatDosPath(const DosPath& path) {
    std::string out;
    out += path.drive;
    out += ":\\";
    for (size_t i = 0; i < path.parts.size(); ++i) {
        if (i > 0) out += '\\';
        out += FoldCase(path.parts[i]);
    }
    return out;
}

PathStatus Resolve(const DosPath& path, const std::map<char, std::string>& roots,
                   Resolved& result) {
    result = Resolved{};
    auto root = roots.find(path.drive);
    if (root == roots.end()) return PathStatus::NoDrive;
    result.dos = FormatDosPath(path);
    result.drive = path.drive;
    std::string current = root->second;
    if (path.parts.empty()) {
        result.host = current;
        result.data = current;
        result.hostParent = current;
        result.exists = true;
        result.isDirectory = true;
        result.isRoot = true;
        return PathStatus::Ok;
    }
    for (size_t i = 0; i < path.parts.size(); ++i) {
        const std::string& part = path.parts[i];
        bool last = i + 1 == path.parts.size();
        // What the run staged wins over what the drive holds.
        std::string spelling = StagedSpelling(current, part);
        if (spelling.empty()) spelling = Lookup(current, part);
        std::string next;
        struct stat st {};
        bool found = false;
        if (!spelling.empty()) {
            next = Join(current, spelling);
            StagedKind staged = StagedEntryAt(next);
            if (staged != StagedKind::None) {
                found = true;
                st.st_mode = staged == StagedKind::Directory ? S_IFDIR : S_IFREG;
            } else if (lstat(next.c_str(), &st) != 0) {
                // The index was stale: look once more after a rescan.
                Forget(current);
                spelling = Lookup(current, part);
                next = Join(current, spelling);
                found = !spelling.empty() && lstat(next.c_str(), &st) == 0;
            } else {
                found = true;
            }
        }
        if (found && S_ISLNK(st.st_mode)) {
            char* real = realpath(next.c_str(), nullptr);
            if (real == nullptr) return PathStatus::Outside;  // a dangling link is never followed
            std::string target = real;
            std::free(real);
            if (!Inside(target, root->second)) return PathStatus::Outside;
            // The drive's area is no part of what DOS sees.
            if (Inside(target, AreaOf(root->second))) return PathStatus::Outside;
            if (stat(target.c_str(), &st) != 0) return PathStatus::Outside;
            next = target;
        }
        if (!found) {
            if (!last) return PathStatus::NoDirectory;
            result.hostParent = current;
            result.leaf = FoldCase(part);
            result.host = Join(current, result.leaf);
            result.data = result.host;
            result.exists = false;
            return PathStatus::Ok;
        }
        if (last) {
            result.hostParent = current;
            result.leaf = spelling;
            result.host = next;
            result.exists = true;
            result.isDirectory = S_ISDIR(st.st_mode);
            result.isOther = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
            if (next != Join(current, spelling)) {
                // A link within the drive: the entry lives where it points.
                size_t slash = next.find_last_of('/');
                result.hostParent = slash == 0 ? "/" : next.substr(0, slash);
                result.leaf = next.substr(slash + 1);
            }
            result.data = result.host;
            if (!result.isDirectory && StagedEntryAt(result.host, &result.data) == StagedKind::File)
                result.isOther = false;
            return PathStatus::Ok;
        }
        if (!S_ISDIR(st.st_mode)) return PathStatus::NoDirectory;
        current = next;
    }
    return PathStatus::Ok;  // not reached
}

PathStatus ResolveText(std::string_view text, Resolved& result) {
    const Installed& state = State();
    DosPath path;
    if (!ParseDosPath(text, state.current, path)) return PathStatus::Invalid;
    return Resolve(path, state.roots, result);
}

void NoteCreated(const std::string& directory, const std::string& name) {
    auto& indexes = Indexes();
    auto it = indexes.find(directory);
    if (it == indexes.end()) return;
    auto& spellings = it->second.names[FoldCase(name)];
    auto at = std::lower_bound(spellings.begin(), spellings.end(), name);
    if (at == spellings.end() || *at != name) spellings.insert(at, name);
    // The directory changed through us: its new stamp is the one to trust. (A change by
    // another process within the same clock tick as ours would go unseen; trusting our
    // own changes keeps a long run of creations from rescanning the directory each time.)
    if (!StampOf(directory, it->second.stamp)) indexes.erase(it);
    else it->second.racy = false;
}

void DropDirectoryIndex() { Indexes().clear(); }

bool WritableFolder(const std::string& hostPath) {
    struct stat st {};
    if (stat(hostPath.c_str(), &st) != 0) return StagedEntryAt(hostPath) == StagedKind::Directory;
    return S_ISDIR(st.st_mode) && (st.st_mode & 0222) != 0 && access(hostPath.c_str(), W_OK) == 0;
}

bool StampOf(const std::string& hostPath, FileStamp& stamp) {
    struct stat st {};
    if (stat(hostPath.c_str(), &st) != 0) return false;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = static_cast<unsigned long long>(st.st_size);
    stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

long long NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool StampIsRacy(const FileStamp& stamp, long long readNs) {
    // File times advance in clock ticks (a few milliseconds); a file system that keeps
    // whole seconds shows zero nanoseconds.
    long long newest = std::max(stamp.mtimeNs, stamp.ctimeNs);
    long long margin = (newest % 1000000000LL) == 0 ? 2000000000LL : 50000000LL;
    return newest + margin >= readNs;
}

bool ResolveDosPath(const std::string& dosPath, std::filesystem::path& hostPath) {
    Resolved resolved;
    if (ResolveText(dosPath, resolved) != PathStatus::Ok) return false;
    hostPath = resolved.host;
    return true;
}

}  // namespace host
