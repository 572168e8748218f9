// Where the FAT volume of a disk image lies: a volume that fills the file, a partition
// of an MBR disk (primary or logical), a fixed VHD's disk.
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

using namespace imageparts;

namespace {

// ---- Bytes -----------------------------------------------------------------------------

using sys::Be32;
using sys::Le16;
using sys::Le32;


// ---- The volume ------------------------------------------------------------------------

enum class Boot { Fat, NotFat, Damaged };

// A FAT boot sector, of a volume that may take up to `available` bytes: the FAT reader's
// check of it, one rule for both.
Boot ReadBoot(const unsigned char* s, unsigned long long available, ImageVolume& volume,
              std::string& why) {
    // On success only the size, FAT width and cluster size are filled in. Where the volume starts,
    // its partition number and whether the image is a VHD stay as the caller set them. `why` is
    // the parser's and matters to callers only for Damaged.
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

// A primary partition has its slot number, 1 to 4, and logical ones count from 5. `start` is
// counted from the start of the disk, also for a logical partition, whose table entry is relative.
struct Partition {
    int number = 0;
    unsigned long long start = 0, sectors = 0;  // in 512-byte sectors
};

bool IsExtended(unsigned type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The partitions of an MBR: the four slots, then the logical partitions of an extended one.
bool ReadPartitions(const ImageReader& read, const unsigned char* mbr,
                    std::vector<Partition>& partitions, std::string& why) {
    // All four slots are checked before any is used, because boot code or other data can end in 55
    // AA too. An entry's first byte may only be 00 or 80 (active).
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
    // Kept apart so that primaries come first in the list even when the extended slot precedes
    // them.
    std::vector<Partition> logical;
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char* e = mbr + 446 + 16 * slot;
        const unsigned type = e[4];
        const unsigned long long start = Le32(e + 8), sectors = Le32(e + 12);
        // An empty slot still uses up its number: with slot 1 empty, the partition in slot 2 stays
        // number 2.
        if (type == 0 || sectors == 0) continue;
        if (!IsExtended(type)) {
            partitions.push_back({slot + 1, start, sectors});
            continue;
        }
        // The chain of extended boot records, each naming one logical partition and the next.
        unsigned long long record = start;
        // Stops a chain that leads back to itself. The limit of 128 alone would not, since records
        // without a logical partition add nothing to the count.
        std::set<unsigned long long> seen;
        while (logical.size() < 128 && seen.insert(record).second) {
            unsigned char ebr[kSector];
            if (!read(record * kSector, ebr, sizeof ebr) || ebr[510] != 0x55 || ebr[511] != 0xAA)
                break;
            // The two entries of a record have different bases: the logical partition is relative
            // to this record, the next record to the extended partition. With the extended
            // partition at 2048, a first entry of 63 gives 2111; a next entry of 20000 puts the
            // next record at 22048, whose own 63 gives 22111.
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

// Returns an empty string when a volume was found, else the reason. `volume` is to be used only on
// success, as a failure can leave it partly filled.
std::string FindImageVolume(const ImageReader& read, unsigned long long fileSize, int partition,
                            ImageVolume& volume) {
    volume = ImageVolume{};
    if (fileSize < kSector) return "it is too small to be a disk image";
    unsigned long long dataSize = fileSize;
    unsigned char sector[kSector];
    // A fixed VHD is the raw disk followed by a 512-byte footer, so the last sector is looked at
    // first. The size check above keeps the subtraction from wrapping.
    if (!read(fileSize - kSector, sector, sizeof sector)) return "it cannot be read";
    if (std::memcmp(sector, "conectix", 8) == 0) {
        if (Be32(sector + 60) != 2)
            return "it is a dynamic or differencing VHD; only fixed-size VHDs are read";
        volume.vhd = true;
        // The footer is no part of the disk: a file of 1049088 bytes holds 1048576 bytes of data,
        // and no volume may reach into the rest.
        dataSize -= kSector;
        if (dataSize < kSector) return "it is too small to be a disk image";
    }
    if (!read(0, sector, sizeof sector)) return "it cannot be read";
    // Dynamic and differencing VHDs keep a copy of the footer at the start, which tells them even
    // when the last sector does not.
    if (std::memcmp(sector, "conectix", 8) == 0)
        return "it is a dynamic or differencing VHD; only fixed-size VHDs are read";
    std::string why;
    // Tried before the partition table, because a FAT boot sector also ends in 55 AA and its code
    // would be read as table entries. A damaged one ends the search here.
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
        // Ending exactly at the end is allowed: in 2048 sectors of data, start 1024 with 1024
        // sectors fits, with 1025 it does not.
        if ((p.start + p.sectors) * kSector > dataSize) {
            reason = name + " extends past the end of the image";
            return Boot::Damaged;
        }
        unsigned char boot[kSector];
        if (!read(p.start * kSector, boot, sizeof boot)) {
            reason = name + " cannot be read";
            return Boot::Damaged;
        }
        // The partition's length is the limit, so a volume that claims more than its partition is
        // not accepted.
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
    // The boot sector decides, not the type byte of the table. A partition without FAT is passed
    // over, but a damaged one ends the search, so that a later volume is not taken silently in its
    // place.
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
    // A file that really bears the whole name, '@' and digits included, wins over the split.
    struct stat st {};
    if (stat(text.c_str(), &st) == 0) return;
    file = text.substr(0, at);
    // The length is tested first, so std::stoi never sees a number too large for an int. "@007"
    // gives 7, while "@0" and "@1000" give -1, which no partition has.
    partition = number.size() > 3 || std::stoi(number) == 0 ? -1 : std::stoi(number);
}

}  // namespace host
