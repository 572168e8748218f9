// The profile store: INI files read as Windows reads them, written by changing the one
// line that must change, and replaced atomically. A profile in memory is its bytes and
// an index of its sections (and, once a section is asked for, of that section's keys),
// kept up to date by each edit, so that memory stays near the file's size and a write
// costs the bytes it moves. Files are served from memory while the host file stays as
// it was; a run's staged profile lives there until its bytes are needed on the disk.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/host/drive.h"
#include "platform/host/cache.h"
#include "platform/host/internal.h"
#include "platform/host/staging.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/text.h"

namespace host {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One line of a profile as Windows reads it.
struct LineView {
    size_t begin = 0, end = 0, next = 0;  // first byte, end of text (before the line end), next line
    enum Kind { Blank, Section, Key, Other } kind = Other;
    size_t nameBegin = 0, nameEnd = 0;    // section or key name, trimmed
    size_t valueBegin = 0, valueEnd = 0;  // value, trimmed
};

LineView ReadLine(const std::string& b, size_t pos) {
    LineView line;
    line.begin = pos;
    const void* hit = std::memchr(b.data() + pos, '\n', b.size() - pos);
    size_t newline = hit ? static_cast<size_t>(static_cast<const char*>(hit) - b.data()) : b.size();
    if (newline < b.size()) {
        line.next = newline + 1;
        line.end = newline > pos && b[newline - 1] == '\r' ? newline - 1 : newline;
    } else {
        line.end = line.next = b.size();
    }
    size_t s = line.begin, e = line.end;
    while (s < e && IsBlank(b[s])) ++s;
    while (e > s && IsBlank(b[e - 1])) --e;
    if (s == e) {
        line.kind = LineView::Blank;
    } else if (b[s] == '[') {
        line.kind = LineView::Section;
        const void* close = std::memchr(b.data() + s + 1, ']', e - s - 1);
        size_t nameEnd = close ? static_cast<size_t>(static_cast<const char*>(close) - b.data()) : e;
        size_t ns = s + 1;
        while (ns < nameEnd && IsBlank(b[ns])) ++ns;
        while (nameEnd > ns && IsBlank(b[nameEnd - 1])) --nameEnd;
        line.nameBegin = ns;
        line.nameEnd = nameEnd;
    } else if (b[s] != ';') {
        const void* hitEquals = std::memchr(b.data() + s, '=', e - s);
        if (hitEquals != nullptr) {
            size_t equals = static_cast<size_t>(static_cast<const char*>(hitEquals) - b.data());
            line.kind = LineView::Key;
            size_t ke = equals;
            while (ke > s && IsBlank(b[ke - 1])) --ke;
            size_t vs = equals + 1;
            while (vs < e && IsBlank(b[vs])) ++vs;
            line.nameBegin = s;
            line.nameEnd = ke;
            line.valueBegin = vs;
            line.valueEnd = e;
        }
    }
    return line;
}

// The hash of a name in DOS case, and the comparison, without a copy.
uint64_t FoldedHash(std::string_view text) {
    uint64_t h = 1469598103934665603ULL;
    for (char c : text) h = (h ^ static_cast<unsigned char>(FoldChar(c))) * 1099511628211ULL;
    return h;
}
bool FoldedEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

// The first line of each key name of a section, by offset from the section's start:
// an open-addressed table of offsets + 1 (0 is a free slot), at most half full.
struct KeyTable {
    std::vector<size_t> slots;
    size_t count = 0;
};

struct SectionEntry {
    size_t begin = 0;  // its [name] line
    size_t end = 0;    // where the next section line (of any name) starts, or the file ends
    std::unique_ptr<KeyTable> keys;  // built when the section is first asked for
};

struct Profile {
    std::string bytes;
    std::vector<SectionEntry> sections;                    // every section line, file order
    std::unordered_map<std::string, size_t> firstByName;   // upper-cased name -> sections[]
    size_t crlf = 0, lf = 0;                               // line ends, for new lines
    const std::string& lineEnd() const {
        static const std::string kLf = "\n", kCrLf = "\r\n";
        return lf > 0 && crlf == 0 ? kLf : kCrLf;
    }
};

std::string_view NameOf(const Profile& p, const LineView& line) {
    return std::string_view(p.bytes.data() + line.nameBegin, line.nameEnd - line.nameBegin);
}

void CountLineEnds(const std::string& b, size_t from, size_t to, size_t& crlf, size_t& lf, bool add) {
    for (size_t i = from; i < to; ++i) {
        const void* hit = std::memchr(b.data() + i, '\n', to - i);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const char*>(hit) - b.data());
        size_t& counter = i > 0 && b[i - 1] == '\r' ? crlf : lf;
        if (add) ++counter;
        else --counter;
    }
}

void IndexSections(Profile& p) {
    p.sections.clear();
    p.firstByName.clear();
    for (size_t pos = 0; pos < p.bytes.size();) {
        LineView line = ReadLine(p.bytes, pos);
        if (line.kind == LineView::Section) {
            if (!p.sections.empty()) p.sections.back().end = line.begin;
            SectionEntry entry;
            entry.begin = line.begin;
            p.sections.push_back(std::move(entry));
        }
        pos = line.next;
    }
    if (!p.sections.empty()) p.sections.back().end = p.bytes.size();
    for (size_t i = 0; i < p.sections.size(); ++i) {
        LineView header = ReadLine(p.bytes, p.sections[i].begin);
        // A later duplicate is never read.
        p.firstByName.try_emplace(FoldCase(NameOf(p, header)), i);
    }
}

void MakeProfile(Profile& p) {
    p.crlf = p.lf = 0;
    CountLineEnds(p.bytes, 0, p.bytes.size(), p.crlf, p.lf, true);
    IndexSections(p);
}

// The slot of a key name in a section's table: its line's, or the free one it would take.
size_t& SlotOf(const Profile& p, const SectionEntry& s, KeyTable& t, std::string_view key) {
    const size_t mask = t.slots.size() - 1;
    for (size_t i = FoldedHash(key) & mask;; i = (i + 1) & mask) {
        size_t& slot = t.slots[i];
        if (slot == 0) return slot;
        LineView line = ReadLine(p.bytes, s.begin + slot - 1);
        if (FoldedEqual(NameOf(p, line), key)) return slot;
    }
}

void AddKey(const Profile& p, const SectionEntry& s, KeyTable& t, std::string_view key, size_t offset);

void Grow(const Profile& p, const SectionEntry& s, KeyTable& t) {
    std::vector<size_t> old = std::move(t.slots);
    t.slots.assign(old.empty() ? 16 : old.size() * 2, 0);
    t.count = 0;
    for (size_t slot : old) {
        if (slot == 0) continue;
        LineView line = ReadLine(p.bytes, s.begin + slot - 1);
        AddKey(p, s, t, NameOf(p, line), slot - 1);
    }
}

void AddKey(const Profile& p, const SectionEntry& s, KeyTable& t, std::string_view key, size_t offset) {
    if (key.empty()) return;
    if (2 * (t.count + 1) > t.slots.size()) Grow(p, s, t);
    size_t& slot = SlotOf(p, s, t, key);
    if (slot != 0) return;  // the first line of a name is the one read
    slot = offset + 1;
    ++t.count;
}

KeyTable& KeysOf(const Profile& p, SectionEntry& s) {
    if (s.keys) return *s.keys;
    s.keys = std::make_unique<KeyTable>();
    KeyTable& t = *s.keys;
    t.slots.assign(16, 0);
    for (size_t pos = ReadLine(p.bytes, s.begin).next; pos < s.end;) {
        LineView line = ReadLine(p.bytes, pos);
        if (line.kind == LineView::Key) AddKey(p, s, t, NameOf(p, line), pos - s.begin);
        pos = line.next;
    }
    return t;
}

using sys::Trim;

SectionEntry* FindSection(Profile& p, std::string_view name) {
    auto it = p.firstByName.find(FoldCase(Trim(name)));
    return it == p.firstByName.end() ? nullptr : &p.sections[it->second];
}

// The first line of the key in the section; false when it has none.
bool FindKey(Profile& p, SectionEntry& s, std::string_view key, LineView& line) {
    std::string name = Trim(key);
    if (name.empty()) return false;
    KeyTable& t = KeysOf(p, s);
    size_t slot = SlotOf(p, s, t, name);
    if (slot == 0) return false;
    line = ReadLine(p.bytes, s.begin + slot - 1);
    return true;
}

std::string_view ValueOf(const Profile& p, const LineView& line) {
    std::string_view value(p.bytes.data() + line.valueBegin, line.valueEnd - line.valueBegin);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A write as the bytes it replaces: `erase` bytes at `position` become `insert`.
struct Edit {
    enum Kind { None, Value, EraseKey, AddKeyLine, EraseSection, AddSection } kind = None;
    size_t section = 0;  // sections[] index
    size_t position = 0, erase = 0;
    std::string insert;
    size_t keyAt = 0;    // AddKeyLine, AddSection: where the new key line starts in `insert`
    bool changes() const { return kind != None; }
};

Edit PlanEdit(Profile& p, const ProfileEntry& entry) {
    Edit edit;
    const std::string& eol = p.lineEnd();
    SectionEntry* s = FindSection(p, entry.section);
    if (s != nullptr) edit.section = static_cast<size_t>(s - p.sections.data());
    if (!entry.hasKey) {
        if (s == nullptr) return edit;
        edit.kind = Edit::EraseSection;
        edit.position = s->begin;
        edit.erase = s->end - s->begin;
        return edit;
    }
    LineView line;
    const bool found = s != nullptr && FindKey(p, *s, entry.key, line);
    if (!entry.hasValue) {
        if (!found) return edit;
        edit.kind = Edit::EraseKey;
        edit.position = line.begin;
        edit.erase = line.next - line.begin;
    } else if (found) {
        std::string_view old(p.bytes.data() + line.valueBegin, line.valueEnd - line.valueBegin);
        if (old == entry.value) return edit;  // nothing to change
        edit.kind = Edit::Value;
        edit.position = line.valueBegin;
        edit.erase = old.size();
        edit.insert = entry.value;
    } else if (s != nullptr) {
        // After the section's last line that is not blank, found from the section's end.
        const size_t headerNext = ReadLine(p.bytes, s->begin).next;
        LineView last = ReadLine(p.bytes, s->begin);
        for (size_t end = s->end; end > headerNext;) {
            size_t start = end - 1;  // the last byte of the line before `end`
            while (start > headerNext && p.bytes[start - 1] != '\n') --start;
            LineView candidate = ReadLine(p.bytes, start);
            if (candidate.kind != LineView::Blank) {
                last = candidate;
                break;
            }
            end = start;
        }
        edit.kind = Edit::AddKeyLine;
        edit.position = last.next;
        if (last.next == last.end) edit.insert += eol;  // the file's last line had no line end
        edit.keyAt = edit.insert.size();
        edit.insert += entry.key + "=" + entry.value + eol;
    } else {
        edit.kind = Edit::AddSection;
        edit.position = p.bytes.size();
        if (!p.bytes.empty()) {
            size_t start = p.bytes.size();
            // The last line: its start, whether it has a line end and whether it is blank.
            size_t searchEnd = p.bytes.back() == '\n' ? p.bytes.size() - 1 : p.bytes.size();
            size_t newline = searchEnd == 0 ? std::string::npos : p.bytes.rfind('\n', searchEnd - 1);
            start = newline == std::string::npos ? 0 : newline + 1;
            LineView lastLine = ReadLine(p.bytes, start);
            if (lastLine.next == lastLine.end) edit.insert += eol;
            if (lastLine.kind != LineView::Blank || lastLine.next == lastLine.end) edit.insert += eol;
        }
        edit.keyAt = edit.insert.size();  // here: where the section line starts
        edit.insert += "[" + entry.section + "]" + eol + entry.key + "=" + entry.value + eol;
    }
    return edit;
}

void ApplyEdit(Profile& p, const Edit& edit) {
    if (!edit.changes()) return;
    CountLineEnds(p.bytes, edit.position, edit.position + edit.erase, p.crlf, p.lf, false);
    p.bytes.replace(edit.position, edit.erase, edit.insert);
    CountLineEnds(p.bytes, edit.position, edit.position + edit.insert.size(), p.crlf, p.lf, true);
    const long long delta = static_cast<long long>(edit.insert.size()) - static_cast<long long>(edit.erase);
    auto shiftAfter = [&](size_t first) {
        for (size_t i = first; i < p.sections.size(); ++i) {
            p.sections[i].begin = static_cast<size_t>(static_cast<long long>(p.sections[i].begin) + delta);
            p.sections[i].end = static_cast<size_t>(static_cast<long long>(p.sections[i].end) + delta);
        }
    };
    switch (edit.kind) {
        case Edit::None: break;
        case Edit::Value: {
            SectionEntry& s = p.sections[edit.section];
            s.end = static_cast<size_t>(static_cast<long long>(s.end) + delta);
            shiftAfter(edit.section + 1);
            if (s.keys) {
                const size_t at = edit.position - s.begin;
                for (size_t& slot : s.keys->slots)
                    if (slot > at + 1) slot = static_cast<size_t>(static_cast<long long>(slot) + delta);
            }
            break;
        }
        case Edit::EraseKey: {
            SectionEntry& s = p.sections[edit.section];
            s.end = static_cast<size_t>(static_cast<long long>(s.end) + delta);
            shiftAfter(edit.section + 1);
            s.keys.reset();  // a later line of the name may now be the first
            break;
        }
        case Edit::AddKeyLine: {
            SectionEntry& s = p.sections[edit.section];
            s.end = static_cast<size_t>(static_cast<long long>(s.end) + delta);
            shiftAfter(edit.section + 1);
            // Only blank lines follow it in its section: no indexed line moved.
            if (s.keys) {
                LineView line = ReadLine(p.bytes, edit.position + edit.keyAt);
                AddKey(p, s, *s.keys, NameOf(p, line), line.begin - s.begin);
            }
            break;
        }
        case Edit::EraseSection:
            p.sections.erase(p.sections.begin() + static_cast<long long>(edit.section));
            shiftAfter(edit.section);
            p.firstByName.clear();
            for (size_t i = 0; i < p.sections.size(); ++i)
                p.firstByName.try_emplace(FoldCase(NameOf(p, ReadLine(p.bytes, p.sections[i].begin))), i);
            break;
        case Edit::AddSection: {
            if (!p.sections.empty()) p.sections.back().end = edit.position + edit.keyAt;
            SectionEntry entry;
            entry.begin = edit.position + edit.keyAt;
            entry.end = p.bytes.size();
            p.sections.push_back(std::move(entry));
            LineView header = ReadLine(p.bytes, p.sections.back().begin);
            p.firstByName.try_emplace(FoldCase(NameOf(p, header)), p.sections.size() - 1);
            break;
        }
    }
}

// Applies entries in order; true when the bytes changed.
bool ApplyEntries(Profile& p, const std::vector<ProfileEntry>& entries) {
    bool changed = false;
    for (const ProfileEntry& entry : entries) {
        Edit edit = PlanEdit(p, entry);
        changed = changed || edit.changes();
        ApplyEdit(p, edit);
    }
    return changed;
}

constexpr size_t kEditRoom = 65536;

// Reads an open regular file whole, into a string of its size.
bool ReadSized(int fd, std::string& bytes) {
    struct stat st {};
    bytes.clear();
    if (fstat(fd, &st) != 0) return false;
    // With room for the lines a run adds, so that an edit does not copy the whole file.
    bytes.reserve(static_cast<size_t>(st.st_size) + kEditRoom);
    return ReadAll(fd, bytes);
}

}  // namespace

// A profile as read (kept in the host's caches: cache.h), or a run's staged profile held.
struct CachedProfile {
    FileStamp stamp;
    bool racy = true;
    // A run's staged profile: these bytes are the file, whatever its staged copy holds
    // until it is written out (`unwritten`).
    bool held = false;
    bool unwritten = false;
    std::string target;  // held: the profile's host path on the drive
    Profile profile;
    // The drive's file as it was read, kept open while its folder is watched: while the
    // folder's index names this inode under the profile's name, the descriptor's status
    // is the file's stamp, with no walk to it.
    sys::Fd file;
    unsigned long long fileDev = 0, fileIno = 0;
};

namespace {

using CacheEntry = CachedProfile;

// The run's staged profiles by their staged copy's host path: no cache, the bytes the
// run wrote.
std::unordered_map<std::string, CachedProfile>& HeldProfiles() {
    static std::unordered_map<std::string, CachedProfile> held;
    return held;
}

CachedProfile* HeldProfile(const std::string& data) {
    auto it = HeldProfiles().find(data);
    return it == HeldProfiles().end() ? nullptr : &it->second;
}

// The host file a profile name stands for: a bare name lies in the Windows directory.
bool ResolveProfile(const char* file, Resolved& resolved) {
    if (file == nullptr || *file == '\0') return false;
    const Installed& state = State();
    DosPath path;
    const DosPath& base = IsBareName(file) ? state.windows : state.current;
    if (!ParseDosPath(file, base, path) || path.parts.empty()) return false;
    return Resolve(path, resolved) == PathStatus::Ok && !resolved.isDirectory;
}

// The profile, from memory while the host file is unchanged. Null when the file does
// not exist (it reads as empty).
CacheEntry* Load(const Resolved& resolved) {
    FileStamp stamp;
    if (resolved.data != resolved.host)
        if (Drive* drive = DriveOf(resolved.drive)) drive->RefreshProfile(resolved.host);
    const std::string& file = resolved.data;
    if (CachedProfile* held = HeldProfile(file)) return held;
    CachedProfile* kept = cache::FindProfile(file);
    const bool watchedFile = resolved.exists && !resolved.isOther && resolved.data == resolved.host &&
                             resolved.watchedEpoch != 0 && resolved.ino != 0;
    if (kept != nullptr && watchedFile && kept->file && kept->fileIno == resolved.ino &&
        kept->fileDev == resolved.dev && !kept->racy && StampOfFd(kept->file.get(), stamp) && kept->stamp == stamp)
        return kept;
    if (!resolved.exists || resolved.isOther || !StampOf(file, stamp)) {
        cache::DropProfile(file);
        return nullptr;
    }
    if (kept != nullptr && !kept->racy && kept->stamp == stamp) return kept;
    if (kept != nullptr) cache::DropProfile(file);  // its memory goes before the new bytes come
    auto made = std::make_shared<CachedProfile>();
    CachedProfile& entry = *made;
    long long start = NowNs();
    entry.stamp = stamp;
    // Without blocking: a FIFO or a device is no file to read.
    sys::Fd fd(OpenFd(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    entry.profile.bytes.reserve(static_cast<size_t>(st.st_size) + kEditRoom);
    if (!ReadAll(fd.get(), entry.profile.bytes)) return nullptr;
    FileStamp after;
    entry.racy = !StampOf(file, after) || !(after == stamp) || StampIsRacy(stamp, start);
    if (watchedFile) {
        entry.file = std::move(fd);
        entry.fileDev = static_cast<unsigned long long>(st.st_dev);
        entry.fileIno = static_cast<unsigned long long>(st.st_ino);
    }
    MakeProfile(entry.profile);
    const size_t bytes = entry.profile.bytes.capacity();
    return &cache::PutProfile(file, std::move(made), bytes);
}

// The profile a file name stands for; null when it names no file or a missing one.
Profile* LoadNamed(const char* file) {
    Resolved resolved;
    CacheEntry* entry = ResolveProfile(file, resolved) ? Load(resolved) : nullptr;
    return entry ? &entry->profile : nullptr;
}

// Writes a held profile's bytes into its staged copy, in place: the room was reserved
// when it was staged.
bool WriteOut(const std::string& data, CacheEntry& entry) {
    if (!entry.unwritten) return true;
    int fd = OpenFd(data.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string& bytes = entry.profile.bytes;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) entry.unwritten = false;
    // The room reserved ahead went with the cut; what the bytes hold stays theirs.
    if (Drive* drive = DriveOfHost(entry.target))
        if (StagedFile* file = drive->StagedFileAt(entry.target)) file->reserved = ok ? bytes.size() : 0;
    return ok;
}

// A profile another writer holds is waited for this long before the write fails.
constexpr long long kProfileLockWaitNs = 3000000000LL;

}  // namespace

bool ProfileReadValue(const char* file, std::string_view section, std::string_view key,
                      std::string& value) {
    Profile* profile = LoadNamed(file);
    if (profile == nullptr) return false;
    SectionEntry* s = FindSection(*profile, section);
    LineView line;
    if (s == nullptr || !FindKey(*profile, *s, key, line)) return false;
    value.assign(ValueOf(*profile, line));
    return true;
}

bool ProfileReadKeys(const char* file, std::string_view section, std::vector<std::string>& keys) {
    keys.clear();
    Profile* profile = LoadNamed(file);
    if (profile == nullptr) return false;
    SectionEntry* s = FindSection(*profile, section);
    if (s == nullptr) return false;
    KeyTable& table = KeysOf(*profile, *s);
    // In file order, each name at its first line.
    for (size_t pos = ReadLine(profile->bytes, s->begin).next; pos < s->end;) {
        LineView line = ReadLine(profile->bytes, pos);
        if (line.kind == LineView::Key && line.nameEnd > line.nameBegin &&
            SlotOf(*profile, *s, table, NameOf(*profile, line)) == pos - s->begin + 1)
            keys.emplace_back(NameOf(*profile, line));
        pos = line.next;
    }
    return true;
}

void ProfileReadSections(const char* file, std::vector<std::string>& sections) {
    sections.clear();
    Profile* profile = LoadNamed(file);
    if (profile == nullptr) return;
    for (size_t i = 0; i < profile->sections.size(); ++i) {
        std::string_view name = NameOf(*profile, ReadLine(profile->bytes, profile->sections[i].begin));
        auto first = profile->firstByName.find(FoldCase(name));
        if (first != profile->firstByName.end() && first->second == i) sections.emplace_back(name);
    }
}

bool MakeProfileEntry(const char* section, const char* key, const char* value,
                      ProfileEntry& entry) {
    if (section == nullptr) return false;
    entry = ProfileEntry{};
    entry.section = Trim(section);
    // A name or value that would break the line structure is refused rather than
    // written as extra lines.
    if (entry.section.empty() || HasLineBreak(entry.section) ||
        entry.section.find(']') != std::string::npos)
        return false;
    if (key != nullptr) {
        entry.hasKey = true;
        entry.key = Trim(key);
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

void ApplyProfileEntries(std::string& bytes, const std::vector<ProfileEntry>& entries) {
    Profile profile;
    profile.bytes = std::move(bytes);
    MakeProfile(profile);
    ApplyEntries(profile, entries);
    bytes = std::move(profile.bytes);
}

namespace {

// A new file of a name no one else has, `.trk-profile-` and random hex digits, in `folder`:
// made beneath the drive folder with no link followed, to write only, mode 0600. Its
// descriptor, or -1 with errno.
int MakeTemporary(const std::string& folder, std::string& path) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        path = folder + "/" + sys::TemporaryName(".trk-profile-", 12);
        int fd = OpenFd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// True when an open file holds exactly `bytes`, read from its start.
bool SameAsFile(int fd, const std::string& bytes) {
    char chunk[65536];
    size_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return at == bytes.size();
        if (at + static_cast<size_t>(n) > bytes.size() ||
            std::memcmp(chunk, bytes.data() + at, static_cast<size_t>(n)) != 0)
            return false;
        at += static_cast<size_t>(n);
    }
}

// The mode of the new profile: the old file's, or what the umask leaves of 0666.
mode_t ModeOfNewProfile(bool present, const struct stat& held) {
    if (present) return held.st_mode & 07777;
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Writes `bytes` flushed into the replacement's new file (a temporary one of our own when
// it names none): 0 with its name in `temporary`, or an errno, nothing left behind.
int WriteNewProfile(const ProfileReplacement& replacement, const std::string& bytes, mode_t mode,
                    std::string& temporary) {
    temporary = replacement.newFile;
    int out;
    if (temporary.empty()) {
        out = MakeTemporary(replacement.directory, temporary);
        // Held while it exists, so that a cleaner knows it is no leftover.
        if (out >= 0) flock(out, LOCK_EX | LOCK_NB);
    } else {
        out = OpenFd(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (out < 0) return errno;
    bool written = WriteAll(out, bytes.data(), bytes.size()) && fchmod(out, mode) == 0 && fsync(out) == 0;
    int writeError = errno;
    if (close(out) != 0 && written) {
        written = false;
        writeError = errno;
    }
    if (written) return 0;
    if (replacement.newFile.empty()) sys::Unlink(temporary);
    return writeError;
}

// Links the profile's old bytes (`held`) under the undo name, durably before the rename
// over the profile: a power cut that keeps the rename keeps them too. 0 or an errno.
int KeepOldProfile(const ProfileReplacement& replacement, const struct stat& held) {
    struct stat kept {};
    if (sys::Lstat(replacement.keepOld, kept) == 0 &&
        (kept.st_ino != held.st_ino || kept.st_dev != held.st_dev))
        sys::Unlink(replacement.keepOld);
    if (sys::Link(replacement.target, replacement.keepOld) != 0 && errno != EEXIST) return errno;
    if (!sys::SyncParent(replacement.keepOld)) return errno;
    return 0;
}

// Renames the new file over the profile; a profile that was not there is put in place
// only while its name is still free. 0 or an errno.
int PlaceNewProfile(const std::string& temporary, const std::string& target, bool present) {
    if (present) return sys::Rename(temporary, target) == 0 ? 0 : errno;
    int placed = sys::RenameNoReplace(temporary, target);
    if (placed != 0 && errno == EINVAL) {
        placed = sys::Link(temporary, target);
        if (placed == 0) sys::Unlink(temporary);
    }
    return placed == 0 ? 0 : errno;
}

}  // namespace

ReplaceResult ReplaceProfile(const ProfileReplacement& replacement,
                             const std::vector<ProfileEntry>& entries, int& error) {
    error = 0;
    const std::string& target = replacement.target;
    auto fail = [&](int code) {
        error = code;
        return ReplaceResult::Failed;
    };
    // Another writer may replace the file again and again under our hands; a write that
    // never finds it still gives up after a while instead of hanging.
    const long long until = NowNs() + 4 * kProfileLockWaitNs;
    while (NowNs() < until) {
        sys::Fd fd(OpenFd(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        const bool present = static_cast<bool>(fd);
        if (!present && errno != ENOENT) return fail(errno);
        struct stat held {};
        Profile profile;
        FileStamp stampRead;
        if (present) {
            if (fstat(fd.get(), &held) != 0) return fail(errno);
            if (!S_ISREG(held.st_mode)) return fail(EACCES);
            if (!LockWaiting(fd.get(), LOCK_EX, kProfileLockWaitNs)) return fail(EWOULDBLOCK);
            // Locked: is it still the file under that name, or was it replaced meanwhile?
            struct stat now {};
            if (sys::Lstat(target, now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev)
                continue;
            if (!ReadSized(fd.get(), profile.bytes)) return fail(errno);
            if (!StampOf(target, stampRead)) return fail(errno);
        }
        const size_t oldSize = profile.bytes.size();
        MakeProfile(profile);
        bool changed = ApplyEntries(profile, entries);
        const std::string& next = profile.bytes;
        // Entries that put back what they changed leave the bytes as they were: compared
        // with the file itself, which the lock keeps as it was read.
        if (changed && present && next.size() == oldSize && SameAsFile(fd.get(), next)) changed = false;
        if ((present && !changed) || (!present && next.empty())) return ReplaceResult::Unchanged;
        std::string temporary;
        if (int code = WriteNewProfile(replacement, next, ModeOfNewProfile(present, held), temporary))
            return fail(code);
        auto dropTemporary = [&]() {
            if (replacement.newFile.empty()) sys::Unlink(temporary);
        };
        // The file must still be the one read; else read again and apply again.
        FileStamp before;
        struct stat there {};
        const bool same = present ? StampOf(target, before) && before == stampRead
                                  : (sys::Lstat(target, there) != 0 && errno == ENOENT);
        if (!same) {
            dropTemporary();
            continue;
        }
        if (present && !replacement.keepOld.empty()) {
            if (int code = KeepOldProfile(replacement, held)) {
                dropTemporary();
                return fail(code);
            }
        }
        if (int code = PlaceNewProfile(temporary, target, present)) {
            dropTemporary();
            // Taken meanwhile (created, or a cleaner took the temporary file): again.
            if (code == EEXIST || code == ENOENT) continue;
            return fail(code);
        }
        // Written, flushed, renamed: the folder's entries flushed last.
        sys::SyncParent(target);
        return ReplaceResult::Replaced;
    }
    error = EBUSY;
    return ReplaceResult::Failed;
}

void RemoveLeftoverProfileFiles(const std::string& directory) {
    static const char kPrefix[] = ".trk-profile-";
    DIR* dir = OpenDir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (std::strncmp(entry->d_name, kPrefix, sizeof kPrefix - 1) == 0) names.push_back(entry->d_name);
    // Each name is reached from the folder just read, whatever its path leads to by now.
    const int folder = dirfd(dir);
    for (const std::string& name : names) {
        sys::Fd fd(sys::OpenBeneath(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) continue;
        struct stat held {}, now {};
        if (fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) && flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
            fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == held.st_ino)
            unlinkat(folder, name.c_str(), 0);
    }
    closedir(dir);
}

bool ProfileWrite(const char* file, const char* section, const char* key, const char* value) {
    if (section == nullptr) return key == nullptr && value == nullptr;  // a flush: nothing held back
    ProfileEntry entry;
    if (!MakeProfileEntry(section, key, value, entry)) return false;
    Resolved resolved;
    if (!ResolveProfile(file, resolved) || resolved.isOther) return false;
    CacheEntry* loaded = Load(resolved);
    FileStamp stamp;
    // A file that is there but cannot be read is not taken for an empty one.
    if (loaded == nullptr && resolved.exists && StampOf(resolved.data, stamp)) return false;
    Profile empty;
    Profile& view = loaded ? loaded->profile : empty;
    Edit edit = PlanEdit(view, entry);
    if (!edit.changes()) return true;  // nothing to change
    Drive* drive = DriveOf(resolved.drive);
    if (drive == nullptr || drive->ReadOnly()) return false;
    if (resolved.exists && resolved.data == resolved.host) {
        // A read-only file stays as it is, although its directory would let it be replaced.
        // (The run's staged copy of a profile was made from a file found writable, and
        // only this process changes it.)
        struct stat st {};
        if (sys::Lstat(resolved.data, st) != 0 || (st.st_mode & 0222) == 0 ||
            sys::Access(resolved.data, W_OK) != 0)
            return false;
    }
    // The file is replaced, so its folder must take new entries.
    if (!drive->TakesNewEntries(resolved.hostParent)) return false;
    if (drive->Stages()) {
        std::string data;
        const size_t newSize = view.bytes.size() - edit.erase + edit.insert.size();
        if (!drive->StageProfileWrite(resolved, entry, newSize, data)) return false;
        // The run's profile is these bytes now, under the staged copy's name.
        CachedProfile* held = loaded != nullptr && resolved.data == data ? HeldProfile(data) : nullptr;
        if (held == nullptr) {
            CachedProfile moved;
            if (loaded != nullptr) {
                moved = std::move(*loaded);
                HeldProfiles().erase(resolved.data);  // it was the one or the other
                cache::DropProfile(resolved.data);
            }
            held = &(HeldProfiles()[data] = std::move(moved));
        }
        held->held = true;
        held->unwritten = true;
        held->target = resolved.host;
        ApplyEdit(held->profile, edit);
        return true;
    }
    RemoveLeftoverProfileFiles(resolved.hostParent);
    ProfileReplacement replacement;
    replacement.target = resolved.host;
    replacement.directory = resolved.hostParent;
    int error = 0;
    ReplaceResult result = ReplaceProfile(replacement, {entry}, error);
    // Read again on the next call, like any file just changed: another process may
    // rewrite it within the clock tick of the stamp this write leaves, and on a file
    // system with coarse times the stamp would not show it.
    cache::DropProfile(resolved.host);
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

void DropProfileCache() {
    HeldProfiles().clear();
    cache::DropProfiles();
}

bool RebuildStagedProfile(const StagedFile& file) {
    // Its memory goes before the drive's bytes come.
    HeldProfiles().erase(file.data);
    cache::DropProfile(file.data);
    CacheEntry entry;
    entry.held = true;
    entry.unwritten = true;
    entry.target = file.target;
    if (!file.baseMissing && !ReadWholeFile(file.target, entry.profile.bytes, kEditRoom))
        entry.profile.bytes.clear();
    MakeProfile(entry.profile);
    ApplyEntries(entry.profile, file.entries);
    HeldProfiles()[file.data] = std::move(entry);
    return true;
}

void WriteOutStagedProfile(const std::string& data, bool release) {
    auto& held = HeldProfiles();
    auto it = held.find(data);
    if (it == held.end()) return;
    WriteOut(data, it->second);
    if (release) held.erase(it);
}

void WriteOutStagedProfiles() {
    for (auto& [data, entry] : HeldProfiles()) {
        if (!entry.held) continue;
        Drive* drive = DriveOfHost(entry.target);
        const StagedFile* file = drive != nullptr ? drive->StagedFileAt(entry.target) : nullptr;
        // A file committed by its entries is made from the drive's file at the commit.
        if (file != nullptr && !file->byEntries) WriteOut(data, entry);
    }
    DropProfileCache();
}

}  // namespace host
