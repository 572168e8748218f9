// Drives kept in disk images, read and written through mtools: the volume's place in the
// image, the cache of its files, the change set a commit writes back, the image locks.
#include "platform/host/imagedrive.h"
#include "platform/host/imageholders.h"
#include "platform/host/progress.h"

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

namespace {

// ---- Bytes -----------------------------------------------------------------------------

using sys::Be32;
using sys::Le16;
using sys::Le32;

constexpr unsigned long long kSector = 512;

// ---- The volume ------------------------------------------------------------------------

enum class Boot { Fat, NotFat, Damaged };

// A FAT boot sector, of a volume that may take up to `available` bytes: the FAT reader's
// check of it, one rule for both.
Boot ReadBoot(const unsigned char* s, unsigned long long available, ImageVolume& volume,
              std::string& why) {
    FatGeometry geometry;
    switch (ParseFatBoot(s, available, geometry, why)) {
        case FatBoot::NotFat: return Boot::NotFat;
        case FatBoot::Damaged: return Boot::Damaged;
        case FatBoot::Fat: break;
    }
    volume.size = geometry.volumeBytes;
    volume.fatBits = geometry.fatBits;
    volume.clusterBytes = geometry.clusterBytes;
    return Boot::Fat;
}

struct Partition {
    int number = 0;
    unsigned long long start = 0, sectors = 0;  // in 512-byte sectors
};

bool IsExtended(unsigned type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The partitions of an MBR: the four slots, then the logical partitions of an extended one.
bool ReadPartitions(const ImageReader& read, const unsigned char* mbr,
                    std::vector<Partition>& partitions, std::string& why) {
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char* e = mbr + 446 + 16 * slot;
        if (e[0] != 0x00 && e[0] != 0x80) {
            why = "it is neither a FAT volume nor a disk with partitions";
            return false;
        }
        if (e[4] == 0xEE) {
            why = "it has a GUID partition table; only MBR partition tables are read";
            return false;
        }
    }
    std::vector<Partition> logical;
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char* e = mbr + 446 + 16 * slot;
        const unsigned type = e[4];
        const unsigned long long start = Le32(e + 8), sectors = Le32(e + 12);
        if (type == 0 || sectors == 0) continue;
        if (!IsExtended(type)) {
            partitions.push_back({slot + 1, start, sectors});
            continue;
        }
        // The chain of extended boot records, each naming one logical partition and the next.
        unsigned long long record = start;
        std::set<unsigned long long> seen;
        while (logical.size() < 128 && seen.insert(record).second) {
            unsigned char ebr[kSector];
            if (!read(record * kSector, ebr, sizeof ebr) || ebr[510] != 0x55 || ebr[511] != 0xAA)
                break;
            if (ebr[446 + 4] != 0 && Le32(ebr + 446 + 12) != 0)
                logical.push_back({static_cast<int>(5 + logical.size()),
                                   record + Le32(ebr + 446 + 8), Le32(ebr + 446 + 12)});
            const unsigned char* next = ebr + 446 + 16;
            if (!IsExtended(next[4]) || Le32(next + 12) == 0) break;
            record = start + Le32(next + 8);
        }
    }
    partitions.insert(partitions.end(), logical.begin(), logical.end());
    return true;
}

std::string Numbers(const std::vector<Partition>& partitions) {
    std::string out;
    for (const Partition& p : partitions)
        out += (out.empty() ? "" : ", ") + std::to_string(p.number);
    return out;
}

}  // namespace

std::string FindImageVolume(const ImageReader& read, unsigned long long fileSize, int partition,
                            ImageVolume& volume) {
    volume = ImageVolume{};
    if (fileSize < kSector) return "it is too small to be a disk image";
    unsigned long long dataSize = fileSize;
    unsigned char sector[kSector];
    if (!read(fileSize - kSector, sector, sizeof sector)) return "it cannot be read";
    if (std::memcmp(sector, "conectix", 8) == 0) {
        if (Be32(sector + 60) != 2)
            return "it is a dynamic or differencing VHD; only fixed-size VHDs are read";
        volume.vhd = true;
        dataSize -= kSector;
        if (dataSize < kSector) return "it is too small to be a disk image";
    }
    if (!read(0, sector, sizeof sector)) return "it cannot be read";
    if (std::memcmp(sector, "conectix", 8) == 0)
        return "it is a dynamic or differencing VHD; only fixed-size VHDs are read";
    std::string why;
    switch (ReadBoot(sector, dataSize, volume, why)) {
        case Boot::Fat:
            if (partition > 0)
                return "it holds one volume and no partition table (name it without @" +
                       std::to_string(partition) + ")";
            return {};
        case Boot::Damaged:
            return why;
        case Boot::NotFat:
            break;
    }
    if (sector[510] != 0x55 || sector[511] != 0xAA)
        return "it is neither a FAT volume nor a disk with partitions";
    std::vector<Partition> partitions;
    if (!ReadPartitions(read, sector, partitions, why)) return why;
    if (partitions.empty()) return "it is neither a FAT volume nor a disk with partitions";

    // A partition's volume: kFat, or why it is none.
    auto volumeOf = [&](const Partition& p, std::string& reason) {
        const std::string name = "partition " + std::to_string(p.number);
        if ((p.start + p.sectors) * kSector > dataSize) {
            reason = name + " extends past the end of the image";
            return Boot::Damaged;
        }
        unsigned char boot[kSector];
        if (!read(p.start * kSector, boot, sizeof boot)) {
            reason = name + " cannot be read";
            return Boot::Damaged;
        }
        Boot kind = ReadBoot(boot, p.sectors * kSector, volume, reason);
        if (kind == Boot::Damaged) reason = name + ": " + reason;
        if (kind == Boot::NotFat) reason = name + " holds no FAT file system";
        if (kind == Boot::Fat) {
            volume.offset = p.start * kSector;
            volume.partition = p.number;
        }
        return kind;
    };
    if (partition > 0) {
        for (const Partition& p : partitions) {
            if (p.number != partition) continue;
            return volumeOf(p, why) == Boot::Fat ? std::string() : why;
        }
        return "it has no partition " + std::to_string(partition) +
               " (its partitions: " + Numbers(partitions) + ")";
    }
    for (const Partition& p : partitions) {
        Boot kind = volumeOf(p, why);
        if (kind == Boot::Fat) return {};
        if (kind == Boot::Damaged) return why;
    }
    return "none of its partitions (" + Numbers(partitions) + ") holds a FAT file system";
}

void SplitImageSpec(const std::string& text, std::string& file, int& partition) {
    file = text;
    partition = 0;
    size_t at = text.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == text.size()) return;
    std::string number = text.substr(at + 1);
    if (number.find_first_not_of("0123456789") != std::string::npos) return;
    struct stat st {};
    if (stat(text.c_str(), &st) == 0) return;
    file = text.substr(0, at);
    partition = number.size() > 3 || std::stoi(number) == 0 ? -1 : std::stoi(number);
}

// ---- Names: mtools shows 8.3 names in UTF-8; DOS keeps code page 850 bytes -------------

namespace {

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool Convert(const char* to, const char* from, const std::string& text, std::string& out) {
    if (IsAscii(text)) {
        out = text;
        return true;
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = text;
    std::string result(text.size() * 4 + 4, '\0');
    char* src = in.data();
    size_t srcLeft = in.size();
    char* dst = result.data();
    size_t dstLeft = result.size();
    bool ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return false;
    result.resize(result.size() - dstLeft);
    out = result;
    return true;
}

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
std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::string TrimRight(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

using sys::Escaped;
using sys::HasControlByte;

// A long name a file can bear: it is joined onto host paths and handed to mtools, so no
// separator, no wildcard, no control byte, and neither "." nor "..".
bool LongNameFits(const std::string& name) {
    return name != "." && name != ".." && !HasControlByte(name) &&
           name.find_first_of("/\\*?") == std::string::npos;
}

// The name or the extension of an 8.3 name as mdir shows it: none of the characters DOS
// keeps out of names (mtools would also take some of them as wildcards).
bool ShortPartFits(const std::string& part) {
    return !HasControlByte(part) && part.find_first_of("\"*+,./:;<=>?[\\]|") == std::string::npos;
}

}  // namespace

bool ParseImageListing(const std::string& text, std::vector<ImageEntry>& entries,
                       std::string& error) {
    entries.clear();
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
        for (size_t i = 0; i < line.size(); ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) at.push_back(i);
        at.push_back(line.size());
        if (!inDirectory || at.size() < 13 || line[at[8]] != ' ') {
            error = "an unexpected line: " + Escaped(line);
            return false;
        }
        std::string name = TrimRight(line.substr(0, at[8]));
        std::string ext = TrimRight(line.substr(at[9], at[12] - at[9]));
        std::string rest = line.substr(at[12]);
        std::string tokens[3];
        size_t i = 0;
        for (std::string& token : tokens) {
            while (i < rest.size() && rest[i] == ' ') ++i;
            size_t begin = i;
            while (i < rest.size() && rest[i] != ' ') ++i;
            token = rest.substr(begin, i - begin);
        }
        const bool directory = tokens[0] == "<DIR>";
        const bool size = !tokens[0].empty() && tokens[0].size() <= 19 &&
                          tokens[0].find_first_not_of("0123456789") == std::string::npos;
        if ((!directory && !size) || tokens[1].empty() ||
            tokens[2].find_first_not_of("0123456789:") != std::string::npos || tokens[2].empty()) {
            error = "an unexpected line: " + Escaped(line);
            return false;
        }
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
        if (!longName.empty() && !LongNameFits(longName)) {
            error = "a long name no DOS file can bear: \"" + Escaped(longName) + "\"";
            return false;
        }
        std::string shortShown = ext.empty() ? name : name + "." + ext;
        std::string dos;
        if (name.empty() || !ShortPartFits(name) || !ShortPartFits(ext) ||
            !ToDosBytes(shortShown, dos)) {
            error = "a name that is no 8.3 name: " + Escaped(line);
            return false;
        }
        ImageEntry entry;
        entry.path = Join(dosDir, FoldCase(dos));
        entry.shownPath = Join(shownDir, longName.empty() ? shortShown : longName);
        entry.directory = directory;
        entry.size = directory ? 0 : std::stoull(tokens[0]);
        if (!paths.insert(entry.path).second || !shown.insert(entry.shownPath).second) {
            error = "two entries named " + Escaped(entry.path.size() > entry.shownPath.size()
                                                       ? entry.path
                                                       : entry.shownPath);
            return false;
        }
        if (directory) directories[entry.shownPath] = entry.path;
        entries.push_back(std::move(entry));
    }
    return true;
}

bool ParseImageFree(const std::string& text, unsigned long long& bytes) {
    for (const std::string& line : SplitLines(text)) {
        const size_t at = line.find(" bytes free");
        if (at == std::string::npos) continue;
        unsigned long long value = 0;
        bool digits = false;
        for (size_t i = 0; i < at; ++i) {
            const char c = line[i];
            if (c == ' ') continue;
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

void ParseImageAttributes(const std::string& text, std::vector<ImageEntry>& entries) {
    std::map<std::string, ImageEntry*> byShown;
    for (ImageEntry& entry : entries) byShown[entry.shownPath] = &entry;
    for (const std::string& line : SplitLines(text)) {
        size_t at = line.find("::/");
        if (at == std::string::npos) continue;
        std::string path = line.substr(at + 3);
        while (!path.empty() && path.back() == '/') path.pop_back();
        auto entry = byShown.find(path);
        if (entry == byShown.end()) continue;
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

// Removes a file or a folder with what it holds, beneath the folders the host layer
// holds: a link is removed, never followed.
void RemoveConfined(const std::string& path) {
    struct stat st {};
    if (sys::Lstat(path, st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : FolderNames(path)) RemoveConfined(path + "/" + name);
        sys::Rmdir(path);
    } else {
        sys::Unlink(path);
    }
}

// The entries of the folder held open as `folderFd` (`relative` its path in the cache),
// each reached from its folder's descriptor without following a link: one look at each.
void Walk(int folderFd, const std::string& relative, std::vector<CacheEntry>& out, int depth) {
    DIR* dir = fdopendir(openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);  // the host's own, and . and ..
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        CacheEntry entry;
        entry.path = Join(relative, name);
        entry.directory = S_ISDIR(st.st_mode);
        entry.ino = st.st_ino;
        entry.size = entry.directory ? 0 : static_cast<unsigned long long>(st.st_size);
        entry.mtimeNs = entry.directory ? 0 : MtimeOf(st);
        out.push_back(entry);
        if (!entry.directory || depth <= 0) continue;
        sys::Fd inner(openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A copy of the path: what the walk below adds to `out` may move its entries.
        const std::string path = out.back().path;
        if (inner) Walk(inner.get(), path, out, depth - 1);
    }
}

}  // namespace

std::vector<CacheEntry> WalkCache(const std::string& root) {
    std::vector<CacheEntry> entries;
    sys::Fd folder(sys::Open(root, O_RDONLY | O_DIRECTORY));
    if (folder) Walk(folder.get(), "", entries, 256);
    return entries;
}

// ---- The manifest ------------------------------------------------------------------------

namespace {

bool Number(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool SignedNumber(const std::string& text, long long& value) {
    unsigned long long magnitude = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (!Number(negative ? text.substr(1) : text, magnitude)) return false;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

constexpr const char* kManifestHeader = "trksetup image manifest 1";

std::string FormatStamp(const ImageStamp& stamp) {
    return std::to_string(stamp.dev) + " " + std::to_string(stamp.ino) + " " +
           std::to_string(stamp.size) + " " + std::to_string(stamp.mtimeNs);
}

bool ParseStamp(const std::vector<std::string>& f, size_t from, ImageStamp& stamp) {
    return f.size() >= from + 4 && Number(f[from], stamp.dev) && Number(f[from + 1], stamp.ino) &&
           Number(f[from + 2], stamp.size) && SignedNumber(f[from + 3], stamp.mtimeNs);
}

}  // namespace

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

bool ParseImageManifest(const std::string& text, ImageManifest& manifest) {
    manifest = ImageManifest{};
    if (text.empty() || text.back() != '\n') return false;  // a manifest ends with its line end
    int line = 0;
    for (const std::string& current : SplitLines(text)) {
        std::vector<std::string> f = Fields(current);
        ++line;
        if (line == 1) {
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
    return line >= 3;
}

// ---- The change set ----------------------------------------------------------------------

ImageChanges DiffCache(const std::vector<KnownEntry>& known, const std::vector<CacheEntry>& cache) {
    std::map<std::string, const KnownEntry*> byPath;
    for (const KnownEntry& k : known) byPath[k.entry.path] = &k;
    std::set<std::string> inCache;
    ImageChanges changes;
    for (const CacheEntry& c : cache) {
        inCache.insert(c.path);
        auto found = byPath.find(c.path);
        const KnownEntry* k = found == byPath.end() ? nullptr : found->second;
        if (c.directory) {
            if (k != nullptr && k->entry.directory) continue;
            if (k != nullptr) changes.deleteFiles.push_back(c.path);
            changes.makeDirectories.push_back(c.path);
            continue;
        }
        if (k != nullptr && !k->entry.directory) {
            if (k->ino == c.ino && k->entry.size == c.size && k->mtimeNs == c.mtimeNs) continue;
            changes.putFiles.push_back({c.path, true, k->entry});
            continue;
        }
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
    std::stable_sort(
        changes.removeDirectories.begin(), changes.removeDirectories.end(),
        [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    return changes;
}

// ---- mtools ------------------------------------------------------------------------------

namespace {

std::string FirstLine(const std::string& text) {
    size_t start = text.find_first_not_of("\r\n");
    if (start == std::string::npos) return {};
    size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string& output, std::string& errors, int& startError,
               const std::vector<int>& inherit, int workingDir,
               const std::function<void(pid_t)>& whileRunning) {
    output.clear();
    errors.clear();
    startError = 0;
    // Standard input, output and error are the program's own: a descriptor among them
    // cannot be handed on at its number.
    for (int fd : inherit) {
        if (fd < 3) {
            startError = EBADF;
            return -1;
        }
    }
    std::vector<std::string> envCopy = env, argCopy = argv;
    std::vector<char*> envp, args;
    for (std::string& entry : envCopy) envp.push_back(entry.data());
    envp.push_back(nullptr);
    for (std::string& arg : argCopy) args.push_back(arg.data());
    args.push_back(nullptr);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        startError = errno;
        for (int fd : {out[0], out[1]})
            if (fd >= 0) close(fd);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A descriptor duplicated onto its own number loses its close-on-exec flag in the
    // child alone.
    for (int fd : inherit) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    if (workingDir >= 0) posix_spawn_file_actions_addfchdir_np(&actions, workingDir);
    pid_t pid = 0;
    startError = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&output, &errors};
    int open = startError == 0 ? 2 : 0;
    while (open > 0) {
        if (whileRunning) whileRunning(pid);
        if (poll(fds, 2, whileRunning ? 100 : -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buffer[65536];
            ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[k]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    if (startError != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool RunMtools(const MtoolsPlace& place, const std::vector<std::string>& argv,
               std::string& output, std::string& error, bool vfat) {
    output.clear();
    // The configuration as a descriptor of the file itself: whatever lies in the folder
    // beside it, mtools reads this file and no other.
    sys::Fd config(place.base < 0 ? -1
                                  : sys::OpenBeneath(place.base, "mtoolsrc",
                                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!config || fstat(config.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the mtools configuration beside the image cannot be read";
        return false;
    }
    std::vector<std::string> env = {"HOME=" + FdPath(place.base), "MTOOLSRC=" + FdPath(config.get()),
                                    "LC_ALL=C.UTF-8",
                                    std::string("MTOOLS_NO_VFAT=") + (vfat ? "0" : "1")};
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    std::vector<int> inherit = place.files;
    inherit.push_back(place.base);
    inherit.push_back(config.get());
    int startError = 0;
    const int status = RunCommand(argv, env, output, error, startError, inherit, place.workingDir,
                                  place.whileRunning);
    if (status == 0) return true;
    const std::string first = FirstLine(error);
    if (startError == ENOENT)
        error = "mtools is not installed (the Debian package mtools)";
    else if (startError != 0)
        error = std::string("cannot start mtools: ") + std::strerror(startError);
    else if (!first.empty())
        error = first;
    else if (status < 128)
        error = argv[0] + " ended with status " + std::to_string(status);
    else
        error = argv[0] + " was killed";
    return false;
}

// ---- Host files ----------------------------------------------------------------------------

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

// Puts a file of the image's folder in place: written, flushed, renamed, the folder
// flushed (a link planted at its name is replaced, never followed).
bool WriteDurably(const std::string& path, const std::string& bytes, int& error) {
    return sys::PutFile(path, bytes, 0644, error);
}

// Reads a regular file of the image's folder; a link, FIFO or device there is none.
bool ReadRegular(const std::string& path, std::string& bytes) {
    bytes.clear();
    sys::Fd fd(sys::OpenRegular(path, O_RDONLY));
    return fd && ReadAll(fd.get(), bytes);
}

// Makes `path` a folder: what else lies there (a file, a link, a FIFO) is removed first.
// 0, or an errno.
int MakeFolder(const std::string& path) {
    struct stat st {};
    if (sys::Lstat(path, st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        RemoveConfined(path);
    }
    return sys::Mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : errno;
}

// Copies `size` bytes at `from` of `in` to offset 0 of `out` (truncated to that size), its
// data ranges only, so that a sparse image stays sparse.
bool CopyRange(int in, off_t from, off_t size, int out, Progress* progress = nullptr) {
    bool ok = ftruncate(out, size) == 0;
    const off_t end = from + size;
    off_t position = from;
    while (ok && position < end) {
        off_t data = lseek(in, position, SEEK_DATA);
        if (data < 0 || data >= end) break;  // only a hole is left
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        off_t source = data, target = data - from;
        bool kernel = true;
        while (ok && source < hole) {
            if (progress != nullptr && progress->Due())
                progress->Show(static_cast<unsigned long long>(source - from),
                               static_cast<unsigned long long>(size));
            if (kernel) {
                // In steps, so that the progress moves.
                ssize_t copied = copy_file_range(
                    in, &source, out, &target,
                    static_cast<size_t>(std::min<off_t>(hole - source, off_t{1} << 26)), 0);
                if (copied > 0 || (copied < 0 && errno == EINTR)) continue;
                kernel = false;  // not offered here: through a buffer
            }
            char buffer[1 << 16];
            ssize_t got = pread(
                in, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, hole - source)),
                source);
            ok = got > 0 && pwrite(out, buffer, static_cast<size_t>(got), target) == got;
            if (ok) {
                source += got;
                target += got;
            }
        }
        position = hole;
    }
    return ok;
}

// Copies an image into `out`, sharing its blocks where the file system can (a reflink),
// else its data ranges only.
bool CloneImage(int in, int out, int& error, Progress* progress = nullptr) {
    errno = 0;
    bool ok = ioctl(out, FICLONE, in) == 0;
    if (!ok) {
        struct stat st {};
        ok = fstat(in, &st) == 0 && CopyRange(in, 0, st.st_size, out, progress);
    }
    if (!ok) error = errno != 0 ? errno : EIO;
    return ok;
}

}  // namespace

// ---- Checking a volume -----------------------------------------------------------------------

namespace {

// fsck's first problem, one line: "/PATH: what" when it names a file first.
std::string FirstProblem(const std::string& report) {
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(report))
        if (!line.empty()) lines.push_back(line);
    for (size_t i = 1; i < lines.size(); ++i) {  // the first line is fsck's version
        std::string line = lines[i];
        if (line[0] == '/' && i + 1 < lines.size() && lines[i + 1][0] == ' ')
            line += ":" + lines[i + 1];
        std::string out;
        for (char c : line)
            if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }
    return "fsck.fat -n reported errors";
}

}  // namespace

namespace {

// What fsck.fat -n reads of a volume: its reserved sectors, FATs and fixed root directory,
// and the clusters of its directories; it reads no file's bytes. Empty when the FAT
// reader cannot list the volume (then all of it is copied, and fsck says what is wrong).
std::vector<std::pair<unsigned long long, unsigned long long>> CheckedRanges(
    int image, unsigned long long offset, unsigned long long size) {
    std::string error;
    std::unique_ptr<FatVolume> fat = FatVolume::Open(PreadSource(image, offset, size), size, error);
    std::vector<FatListed> listed;
    if (!fat || !ListFatVolume(*fat, listed, error)) return {};
    const FatGeometry& g = fat->geometry();
    std::vector<std::pair<unsigned long long, unsigned long long>> ranges = {{0, g.dataOffset}};
    std::vector<unsigned long long> firsts;
    if (g.fatBits == 32) firsts.push_back(g.rootCluster);
    for (const FatListed& item : listed)
        if (item.entry.directory()) firsts.push_back(item.entry.firstCluster);
    for (unsigned long long first : firsts) {
        std::vector<unsigned long long> chain;
        if (!fat->Chain(first, g.clusterCount, chain, error)) return {};
        for (size_t i = 0; i < chain.size();) {
            size_t j = i + 1;
            while (j < chain.size() && chain[j] == chain[j - 1] + 1) ++j;
            ranges.push_back({g.dataOffset + (chain[i] - 2) * g.clusterBytes, (j - i) * g.clusterBytes});
            i = j;
        }
    }
    return ranges;
}

// Copies the `ranges` (offset, length) of the volume at `offset` of `in` to the same
// offsets of `out`, which takes the volume's `size` (the rest a hole).
bool CopyRanges(int in, unsigned long long offset, unsigned long long size,
                const std::vector<std::pair<unsigned long long, unsigned long long>>& ranges, int out,
                Progress* progress) {
    if (ftruncate(out, static_cast<off_t>(size)) != 0) return false;
    unsigned long long total = 0, done = 0;
    for (const auto& range : ranges) total += range.second;
    char buffer[1 << 16];
    for (const auto& [at, length] : ranges) {
        for (unsigned long long copied = 0; copied < length;) {
            if (progress != nullptr && progress->Due()) progress->Show(done, total);
            const size_t want = static_cast<size_t>(std::min<unsigned long long>(sizeof buffer, length - copied));
            const ssize_t got = pread(in, buffer, want, static_cast<off_t>(offset + at + copied));
            if (got <= 0 || pwrite(out, buffer, static_cast<size_t>(got), static_cast<off_t>(at + copied)) != got) {
                if (got == 0) errno = EIO;
                return false;
            }
            copied += static_cast<unsigned long long>(got);
            done += static_cast<unsigned long long>(got);
        }
    }
    return true;
}

}  // namespace

int CheckFatVolume(int image, unsigned long long offset, unsigned long long size,
                   int scratchFolder, const std::string& scratchName, std::string& problem,
                   Progress* progress) {
    problem.clear();
    struct stat st {};
    if (fstat(image, &st) != 0) {
        problem = std::strerror(errno);
        return -1;
    }
    sys::Fd scratch;
    // A volume at the start of the file is checked in place (what follows it, a VHD's
    // footer, fsck.fat does not read).
    const bool whole = offset == 0 && static_cast<unsigned long long>(st.st_size) >= size;
    if (!whole) {
        // fsck.fat takes no offset: the volume's bytes, as a sparse copy made anew (what
        // lay at its name before, a link too, is removed, not followed); of a volume the
        // FAT reader lists, only what fsck.fat -n reads.
        unlinkat(scratchFolder, scratchName.c_str(), 0);
        scratch.reset(openat(scratchFolder, scratchName.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        errno = scratch ? 0 : errno;
        const std::vector<std::pair<unsigned long long, unsigned long long>> ranges =
            CheckedRanges(image, offset, size);
        bool ok = scratch && (ranges.empty() ? CopyRange(image, static_cast<off_t>(offset),
                                                         static_cast<off_t>(size), scratch.get(), progress)
                                             : CopyRanges(image, offset, size, ranges, scratch.get(), progress));
        if (!ok) {
            const int error = errno != 0 ? errno : EIO;
            if (scratch) unlinkat(scratchFolder, scratchName.c_str(), 0);
            problem = "cannot copy its volume beside it to check it: " + std::string(std::strerror(error));
            errno = error;
            return -1;
        }
    }
    std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    std::string output, errors;
    int startError = 0;
    const int checked = whole ? image : scratch.get();
    // fsck.fat reads the tables and directories, not every cluster: the bytes it has read.
    auto counted = [progress](pid_t pid) {
        if (progress != nullptr && progress->Due()) progress->Show(BytesReadBy(pid), 0);
    };
    const int status = RunCommand({"fsck.fat", "-n", FdPath(checked)}, env, output, errors,
                                  startError, {checked}, -1,
                                  progress != nullptr ? std::function<void(pid_t)>(counted)
                                                      : std::function<void(pid_t)>());
    if (!whole) unlinkat(scratchFolder, scratchName.c_str(), 0);
    errno = 0;
    if (status == 0) return 0;
    if (startError == ENOENT) {
        problem = "fsck.fat is not installed (the Debian package dosfstools)";
        return -1;
    }
    if (startError != 0 || status != 1) {
        problem = startError != 0 ? std::string("cannot start fsck.fat: ") + std::strerror(startError)
                                  : "fsck.fat -n failed: " + FirstLine(errors + output);
        return -1;
    }
    problem = FirstProblem(output + errors);
    return 1;
}

int CheckFatVolume(const std::string& image, unsigned long long offset, unsigned long long size,
                   const std::string& scratch, std::string& problem) {
    sys::Fd in(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    std::string folder = HostParent(scratch);
    sys::Fd at(open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!in || !at) {
        problem = std::strerror(errno);
        return -1;
    }
    return CheckFatVolume(in.get(), offset, size, at.get(), LastOf(scratch), problem);
}

// ---- Image locks -------------------------------------------------------------------------

namespace {

struct HeldImage {
    int fd = -1;
    bool exclusive = false;
};

std::map<std::string, HeldImage>& Held() {
    static std::map<std::string, HeldImage> held;
    return held;
}

// True when another program holds a lock on the file that `exclusive` would conflict with:
// an flock (another setup) or a record lock (an emulator that runs the image).
bool Conflicts(int fd, bool exclusive) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return true;
    struct flock probe {};
    probe.l_type = exclusive ? F_WRLCK : F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

RunOutcome BusyOutcome(const std::string& image) {
    return {kBusyStatus, "the image " + image +
                             " is in use by another program (it holds a lock on it); "
                             "close that program first"};
}

// An image that another program has open without a lock (an emulator that runs it) is
// refused as a locked one is. Checked when no program this one started runs.
RunOutcome HeldOpenOutcome(const std::string& image, int fd) {
    const std::vector<ImageHolder> holders = ImageHolders(fd);
    if (holders.empty()) return {};
    return {kBusyStatus, "the image " + image + " is open in another program, " +
                             DescribeHolders(holders) + "; close that program first"};
}

RunOutcome LockImage(const std::string& image, bool exclusive, bool& writable) {
    auto& held = Held();
    auto it = held.find(image);
    if (it != held.end()) {
        writable = fcntl(it->second.fd, F_GETFL) >= 0 &&
                   (fcntl(it->second.fd, F_GETFL) & O_ACCMODE) == O_RDWR;
        if (exclusive && !it->second.exclusive) {
            if (Conflicts(it->second.fd, true)) return BusyOutcome(image);
            it->second.exclusive = true;
        }
        return {};
    }
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    writable = fd >= 0;
    if (fd < 0) fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {kImageBadStatus, "cannot open the image " + image + ": " + ErrorText(errno)};
    if (Conflicts(fd, exclusive)) {
        close(fd);
        return BusyOutcome(image);
    }
    RunOutcome open = HeldOpenOutcome(image, fd);
    if (open.status != 0) {
        close(fd);
        return open;
    }
    held[image] = {fd, exclusive};
    return {};
}

}  // namespace

// ---- The image's folder of host data ---------------------------------------------------------

namespace {

// The folders of host data this process opened: each reached from a descriptor of the
// image's folder without following a link, and a folder the host layer reaches paths
// beneath (sys::AddRoot), so that nothing planted in it leads anywhere else.
struct Place {
    sys::Fd folder;  // the image's folder
    sys::Fd base;    // .NAME.trksetup in it
};

std::map<std::string, Place>& Places() {
    static std::map<std::string, Place> places;
    return places;
}

int FolderFdOf(const std::string& base) {
    auto it = Places().find(base);
    return it == Places().end() ? -1 : it->second.folder.get();
}

int ImageFdOf(const std::string& image) {
    auto it = Held().find(image);
    return it == Held().end() ? -1 : it->second.fd;
}

// The file that holds the image's disk as raw bytes: the image, or the raw working copy
// of an image in another format.
int DataFdOf(const std::string& image) {
    const int raw = RawCopyFd(image);
    return raw >= 0 ? raw : ImageFdOf(image);
}

bool StampOfImage(const std::string& image, ImageStamp& stamp) {
    const int fd = ImageFdOf(image);
    return fd >= 0 && FormattedStamp(image, fd, stamp);
}

void ForgetPlace(const std::string& base) {
    sys::RemoveRoot(base);
    Places().erase(base);
}

// Opens the folder `base` beside the image (made when missing; a link planted at its name
// is removed and the folder made instead, what else is no folder is refused with ENOTDIR)
// and makes it a folder paths are reached beneath. The descriptor, or -1 with errno.
int OpenPlace(const std::string& image, const std::string& base, bool& made) {
    const std::string folderPath = HostParent(image);
    sys::Fd folder(open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return -1;
    const std::string leaf = LastOf(base);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (mkdirat(folder.get(), leaf.c_str(), 0755) == 0)
            made = true;
        else if (errno != EEXIST)
            return -1;
        sys::Fd fd(openat(folder.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
            auto& place = Places()[base];
            place.base = sys::Fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
            place.folder = std::move(folder);
            sys::AddRoot(base, std::move(fd));
            return place.base.get();
        }
        if (errno == ENOENT) continue;  // removed between the mkdir and the open
        struct stat st {};
        if (fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (unlinkat(folder.get(), leaf.c_str(), 0) != 0) return -1;
    }
    errno = EAGAIN;
    return -1;
}

// Removes the folder beside the image with all it holds.
void RemovePlace(const std::string& base) {
    const int folder = FolderFdOf(base);
    for (const std::string& name : FolderNames(base)) RemoveConfined(base + "/" + name);
    if (folder >= 0) unlinkat(folder, LastOf(base).c_str(), AT_REMOVEDIR);
    ForgetPlace(base);
}

}  // namespace

int ImageBaseFd(const std::string& base) {
    auto it = Places().find(base);
    return it == Places().end() ? -1 : it->second.base.get();
}

void CloseImageDrives() {
    ForgetStubCaches();
    for (auto& [image, lock] : Held()) close(lock.fd);
    Held().clear();
    std::vector<std::string> bases;
    for (const auto& [base, place] : Places()) bases.push_back(base);
    for (const std::string& base : bases) ForgetPlace(base);
    CloseImageFormats();
}

// ---- Reading a volume into its cache -------------------------------------------------------

namespace {

const char kMtoolsConfig[] =
    "# The mtools settings of trksetup's image drives: checks as usual, 8.3 names as DOS\n"
    "# shows them, names in code page 850, dates and times in one form.\n"
    "mtools_skip_check=0\n"
    "mtools_fat_compatibility=0\n"
    "mtools_lower_case=0\n"
    "mtools_name_numeric_tail=1\n"
    "mtools_dotted_dir=0\n"
    "mtools_twenty_four_hour_clock=1\n"
    "mtools_date_string=\"yyyy-mm-dd\"\n"
    "default_codepage=850\n";

// What mtools is told the volume is: the descriptor's name and the volume's offset. The
// image's own name never reaches mtools, which passes a file name with any of
// $*(){}[]\?`~ through a shell to expand it.
std::string Target(int fd, const ImageVolume& volume) {
    return FdPath(fd) + "@@" + std::to_string(volume.offset);
}

MtoolsPlace PlaceOf(const ImageDrive& drive, std::vector<int> files = {}, int workingDir = -1) {
    return {ImageBaseFd(drive.base), std::move(files), workingDir, {}};
}

std::string BaseOf(const std::string& image) {
    return HostParent(image) + (HostParent(image) == "/" ? "." : "/.") + LastOf(image) + ".trksetup";
}

RunOutcome Bad(const ImageDrive& drive, const std::string& why) {
    return {kImageBadStatus,
            "the file system of the image " + drive.image + " cannot be read: " + why};
}

// A file beside the image that cannot be written: a failure of the host, not of the image.
RunOutcome HostFailed(const ImageDrive& drive, const std::string& what, int error) {
    if (error == ENOSPC || error == EDQUOT)
        return {kCommitFailedStatus, "no room beside the image " + drive.image + " for " + what +
                                         ": " + ErrorText(error)};
    return {kCommitFailedStatus, "cannot write " + what + " beside the image " + drive.image + ": " +
                                     ErrorText(error)};
}

// The errno a failed mtools call names in its message when it is the host's full disk.
int FullDiskIn(const std::string& message) {
    for (int error : {ENOSPC, EDQUOT})
        if (message.find(ErrorText(error)) != std::string::npos) return error;
    return 0;
}

// The volume of the image open as `fd` as mtools lists it, with the attributes of its
// entries.
RunOutcome ListVolume(const ImageDrive& drive, int fd, std::vector<ImageEntry>& entries) {
    const std::string target = Target(fd, drive.volume);
    std::string out, err;
    if (!RunMtools(PlaceOf(drive, {fd}), {"mdir", "-/", "-a", "-i", target, "::/"}, out, err)) {
        // mdir lists an empty volume only without -/.
        std::string second, secondError;
        if (!RunMtools(PlaceOf(drive, {fd}), {"mdir", "-a", "-i", target, "::/"}, second,
                       secondError))
            return Bad(drive, secondError);
        std::string why;
        if (!ParseImageListing(second, entries, why)) return Bad(drive, why);
        if (!entries.empty()) return Bad(drive, err);
        return {};
    }
    std::string why;
    if (!ParseImageListing(out, entries, why)) return Bad(drive, why);
    if (entries.empty()) return {};
    if (!RunMtools(PlaceOf(drive, {fd}), {"mattrib", "-/", "-i", target, "::/"}, out, err))
        return Bad(drive, err);
    ParseImageAttributes(out, entries);
    return {};
}

RunOutcome WriteManifest(const ImageDrive& drive, const ImageManifest& manifest) {
    int error = 0;
    if (!WriteDurably(drive.cache + "/manifest", FormatImageManifest(manifest), error))
        return HostFailed(drive, drive.cache + "/manifest", error);
    return {};
}

// The manifest of a cache that matches `entries`.
ImageManifest ManifestOf(const ImageDrive& drive, const ImageStamp& stamp,
                         const std::vector<ImageEntry>& entries) {
    std::map<std::string, CacheEntry> cache;
    for (CacheEntry& c : WalkCache(drive.root)) cache[c.path] = c;
    ImageManifest manifest;
    manifest.image = stamp;
    manifest.offset = drive.volume.offset;
    for (const ImageEntry& e : entries) {
        KnownEntry known;
        known.entry = e;
        auto c = cache.find(e.path);
        if (c != cache.end()) {
            known.ino = c->second.ino;
            known.mtimeNs = c->second.mtimeNs;
        }
        manifest.entries.push_back(known);
    }
    return manifest;
}

bool ReadManifest(const ImageDrive& drive, ImageManifest& manifest);

// The cache of a drive as its stubs are known, of the image `stamp`.
StubCache StubCacheOf(const ImageDrive& drive, const ImageStamp& stamp) {
    StubCache cache;
    cache.image = drive.image;
    cache.root = drive.root;
    cache.cache = drive.cache;
    cache.volume = drive.volume;
    const std::string image = drive.image;
    cache.data = [image] { return DataFdOf(image); };
    auto held = Held().find(drive.image);
    cache.exclusive = held != Held().end() && held->second.exclusive;
    cache.stamp = stamp;
    return cache;
}

// Reads the volume into the cache: its listing, and each file a stub that the run's first
// use fills from the image; a file the cache holds already stays as it is when it is the
// same, and what the volume does not hold leaves the cache. Every path of the cache is
// reached beneath the folder beside the image, no link followed.
RunOutcome ReadIntoCache(const ImageDrive& drive) {
    const int image = DataFdOf(drive.image);
    ImageStamp stamp;
    if (image < 0 || !StampOfImage(drive.image, stamp))
        return {kImageBadStatus, "cannot read the image " + drive.image + ": " + ErrorText(errno)};
    // A damaged volume would take the commit's writes into its damage: refused, as fsck
    // finds it, before anything is read from it.
    std::string problem;
    int checked = 0;
    {
        Progress checking("checking " + ImageDriveName(drive.image));
        checked = CheckFatVolume(image, drive.volume.offset, drive.volume.size,
                                 ImageBaseFd(drive.base), LastOf(drive.cache) + ".check", problem,
                                 &checking);
    }
    if (checked > 0) return Bad(drive, "fsck.fat -n finds it damaged: " + problem);
    if (checked < 0 && errno != 0) return HostFailed(drive, "the copy of its volume fsck.fat checks", errno);
    if (checked < 0) return Bad(drive, problem);
    // One listing by the FAT reader; the files become stubs, read when the run opens them.
    ImageListing listing;
    {
        Progress listingProgress("listing " + ImageDriveName(drive.image));
        if (!ListImageVolume(image, drive.volume, listing, problem, &listingProgress))
            return Bad(drive, problem);
    }
    ImageManifest previous;
    const bool hadManifest = ReadManifest(drive, previous);
    StubCache cache = StubCacheOf(drive, stamp);
    if (hadManifest) MendInterruptedFills(cache, previous);
    RemoveConfined(drive.cache + "/fresh");  // where the volume was once copied whole
    for (const std::string& folder : {drive.cache, drive.root})
        if (int error = MakeFolder(folder); error != 0)
            return HostFailed(drive, "its cache " + drive.root, error);
    std::string where;
    ImageManifest manifest;
    manifest.image = stamp;
    manifest.offset = drive.volume.offset;
    if (int error = BuildStubCache(cache, listing, hadManifest ? &previous : nullptr, manifest.entries, where);
        error != 0)
        return HostFailed(drive, "its cache " + where, error);
    return WriteManifest(drive, manifest);
}

// Knows the stubs of a cache that its manifest describes: listed again by the FAT reader
// when the manifest is the image's (a cache the listing does not match is read again);
// one whose image changed since is read again by SettleImageDrives, and until then its
// stubs cannot be opened.
RunOutcome TrackCache(const ImageDrive& drive, const ImageManifest& manifest) {
    const int image = DataFdOf(drive.image);
    ImageStamp stamp;
    if (image < 0 || !StampOfImage(drive.image, stamp))
        return {kImageBadStatus, "cannot read the image " + drive.image + ": " + ErrorText(errno)};
    StubCache cache = StubCacheOf(drive, stamp);
    MendInterruptedFills(cache, manifest);
    if (!(manifest.image == stamp) || manifest.offset != drive.volume.offset) {
        TrackStaleCache(cache, manifest);
        return {};
    }
    ImageListing listing;
    std::string why;
    {
        Progress listingProgress("listing " + ImageDriveName(drive.image));
        if (!ListImageVolume(image, drive.volume, listing, why, &listingProgress)) return Bad(drive, why);
    }
    RestubCache(cache, manifest);
    if (!TrackStubCache(cache, listing, manifest)) return ReadIntoCache(drive);
    return {};
}

// Makes the image's folder (another setup may make it at the same moment) and takes its
// refresh lock, under which the folder's configuration and caches are made: runs that
// only read one image may start on it at once. A folder that the holder before removed
// (its image was bad) is made again. What lies at the lock's name and is no regular file
// (a link, a FIFO) is removed, never opened. The lock's descriptor, or -1 with `error`
// set; `made` tells whether this process made the folder.
int LockBase(const std::string& image, const std::string& base, bool& made, int& error) {
    made = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int dir = OpenPlace(image, base, made);
        if (dir < 0) {
            error = errno;
            return -1;
        }
        struct stat st {};
        if (fstatat(dir, "refresh.lock", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            RemoveConfined(base + "/refresh.lock");
            continue;
        }
        int fd = openat(dir, "refresh.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = errno;
            if (error == ENOENT || error == ELOOP) continue;  // removed, or swapped for a link
            return -1;
        }
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            fstatat(dir, "refresh.lock", &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            // mtools reads $HOME/.mtoolsrc before the configuration it is given: HOME is
            // this folder, which holds no such file of anyone else's.
            RemoveConfined(base + "/.mtoolsrc");
            return fd;
        }
        close(fd);
    }
    error = EAGAIN;
    return -1;
}

RunOutcome Refresh(const ImageDrive& drive) {
    bool made = false;
    int error = 0;
    int guard = LockBase(drive.image, drive.base, made, error);
    if (guard < 0) return HostFailed(drive, "its folder " + drive.base, error);
    RunOutcome outcome = ReadIntoCache(drive);
    close(guard);
    return outcome;
}

bool ReadManifest(const ImageDrive& drive, ImageManifest& manifest) {
    std::string text;
    return ReadRegular(drive.cache + "/manifest", text) && ParseImageManifest(text, manifest);
}

}  // namespace

RunOutcome OpenImageDrive(const std::string& imageArg, bool onlyRead, ImageDrive& drive) {
    drive = ImageDrive{};
    std::string file;
    int partition = 0;
    SplitImageSpec(imageArg, file, partition);
    if (partition < 0)
        return {kImageBadStatus,
                "the partition after '@' in " + imageArg + " is not a number from 1 to 999"};
    char* real = realpath(file.c_str(), nullptr);
    if (real == nullptr) return {kImageBadStatus, "the image " + file + " does not exist"};
    drive.image = real;
    std::free(real);
    struct stat st {};
    if (stat(drive.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {kImageBadStatus, drive.image + " is neither a folder nor a disk image file"};
    bool writable = false;
    RunOutcome locked = LockImage(drive.image, !onlyRead, writable);
    if (locked.status != 0) return locked;
    const int fd = ImageFdOf(drive.image);
    auto readerOf = [](int from) {
        return [from](unsigned long long offset, unsigned char* data, size_t size) {
            return pread(from, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        };
    };
    std::string why = FindImageVolume(readerOf(fd), static_cast<unsigned long long>(st.st_size),
                                      partition, drive.volume);
    // No raw image: an image of another format, as its own bytes tell it.
    std::string format, refusal;
    if (!why.empty()) format = SniffImageFormat(fd, refusal);
    if (!refusal.empty()) why = refusal;
    if (format.empty() && !why.empty())
        return {kImageBadStatus, drive.image + " is not a FAT disk image: " + why};
    // A file without a write permission bit is read-only, also for a user whom the
    // permissions do not bind.
    drive.readOnly = !writable || (st.st_mode & 0222) == 0;
    drive.base = BaseOf(drive.image);

    bool made = false, madeForRaw = false;
    int error = 0;
    if (!format.empty()) {
        sys::Fd folder(open(HostParent(drive.image).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        RunOutcome learned = folder ? LearnImageFormat(drive.image, format, fd, folder.get())
                                    : RunOutcome{kImageBadStatus, "cannot open the folder of the image " +
                                                                      drive.image + ": " + ErrorText(errno)};
        if (learned.status != 0) return learned;
        int guard = LockBase(drive.image, drive.base, madeForRaw, error);
        if (guard < 0) return HostFailed(drive, "its folder " + drive.base, error);
        RunOutcome raw = MakeRawCopy(drive.image, fd, drive.base, ImageBaseFd(drive.base));
        struct stat rawSt {};
        if (raw.status == 0 && fstat(RawCopyFd(drive.image), &rawSt) != 0)
            raw = {kImageBadStatus, "cannot read the raw copy of " + drive.image};
        if (raw.status == 0) {
            why = FindImageVolume(readerOf(RawCopyFd(drive.image)),
                                  static_cast<unsigned long long>(rawSt.st_size), partition, drive.volume);
            if (!why.empty())
                raw = {kImageBadStatus, drive.image + " is not a FAT disk image: its " + format +
                                            " disk: " + why};
        }
        if (raw.status != 0 && madeForRaw) RemovePlace(drive.base);
        close(guard);
        if (raw.status != 0) return raw;
    }
    drive.cache = drive.base + "/p" + std::to_string(drive.volume.partition);
    drive.root = drive.cache + "/drive";

    int guard = LockBase(drive.image, drive.base, made, error);
    made = made || madeForRaw;
    if (guard < 0) return HostFailed(drive, "its folder " + drive.base, error);
    struct stat existing {}, folder {};
    const bool cacheExisted = sys::Lstat(drive.cache, existing) == 0 && S_ISDIR(existing.st_mode);
    // A cache whose drive folder is no folder (a link planted there) is made anew.
    const bool cacheSound =
        cacheExisted && sys::Lstat(drive.root, folder) == 0 && S_ISDIR(folder.st_mode);
    std::string config;
    RunOutcome read;
    ImageManifest manifest;
    if ((!ReadRegular(drive.base + "/mtoolsrc", config) || config != kMtoolsConfig) &&
        !WriteDurably(drive.base + "/mtoolsrc", kMtoolsConfig, error))
        read = HostFailed(drive, drive.base + "/mtoolsrc", error);
    else if (!cacheSound || !ReadManifest(drive, manifest))  // else SettleImageDrives checks it
        read = ReadIntoCache(drive);
    else
        read = TrackCache(drive, manifest);
    if (read.status != 0) {
        // Under the lock: a setup that waits for it makes the folder again.
        if (made)
            RemovePlace(drive.base);
        else if (!cacheExisted)
            RemoveConfined(drive.cache);
    }
    close(guard);
    return read;
}

void RestubImageDrives() {
    for (StubCache cache : KnownStubCaches()) {
        auto held = Held().find(cache.image);
        ImageDrive drive;
        drive.image = cache.image;
        drive.volume = cache.volume;
        drive.base = BaseOf(cache.image);
        drive.cache = cache.cache;
        drive.root = cache.root;
        ImageManifest manifest;
        ImageStamp now;
        if (held == Held().end() || !held->second.exclusive || !StampOfImage(cache.image, now) ||
            !ReadManifest(drive, manifest) || !(manifest.image == now))
            continue;
        cache.exclusive = true;
        cache.stamp = now;
        // Files made stubs that the table does not know (filled, or written by the run):
        // known from a listing of the image as it is now.
        if (RestubCache(cache, manifest) == 0) continue;
        ImageListing listing;
        std::string why;
        if (!ListImageVolume(DataFdOf(cache.image), cache.volume, listing, why) ||
            !TrackStubCache(cache, listing, manifest))
            TrackStaleCache(cache, manifest);
    }
}

// ---- Writing the caches back -----------------------------------------------------------------

namespace {

std::string DosTarget(const std::string& path) {
    std::string shown;
    if (!ToShown(path, shown)) shown = path;
    return "::/" + shown;
}

std::string AttributeFlag(unsigned attributes, unsigned bit, char letter) {
    return std::string((attributes & bit) != 0 ? "+" : "-") + letter;
}

// Puts the change set of one drive into the volume of the image's copy, open as `file`.
// Files go to mcopy by their plain 8.3 names ("./WIN.INI"), taken from the folder of the
// cache that holds them, in which mcopy starts.
RunOutcome Apply(const ImageDrive& drive, int file, const ImageChanges& changes) {
    const std::string target = Target(file, drive.volume);
    std::vector<ImageEntry> listed;
    RunOutcome before = ListVolume(drive, file, listed);
    if (before.status != 0) return {kCommitFailedStatus, before.message};
    std::map<std::string, const ImageEntry*> present;
    for (const ImageEntry& e : listed) present[e.path] = &e;

    std::string out, err;
    auto run = [&](std::vector<std::string> argv, bool vfat = false, int workingDir = -1) {
        // Each call a step: a kill between two of them leaves the image half written.
        if (!CommitStep())
            err = ErrorText(errno);
        else if (RunMtools(PlaceOf(drive, {file}, workingDir), argv, out, err, vfat))
            return true;
        const int full = FullDiskIn(err);
        err = full != 0 ? HostFailed(drive, "its copy", full).message
                        : "cannot write " + drive.image + " through " + argv[0] + ": " + err;
        return false;
    };
    auto batch = [&](const char* command, const std::vector<std::string>& paths,
                     bool wantDirectory) {
        std::vector<std::string> argv = {command, "-i", target};
        for (const std::string& path : paths) {
            auto it = present.find(path);
            if (it != present.end() && it->second->directory == wantDirectory)
                argv.push_back(DosTarget(path));
        }
        return argv.size() == 3 || run(argv);
    };
    if (!batch("mdel", changes.deleteFiles, false) ||
        !batch("mrd", changes.removeDirectories, true))
        return {kCommitFailedStatus, err};
    std::vector<std::string> argv = {"mmd", "-i", target};
    for (const std::string& path : changes.makeDirectories) {
        auto it = present.find(path);
        if (it == present.end() || !it->second->directory) argv.push_back(DosTarget(path));
    }
    if (argv.size() > 3 && !run(argv)) return {kCommitFailedStatus, err};

    // The cache's folders that hold the files, each open for mcopy to start in.
    std::map<std::string, sys::Fd> folders;
    auto folderOf = [&](const std::string& directory) {
        sys::Fd& fd = folders[directory];
        if (!fd)
            fd.reset(sys::Open(directory.empty() ? drive.root : drive.root + "/" + directory,
                               O_PATH | O_DIRECTORY));
        return fd.get();
    };
    auto cannotRead = [&](const std::string& path) {
        return RunOutcome{kCommitFailedStatus, "cannot read " + drive.root + "/" + path +
                                                   " to write it into " + drive.image + ": " +
                                                   ErrorText(errno)};
    };
    // Files, by directory; a file the volume shows under a long name (or an 8.3 name in
    // lower case) is written under that name, so that it keeps it.
    std::map<std::string, std::vector<std::string>> byDirectory;
    std::map<unsigned, std::vector<std::string>> keepAttributes;
    for (const ImagePut& put : changes.putFiles) {
        const std::string source = "./" + LastOf(put.path);
        auto it = present.find(put.path);
        const bool replaces = it != present.end() && !it->second->directory;
        if (replaces && put.replaces && put.old.attributes != kAttrArchive)
            keepAttributes[put.old.attributes].push_back(put.path);
        const std::string shownName = replaces ? LastOf(it->second->shownPath) : std::string();
        std::string plain;
        ToShown(LastOf(put.path), plain);
        if (replaces && shownName != plain) {
            const int folder = folderOf(ParentOf(put.path));
            if (folder < 0) return cannotRead(put.path);
            if (!run({"mcopy", "-m", "-Q", "-D", "oO", "-i", target, source,
                      DosTarget(ParentOf(put.path)) + (ParentOf(put.path).empty() ? "" : "/") +
                          shownName},
                     true, folder))
                return {kCommitFailedStatus, err};
        } else if (!IsAscii(put.path)) {
            const int folder = folderOf(ParentOf(put.path));
            if (folder < 0) return cannotRead(put.path);
            if (!run({"mcopy", "-m", "-Q", "-D", "oO", "-i", target, source, DosTarget(put.path)},
                     false, folder))
                return {kCommitFailedStatus, err};
        } else {
            byDirectory[ParentOf(put.path)].push_back(source);
        }
    }
    for (const auto& [directory, sources] : byDirectory) {
        const int folder = folderOf(directory);
        if (folder < 0) return cannotRead(directory);
        std::vector<std::string> copy = {"mcopy", "-m", "-Q", "-D", "oO", "-i", target};
        copy.insert(copy.end(), sources.begin(), sources.end());
        copy.push_back(DosTarget(directory) + (directory.empty() ? "" : "/"));
        if (!run(copy, false, folder)) return {kCommitFailedStatus, err};
    }
    for (const auto& [attributes, paths] : keepAttributes) {
        std::vector<std::string> set = {"mattrib",
                                        "-i",
                                        target,
                                        AttributeFlag(attributes, kAttrArchive, 'a'),
                                        AttributeFlag(attributes, kAttrHidden, 'h'),
                                        AttributeFlag(attributes, kAttrReadOnly, 'r'),
                                        AttributeFlag(attributes, kAttrSystem, 's')};
        for (const std::string& path : paths) set.push_back(DosTarget(path));
        if (!run(set)) return {kCommitFailedStatus, err};
    }
    return {};
}

// The first difference between the volume as listed and the cache, or empty.
std::string Mismatch(const std::vector<ImageEntry>& listed, const std::vector<CacheEntry>& cache) {
    std::map<std::string, const ImageEntry*> byPath;
    for (const ImageEntry& e : listed) byPath[e.path] = &e;
    for (const CacheEntry& c : cache) {
        auto it = byPath.find(c.path);
        if (it == byPath.end()) return c.path + " is missing";
        if (it->second->directory != c.directory || it->second->size != c.size)
            return c.path + " differs";
        byPath.erase(it);
    }
    return byPath.empty() ? std::string() : byPath.begin()->first + " should not be there";
}

// Checks the volume of `file` against the cache. An 8.3 name that mtools made anew for a
// long name it wrote (the old one is free again) is given back its old name; the long name
// is lost then, the 8.3 name DOS knows the file by is kept.
RunOutcome Verify(const ImageDrive& drive, int file, const ImageChanges& changes,
                  std::vector<ImageEntry>& listed) {
    RunOutcome outcome = ListVolume(drive, file, listed);
    if (outcome.status != 0) return {kCommitFailedStatus, outcome.message};
    const std::vector<CacheEntry> cache = WalkCache(drive.root);
    std::string mismatch = Mismatch(listed, cache);
    if (mismatch.empty()) return {};
    std::set<std::string> have;
    for (const ImageEntry& e : listed) have.insert(e.path);
    bool renamed = false;
    for (const ImagePut& put : changes.putFiles) {
        if (!put.replaces || have.count(put.path) != 0) continue;
        for (const ImageEntry& e : listed) {
            if (e.directory || ParentOf(e.path) != ParentOf(put.path) ||
                LastOf(e.shownPath) != LastOf(put.old.shownPath))
                continue;
            std::string out, err;
            if (!RunMtools(PlaceOf(drive, {file}),
                           {"mren", "-i", Target(file, drive.volume), DosTarget(e.path),
                            DosTarget(put.path)},
                           out, err))
                return {kCommitFailedStatus,
                        "cannot write " + drive.image + " through mren: " + err};
            renamed = true;
            break;
        }
    }
    if (renamed) {
        outcome = ListVolume(drive, file, listed);
        if (outcome.status != 0) return {kCommitFailedStatus, outcome.message};
        mismatch = Mismatch(listed, cache);
    }
    if (mismatch.empty()) return {};
    return {kCommitFailedStatus,
            "the image " + drive.image + " does not hold what was written into it: " + mismatch};
}

// The attributes the volume's entries have after a commit: those of the file it replaced,
// the archive bit alone for a new one.
void CarryAttributes(std::vector<ImageEntry>& listed, const ImageManifest& manifest,
                     const ImageChanges& changes) {
    std::map<std::string, unsigned> known;
    for (const KnownEntry& k : manifest.entries) known[k.entry.path] = k.entry.attributes;
    for (const ImagePut& put : changes.putFiles)
        known[put.path] = put.replaces ? put.old.attributes : kAttrArchive;
    for (const std::string& path : changes.makeDirectories) known[path] = 0;
    for (ImageEntry& e : listed) {
        auto it = known.find(e.path);
        if (it != known.end()) e.attributes = it->second;
    }
}

// The drives of one image file.
struct Group {
    std::string image, base;
    std::vector<ImageDrive*> drives;
    std::vector<ImageManifest> manifests;
    std::vector<bool> known;  // the drive's manifest could be read
    std::vector<ImageChanges> changes;
    bool changed() const {
        return std::any_of(changes.begin(), changes.end(),
                           [](const ImageChanges& c) { return !c.empty(); });
    }
};

std::vector<Group> GroupsOf(std::vector<ImageDrive>& drives) {
    std::vector<Group> groups;
    for (ImageDrive& drive : drives) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.image == drive.image; });
        if (it == groups.end()) {
            groups.push_back({drive.image, drive.base, {}, {}, {}, {}});
            it = groups.end() - 1;
        }
        if (std::any_of(it->drives.begin(), it->drives.end(),
                        [&](const ImageDrive* d) { return d->cache == drive.cache; }))
            continue;  // the same volume mapped twice is one cache
        it->drives.push_back(&drive);
    }
    return groups;
}

// Reads each drive's manifest and what its cache changed since.
bool Measure(Group& group) {
    group.manifests.assign(group.drives.size(), {});
    group.known.assign(group.drives.size(), false);
    group.changes.assign(group.drives.size(), {});
    bool all = true;
    for (size_t i = 0; i < group.drives.size(); ++i) {
        group.known[i] = ReadManifest(*group.drives[i], group.manifests[i]);
        if (!group.known[i]) {
            all = false;
            continue;
        }
        group.changes[i] = DiffCache(group.manifests[i].entries, WalkCache(group.drives[i]->root));
    }
    return all;
}

std::string PendingOf(const Group& group) { return group.base + "/pending"; }
std::string CopyOf(const Group& group) { return group.base + "/image.new"; }
// The copy of an image of another format that replaces it (CopyOf is then its raw disk).
std::string FormattedCopyOf(const Group& group) { return group.base + "/image.fmt"; }

// Writes the changes of each drive of the group into the volumes of `file` (the image,
// or its copy), each checked against its cache; the manifests become the ones that match.
// A failed step: kCommitFailedStatus without a message, errno set.
RunOutcome ApplyDrives(Group& group, int file) {
    for (size_t i = 0; i < group.drives.size(); ++i) {
        if (group.changes[i].empty()) continue;
        if (!CommitStep()) return {kCommitFailedStatus, ""};
        ImageDrive& drive = *group.drives[i];
        std::vector<ImageEntry> listed;
        RunOutcome outcome = Apply(drive, file, group.changes[i]);
        if (outcome.status == 0) outcome = Verify(drive, file, group.changes[i], listed);
        if (outcome.status != 0) return outcome;
        CarryAttributes(listed, group.manifests[i], group.changes[i]);
        group.manifests[i] = ManifestOf(drive, {}, listed);
    }
    return {};
}

// Writes the changes of one image's drives into a copy of it, checked and flushed. On
// success `stamp` is the copy's, `fd` holds a lock on it and the manifests are the ones to
// write once it replaces the image. The copy is made anew beside the image (what lay at
// its name is removed, never followed) and handed to mtools as its descriptor. For an image
// of another format `fd` is the copy in that format, and `rawFd` its raw disk (else -1).
RunOutcome Prepare(Group& group, ImageStamp& stamp, int& fd, int& rawFd) {
    const std::string copy = CopyOf(group);
    const ImageDrive& first = *group.drives.front();
    int error = 0;
    RemoveConfined(copy);
    sys::Fd out;
    if (CommitStep()) out.reset(sys::Open(copy, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    const int image = ImageFdOf(group.image), data = DataFdOf(group.image);
    bool cloned = false;
    if (out && image >= 0) {
        Progress copying("copying " + ImageDriveName(group.image));
        cloned = CloneImage(data, out.get(), error, &copying);
    }
    if (!cloned) {
        if (error == 0) error = errno;
        RemoveConfined(copy);
        if (error == ENOSPC || error == EDQUOT) return HostFailed(first, "its copy", error);
        return {kCommitFailedStatus,
                "cannot copy the image " + group.image + ": " + ErrorText(error)};
    }
    rawFd = -1;
    auto failed = [&](int code) {
        RemoveConfined(copy);
        RemoveConfined(FormattedCopyOf(group));
        if (rawFd >= 0) close(rawFd);
        rawFd = -1;
        if (code == ENOSPC || code == EDQUOT) return HostFailed(first, "its copy", code);
        return RunOutcome{kCommitFailedStatus, "cannot write the copy of the image " + group.image +
                                                   ": " + ErrorText(code)};
    };
    RunOutcome applied = ApplyDrives(group, out.get());
    if (applied.status != 0) {
        if (applied.message.empty()) return failed(errno);
        RemoveConfined(copy);
        return applied;
    }
    if (RawCopyFd(group.image) >= 0) {
        // An image of another format: the changed raw copy is written into a copy of it,
        // which is the file that replaces the image.
        if (fsync(out.get()) != 0) return failed(errno);
        int formatted = -1;
        RunOutcome written = WriteFormattedCopy(group.image, image, group.base, ImageBaseFd(group.base),
                                                out.get(), LastOf(FormattedCopyOf(group)), formatted);
        if (written.status != 0) {
            RemoveConfined(copy);
            return written;
        }
        rawFd = out.release();
        out.reset(formatted);
    }
    // The copy takes the image's owner (where the process may give files away) and mode.
    struct stat owner {};
    if (fstat(image, &owner) != 0) return failed(errno);
    if (fchown(out.get(), owner.st_uid, owner.st_gid) != 0) errno = 0;  // it keeps the process's
    if (fchmod(out.get(), owner.st_mode & 07777) != 0 || fsync(out.get()) != 0 ||
        flock(out.get(), LOCK_EX | LOCK_NB) != 0 || !FormattedStamp(group.image, out.get(), stamp))
        return failed(errno);
    fd = out.release();
    return {};
}

bool ReadPending(const Group& group, ImageStamp& stamp) {
    std::string text;
    if (!ReadRegular(PendingOf(group), text) || text.empty() || text.back() != '\n') return false;
    text.pop_back();
    const std::vector<std::string> fields = Fields(text);
    return fields.size() == 4 && ParseStamp(fields, 0, stamp);
}

// Renames the copy beside the image over the image, from descriptors of both folders,
// and flushes the image's folder.
bool ReplaceImage(const Group& group) {
    const int base = ImageBaseFd(group.base), folder = FolderFdOf(group.base);
    if (base < 0 || folder < 0) {
        errno = EBADF;
        return false;
    }
    const std::string copy = LastOf(RawCopyFd(group.image) >= 0 ? FormattedCopyOf(group) : CopyOf(group));
    if (renameat(base, copy.c_str(), folder, LastOf(group.image).c_str()) != 0) return false;
    sys::Fd entries(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (entries) fsync(entries.get());
    return true;
}

// ---- The commit into the image itself (a raw image, a fixed VHD, a partition of one) ---

std::string RollbackOf(const Group& group) { return group.base + "/rollback"; }

// An image whose disk this process writes as raw bytes: the commit writes into it in place
// through a rollback journal. An image of another format is replaced by a changed copy.
bool InPlace(const Group& group) { return RawCopyFd(group.image) < 0; }

// The clusters the files a drive's change puts take, by their sizes in the cache.
unsigned long long PutClusters(const ImageDrive& drive, const ImageChanges& changes) {
    const unsigned long long cluster = std::max<unsigned long long>(drive.volume.clusterBytes, kSector);
    std::map<std::string, unsigned long long> sizes;
    for (const CacheEntry& c : WalkCache(drive.root)) sizes[c.path] = c.size;
    unsigned long long clusters = 0;
    for (const ImagePut& put : changes.putFiles) clusters += (sizes[put.path] + cluster - 1) / cluster;
    return clusters;
}

// Removes the rollback journal and flushes the folder it was in.
void DropRollback(const Group& group) {
    sys::Unlink(RollbackOf(group));
    sys::SyncParent(RollbackOf(group));
}

// Saves what the changes of the group's drives may overwrite in the image, as its rollback
// journal, flushed with its folder before the first byte of the image is written.
RunOutcome SaveRollback(Group& group, RollbackJournal& journal) {
    const ImageDrive& first = *group.drives.front();
    const int fd = ImageFdOf(group.image);
    journal = {};
    if (fd < 0 || !StampOfImage(group.image, journal.image))
        return {kCommitFailedStatus, "cannot read the image " + group.image + ": " + ErrorText(errno)};
    for (size_t i = 0; i < group.drives.size(); ++i) {
        if (group.changes[i].empty()) continue;
        const ImageDrive& drive = *group.drives[i];
        std::string error;
        if (!SaveRollbackRanges(fd, drive.volume, group.changes[i], PutClusters(drive, group.changes[i]),
                                journal, error))
            return {kCommitFailedStatus, "the image " + group.image + " cannot be written: " + error};
    }
    int error = 0;
    if (!CommitStep() || !WriteDurably(RollbackOf(group), FormatRollback(journal), error))
        return HostFailed(first, "its rollback journal", error != 0 ? error : errno);
    return {};
}

// Writes the saved ranges back: the image is again what it was before the commit. The
// journal is dropped once they are in place (kept, for the next start, when they are not).
RunOutcome RollBack(Group& group, const RollbackJournal& journal) {
    int error = 0;
    const int fd = ImageFdOf(group.image);
    if (fd < 0 || !WriteRollback(fd, journal, error))
        return {kCommitFailedStatus, "cannot take the commit back from the image " + group.image +
                                         ": " + ErrorText(error != 0 ? error : EBADF) +
                                         "; the next start of trksetup on it does"};
    DropRollback(group);
    return {};
}

// Writes the changes of the group's drives into the image itself: journal, changes,
// checks, flush. A failure writes the saved ranges back (the image is as before).
RunOutcome WriteInPlace(Group& group, ImageStamp& stamp) {
    RollbackJournal journal;
    RunOutcome outcome = SaveRollback(group, journal);
    if (outcome.status != 0) return outcome;
    const int fd = ImageFdOf(group.image);
    outcome = ApplyDrives(group, fd);
    if (outcome.status == 0 && outcome.message.empty() &&
        (!CommitStep() || fsync(fd) != 0 || !StampOfImage(group.image, stamp)))
        outcome = {kCommitFailedStatus, ""};
    if (outcome.status != 0 && outcome.message.empty()) {
        const int error = errno != 0 ? errno : EIO;
        outcome = error == ENOSPC || error == EDQUOT
                      ? HostFailed(*group.drives.front(), "the image's changes", error)
                      : RunOutcome{kCommitFailedStatus,
                                   "cannot write the image " + group.image + ": " + ErrorText(error)};
    }
    if (outcome.status == 0) return outcome;
    RunOutcome back = RollBack(group, journal);
    if (back.status != 0) outcome.message += "; " + back.message;
    return outcome;
}

// Takes back the commit of a group whose image was written in place and whose pending
// stamp is already written: the stamp goes first, so that a kill leaves the journal only.
void TakeBack(Group& group) {
    RemoveConfined(PendingOf(group));
    sys::SyncParent(PendingOf(group));
    std::string text, why;
    RollbackJournal journal;
    if (ReadRegular(RollbackOf(group), text) && ParseRollback(text, journal, why))
        RollBack(group, journal);
}

// Writes every changed group into its image: every image is written in place (or its copy
// made) and checked before the first commit counts as done (its pending stamp), and all
// are taken back when one fails.
RunOutcome Sync(std::vector<Group*>& groups) {
    std::vector<ImageStamp> stamps(groups.size());
    std::vector<int> fds(groups.size(), -1), raws(groups.size(), -1);
    std::vector<bool> written(groups.size(), false);
    auto dropCopies = [&](size_t upTo) {
        for (size_t k = 0; k < upTo; ++k) {
            if (fds[k] >= 0) close(fds[k]);
            if (raws[k] >= 0) close(raws[k]);
            fds[k] = raws[k] = -1;
            if (written[k]) {
                TakeBack(*groups[k]);
                written[k] = false;
                continue;
            }
            RemoveConfined(CopyOf(*groups[k]));
            RemoveConfined(FormattedCopyOf(*groups[k]));
            RemoveConfined(PendingOf(*groups[k]));
        }
    };
    for (size_t k = 0; k < groups.size(); ++k) {
        const bool inPlace = InPlace(*groups[k]);
        RunOutcome prepared = inPlace ? WriteInPlace(*groups[k], stamps[k])
                                      : Prepare(*groups[k], stamps[k], fds[k], raws[k]);
        written[k] = inPlace && prepared.status == 0;
        int error = 0;
        if (prepared.status == 0 &&
            !WriteDurably(PendingOf(*groups[k]), FormatStamp(stamps[k]) + "\n", error))
            prepared = HostFailed(*groups[k]->drives.front(), PendingOf(*groups[k]), error);
        if (prepared.status != 0) {
            dropCopies(k + 1);
            return prepared;
        }
    }
    for (size_t k = 0; k < groups.size(); ++k) {
        Group& group = *groups[k];
        if (InPlace(group)) {
            // The image holds the commit (its pending stamp says so): the journal is done.
            CommitStep();
            DropRollback(group);
            written[k] = false;
        } else {
            if (!CommitStep() || !ReplaceImage(group)) {
                int error = errno;
                dropCopies(groups.size());
                return {kCommitFailedStatus,
                        "cannot replace the image " + group.image + ": " + ErrorText(error)};
            }
            HeldImage& held = Held()[group.image];
            close(held.fd);
            held = {fds[k], true};
            fds[k] = -1;
            if (raws[k] >= 0) {
                // The changed raw disk becomes the working copy (a kill before this: the
                // next start makes the working copy anew from the image).
                CommitStep();
                AdoptRawCopy(group.image, held.fd, group.base, ImageBaseFd(group.base),
                             LastOf(CopyOf(group)), raws[k]);
                raws[k] = -1;
            }
        }
        CommitStep();  // a kill here: the next start finds the image written (pending)
        for (size_t i = 0; i < group.drives.size(); ++i) {
            group.manifests[i].image = stamps[k];
            group.manifests[i].offset = group.drives[i]->volume.offset;
            RunOutcome manifest = WriteManifest(*group.drives[i], group.manifests[i]);
            if (manifest.status != 0) return manifest;  // the next start reads the volume again
        }
        RemoveConfined(PendingOf(group));
    }
    return {};
}

// What a commit into the image itself that a kill stopped left: a whole rollback journal
// is written back, so that the image is what the caches' manifests match and the commit
// runs again from the caches; a journal that is not whole was never durable, and the
// image was not written. An image replaced since (another inode, another size) is left
// as it is. False, with `outcome`, when the journal cannot be written back.
bool SettleRollback(Group& group, RunOutcome& outcome) {
    std::string text, why;
    struct stat st {};
    if (sys::Lstat(RollbackOf(group), st) != 0) return true;
    RollbackJournal journal;
    ImageStamp now;
    // Each volume it names is one the image's own boot sectors and partitions place there:
    // the file beside the image writes nothing else of it back (its partition table).
    const int fd = ImageFdOf(group.image);
    const ImageReader read = [fd](unsigned long long offset, unsigned char* data, size_t size) {
        return pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    };
    auto known = [&](const RollbackVolume& v) {
        for (const ImageDrive* drive : group.drives)
            if (drive->volume.offset == v.offset && drive->volume.size == v.size) return true;
        for (int partition = 0; partition <= 32; ++partition) {
            ImageVolume volume;
            if (FindImageVolume(read, now.size, partition, volume).empty() &&
                volume.offset == v.offset && volume.size == v.size)
                return true;
        }
        return false;
    };
    if (!ReadRegular(RollbackOf(group), text) || !ParseRollback(text, journal, why) ||
        !StampOfImage(group.image, now) || now.dev != journal.image.dev ||
        now.ino != journal.image.ino || now.size != journal.image.size ||
        !std::all_of(journal.volumes.begin(), journal.volumes.end(), known)) {
        RemoveConfined(RollbackOf(group));
        sys::SyncParent(RollbackOf(group));
        return true;
    }
    outcome = RollBack(group, journal);
    return outcome.status == 0;
}

}  // namespace

RunOutcome SettleImageDrives(std::vector<ImageDrive>& drives) {
    std::vector<Group> groups = GroupsOf(drives);
    std::vector<Group*> toSync;
    std::vector<ImageDrive*> toRefresh;
    std::string warning;
    for (Group& group : groups) {
        ImageStamp now, pending;
        const int fd = ImageFdOf(group.image);
        if (fd < 0 || !StampOfImage(group.image, now))
            return {kImageBadStatus,
                    "cannot read the image " + group.image + ": " + ErrorText(errno)};
        // Under a shared lock the run only reads: what a killed commit left is the next
        // writer's to complete; the cache shows it completed meanwhile.
        const bool writer = Held()[group.image].exclusive;
        Measure(group);
        // The copy is a file of its own: the image is that file when it has its inode, even
        // if another program wrote into it since. Written in place, the image holds the
        // commit once its pending stamp is there.
        if (ReadPending(group, pending) && pending.dev == now.dev && pending.ino == now.ino) {
            // The copy replaced the image (or the image was written) before the manifests
            // were written: the caches are read again from what the image holds.
            for (ImageDrive* drive : group.drives) toRefresh.push_back(drive);
            if (writer) {
                RemoveConfined(RollbackOf(group));
                RemoveConfined(PendingOf(group));
            }
            continue;
        }
        if (writer) {
            RunOutcome rolled;
            if (!SettleRollback(group, rolled)) return rolled;
            if (!StampOfImage(group.image, now))
                return {kImageBadStatus,
                        "cannot read the image " + group.image + ": " + ErrorText(errno)};
            RemoveConfined(PendingOf(group));
            RemoveConfined(CopyOf(group));
            RemoveConfined(FormattedCopyOf(group));
            bool changedOutside = false;
            for (size_t i = 0; i < group.drives.size(); ++i)
                changedOutside = changedOutside || (group.known[i] && !(group.manifests[i].image == now));
            if (group.changed() && changedOutside) {
                // A commit (or undo) that reached the caches and not the image, which another
                // program wrote since: written now, it would undo what that program wrote.
                // It was never committed into the image, and the caches become the image.
                warning = "warning: what a setup that was stopped or failed had committed to the "
                          "drive of the image " +
                          group.image +
                          " never reached the image, which another program has written since: it "
                          "is dropped as never committed, and the drive holds what the image holds "
                          "now";
                for (ImageDrive* drive : group.drives) toRefresh.push_back(drive);
                continue;
            }
            if (group.changed()) toSync.push_back(&group);
        }
        for (size_t i = 0; i < group.drives.size(); ++i) {
            if (!writer && !group.changes[i].empty()) continue;
            if (!group.known[i] || !(group.manifests[i].image == now) ||
                group.manifests[i].offset != group.drives[i]->volume.offset)
                toRefresh.push_back(group.drives[i]);
        }
    }
    if (!toSync.empty()) {
        RunOutcome synced = Sync(toSync);
        if (synced.status != 0) return synced;
    }
    for (ImageDrive* drive : toRefresh) {
        RunOutcome read = Refresh(*drive);
        if (read.status != 0) return read;
    }
    // The stubs known for the image as it is now (a commit completed above changed it).
    for (ImageDrive& drive : drives) {
        ImageStamp now;
        ImageManifest manifest;
        if (!StampOfImage(drive.image, now) || StubCacheCurrent(drive.root, now) ||
            !ReadManifest(drive, manifest))
            continue;
        RunOutcome tracked = TrackCache(drive, manifest);
        if (tracked.status != 0) return tracked;
    }
    // The room the run's staging counts against; where mdir does not tell it, none is counted.
    for (ImageDrive& drive : drives) {
        drive.freeKnown = false;
        if (drive.readOnly || !Held()[drive.image].exclusive) continue;
        const int image = DataFdOf(drive.image);
        std::string out, err;
        if (RunMtools(PlaceOf(drive, {image}), {"mdir", "-i", Target(image, drive.volume), "::/"},
                      out, err))
            drive.freeKnown = ParseImageFree(out, drive.freeBytes);
    }
    return {0, warning};
}

RunOutcome CommitImageDrives(std::vector<ImageDrive>& drives) {
    std::vector<Group> groups = GroupsOf(drives);
    std::vector<Group*> toSync;
    for (Group& group : groups) {
        if (!Measure(group))
            return {kCommitFailedStatus, "the cache of the image " + group.image +
                                             " lost its manifest; nothing was written"};
        if (!group.changed()) continue;
        bool writable = false;
        RunOutcome locked = LockImage(group.image, true, writable);
        if (locked.status != 0) return {kCommitFailedStatus, locked.message};
        if (!writable)
            return {kCommitFailedStatus, "the image " + group.image + " cannot be written"};
        // A program that opened the image during the run.
        RunOutcome open = HeldOpenOutcome(group.image, ImageFdOf(group.image));
        if (open.status != 0) return {kCommitFailedStatus, open.message};
        toSync.push_back(&group);
    }
    if (toSync.empty()) return {};
    return Sync(toSync);
}

bool ImageDrivesChanged(const std::vector<ImageDrive>& drives) {
    std::vector<ImageDrive> copy = drives;
    std::vector<Group> groups = GroupsOf(copy);
    for (Group& group : groups) {
        Measure(group);
        if (group.changed()) return true;
    }
    return false;
}

}  // namespace host
