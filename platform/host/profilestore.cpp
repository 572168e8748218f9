// The profile store: INI files read as Windows reads them, written by changing the one
// line that must change, and replaced atomically. Parsed files are kept in memory and
// served from there while the host file stays as it was.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "platform/host/internal.h"
#include "platform/host/staging.h"

namespace host {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Line {
    size_t begin = 0;    // first byte
    size_t end = 0;      // end of the text, before the line end
    size_t next = 0;     // first byte of the next line
    enum Kind { Blank, Section, Key, Other } kind = Other;
    size_t nameBegin = 0, nameEnd = 0;    // section or key name, trimmed
    size_t valueBegin = 0, valueEnd = 0;  // value, trimmed
};

struct Section {
    size_t header = 0;  // line index of the [name] line
    size_t endLine = 0; // line index of the next section header, or the line count
    std::vector<size_t> keys;                           // first of each key, file order
    std::unordered_map<std::string, size_t> keyIndex;   // upper-cased key -> line
};

struct Parsed {
    std::string bytes;
    std::vector<Line> lines;
    std::vector<Section> sections;                          // first of each name only
    std::unordered_map<std::string, size_t> sectionIndex;   // upper-cased name -> sections[]
    std::string lineEnd = "\r\n";
};

void Parse(Parsed& parsed) {
    const std::string& b = parsed.bytes;
    parsed.lines.clear();
    parsed.sections.clear();
    parsed.sectionIndex.clear();
    size_t crlf = 0, lf = 0;
    size_t current = SIZE_MAX;  // sections[] index of the section being read
    size_t pos = 0;
    while (pos < b.size()) {
        Line line;
        line.begin = pos;
        const void* hit = std::memchr(b.data() + pos, '\n', b.size() - pos);
        size_t newline = hit ? static_cast<size_t>(static_cast<const char*>(hit) - b.data()) : b.size();
        if (newline < b.size()) {
            line.next = newline + 1;
            if (newline > pos && b[newline - 1] == '\r') {
                line.end = newline - 1;
                ++crlf;
            } else {
                line.end = newline;
                ++lf;
            }
        } else {
            line.end = line.next = b.size();
        }
        pos = line.next;

        size_t s = line.begin, e = line.end;
        while (s < e && IsBlank(b[s])) ++s;
        while (e > s && IsBlank(b[e - 1])) --e;
        size_t index = parsed.lines.size();
        if (s == e) {
            line.kind = Line::Blank;
        } else if (b[s] == '[') {
            line.kind = Line::Section;
            const void* close = std::memchr(b.data() + s + 1, ']', e - s - 1);
            size_t nameEnd = close ? static_cast<size_t>(static_cast<const char*>(close) - b.data()) : e;
            size_t ns = s + 1;
            while (ns < nameEnd && IsBlank(b[ns])) ++ns;
            while (nameEnd > ns && IsBlank(b[nameEnd - 1])) --nameEnd;
            line.nameBegin = ns;
            line.nameEnd = nameEnd;
            std::string folded = FoldCase(std::string_view(b).substr(ns, nameEnd - ns));
            auto [it, added] = parsed.sectionIndex.try_emplace(folded, parsed.sections.size());
            if (added) {
                parsed.sections.push_back(Section{});
                parsed.sections.back().header = index;
            }
            current = added ? it->second : SIZE_MAX;  // a later duplicate is not read
        } else if (b[s] != ';') {
            const void* hitEquals = std::memchr(b.data() + s, '=', e - s);
            if (hitEquals != nullptr) {
                size_t equals = static_cast<size_t>(static_cast<const char*>(hitEquals) - b.data());
                line.kind = Line::Key;
                size_t ke = equals;
                while (ke > s && IsBlank(b[ke - 1])) --ke;
                size_t vs = equals + 1;
                while (vs < e && IsBlank(b[vs])) ++vs;
                line.nameBegin = s;
                line.nameEnd = ke;
                line.valueBegin = vs;
                line.valueEnd = e;
                if (current != SIZE_MAX && ke > s) {
                    Section& section = parsed.sections[current];
                    std::string folded = FoldCase(std::string_view(b).substr(s, ke - s));
                    if (section.keyIndex.try_emplace(folded, index).second)
                        section.keys.push_back(index);
                }
            }
        }
        parsed.lines.push_back(line);
    }
    // A section ends where the next header, of any name, starts.
    for (Section& section : parsed.sections) {
        size_t end = section.header + 1;
        while (end < parsed.lines.size() && parsed.lines[end].kind != Line::Section) ++end;
        section.endLine = end;
    }
    parsed.lineEnd = (lf > 0 && crlf == 0) ? "\n" : "\r\n";
}

struct CacheEntry {
    FileStamp stamp;
    bool racy = true;
    Parsed parsed;
};

std::unordered_map<std::string, CacheEntry>& Cache() {
    static std::unordered_map<std::string, CacheEntry> cache;
    return cache;
}

// The host file a profile name stands for: a bare name lies in the Windows directory.
bool ResolveProfile(const char* file, Resolved& resolved) {
    if (file == nullptr || *file == '\0') return false;
    const Installed& state = State();
    DosPath path;
    const DosPath& base = IsBareName(file) ? state.windows : state.current;
    if (!ParseDosPath(file, base, path) || path.parts.empty()) return false;
    return Resolve(path, state.roots, resolved) == PathStatus::Ok && !resolved.isDirectory;
}

// The parsed profile, from memory while the host file is unchanged. Null when the
// file does not exist (it reads as empty).
const Parsed* Load(const Resolved& resolved) {
    auto& cache = Cache();
    FileStamp stamp;
    if (resolved.data != resolved.host) RefreshStagedProfile(resolved.host);
    const std::string& file = resolved.data;
    if (!resolved.exists || resolved.isOther || !StampOf(file, stamp)) {
        cache.erase(file);
        return nullptr;
    }
    auto it = cache.find(file);
    if (it != cache.end() && !it->second.racy && it->second.stamp == stamp) return &it->second.parsed;
    CacheEntry entry;
    long long start = NowNs();
    entry.stamp = stamp;
    if (!ReadWholeFile(file, entry.parsed.bytes)) {
        cache.erase(file);
        return nullptr;
    }
    FileStamp after;
    entry.racy = !StampOf(file, after) || !(after == stamp) || StampIsRacy(stamp, start);
    Parse(entry.parsed);
    it = cache.insert_or_assign(file, std::move(entry)).first;
    return &it->second.parsed;
}

// The parsed profile a file name stands for; null when it names no file or a missing one.
const Parsed* LoadNamed(const char* file) {
    Resolved resolved;
    return ResolveProfile(file, resolved) ? Load(resolved) : nullptr;
}

std::string_view NameOf(const Parsed& parsed, const Line& line) {
    return std::string_view(parsed.bytes.data() + line.nameBegin, line.nameEnd - line.nameBegin);
}

std::string_view ValueOf(const Parsed& parsed, const Line& line) {
    std::string_view value(parsed.bytes.data() + line.valueBegin, line.valueEnd - line.valueBegin);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string Trimmed(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

const Section* FindSection(const Parsed& parsed, std::string_view name) {
    auto it = parsed.sectionIndex.find(FoldCase(Trimmed(name)));
    return it == parsed.sectionIndex.end() ? nullptr : &parsed.sections[it->second];
}

const Line* FindKey(const Parsed& parsed, const Section& section, std::string_view key) {
    auto it = section.keyIndex.find(FoldCase(Trimmed(key)));
    return it == section.keyIndex.end() ? nullptr : &parsed.lines[it->second];
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string EditedBytes(const Parsed& parsed, const ProfileEntry& entry) {
    const std::string& eol = parsed.lineEnd;
    std::string bytes = parsed.bytes;
    const Section* s = FindSection(parsed, entry.section);
    if (!entry.hasKey) {
        if (s == nullptr) return bytes;
        size_t from = parsed.lines[s->header].begin;
        size_t to = s->endLine < parsed.lines.size() ? parsed.lines[s->endLine].begin : bytes.size();
        bytes.erase(from, to - from);
        return bytes;
    }
    const Line* line = s ? FindKey(parsed, *s, entry.key) : nullptr;
    if (!entry.hasValue) {
        if (line != nullptr) bytes.erase(line->begin, line->next - line->begin);
    } else if (line != nullptr) {
        bytes.replace(line->valueBegin, line->valueEnd - line->valueBegin, entry.value);
    } else if (s != nullptr) {
        // After the section's last line that is not blank.
        size_t last = s->header;
        for (size_t i = s->header + 1; i < s->endLine; ++i)
            if (parsed.lines[i].kind != Line::Blank) last = i;
        const Line& after = parsed.lines[last];
        std::string insert;
        if (after.next == after.end) insert += eol;  // the file's last line had no line end
        insert += entry.key + "=" + entry.value + eol;
        bytes.insert(after.next, insert);
    } else {
        std::string append;
        if (!bytes.empty()) {
            const Line& last = parsed.lines.back();
            if (last.next == last.end) append += eol;
            if (last.kind != Line::Blank || last.next == last.end) append += eol;
        }
        append += "[" + entry.section + "]" + eol + entry.key + "=" + entry.value + eol;
        bytes += append;
    }
    return bytes;
}

// A profile another writer holds is waited for this long before the write fails.
constexpr long long kProfileLockWaitNs = 3000000000LL;

}  // namespace

bool ProfileReadValue(const char* file, std::string_view section, std::string_view key,
                      std::string& value) {
    const Parsed* parsed = LoadNamed(file);
    if (parsed == nullptr) return false;
    const Section* s = FindSection(*parsed, section);
    if (s == nullptr) return false;
    const Line* line = FindKey(*parsed, *s, key);
    if (line == nullptr) return false;
    value.assign(ValueOf(*parsed, *line));
    return true;
}

bool ProfileReadKeys(const char* file, std::string_view section, std::vector<std::string>& keys) {
    keys.clear();
    const Parsed* parsed = LoadNamed(file);
    if (parsed == nullptr) return false;
    const Section* s = FindSection(*parsed, section);
    if (s == nullptr) return false;
    for (size_t index : s->keys) keys.emplace_back(NameOf(*parsed, parsed->lines[index]));
    return true;
}

void ProfileReadSections(const char* file, std::vector<std::string>& sections) {
    sections.clear();
    const Parsed* parsed = LoadNamed(file);
    if (parsed == nullptr) return;
    for (const Section& s : parsed->sections)
        sections.emplace_back(NameOf(*parsed, parsed->lines[s.header]));
}

bool MakeProfileEntry(const char* section, const char* key, const char* value,
                      ProfileEntry& entry) {
    if (section == nullptr) return false;
    entry = ProfileEntry{};
    entry.section = Trimmed(section);
    // A name or value that would break the line structure is refused rather than
    // written as extra lines.
    if (entry.section.empty() || HasLineBreak(entry.section) ||
        entry.section.find(']') != std::string::npos)
        return false;
    if (key != nullptr) {
        entry.hasKey = true;
        entry.key = Trimmed(key);
        if (entry.key.empty() || HasLineBreak(entry.key) || entry.key.find('=') != std::string::npos ||
            entry.key[0] == '[' || entry.key[0] == ';')
            return false;
    }
    if (value != nullptr) {
        entry.hasValue = true;
        entry.value = value;
        if (HasLineBreak(entry.value)) return false;
    }
    return true;
}

void ApplyProfileEntry(std::string& bytes, const ProfileEntry& entry) {
    Parsed parsed;
    parsed.bytes = std::move(bytes);
    Parse(parsed);
    bytes = EditedBytes(parsed, entry);
}

ReplaceResult ReplaceProfile(const ProfileReplacement& replacement,
                             const std::vector<ProfileEntry>& entries, int& error) {
    error = 0;
    const std::string& target = replacement.target;
    // Another writer may replace the file again and again under our hands; a write that
    // never finds it still gives up after a while instead of hanging.
    const long long until = NowNs() + 4 * kProfileLockWaitNs;
    while (NowNs() < until) {
        int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool present = fd >= 0;
        if (!present && errno != ENOENT) {
            error = errno;
            return ReplaceResult::Failed;
        }
        struct stat held {};
        std::string bytes;
        FileStamp stampRead;
        auto fail = [&](int code) {
            error = code;
            if (fd >= 0) close(fd);
            return ReplaceResult::Failed;
        };
        if (present) {
            if (fstat(fd, &held) != 0) return fail(errno);
            if (!S_ISREG(held.st_mode)) return fail(EACCES);
            if (!LockWaiting(fd, LOCK_EX, kProfileLockWaitNs)) return fail(EWOULDBLOCK);
            // Locked: is it still the file under that name, or was it replaced meanwhile?
            struct stat now {};
            if (stat(target.c_str(), &now) != 0 || now.st_ino != held.st_ino ||
                now.st_dev != held.st_dev) {
                close(fd);
                continue;
            }
            if (!ReadAll(fd, bytes)) return fail(errno);
            if (!StampOf(target, stampRead)) return fail(errno);
        }
        std::string next = bytes;
        for (const ProfileEntry& entry : entries) ApplyProfileEntry(next, entry);
        if ((present && next == bytes) || (!present && next.empty())) {
            if (fd >= 0) close(fd);
            return ReplaceResult::Unchanged;
        }
        mode_t mode;
        if (present) {
            mode = held.st_mode & 07777;
        } else {
            mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        std::string temporary = replacement.newFile;
        int out;
        if (temporary.empty()) {
            temporary = replacement.directory + "/.trk-profile-XXXXXX";
            out = mkostemp(temporary.data(), O_CLOEXEC);
            // Held while it exists, so that a cleaner knows it is no leftover.
            if (out >= 0) flock(out, LOCK_EX | LOCK_NB);
        } else {
            out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        }
        if (out < 0) return fail(errno);
        bool written = WriteAll(out, next.data(), next.size()) && fchmod(out, mode) == 0 && fsync(out) == 0;
        int writeError = errno;
        if (close(out) != 0 && written) {
            written = false;
            writeError = errno;
        }
        auto dropTemporary = [&]() {
            if (replacement.newFile.empty()) unlink(temporary.c_str());
        };
        if (!written) {
            dropTemporary();
            return fail(writeError);
        }
        // The file must still be the one read; else read again and apply again.
        FileStamp before;
        bool same = present ? StampOf(target, before) && before == stampRead
                            : (access(target.c_str(), F_OK) != 0 && errno == ENOENT);
        if (!same) {
            dropTemporary();
            if (fd >= 0) close(fd);
            continue;
        }
        if (present && !replacement.keepOld.empty()) {
            struct stat kept {};
            if (lstat(replacement.keepOld.c_str(), &kept) == 0 &&
                (kept.st_ino != held.st_ino || kept.st_dev != held.st_dev))
                unlink(replacement.keepOld.c_str());
            if (link(target.c_str(), replacement.keepOld.c_str()) != 0 && errno != EEXIST) {
                int code = errno;
                dropTemporary();
                return fail(code);
            }
        }
        int placed;
        if (present) {
            placed = rename(temporary.c_str(), target.c_str());
        } else {
            // Put in place only while the name is still free.
            placed = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            if (placed != 0 && errno == EINVAL) {
                placed = link(temporary.c_str(), target.c_str());
                if (placed == 0) unlink(temporary.c_str());
            }
        }
        if (placed != 0) {
            int code = errno;
            dropTemporary();
            if (fd >= 0) close(fd);
            // Taken meanwhile (created, or a cleaner took the temporary file): again.
            if (code == EEXIST || code == ENOENT) continue;
            error = code;
            return ReplaceResult::Failed;
        }
        SyncFolderOf(replacement.directory);
        if (fd >= 0) close(fd);
        return ReplaceResult::Replaced;
    }
    error = EBUSY;
    return ReplaceResult::Failed;
}

void RemoveLeftoverProfileFiles(const std::string& directory) {
    static const char kPrefix[] = ".trk-profile-";
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (std::strncmp(entry->d_name, kPrefix, sizeof kPrefix - 1) == 0) names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        std::string path = directory + "/" + name;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, now {};
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino)
            unlink(path.c_str());
        close(fd);
    }
}

bool ProfileWrite(const char* file, const char* section, const char* key, const char* value) {
    if (section == nullptr) return key == nullptr && value == nullptr;  // a flush: nothing held back
    ProfileEntry entry;
    if (!MakeProfileEntry(section, key, value, entry)) return false;
    Resolved resolved;
    if (!ResolveProfile(file, resolved) || resolved.isOther) return false;
    const Parsed* loaded = Load(resolved);
    FileStamp stamp;
    // A file that is there but cannot be read is not taken for an empty one.
    if (loaded == nullptr && resolved.exists && StampOf(resolved.data, stamp)) return false;
    Parsed empty;
    std::string edited = EditedBytes(loaded ? *loaded : empty, entry);
    if (edited == (loaded ? loaded->bytes : empty.bytes)) return true;  // nothing to change
    if (resolved.exists) {
        // A read-only file stays as it is, although its directory would let it be replaced.
        struct stat st {};
        if (stat(resolved.data.c_str(), &st) != 0 || (st.st_mode & 0222) == 0 ||
            access(resolved.data.c_str(), W_OK) != 0)
            return false;
    }
    // The file is replaced, so its folder must take new entries.
    if (!WritableFolder(resolved.hostParent)) return false;
    if (StagingActive()) return StageProfileWrite(resolved, entry, edited);
    RemoveLeftoverProfileFiles(resolved.hostParent);
    ProfileReplacement replacement;
    replacement.target = resolved.host;
    replacement.directory = resolved.hostParent;
    int error = 0;
    ReplaceResult result = ReplaceProfile(replacement, {entry}, error);
    // Read again on the next call, like any file just changed: another process may
    // rewrite it within the clock tick of the stamp this write leaves, and on a file
    // system with coarse times the stamp would not show it.
    Cache().erase(resolved.host);
    if (result == ReplaceResult::Replaced) NoteCreated(resolved.hostParent, resolved.leaf, false);
    return result != ReplaceResult::Failed;
}

std::string FormatProfileEntries(const std::vector<ProfileEntry>& entries) {
    // One line each: S, K or V, a blank, the text; an entry ends with a lone ".".
    std::string out;
    for (const ProfileEntry& entry : entries) {
        out += "S " + entry.section + "\n";
        if (entry.hasKey) out += "K " + entry.key + "\n";
        if (entry.hasValue) out += "V " + entry.value + "\n";
        out += ".\n";
    }
    return out;
}

bool ParseProfileEntries(const std::string& text, std::vector<ProfileEntry>& entries) {
    entries.clear();
    ProfileEntry entry;
    bool open = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) return false;  // cut short
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (line == ".") {
            if (!open) return false;
            entries.push_back(entry);
            entry = ProfileEntry{};
            open = false;
            continue;
        }
        if (line.size() < 2 || line[1] != ' ') return false;
        std::string rest(line.substr(2));
        switch (line[0]) {
            case 'S': entry.section = rest; open = true; break;
            case 'K': entry.hasKey = true; entry.key = rest; break;
            case 'V': entry.hasValue = true; entry.value = rest; break;
            default: return false;
        }
    }
    return !open;
}

void DropProfileCache() { Cache().clear(); }

}  // namespace host
