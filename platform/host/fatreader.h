// A read-only reader of FAT12, FAT16 and FAT32 volumes: the boot sector, the FAT, the
// directories (8.3 entries and long names) and the bytes of files, read through a byte
// source the caller gives (the image is opened by the caller; the reader opens no path).
// Everything in a volume is someone else's input: each read is bounded by the volume,
// each chain by the clusters it can hold, and what does not add up (a loop, a cross-link,
// a chain past the end, a name no DOS file can bear) makes the volume damaged, with a
// one-line message. Writes stay with mtools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace host {

// Reads `size` bytes at `offset` of the volume (offset 0 is its boot sector); false when
// they cannot all be read.
using FatSource = std::function<bool(unsigned long long offset, unsigned char* data, size_t size)>;

// A source that reads with pread from `fd` at `start` + offset, never past `start` +
// `size` (the volume's bytes in the file). The descriptor stays the caller's.
FatSource PreadSource(int fd, unsigned long long start, unsigned long long size);

// ---- The boot sector ---------------------------------------------------------------------

struct FatGeometry {
    int fatBits = 0;  // 12, 16 or 32
    unsigned bytesPerSector = 0, sectorsPerCluster = 0, reservedSectors = 0, fatCount = 0;
    unsigned rootEntries = 0;  // FAT12/16: the entries of the fixed root directory
    unsigned media = 0;
    unsigned long long totalSectors = 0, fatSectors = 0;
    unsigned long long clusterCount = 0;  // data clusters, numbered 2 to clusterCount + 1
    unsigned long long clusterBytes = 0;
    unsigned long long volumeBytes = 0;  // totalSectors x bytesPerSector
    unsigned long long fatOffset = 0;    // the FAT read (FAT32: the active one)
    unsigned long long rootOffset = 0, rootBytes = 0;  // FAT12/16: the fixed root directory
    unsigned long long dataOffset = 0;                 // cluster 2
    unsigned long long rootCluster = 0;                // FAT32: the root directory's chain
    unsigned fsInfoSector = 0;                         // FAT32: 0 when there is none
};

enum class FatBoot { Fat, NotFat, Damaged };

// Checks a boot sector (its first 512 bytes) of a volume that may take up to `available`
// bytes, as the image drive decides a boot sector is FAT's: a jump, a sector of 512 to
// 4096 bytes, a power of two sectors per cluster, reserved sectors, one to four FATs, a
// media byte, sector counts, the FAT type from the cluster count. NotFat when it is no
// FAT boot sector at all; Damaged, with `why`, when it is one that cannot be right (its
// FAT too small for its clusters, the volume past `available`, a FAT32 root cluster or
// FSInfo sector outside the volume).
FatBoot ParseFatBoot(const unsigned char* sector, unsigned long long available,
                     FatGeometry& geometry, std::string& why);

// ---- Directory entries -------------------------------------------------------------------

inline constexpr unsigned kFatReadOnly = 0x01, kFatHidden = 0x02, kFatSystem = 0x04,
                          kFatVolumeLabel = 0x08, kFatDirectory = 0x10, kFatArchive = 0x20;

struct FatEntry {
    std::string shortName;  // the 8.3 name's DOS bytes (code page 850), "NAME.EXT"
    std::string longName;   // the long name in UTF-8; empty when there is none
    std::string shown;      // the name shown (UTF-8): the long name, or the 8.3 name in its case
    unsigned attributes = 0;
    unsigned long long size = 0;       // 0 for a directory
    unsigned long long firstCluster = 0;
    unsigned date = 0, time = 0;       // last written, in the DOS encoding
    unsigned long long entryOffset = 0;  // where its 8.3 entry lies in the volume
    bool directory() const { return (attributes & kFatDirectory) != 0; }
};

// "NAME.EXT" of an 8.3 entry's 11 bytes, trailing spaces cut, a first byte 0x05 as 0xE5.
// The names a DOS file can bear, the one rule of the listing and the reader: a long name
// is joined onto host paths and handed to mtools, so no separator, wildcard or control
// byte, and neither "." nor ".."; the name or extension of an 8.3 name holds none of the
// characters DOS keeps out of names (mtools would take some as wildcards).
bool FatLongNameFits(const std::string& name);
bool FatShortPartFits(const std::string& part);

std::string FatShortName(const unsigned char* entry);
// The checksum of an 8.3 entry's 11 name bytes that its long name entries carry.
unsigned char FatNameChecksum(const unsigned char* name11);
// A DOS date and time as "YYYY-MM-DD HH:MM:SS".
std::string FatDateTime(unsigned date, unsigned time);

// ---- The volume ---------------------------------------------------------------------------

class FatVolume {
public:
    // Reads and checks the boot sector and the FAT of the volume `source` reads, which
    // holds `size` bytes. Null, with a one-line `error`, when it is no FAT volume or a
    // damaged one.
    static std::unique_ptr<FatVolume> Open(FatSource source, unsigned long long size,
                                           std::string& error);

    const FatGeometry& geometry() const { return geometry_; }
    unsigned long long clusterBytes() const { return geometry_.clusterBytes; }
    // The free clusters counted in the FAT, and what the FSInfo sector says (false when
    // it says nothing or what cannot be: more than the clusters there are).
    unsigned long long freeClusters() const { return free_; }
    bool fsInfoFree(unsigned long long& clusters) const;
    // The volume label of the root directory, trailing spaces cut; empty when none.
    const std::string& label() const { return label_; }

    // The FAT entry of a cluster (masked to 28 bits on FAT32); 0 outside the FAT.
    unsigned long long Next(unsigned long long cluster) const;
    // The clusters of the chain from `first`, checked: each within the volume, no loop,
    // no cluster another chain followed before holds, ending at an end-of-chain mark
    // within `maxClusters`. False with `error` when it is damaged.
    bool Chain(unsigned long long first, unsigned long long maxClusters,
               std::vector<unsigned long long>& clusters, std::string& error);

    // The entries of the root directory, of a directory by its first cluster, or of the
    // directory at `path` (names separated by '/', each its 8.3 name in any case or its
    // shown name; "" is the root). Dot entries, deleted entries and the volume label are
    // passed over. False with `error` when the directory or an entry in it is damaged
    // (see the head of this file) or the path names no directory.
    bool ListRoot(std::vector<FatEntry>& entries, std::string& error);
    bool ListCluster(unsigned long long first, std::vector<FatEntry>& entries, std::string& error);
    bool List(const std::string& path, std::vector<FatEntry>& entries, std::string& error);
    // The entry at `path` (not the root). False with `error` when there is none.
    bool Find(const std::string& path, FatEntry& entry, std::string& error);

    // The bytes of a file: all of them, or `length` from `offset` (cut at the end of the
    // file). False with `error` when its chain is damaged or the volume cannot be read.
    bool Read(const FatEntry& file, std::string& bytes, std::string& error);
    bool Read(const FatEntry& file, unsigned long long offset, unsigned long long length,
              std::string& bytes, std::string& error);

private:
    FatVolume() = default;
    bool ReadAt(unsigned long long offset, unsigned char* data, size_t size, std::string& error);
    bool ReadDirectory(const std::vector<unsigned char>& bytes, unsigned long long own,
                       const std::vector<unsigned long long>& clusters,
                       std::vector<FatEntry>& entries, std::string& error);
    bool DotEntry(const unsigned char* e, bool root, unsigned long long own, std::string& error) const;
    bool NameOf(const unsigned char* e, bool longNameIsText, FatEntry& entry, std::string& error) const;
    bool CheckChain(const FatEntry& entry, std::string& error);
    bool DirectoryBytes(unsigned long long first, std::vector<unsigned char>& bytes,
                        std::vector<unsigned long long>& clusters, std::string& error);
    unsigned long long OffsetOf(unsigned long long cluster) const;

    FatSource source_;
    unsigned long long size_ = 0;
    FatGeometry geometry_;
    std::vector<unsigned char> fat_;
    unsigned long long free_ = 0;
    unsigned long long fsInfoFree_ = ~0ULL;
    std::string label_;
    // Which chain holds each cluster (its first cluster), and which entry names each
    // first cluster, for what chains were followed so far: a cluster in two chains, or a
    // chain two entries name, is a cross-link.
    std::vector<uint32_t> owner_;
    std::vector<uint32_t> seen_;  // the walk of the current chain (loops)
    uint32_t walk_ = 0;
    std::unordered_map<uint32_t, unsigned long long> namedBy_;
};

// An entry of the whole volume, with its place.
struct FatListed {
    std::string path;       // the 8.3 names from the root, '/' between them, in upper case
    std::string shownPath;  // the shown names from the root (UTF-8)
    FatEntry entry;
};

// Every entry of the volume, each directory before what it holds: the one listing of a
// volume a run starts with. False with `error` at the first damage.
bool ListFatVolume(FatVolume& volume, std::vector<FatListed>& entries, std::string& error);

}  // namespace host
