// The profile store: INI files read as Windows reads them, written by changing the one
// line that must change, and replaced atomically. Parsed files are kept in memory and
// served from there while the host file stays as it was.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "platform/host/internal.h"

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

bool ReadWhole(const std::string& hostPath, std::string& bytes) {
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bytes.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The parsed profile, from memory while the host file is unchanged. Null when the
// file does not exist (it reads as empty).
const Parsed* Load(const Resolved& resolved) {
    auto& cache = Cache();
    FileStamp stamp;
    if (!resolved.exists || !StampOf(resolved.host, stamp)) {
        cache.erase(resolved.host);
        return nullptr;
    }
    auto it = cache.find(resolved.host);
    if (it != cache.end() && !it->second.racy && it->second.stamp == stamp) return &it->second.parsed;
    CacheEntry entry;
    long long start = NowNs();
    entry.stamp = stamp;
    if (!ReadWhole(resolved.host, entry.parsed.bytes)) {
        cache.erase(resolved.host);
        return nullptr;
    }
    FileStamp after;
    entry.racy = !StampOf(resolved.host, after) || !(after == stamp) || StampIsRacy(stamp, start);
    Parse(entry.parsed);
    it = cache.insert_or_assign(resolved.host, std::move(entry)).first;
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

// Writes `bytes` to a temporary file beside `target`, flushes it to the disk and renames
// it over the target, so that the target is always the old file or the new one.
bool ReplaceAtomically(const Resolved& target, const std::string& bytes) {
    std::string pattern = target.hostParent + "/.trk-profile-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    struct stat old {};
    mode_t mode;
    if (target.exists && stat(target.host.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (ok && fchmod(fd, mode) != 0) ok = false;
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(pattern.c_str(), target.host.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(pattern.c_str());
        return false;
    }
    int dir = open(target.hostParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    NoteCreated(target.hostParent, target.leaf);
    return true;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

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

bool ProfileWrite(const char* file, const char* section, const char* key, const char* value) {
    if (section == nullptr) return key == nullptr && value == nullptr;  // a flush: nothing held back
    std::string sectionName = Trimmed(section);
    // A name or value that would break the line structure is refused rather than
    // written as extra lines.
    if (sectionName.empty() || HasLineBreak(sectionName) || sectionName.find(']') != std::string::npos)
        return false;
    std::string keyName;
    if (key != nullptr) {
        keyName = Trimmed(key);
        if (keyName.empty() || HasLineBreak(keyName) || keyName.find('=') != std::string::npos ||
            keyName[0] == '[' || keyName[0] == ';')
            return false;
    }
    std::string valueText;
    if (value != nullptr) {
        valueText = value;
        if (HasLineBreak(valueText)) return false;
    }

    Resolved resolved;
    if (!ResolveProfile(file, resolved)) return false;
    const Parsed* loaded = Load(resolved);
    FileStamp stamp;
    // A file that is there but cannot be read is not taken for an empty one.
    if (loaded == nullptr && StampOf(resolved.host, stamp)) return false;
    if (loaded == nullptr) resolved.exists = false;
    Parsed empty;
    const Parsed& parsed = loaded ? *loaded : empty;
    const std::string& eol = parsed.lineEnd;
    std::string bytes = parsed.bytes;
    const Section* s = FindSection(parsed, sectionName);

    if (key == nullptr) {
        if (s == nullptr) return true;
        size_t from = parsed.lines[s->header].begin;
        size_t to = s->endLine < parsed.lines.size() ? parsed.lines[s->endLine].begin : bytes.size();
        bytes.erase(from, to - from);
    } else {
        const Line* line = s ? FindKey(parsed, *s, keyName) : nullptr;
        if (value == nullptr) {
            if (line == nullptr) return true;
            bytes.erase(line->begin, line->next - line->begin);
        } else if (line != nullptr) {
            bytes.replace(line->valueBegin, line->valueEnd - line->valueBegin, valueText);
        } else if (s != nullptr) {
            // After the section's last line that is not blank.
            size_t last = s->header;
            for (size_t i = s->header + 1; i < s->endLine; ++i)
                if (parsed.lines[i].kind != Line::Blank) last = i;
            const Line& after = parsed.lines[last];
            std::string insert;
            if (after.next == after.end) insert += eol;  // the file's last line had no line end
            insert += keyName + "=" + valueText + eol;
            bytes.insert(after.next, insert);
        } else {
            std::string append;
            if (!bytes.empty()) {
                const Line& last = parsed.lines.back();
                if (last.next == last.end) append += eol;
                if (last.kind != Line::Blank || last.next == last.end) append += eol;
            }
            append += "[" + sectionName + "]" + eol + keyName + "=" + valueText + eol;
            bytes += append;
        }
    }
    if (loaded != nullptr && bytes == parsed.bytes) return true;
    // A read-only file stays as it is, although its directory would let it be replaced.
    struct stat st {};
    if (resolved.exists && stat(resolved.host.c_str(), &st) == 0 &&
        ((st.st_mode & 0222) == 0 || access(resolved.host.c_str(), W_OK) != 0))
        return false;
    bool replaced = ReplaceAtomically(resolved, bytes);
    // Read again on the next call, like any file just changed: another process may
    // rewrite it within the clock tick of the stamp this write leaves, and on a file
    // system with coarse times the stamp would not show it.
    Cache().erase(resolved.host);
    return replaced;
}

void DropProfileCache() { Cache().clear(); }

}  // namespace host
