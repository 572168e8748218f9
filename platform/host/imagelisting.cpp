// What mtools shows of a volume (its listing, free bytes, attributes, names in code page
// 850), the cache's entries, the manifest of a cache and the change set it holds.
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

namespace imageparts {

namespace {

// Digits alone are let through because strtoull would otherwise accept leading blanks and a sign.
// Twenty characters are enough for the largest 64-bit value, 18446744073709551615; a larger number
// of the same length, such as 18446744073709551616, sets errno to ERANGE and is refused, which is
// why errno is cleared first.
bool Number(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// Takes off one leading minus and leaves the rest to Number, so a lone "-" and "--5" both fail, as
// does a leading plus.
bool SignedNumber(const std::string& text, long long& value) {
    unsigned long long magnitude = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (!Number(negative ? text.substr(1) : text, magnitude)) return false;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

}  // namespace

// The cast matters where char is signed: a byte such as 0x84 would be negative there and pass the
// test. An empty text counts as ASCII.
bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

namespace {

// Writes `out` only on success; a caller's string is unchanged when the conversion fails.
bool Convert(const char* to, const char* from, const std::string& text, std::string& out) {
    // ASCII bytes are the same in UTF-8 and code page 850, so such names need no converter.
    if (IsAscii(text)) {
        out = text;
        return true;
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // iconv takes a pointer to non-const input and moves it along, hence the copy.
    std::string in = text;
    // Room for the worst case in one call: a code page 850 byte becomes at most three bytes of
    // UTF-8, and the other direction never grows.
    std::string result(text.size() * 4 + 4, '\0');
    char* src = in.data();
    size_t srcLeft = in.size();
    char* dst = result.data();
    size_t dstLeft = result.size();
    bool ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return false;
    // `dstLeft` is what iconv left unused. The single byte 0x84 starts with a buffer of 8, becomes
    // two bytes of UTF-8, leaves 6, and the result is cut to 2.
    result.resize(result.size() - dstLeft);
    out = result;
    return true;
}

}  // namespace

bool ToDosBytes(const std::string& utf8, std::string& dos) {
    return Convert("CP850", "UTF-8", utf8, dos);
}

bool ToShown(const std::string& dos, std::string& utf8) {
    return Convert("UTF-8", "CP850", dos, utf8);
}

std::string LastOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path without a slash lies in the root, whose path is the empty string here; Join takes that
// same empty string as "no folder", so neither puts a slash in front.
std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Removes a file or a folder with what it holds, beneath the folders the host layer
// holds: a link is removed, never followed.
void RemoveConfined(const std::string& path) {
    struct stat st {};
    if (sys::Lstat(path, st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // The contents go first because rmdir removes only an empty folder. No result is checked:
        // if something inside stays, the folder stays as well, and the caller is not told.
        for (const std::string& name : FolderNames(path)) RemoveConfined(path + "/" + name);
        sys::Rmdir(path);
    } else {
        sys::Unlink(path);
    }
}

// The field order here is the one ParseStamp reads; the two must change together.
std::string FormatStamp(const ImageStamp& stamp) {
    return std::to_string(stamp.dev) + " " + std::to_string(stamp.ino) + " " +
           std::to_string(stamp.size) + " " + std::to_string(stamp.mtimeNs);
}

// `from` is the index of the stamp's first field, 1 when a keyword precedes it. The count is
// checked before any field is indexed; more fields may follow. A false result can leave `stamp`
// partly filled.
bool ParseStamp(const std::vector<std::string>& f, size_t from, ImageStamp& stamp) {
    return f.size() >= from + 4 && Number(f[from], stamp.dev) && Number(f[from + 1], stamp.ino) &&
           Number(f[from + 2], stamp.size) && SignedNumber(f[from + 3], stamp.mtimeNs);
}

}  // namespace imageparts

using namespace imageparts;

// ---- Names: mtools shows 8.3 names in UTF-8; DOS keeps code page 850 bytes -------------

namespace {





std::string TrimRight(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

using sys::Escaped;

}  // namespace

// Reads the listing as a sequence: a directory header sets the current folder, and the entry lines
// after it belong to that folder until the next header. Any line it cannot account for fails the
// whole listing rather than being dropped. On failure `entries` keeps what was read before the bad
// line, so callers must go by the result.
bool ParseImageListing(const std::string& text, std::vector<ImageEntry>& entries,
                       std::string& error) {
    entries.clear();
    // The root is known from the start: its header "Directory for ::/" leaves an empty path once
    // the prefix is cut. Every other folder must have appeared as an entry before its own header.
    std::map<std::string, std::string> directories{{"", ""}};  // shown path -> 8.3 path
    std::set<std::string> paths, shown;
    bool inDirectory = false;
    std::string shownDir, dosDir;
    for (const std::string& line : SplitLines(text)) {
        if (line.empty() || line[0] == ' ') continue;
        static const std::string kHeader = "Directory for ::/";
        if (line.compare(0, kHeader.size(), kHeader) == 0) {
            shownDir = line.substr(kHeader.size());
            while (!shownDir.empty() && shownDir.back() == '/') shownDir.pop_back();
            auto known = directories.find(shownDir);
            if (known == directories.end()) {
                error = "a directory the listing did not name before: " + Escaped(line);
                return false;
            }
            dosDir = known->second;
            inDirectory = true;
            continue;
        }
        if (line.rfind("Total files listed:", 0) == 0 || line.rfind("No files", 0) == 0) continue;
        // "NAME     EXT      SIZE DATE TIME  long name": the 8.3 name in 12 characters.
        std::vector<size_t> at;  // byte offset of each character
        // The columns are counted in characters, not bytes: UTF-8 continuation bytes (10xxxxxx)
        // are passed over. With one two-byte letter in the name, column 8 is at byte 9.
        for (size_t i = 0; i < line.size(); ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) at.push_back(i);
        // The end of the line is added as one more position, so 13 positions mean at least 12
        // characters, and `at[12]` is valid even when the line ends right there.
        at.push_back(line.size());
        if (!inDirectory || at.size() < 13 || line[at[8]] != ' ') {
            error = "an unexpected line: " + Escaped(line);
            return false;
        }
        std::string name = TrimRight(line.substr(0, at[8]));
        std::string ext = TrimRight(line.substr(at[9], at[12] - at[9]));
        std::string rest = line.substr(at[12]);
        // Size or <DIR>, then date, then time, with any run of blanks between them. A missing one
        // comes out empty and is refused below.
        std::string tokens[3];
        size_t i = 0;
        for (std::string& token : tokens) {
            while (i < rest.size() && rest[i] == ' ') ++i;
            size_t begin = i;
            while (i < rest.size() && rest[i] != ' ') ++i;
            token = rest.substr(begin, i - begin);
        }
        const bool directory = tokens[0] == "<DIR>";
        // Nineteen digits at most always fit into 64 bits, so the std::stoull further down cannot
        // throw.
        const bool size = !tokens[0].empty() && tokens[0].size() <= 19 &&
                          tokens[0].find_first_not_of("0123456789") == std::string::npos;
        if ((!directory && !size) || tokens[1].empty() ||
            tokens[2].find_first_not_of("0123456789:") != std::string::npos || tokens[2].empty()) {
            error = "an unexpected line: " + Escaped(line);
            return false;
        }
        // The long name is whatever follows two blanks after the time, taken whole and not as a
        // token, so blanks within it survive. Without one, the 8.3 name is the shown name.
        std::string longName = rest.size() > i + 2 && rest.compare(i, 2, "  ") == 0
                                   ? rest.substr(i + 2)
                                   : std::string();
        if (name == "." || name == "..") {
            // A directory's own entries, which mcopy passes over too; nothing else is so named.
            if (!directory || !ext.empty() || !longName.empty()) {
                error = "a name no DOS file can bear: " + Escaped(line);
                return false;
            }
            continue;
        }
        if (!longName.empty() && !FatLongNameFits(longName)) {
            error = "a long name no DOS file can bear: \"" + Escaped(longName) + "\"";
            return false;
        }
        std::string shortShown = ext.empty() ? name : name + "." + ext;
        std::string dos;
        if (name.empty() || !FatShortPartFits(name) || !FatShortPartFits(ext) ||
            !ToDosBytes(shortShown, dos)) {
            error = "a name that is no 8.3 name: " + Escaped(line);
            return false;
        }
        ImageEntry entry;
        // Two paths grow side by side: `path` from 8.3 names in code page 850, `shownPath` from
        // long names in UTF-8. A file A.TXT in PROGRA~1, shown as "Program Files", gets the shown
        // path "Program Files/A.TXT" but keeps PROGRA~1 as the folder in `path`.
        entry.path = Join(dosDir, FoldCase(dos));
        entry.shownPath = Join(shownDir, longName.empty() ? shortShown : longName);
        entry.directory = directory;
        entry.size = directory ? 0 : std::stoull(tokens[0]);
        // Both paths must be unique since both serve as keys later: DiffCache looks entries up by
        // `path`, ParseImageAttributes by `shownPath`. A duplicate would silently hide another
        // entry.
        if (!paths.insert(entry.path).second || !shown.insert(entry.shownPath).second) {
            error = "two entries named " + Escaped(entry.path.size() > entry.shownPath.size()
                                                       ? entry.path
                                                       : entry.shownPath);
            return false;
        }
        // Headers name folders by their shown path, so this is what lets a later header find the
        // 8.3 path.
        if (directory) directories[entry.shownPath] = entry.path;
        entries.push_back(std::move(entry));
    }
    return true;
}

// Uses the first line holding " bytes free" and decides by that line alone. `bytes` is written
// only on success.
bool ParseImageFree(const std::string& text, unsigned long long& bytes) {
    for (const std::string& line : SplitLines(text)) {
        const size_t at = line.find(" bytes free");
        if (at == std::string::npos) continue;
        unsigned long long value = 0;
        bool digits = false;
        for (size_t i = 0; i < at; ++i) {
            const char c = line[i];
            // Blanks group the digits: "1 457 664 bytes free" gives 1457664.
            if (c == ' ') continue;
            // The bound leaves room for the next step, value * 10 + 9 at most, so a number too
            // large is refused instead of wrapping.
            if (c < '0' || c > '9' || value > (~0ULL - 9) / 10) return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            digits = true;
        }
        if (!digits) return false;
        bytes = value;
        return true;
    }
    return false;
}

// Entries the text does not mention keep the attributes they had, and paths not among the entries
// are ignored.
void ParseImageAttributes(const std::string& text, std::vector<ImageEntry>& entries) {
    std::map<std::string, ImageEntry*> byShown;
    // The map points into `entries`, which must therefore not grow or shrink while it is in use.
    for (ImageEntry& entry : entries) byShown[entry.shownPath] = &entry;
    for (const std::string& line : SplitLines(text)) {
        size_t at = line.find("::/");
        if (at == std::string::npos) continue;
        std::string path = line.substr(at + 3);
        while (!path.empty() && path.back() == '/') path.pop_back();
        auto entry = byShown.find(path);
        if (entry == byShown.end()) continue;
        // Only the part before "::/" is searched, so an R or H in the file's own name is not taken
        // for a flag.
        const std::string flags = line.substr(0, at);
        unsigned attributes = 0;
        if (flags.find('R') != std::string::npos) attributes |= kAttrReadOnly;
        if (flags.find('H') != std::string::npos) attributes |= kAttrHidden;
        if (flags.find('S') != std::string::npos) attributes |= kAttrSystem;
        if (flags.find('A') != std::string::npos) attributes |= kAttrArchive;
        entry->second->attributes = attributes;
    }
}

// ---- The cache -------------------------------------------------------------------------

namespace {

using sys::MtimeOf;


// The entries of the folder held open as `folderFd` (`relative` its path in the cache),
// each reached from its folder's descriptor without following a link: one look at each.
void Walk(int folderFd, const std::string& relative, std::vector<CacheEntry>& out, int depth) {
    // Opening "." anew gives the stream a descriptor of its own, which closedir closes; `folderFd`
    // stays open for the fstatat and openat calls below. If the open fails, fdopendir gets -1 and
    // returns null.
    DIR* dir = fdopendir(openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);  // the host's own, and . and ..
    closedir(dir);
    // readdir's order is arbitrary; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links, devices and other special files are left out of the result.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        CacheEntry entry;
        entry.path = Join(relative, name);
        entry.directory = S_ISDIR(st.st_mode);
        entry.ino = st.st_ino;
        entry.size = entry.directory ? 0 : static_cast<unsigned long long>(st.st_size);
        entry.mtimeNs = entry.directory ? 0 : MtimeOf(st);
        // A folder is added before what it holds, an order DiffCache passes on to
        // `makeDirectories`.
        out.push_back(entry);
        if (!entry.directory || depth <= 0) continue;
        // O_NOFOLLOW covers a folder exchanged for a link since the look above: the open fails and
        // nothing beneath it is listed.
        sys::Fd inner(openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A copy of the path: what the walk below adds to `out` may move its entries.
        const std::string path = out.back().path;
        if (inner) Walk(inner.get(), path, out, depth - 1);
    }
}

}  // namespace

// A root that cannot be opened gives an empty list, just as an empty cache does. The depth of 256
// bounds the recursion and with it the number of descriptors held open; a folder at the limit is
// listed but not entered.
std::vector<CacheEntry> WalkCache(const std::string& root) {
    std::vector<CacheEntry> entries;
    sys::Fd folder(sys::Open(root, O_RDONLY | O_DIRECTORY));
    if (folder) Walk(folder.get(), "", entries, 256);
    return entries;
}

// ---- The manifest ------------------------------------------------------------------------

namespace {



constexpr const char* kManifestHeader = "trksetup image manifest 1";



}  // namespace

// One record per line, fields parted by blanks, in the order ParseImageManifest expects: kind,
// attributes, inode, size, time, path, shown path. A file may read "f 32 1234 512
// 1700000000000000000 DOS/A.TXT DOS/A.TXT". The two names are escaped because they may hold blanks
// themselves.
std::string FormatImageManifest(const ImageManifest& manifest) {
    std::string out = std::string(kManifestHeader) + "\n";
    out += "image " + FormatStamp(manifest.image) + "\n";
    out += "offset " + std::to_string(manifest.offset) + "\n";
    for (const KnownEntry& known : manifest.entries) {
        const ImageEntry& e = known.entry;
        out += (e.directory ? "d " : "f ") + std::to_string(e.attributes) + " " +
               std::to_string(known.ino) + " " + std::to_string(e.size) + " " +
               std::to_string(known.mtimeNs) + " " + EscapeField(e.path) + " " +
               EscapeField(e.shownPath) + "\n";
    }
    return out;
}

// Strict on purpose of the format: each line must have its exact field count, and one bad line
// refuses the whole manifest. `manifest` may then be partly filled.
bool ParseImageManifest(const std::string& text, ImageManifest& manifest) {
    manifest = ImageManifest{};
    if (text.empty() || text.back() != '\n') return false;  // a manifest ends with its line end
    int line = 0;
    for (const std::string& current : SplitLines(text)) {
        std::vector<std::string> f = Fields(current);
        ++line;
        if (line == 1) {
            // The whole line is compared, number included, so a manifest with another format
            // number is refused.
            if (current != kManifestHeader) return false;
        } else if (line == 2) {
            if (f.size() != 5 || f[0] != "image" || !ParseStamp(f, 1, manifest.image)) return false;
        } else if (line == 3) {
            if (f.size() != 2 || f[0] != "offset" || !Number(f[1], manifest.offset)) return false;
        } else {
            KnownEntry known;
            unsigned long long attributes = 0;
            if (f.size() != 7 || (f[0] != "d" && f[0] != "f") || !Number(f[1], attributes) ||
                attributes > 0xFF || !Number(f[2], known.ino) || !Number(f[3], known.entry.size) ||
                !SignedNumber(f[4], known.mtimeNs))
                return false;
            known.entry.path = UnescapeField(f[5]);
            known.entry.shownPath = UnescapeField(f[6]);
            if (!SafeRelative(known.entry.path) || known.entry.shownPath.empty()) return false;
            known.entry.directory = f[0] == "d";
            known.entry.attributes = static_cast<unsigned>(attributes);
            manifest.entries.push_back(std::move(known));
        }
    }
    // The header, image and offset lines must all be there; a manifest without entries is valid.
    return line >= 3;
}

// ---- The change set ----------------------------------------------------------------------

ImageChanges DiffCache(const std::vector<KnownEntry>& known, const std::vector<CacheEntry>& cache) {
    // The map points into `known`, which outlives it. Comparison is by `path`, the 8.3 path, not
    // by the shown one.
    std::map<std::string, const KnownEntry*> byPath;
    for (const KnownEntry& k : known) byPath[k.entry.path] = &k;
    std::set<std::string> inCache;
    ImageChanges changes;
    for (const CacheEntry& c : cache) {
        inCache.insert(c.path);
        auto found = byPath.find(c.path);
        const KnownEntry* k = found == byPath.end() ? nullptr : found->second;
        if (c.directory) {
            // A folder present on both sides is no change in itself; what differs inside shows up
            // through its own entries.
            if (k != nullptr && k->entry.directory) continue;
            // A file has become a folder: its name must be freed before the folder can be made.
            if (k != nullptr) changes.deleteFiles.push_back(c.path);
            changes.makeDirectories.push_back(c.path);
            continue;
        }
        if (k != nullptr && !k->entry.directory) {
            // Contents are not read: the same inode, size and time count as unchanged. The inode
            // catches a file replaced by another of equal size and time.
            if (k->ino == c.ino && k->entry.size == c.size && k->mtimeNs == c.mtimeNs) continue;
            // A replaced file carries its old entry along; a new one, below, has an empty entry
            // and false.
            changes.putFiles.push_back({c.path, true, k->entry});
            continue;
        }
        // A folder has become a file. What the folder held is missing from the cache, so the loop
        // over `known` below adds it to the removals.
        if (k != nullptr) changes.removeDirectories.push_back(c.path);
        changes.putFiles.push_back({c.path, false, {}});
    }
    for (const KnownEntry& k : known) {
        if (inCache.count(k.entry.path) != 0) continue;
        if (k.entry.directory)
            changes.removeDirectories.push_back(k.entry.path);
        else
            changes.deleteFiles.push_back(k.entry.path);
    }
    // A directory goes after everything it held.
    auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    // Depth is the number of slashes: "A/B/C" (2) goes before "A/B" (1), and that before "A" (0).
    // The sort is needed because `known` may name parents first, and because a folder replaced by
    // a file was added before its subfolders.
    std::stable_sort(
        changes.removeDirectories.begin(), changes.removeDirectories.end(),
        [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    return changes;
}

}  // namespace host
