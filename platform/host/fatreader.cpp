// The read-only FAT reader: boot sector, FAT entries and chains, directories and long
// names, file bytes. Every offset is checked against the volume before it is read and
// every index against its buffer; a chain is followed at most as far as its owner can
// need, so that no input makes it loop or read outside what it was given.
#include "platform/host/fatreader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "platform/host/host.h"
#include "platform/host/sys/bytes.h"
#include "platform/host/sys/text.h"

namespace host {

namespace {

using sys::Le16;
using sys::Le32;

// Reads FAT12, FAT16 and FAT32 volumes through a callback that delivers bytes at an offset, and
// refuses damaged ones with a message. FatVolume::Open parses the boot sector, loads one FAT into
// memory and lists the root once; paths are then resolved from the root down, and file bytes are
// read along cluster chains. The volume remembers across calls which chain owns a cluster and
// which entry names a chain, so cross-links show up as more directories are listed. Listing a
// directory therefore also checks the chain of each entry it returns.
constexpr size_t kEntry = 32;
// A directory holds at most 65536 entries (DOS numbers them in 16 bits).
constexpr unsigned long long kDirectoryMaxBytes = 65536ULL * kEntry;
constexpr unsigned kLongNameMaxParts = 20;  // 20 x 13 characters: 255 and the end mark

// Code page 850, bytes 0x80 to 0xFF, as Unicode.
const uint16_t kCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Appends one code point as one to four bytes: U+2591 becomes E2 96 91. Surrogates are not checked
// here, so LongName::For must join or refuse them first.
void PutUtf8(unsigned long cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Code page 850 bytes in UTF-8; `lower` lower-cases the letters (A to Z and the Latin-1
// capitals the code page holds), as an 8.3 name's case bits ask.
std::string ShownOf(const std::string& dos, bool lower) {
    std::string out;
    for (char c : dos) {
        const auto byte = static_cast<unsigned char>(c);
        unsigned long cp = byte < 0x80 ? byte : kCp850[byte - 0x80];
        // In these ranges a capital and its small letter lie 0x20 apart: byte 0x80 is U+00C7 and
        // becomes U+00E7. U+00D7 is left out because it is the multiplication sign.
        if (lower && ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)))
            cp += 0x20;
        PutUtf8(cp, out);
    }
    return out;
}

using sys::HasControlByte;


using sys::Escaped;

// The buffer holds the 20 digits of the largest 64-bit value and the end mark.
std::string Number(unsigned long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llu", value);
    return text;
}

// The long name being gathered from the entries before an 8.3 entry, last part first.
struct LongName {
    // True while the parts taken so far belong together. ReadDirectory also clears it at a deleted
    // entry, a label or a dot entry, so that a long name cannot pass over one of these to a later
    // file.
    bool active = false;
    unsigned parts = 0, next = 0;  // parts in all; the number the next entry must carry
    unsigned char checksum = 0;
    // UTF-16 units, part n at index (n - 1) * 13. They are not cleared between names; For reads no
    // further than the parts of the current one.
    uint16_t units[kLongNameMaxParts * 13] = {};

    // Takes one 32-byte long-name entry. The part that ends the name comes first on disk and
    // carries 0x40 plus the number of parts: 0x43, 0x02, 0x01 fill units 26 to 38, then 13 to 25,
    // then 0 to 12, and leave `next` at 0.
    void Take(const unsigned char* e) {
        const unsigned ord = e[0];
        if ((ord & 0x40) != 0) {
            const unsigned count = ord & ~0x40U;
            // A count above 20 would write past `units`, and a count of 0 would make the index
            // below wrap, so either one drops the name.
            active = count >= 1 && count <= kLongNameMaxParts;
            parts = next = count;
            checksum = e[13];
        } else if (!active || next == 0 || ord != next || e[13] != checksum) {
            // Out of order, or of another name: ignored, as Windows does.
            active = false;
        }
        if (!active) return;
        // The 13 units of a part lie in three groups, around the fields an 8.3 entry keeps at
        // bytes 11 to 13 and 26 to 27.
        static const int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        uint16_t* at = units + (next - 1) * 13;
        for (int i = 0; i < 13; ++i) at[i] = static_cast<uint16_t>(Le16(e + kAt[i]));
        --next;
    }

    // The name in UTF-8 if it belongs to the 8.3 entry `e`: "" when there is none, false
    // when it cannot be written in UTF-8 (a lone surrogate).
    bool For(const unsigned char* e, std::string& name) {
        name.clear();
        // The name counts only when its parts are complete and its checksum matches the raw 11
        // bytes of this entry. Otherwise it is an orphan, and the file goes by its 8.3 name.
        const bool mine = active && next == 0 && checksum == FatNameChecksum(e);
        // Cleared before the outcome is known, so one long name can serve at most one 8.3 entry.
        active = false;
        if (!mine) return true;
        size_t count = parts * 13;
        // A name that fills its last part exactly has no end mark; the count then stays at parts *
        // 13.
        for (size_t i = 0; i < count; ++i)
            if (units[i] == 0) {
                count = i;  // the end mark; what follows is padding
                break;
            }
        while (count > 0 && units[count - 1] == 0xFFFF) --count;
        for (size_t i = 0; i < count; ++i) {
            unsigned long cp = units[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = U+1F600. The second unit is skipped.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                return false;
            }
            PutUtf8(cp, name);
        }
        return true;
    }
};

}  // namespace

// ---- Sources and boot sectors ------------------------------------------------------------

FatSource PreadSource(int fd, unsigned long long start, unsigned long long size) {
    // The descriptor is captured by value and not closed here, so it must stay open as long as the
    // source is used. Offsets count from `start`, and pread leaves the descriptor's file position
    // alone.
    return [fd, start, size](unsigned long long offset, unsigned char* data, size_t count) {
        // Comparing the offset first keeps the subtraction from wrapping below zero.
        if (offset > size || size - offset < count) return false;
        while (count > 0) {
            // pread may deliver fewer bytes than asked, so the loop goes on until the count is
            // met. End of file before that is a failure, not a short success.
            const ssize_t got = pread(fd, data, count, static_cast<off_t>(start + offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            data += got;
            offset += static_cast<unsigned long long>(got);
            count -= static_cast<size_t>(got);
        }
        return true;
    };
}

// Decides from the first 512 bytes whether a FAT volume starts here. NotFat means the fields do
// not describe one; Damaged means they do but contradict each other or the space available, with
// the reason in `why`. `g` is written only on success.
FatBoot ParseFatBoot(const unsigned char* s, unsigned long long available, FatGeometry& g,
                     std::string& why) {
    const unsigned bytesPerSector = Le16(s + 11);
    const unsigned perCluster = s[13];
    const unsigned reserved = Le16(s + 14);
    const unsigned fats = s[16];
    const unsigned rootEntries = Le16(s + 17);
    // The 16-bit total is used unless it is zero, when the 32-bit field holds it; the FAT size
    // below works the same way.
    const unsigned long long total = Le16(s + 19) != 0 ? Le16(s + 19) : Le32(s + 32);
    const unsigned media = s[21];
    const unsigned long long fatSectors = Le16(s + 22) != 0 ? Le16(s + 22) : Le32(s + 36);
    const bool jump = s[0] == 0xE9 || s[0] == 0xEB;
    const bool sectorSize = bytesPerSector == 512 || bytesPerSector == 1024 ||
                            bytesPerSector == 2048 || bytesPerSector == 4096;
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 8 & 7 is 0,
    // while 6 & 5 is 4.
    const bool clusterSize = perCluster != 0 && (perCluster & (perCluster - 1)) == 0;
    if (!jump || !sectorSize || !clusterSize || reserved == 0 || fats == 0 || fats > 4 ||
        total == 0 || fatSectors == 0 || (media != 0xF0 && media < 0xF8))
        return FatBoot::NotFat;
    // Rounded up to whole sectors: 224 entries of 32 bytes are 7168 bytes, 14 sectors of 512.
    const unsigned long long rootSectors =
        (rootEntries * 32ULL + bytesPerSector - 1) / bytesPerSector;
    const unsigned long long meta = reserved + fats * fatSectors + rootSectors;
    // Must come before the subtraction below, which would wrap if the areas ahead of the clusters
    // filled the volume.
    if (meta >= total) return FatBoot::NotFat;
    const unsigned long long clusters = (total - meta) / perCluster;
    // The number of clusters alone decides the FAT type. With 2880 sectors, 1 reserved, 2 FATs of
    // 9 and 14 root sectors, 33 go before the data; at one sector per cluster 2847 clusters are
    // left, hence FAT12.
    const int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    // A FAT32 root is a cluster chain and has no fixed entries, while FAT12 and FAT16 need some. A
    // boot sector that mixes the two is not taken for FAT.
    if ((bits == 32) != (rootEntries == 0)) return FatBoot::NotFat;
    // The FAT needs an entry for each cluster and two reserved ones. In the example above, 9
    // sectors hold 9 * 512 * 8 / 12 = 3072 entries for the 2849 needed. Open and Next rely on this
    // to stay inside the FAT.
    if (fatSectors * bytesPerSector * 8 / static_cast<unsigned>(bits) < clusters + 2) {
        why = "its FAT is too small for its clusters";
        return FatBoot::Damaged;
    }
    if (total * bytesPerSector > available) {
        why = "its file system extends past the end of the image";
        return FatBoot::Damaged;
    }
    FatGeometry out;
    out.fatBits = bits;
    out.bytesPerSector = bytesPerSector;
    out.sectorsPerCluster = perCluster;
    out.reservedSectors = reserved;
    out.fatCount = fats;
    out.rootEntries = rootEntries;
    out.media = media;
    out.totalSectors = total;
    out.fatSectors = fatSectors;
    out.clusterCount = clusters;
    out.clusterBytes = static_cast<unsigned long long>(bytesPerSector) * perCluster;
    out.volumeBytes = total * bytesPerSector;
    out.fatOffset = static_cast<unsigned long long>(reserved) * bytesPerSector;
    // Meaningful for FAT12 and FAT16 only; ListRoot follows `rootCluster` on FAT32.
    out.rootOffset = (reserved + fats * fatSectors) * bytesPerSector;
    out.rootBytes = rootEntries * 32ULL;
    out.dataOffset = meta * bytesPerSector;
    if (bits == 32) {
        if (clusters > 0x0FFFFFF5ULL) {
            why = "it has more clusters than FAT32 can number";
            return FatBoot::Damaged;
        }
        const unsigned flags = Le16(s + 40);
        // Without mirroring the other FATs may be stale, so `fatOffset` is moved to the active
        // one, which the low four bits number from 0.
        if ((flags & 0x80) != 0) {  // one active FAT, not mirrored
            if ((flags & 0x0F) >= fats) {
                why = "its active FAT is not one of its FATs";
                return FatBoot::Damaged;
            }
            out.fatOffset += (flags & 0x0F) * fatSectors * bytesPerSector;
        }
        out.rootCluster = Le32(s + 44);
        // Clusters are numbered from 2, so the last one is clusters + 1.
        if (out.rootCluster < 2 || out.rootCluster > clusters + 1) {
            why = "its root directory starts outside its clusters";
            return FatBoot::Damaged;
        }
        const unsigned info = Le16(s + 48);
        // Both values mean that the volume has no FSInfo sector; `fsInfoSector` then keeps its
        // default, and Open skips the sector when that is 0.
        if (info != 0 && info != 0xFFFF) {
            if (info >= reserved) {
                why = "its FSInfo sector lies outside its reserved sectors";
                return FatBoot::Damaged;
            }
            out.fsInfoSector = info;
        }
    }
    g = out;
    return FatBoot::Fat;
}

// Refuses separators and wildcards as well as the dot names: a name with "/" in it would be split
// by Components and could not be found again. An empty name passes, so callers test for that
// themselves.
bool FatLongNameFits(const std::string& name) {
    return name != "." && name != ".." && !sys::HasControlByte(name) &&
           name.find_first_of("/\\*?") == std::string::npos;
}

// Checks the base or the extension alone. The dot is refused in both, so a name that passes has at
// most the one dot FatShortName puts in. An empty part passes.
bool FatShortPartFits(const std::string& part) {
    return !sys::HasControlByte(part) && part.find_first_of("\"*+,./:;<=>?[\\]|") == std::string::npos;
}

// Joins the space-padded fields in their code page bytes: "README  " and "TXT" give "README.TXT",
// and a blank extension gives no dot.
std::string FatShortName(const unsigned char* e) {
    std::string name(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
    // A first byte of 0xE5 marks a deleted entry, so a name that really starts with that character
    // is stored with 0x05 instead.
    if (static_cast<unsigned char>(name[0]) == 0x05) name[0] = static_cast<char>(0xE5);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? name : name + "." + ext;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. It runs over the 11 bytes
// as stored, padding included and a leading 0x05 not translated, because long-name entries carry
// the sum of those bytes.
unsigned char FatNameChecksum(const unsigned char* name11) {
    unsigned char sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// Unpacks the bit fields: date 0x5A21 is 45 years after 1980, month 1, day 1, and time 0x6BAF is
// 13:29 with 15 two-second steps, giving "2025-01-01 13:29:30". Fields are not checked, so a date
// of 0 prints as 1980-00-00.
std::string FatDateTime(unsigned date, unsigned time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                  (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
    return text;
}

// ---- The volume ---------------------------------------------------------------------------

std::unique_ptr<FatVolume> FatVolume::Open(FatSource source, unsigned long long size,
                                           std::string& error) {
    // The pointer owns the half-built volume, so each early return below frees it.
    std::unique_ptr<FatVolume> volume(new FatVolume);
    volume->source_ = std::move(source);
    volume->size_ = size;
    unsigned char boot[512];
    // Read straight from the source, since ReadAt limits itself by a geometry that is not known
    // yet.
    if (size < sizeof boot || !volume->source_(0, boot, sizeof boot)) {
        error = "it is too short to hold a boot sector";
        return nullptr;
    }
    std::string why;
    switch (ParseFatBoot(boot, size, volume->geometry_, why)) {
        case FatBoot::Fat: break;
        case FatBoot::NotFat: error = "it holds no FAT file system"; return nullptr;
        case FatBoot::Damaged: error = "its FAT file system is damaged: " + why; return nullptr;
    }
    const FatGeometry& g = volume->geometry_;
    if (g.fsInfoSector != 0) {
        unsigned char info[512];
        if (!volume->ReadAt(g.fsInfoSector * static_cast<unsigned long long>(g.bytesPerSector),
                            info, sizeof info, error))
            return nullptr;
        // The three signatures stand at the start, before the counters and at the end of the 512
        // bytes. One that is missing means the boot sector points at something else.
        if (Le32(info) != 0x41615252 || Le32(info + 484) != 0x61417272 ||
            Le32(info + 508) != 0xAA550000) {
            error = "its FAT file system is damaged: its FSInfo sector is not one";
            return nullptr;
        }
        volume->fsInfoFree_ = Le32(info + 488);
    }
    // The FAT: as many entries as there are clusters, and the two reserved ones.
    const unsigned long long entries = g.clusterCount + 2;
    // Rounded up to whole bytes: 2849 entries of 12 bits are 4273.5 bytes, so 4274 are read.
    // Without the rounding the last FAT12 entry would lack its upper half.
    volume->fat_.resize(static_cast<size_t>((entries * static_cast<unsigned>(g.fatBits) + 7) / 8));
    if (!volume->ReadAt(g.fatOffset, volume->fat_.data(), volume->fat_.size(), error))
        return nullptr;
    // Free clusters are counted from the FAT itself; the FSInfo figure is kept apart, as it is
    // only what the volume claims.
    for (unsigned long long c = 2; c < entries; ++c)
        if (volume->Next(c) == 0) ++volume->free_;
    // Indexed by cluster number, with the two reserved ones included, and 0 for none. Both must be
    // sized before ListRoot, which walks chains on FAT32 and for the entries it finds.
    volume->owner_.assign(static_cast<size_t>(entries), 0);
    volume->seen_.assign(static_cast<size_t>(entries), 0);
    std::vector<FatEntry> root;
    // The list itself is dropped. The call makes a volume with a damaged root fail to open, and it
    // picks up the label.
    if (!volume->ListRoot(root, error)) return nullptr;
    return volume;
}

// Gives the free count of the FSInfo sector only when it is possible for this volume. The value
// 0xFFFFFFFF, which stands for unknown, exceeds any cluster count and so gives false.
bool FatVolume::fsInfoFree(unsigned long long& clusters) const {
    if (fsInfoFree_ > geometry_.clusterCount) return false;
    clusters = fsInfoFree_;
    return true;
}

bool FatVolume::ReadAt(unsigned long long offset, unsigned char* data, size_t size,
                       std::string& error) {
    // Bounded by the smaller of the space given and the size the boot sector states, so bytes
    // behind the file system are out of reach even when the image has them.
    const unsigned long long end = std::min(size_, geometry_.volumeBytes);
    if (offset > end || end - offset < size) {
        error = "its FAT file system is damaged: it reaches past the end of the volume";
        return false;
    }
    if (size > 0 && !source_(offset, data, size)) {
        error = "it cannot be read at byte " + Number(offset) + " of its volume (the image ends there)";
        return false;
    }
    return true;
}

// Returns the raw FAT entry of a cluster: a successor, an end mark, a bad mark, or 0 for free. A
// number outside the volume also gives 0, which Chain treats as damage.
unsigned long long FatVolume::Next(unsigned long long cluster) const {
    if (cluster >= geometry_.clusterCount + 2) return 0;
    const size_t c = static_cast<size_t>(cluster);
    switch (geometry_.fatBits) {
        case 12: {
            // Two FAT12 entries share three bytes. Cluster 3 starts at byte 4 and takes the upper
            // 12 bits of bytes 4 and 5; cluster 2 starts at byte 3 and takes the lower 12 bits of
            // bytes 3 and 4.
            const size_t at = c + c / 2;
            const unsigned pair = fat_[at] | (static_cast<unsigned>(fat_[at + 1]) << 8);
            return (c & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        case 16: return Le16(&fat_[c * 2]);
        // A FAT32 entry has 28 bits for the cluster number; the top four are reserved and must not
        // take part in comparisons.
        default: return Le32(&fat_[c * 4]) & 0x0FFFFFFF;
    }
}

// Cluster 2 is the first of the data area. A number below 2 would wrap, so callers pass clusters
// that Chain has accepted.
unsigned long long FatVolume::OffsetOf(unsigned long long cluster) const {
    return geometry_.dataOffset + (cluster - 2) * geometry_.clusterBytes;
}

// Collects the clusters of a chain in order, at most `maxClusters` of them, and fails on a loop, a
// cross-link, or a link to a free, bad or outside cluster. A chain that ends early is no error
// here: callers compare the count with what they need.
bool FatVolume::Chain(unsigned long long first, unsigned long long maxClusters,
                      std::vector<unsigned long long>& clusters, std::string& error) {
    clusters.clear();
    const unsigned long long last = geometry_.clusterCount + 1;
    const unsigned long long endMark = geometry_.fatBits == 12   ? 0xFF8
                                       : geometry_.fatBits == 16 ? 0xFFF8
                                                                 : 0x0FFFFFF8;
    const std::string damaged = "its FAT file system is damaged: the chain of cluster " + Number(first);
    if (first < 2 || first > last) {
        error = "its FAT file system is damaged: a chain starts at cluster " + Number(first) +
                ", outside its clusters";
        return false;
    }
    // Each walk has its own stamp, so `seen_` need not be cleared every time. When the counter
    // wraps to 0, old stamps could match again, so they are wiped and counting restarts at 1.
    if (++walk_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        walk_ = 1;
    }
    for (unsigned long long c = first;;) {
        if (seen_[c] == walk_) {
            error = damaged + " loops back to cluster " + Number(c);
            return false;
        }
        seen_[c] = walk_;
        // Ownership outlasts the call: walking the same chain again passes, but reaching a cluster
        // first claimed by another chain is a cross-link. Two entries that start at the same
        // cluster look alike here; CheckChain tells them apart.
        if (owner_[c] != 0 && owner_[c] != first) {
            error = "its FAT file system is damaged: cluster " + Number(c) +
                    " is cross-linked (in the chains of clusters " + Number(owner_[c]) + " and " +
                    Number(first) + ")";
            return false;
        }
        // Tested before the cluster is added, so a limit of 0 refuses any chain at all, as for an
        // empty file that still names a cluster.
        if (clusters.size() >= maxClusters) {
            error = damaged + " is longer than what it holds needs";
            return false;
        }
        owner_[c] = static_cast<uint32_t>(first);
        clusters.push_back(c);
        const unsigned long long next = Next(c);
        if (next >= endMark) return true;
        // The value just below the end marks, such as 0xFF7 on FAT12, marks a bad cluster.
        if (next == endMark - 1) {
            error = damaged + " runs into a bad cluster";
            return false;
        }
        if (next < 2 || next > last) {
            error = damaged + (next == 0 ? " runs into a free cluster"
                                         : " runs past the end of the volume");
            return false;
        }
        c = next;
    }
}

bool FatVolume::DirectoryBytes(unsigned long long first, std::vector<unsigned char>& bytes,
                               std::vector<unsigned long long>& clusters, std::string& error) {
    const unsigned long long cb = geometry_.clusterBytes;
    // 2 MiB at most: 512 clusters of 4096 bytes, for example. At least one cluster is allowed.
    const unsigned long long most = std::max(1ULL, kDirectoryMaxBytes / cb);
    if (!Chain(first, most, clusters, error)) return false;
    bytes.resize(static_cast<size_t>(clusters.size() * cb));
    // Runs of consecutive clusters in one read each.
    for (size_t i = 0; i < clusters.size();) {
        // For clusters 5, 6, 7, 12 the first read takes three clusters to the start of the buffer
        // and the second takes one to 3 * cb.
        size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
        if (!ReadAt(OffsetOf(clusters[i]), bytes.data() + i * cb, static_cast<size_t>((j - i) * cb),
                    error))
            return false;
        i = j;
    }
    return true;
}

bool FatVolume::ListRoot(std::vector<FatEntry>& entries, std::string& error) {
    std::vector<unsigned char> bytes;
    std::vector<unsigned long long> clusters;
    if (geometry_.fatBits == 32) {
        if (!DirectoryBytes(geometry_.rootCluster, bytes, clusters, error)) return false;
        // The root has no entry on disk, so 0 stands for it as the entry's offset. A directory
        // entry found later with the same first cluster then fails in CheckChain; the test below
        // catches the opposite order.
        auto named = namedBy_.emplace(static_cast<uint32_t>(geometry_.rootCluster), 0);
        if (!named.second && named.first->second != 0) {
            error = "its FAT file system is damaged: the root directory's cluster " +
                    Number(geometry_.rootCluster) + " is also a directory's";
            return false;
        }
    } else {
        bytes.resize(static_cast<size_t>(geometry_.rootBytes));
        if (!ReadAt(geometry_.rootOffset, bytes.data(), bytes.size(), error)) return false;
    }
    return ReadDirectory(bytes, 0, clusters, entries, error);
}

bool FatVolume::ListCluster(unsigned long long first, std::vector<FatEntry>& entries,
                            std::string& error) {
    // The root goes through ListRoot so that it is read with `own` 0, which allows a label and
    // refuses dot entries.
    if (geometry_.fatBits == 32 && first == geometry_.rootCluster) return ListRoot(entries, error);
    std::vector<unsigned char> bytes;
    std::vector<unsigned long long> clusters;
    if (!DirectoryBytes(first, bytes, clusters, error)) return false;
    return ReadDirectory(bytes, first, clusters, entries, error);
}

namespace {
const std::string kDamaged = "its FAT file system is damaged: ";
}  // namespace

// A directory's own entry ("." or ".."): false with `error` where none may stand (the
// root has none) or when "." names another cluster than its directory's.
bool FatVolume::DotEntry(const unsigned char* e, bool root, unsigned long long own,
                         std::string& error) const {
    const unsigned attributes = e[11];
    if (root || (attributes & kFatDirectory) == 0) {
        error = kDamaged + "an entry named \".\" or \"..\" that is no directory's own";
        return false;
    }
    // The high half of the cluster number is used on FAT32 only; FAT12 and FAT16 do not keep a
    // cluster number in those bytes.
    const unsigned long long points =
        Le16(e + 26) | (geometry_.fatBits == 32 ? Le16(e + 20) << 16ULL : 0ULL);
    // Only "." is compared with the directory's own cluster; the cluster that ".." names is not
    // checked.
    if (e[1] == ' ' && points != own) {
        error = kDamaged + "the \".\" entry of the directory at cluster " + Number(own) +
                " names cluster " + Number(points);
        return false;
    }
    return true;
}

// The names of the short entry `e`, `entry.longName` the long name gathered before it
// (`longNameIsText` false when it was no Unicode text): false with `error` on a name no
// DOS file can bear.
bool FatVolume::NameOf(const unsigned char* e, bool longNameIsText, FatEntry& entry,
                       std::string& error) const {
    entry.shortName = FatShortName(e);
    // The name and the extension from their own bytes: a '.' stored in either is no
    // separator.
    std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
    if (static_cast<unsigned char>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    // The extension may be empty but the base may not, since an entry without a base would show as
    // nothing or as a bare extension.
    if (base.empty() || !FatShortPartFits(base) || !FatShortPartFits(ext)) {
        error = kDamaged + "a name that is no 8.3 name: \"" + Escaped(entry.shortName) + "\"";
        return false;
    }
    if (!longNameIsText) {
        error = kDamaged + "a long name that is no Unicode text (beside \"" +
                Escaped(entry.shortName) + "\")";
        return false;
    }
    if (!entry.longName.empty() && !FatLongNameFits(entry.longName)) {
        error = kDamaged + "a long name no DOS file can bear: \"" + Escaped(entry.longName) + "\"";
        return false;
    }
    if (!entry.longName.empty()) {
        entry.shown = entry.longName;
    } else {
        // Bits 0x08 and 0x10 of byte 12 ask for a lower-case base and extension: "README" and
        // "TXT" with only 0x10 set are shown as "README.txt". `shortName` keeps the stored bytes.
        const std::string lowerBase = ShownOf(base, (e[12] & 0x08) != 0);
        entry.shown = ext.empty() ? lowerBase : lowerBase + "." + ShownOf(ext, (e[12] & 0x10) != 0);
    }
    return true;
}

// An entry's chain: a directory's within what a directory may hold, a file's exactly the
// clusters its size needs; and no other entry naming the same chain.
bool FatVolume::CheckChain(const FatEntry& entry, std::string& error) {
    const unsigned long long cb = geometry_.clusterBytes;
    // A file's size is rounded up to clusters: 4097 bytes need 2 of 4096, and 0 bytes need none.
    // For a directory this is an upper limit, as its entry states no size.
    const unsigned long long needs = entry.directory() ? std::max(1ULL, kDirectoryMaxBytes / cb)
                                                       : (entry.size + cb - 1) / cb;
    if (entry.firstCluster == 0) {
        if (needs > 0 && !entry.directory()) {
            error = kDamaged + "the file \"" + Escaped(entry.shown) + "\" has no clusters for its " +
                    Number(entry.size) + " bytes";
            return false;
        }
        if (entry.directory()) {
            error = kDamaged + "the directory \"" + Escaped(entry.shown) + "\" has no clusters";
            return false;
        }
        return true;
    }
    std::vector<unsigned long long> chain;
    if (!Chain(entry.firstCluster, needs, chain, error)) return false;
    // Chain has already refused a longer chain, so together the two tests demand the exact length.
    if (!entry.directory() && chain.size() < needs) {
        error = kDamaged + "the chain of \"" + Escaped(entry.shown) + "\" ends before its " +
                Number(entry.size) + " bytes";
        return false;
    }
    // Keyed by first cluster, with the offset of the entry on the volume as its identity. Listing
    // a directory again finds the same offset and passes, while a second entry with the same start
    // fails. This also keeps a directory from being reached by two ways, so a walk of the tree
    // ends.
    auto named = namedBy_.emplace(static_cast<uint32_t>(entry.firstCluster), entry.entryOffset);
    if (!named.second && named.first->second != entry.entryOffset) {
        error = kDamaged + "cluster " + Number(entry.firstCluster) +
                " is cross-linked (the first of two entries, one \"" + Escaped(entry.shown) + "\")";
        return false;
    }
    return true;
}

// Turns raw directory bytes into checked entries; `own` is the directory's first cluster, or 0 for
// the root. One bad entry fails the whole directory, and `entries` may then hold those before it.
// Labels, dot entries and deleted entries are left out.
bool FatVolume::ReadDirectory(const std::vector<unsigned char>& bytes, unsigned long long own,
                              const std::vector<unsigned long long>& clusters,
                              std::vector<FatEntry>& entries, std::string& error) {
    entries.clear();
    const bool root = own == 0;
    const unsigned long long cb = geometry_.clusterBytes;
    LongName longName;
    std::set<std::string> shortNames, shownNames;
    for (size_t at = 0; at + kEntry <= bytes.size(); at += kEntry) {
        const unsigned char* e = bytes.data() + at;
        if (e[0] == 0x00) break;  // the end of the directory
        if (e[0] == 0xE5) {       // deleted
            longName.active = false;
            continue;
        }
        const unsigned attributes = e[11];
        // Must be tested before the label: long-name entries have the label bit set too, along
        // with read-only, hidden and system.
        if ((attributes & 0x3F) == 0x0F) {
            longName.Take(e);
            continue;
        }
        if ((attributes & kFatVolumeLabel) != 0) {
            longName.active = false;
            // The first non-empty label in the root is kept. Listing the root again does not
            // replace it, and one with control bytes is ignored.
            if (root && label_.empty()) {
                std::string label(reinterpret_cast<const char*>(e), 11);
                while (!label.empty() && label.back() == ' ') label.pop_back();
                if (!HasControlByte(label)) label_ = label;
            }
            continue;
        }
        const bool dot = e[0] == '.' && std::all_of(e + 2, e + 11, [](unsigned char c) { return c == ' '; }) &&
                         (e[1] == ' ' || e[1] == '.');
        if (dot) {
            // A directory's own entries: nothing else is so named, and the root has none.
            longName.active = false;
            if (!DotEntry(e, root, own, error)) return false;
            continue;
        }
        FatEntry entry;
        // Must run for each 8.3 entry that gets this far, because it also ends the gathered name.
        const bool longNameIsText = longName.For(e, entry.longName);
        if (!NameOf(e, longNameIsText, entry, error)) return false;
        entry.attributes = attributes;
        entry.firstCluster = Le16(e + 26) | (geometry_.fatBits == 32 ? Le16(e + 20) << 16ULL : 0ULL);
        entry.time = Le16(e + 22);
        entry.date = Le16(e + 24);
        // The size field of a directory is ignored, so Read and CheckChain do not depend on what
        // stands there.
        entry.size = entry.directory() ? 0 : Le32(e + 28);
        // Where the entry lies on the volume. A fixed root is one contiguous area; elsewhere the
        // cluster comes from the chain: with 4096-byte clusters, byte 5000 lies 904 bytes into the
        // second one.
        entry.entryOffset = root && geometry_.fatBits != 32
                                ? geometry_.rootOffset + at
                                : OffsetOf(clusters[at / cb]) + at % cb;
        // Short names must differ after case folding, shown names only as written. Without this a
        // path could stand for two files.
        if (!shortNames.insert(FoldCase(entry.shortName)).second ||
            !shownNames.insert(entry.shown).second) {
            error = kDamaged + "two entries named \"" + Escaped(entry.shown) + "\" in one directory";
            return false;
        }
        if (!CheckChain(entry, error)) return false;
        entries.push_back(std::move(entry));
    }
    return true;
}

namespace {

// Empty parts are dropped, so "/A//b/" gives "A" and "b", and "" or "/" gives nothing, which
// stands for the root.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) names.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return names;
}

// A short name matches in any case, the shown name only exactly. The pointer leads into `entries`
// and is good only until that list changes.
const FatEntry* Named(const std::vector<FatEntry>& entries, const std::string& name) {
    const std::string folded = FoldCase(name);
    for (const FatEntry& e : entries)
        if (FoldCase(e.shortName) == folded || e.shown == name) return &e;
    return nullptr;
}

}  // namespace

// Walks from the root, one directory listing per component, so it also fails on damage in a
// directory along the way, even beside the entry wanted.
bool FatVolume::Find(const std::string& path, FatEntry& entry, std::string& error) {
    const std::vector<std::string> names = Components(path);
    if (names.empty()) {
        error = "the root directory has no entry of its own";
        return false;
    }
    std::vector<FatEntry> entries;
    if (!ListRoot(entries, error)) return false;
    for (size_t i = 0; i < names.size(); ++i) {
        const FatEntry* found = Named(entries, names[i]);
        if (found == nullptr) {
            error = "there is no \"" + Escaped(names[i]) + "\" in \"/" + Escaped(path) + "\"";
            return false;
        }
        // Copied before ListCluster refills `entries`, which would leave `found` dangling.
        entry = *found;
        if (i + 1 == names.size()) return true;
        if (!entry.directory()) {
            error = "\"" + Escaped(names[i]) + "\" is no directory";
            return false;
        }
        if (!ListCluster(entry.firstCluster, entries, error)) return false;
    }
    return true;
}

bool FatVolume::List(const std::string& path, std::vector<FatEntry>& entries, std::string& error) {
    // The root has no entry for Find to return, so it is listed directly.
    if (Components(path).empty()) return ListRoot(entries, error);
    FatEntry directory;
    if (!Find(path, directory, error)) return false;
    if (!directory.directory()) {
        error = "\"" + Escaped(path) + "\" is no directory";
        return false;
    }
    return ListCluster(directory.firstCluster, entries, error);
}

bool FatVolume::Read(const FatEntry& file, std::string& bytes, std::string& error) {
    return Read(file, 0, file.size, bytes, error);
}

// Reads up to `length` bytes from `offset`, cut at the end of the file. The whole chain is checked
// first, even for a small range. After a failed read `bytes` may be partly filled, so it counts
// only when the result is true.
bool FatVolume::Read(const FatEntry& file, unsigned long long offset, unsigned long long length,
                     std::string& bytes, std::string& error) {
    bytes.clear();
    if (file.directory()) {
        error = "\"" + Escaped(file.shown) + "\" is a directory";
        return false;
    }
    const unsigned long long cb = geometry_.clusterBytes;
    const unsigned long long needs = (file.size + cb - 1) / cb;
    // Refuses a size the volume cannot hold before the chain is walked or a buffer is sized by it.
    if (file.size > geometry_.clusterCount * cb) {
        error = "its FAT file system is damaged: \"" + Escaped(file.shown) +
                "\" is larger than the volume";
        return false;
    }
    std::vector<unsigned long long> chain;
    // An empty file with no first cluster has no chain to walk; Chain would refuse cluster 0.
    if (file.firstCluster != 0 || needs > 0) {
        if (!Chain(file.firstCluster, needs, chain, error)) return false;
        if (chain.size() < needs) {
            error = "its FAT file system is damaged: the chain of \"" + Escaped(file.shown) +
                    "\" ends before its " + Number(file.size) + " bytes";
            return false;
        }
    }
    // Reading at or past the end succeeds with no bytes.
    if (offset >= file.size) return true;
    // Taking the minimum with what is left also keeps a huge `length` from overflowing the sum.
    const unsigned long long end = offset + std::min(length, file.size - offset);
    bytes.resize(static_cast<size_t>(end - offset));
    // Runs of consecutive clusters in one read each.
    unsigned long long at = offset;
    while (at < end) {
        // With 4096-byte clusters 10, 11, 12, 20, 21 and bytes 5000 to 15000 wanted, the first run
        // is clusters 11 and 12, read from 904 bytes into cluster 11 up to file byte 12288. The
        // second reads the last 2712 bytes from cluster 20.
        size_t i = static_cast<size_t>(at / cb);
        size_t j = i + 1;
        while (j < chain.size() && chain[j] == chain[j - 1] + 1 && j * cb < end) ++j;
        const unsigned long long runEnd = std::min(end, static_cast<unsigned long long>(j) * cb);
        const unsigned long long from = OffsetOf(chain[i]) + at % cb;
        if (!ReadAt(from, reinterpret_cast<unsigned char*>(bytes.data()) + (at - offset),
                    static_cast<size_t>(runEnd - at), error))
            return false;
        at = runEnd;
    }
    return true;
}

// Walks the whole tree with a stack of its own instead of recursion, so deep nesting does not use
// up the call stack. On failure `entries` holds what was listed before the damage.
bool ListFatVolume(FatVolume& volume, std::vector<FatListed>& entries, std::string& error) {
    entries.clear();
    std::vector<FatEntry> listed;
    if (!volume.ListRoot(listed, error)) return false;
    // Depth first, each directory's entries before those of its subdirectories.
    struct Pending {
        std::string path, shownPath;
        std::vector<FatEntry> entries;
        size_t next = 0;
    };
    std::vector<Pending> stack;
    stack.push_back({"", "", std::move(listed), 0});
    while (!stack.empty()) {
        // This reference is good only until the push below, which may move the stack's elements;
        // the entry is copied out for that reason.
        Pending& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const FatEntry entry = top.entries[top.next++];
        FatListed item;
        // Two paths are built side by side: `path` from case-folded short names in code page
        // bytes, `shownPath` from the names as shown in UTF-8.
        item.path = top.path.empty() ? FoldCase(entry.shortName) : top.path + "/" + FoldCase(entry.shortName);
        item.shownPath = top.shownPath.empty() ? entry.shown : top.shownPath + "/" + entry.shown;
        item.entry = entry;
        entries.push_back(item);
        if (!entry.directory()) continue;
        std::vector<FatEntry> inside;
        if (!volume.ListCluster(entry.firstCluster, inside, error)) return false;
        // The new directory is now on top, so its contents come right after its own entry and
        // before its remaining siblings: a root with A, holding X, and B gives A, A/X, B.
        stack.push_back({item.path, item.shownPath, std::move(inside), 0});
    }
    return true;
}

}  // namespace host
