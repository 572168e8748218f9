// Image drives: where the volume lies in an image, what mtools shows of it, the cache of
// its 8.3 names, the commit back into the image, the image locks, and the refusals of bad
// images. Every image a test writes is checked with fsck.fat -n.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/host/imagedrive.h"
#include "platform/host/imagejournal.h"
#include "platform/host/sys/confined.h"
#include "tests/support/fixture.h"
#include "tools/mkimage/mkimage.h"

namespace fs = std::filesystem;

namespace {

using testkit::ReadHostFile;
using testkit::WriteHostFile;

using Scratch = testkit::ImageScratch;

// The folder the images of the tests are filled from: long names, an 8.3 name in lower
// case, a mixed-case one, a name with a byte above 127, nested folders.
fs::path Sample(const fs::path& root) {
    // Tests that refill their image in a loop call this again on the same root and get the same
    // tree written over. The names and lengths are relied on elsewhere: the listing test spells
    // out the thirteen entries that come of this folder, so a file added or renamed here must be
    // added or renamed there too.
    fs::path from = root / "from";
    WriteHostFile(from / "WINDOWS" / "WIN.INI", "[windows]\r\nload=\r\n");
    WriteHostFile(from / "WINDOWS" / "SYSTEM.INI", "[boot]\r\nshell=progman.exe\r\n");
    // The listing test looks for this length, 3000, as the size mdir prints for
    // WINDOWS/SYSTEM/DRIVER.DRV.
    WriteHostFile(from / "WINDOWS" / "SYSTEM" / "DRIVER.DRV", std::string(3000, 'd'));
    WriteHostFile(from / "Program Files" / "Long Name File.txt", "long");
    WriteHostFile(from / "readme.txt", "lower");
    WriteHostFile(from / "Mixed.Txt", "mixed");
    WriteHostFile(from / "CAF\xC3\x89.TXT", "cafe");  // stored as code page 850 byte 0x90
    WriteHostFile(from / "DOS" / "MEM.EXE", "MZ");
    // Holds no file, so it reaches the image only if directories are carried over for their own
    // sake. The commit tests later remove it as a directory that needs no deletions first.
    fs::create_directories(from / "EMPTY");
    return from;
}

// Builds an image with mkimage and hands back its path, so that a call can stand inside
// ReadHostFile or a case table. A failed Make is recorded by EXPECT_TRUE with mkimage's own
// message, but the path is returned all the same and the test runs on.
fs::path MakeImage(const fs::path& file, std::vector<mkimage::Volume> volumes, bool partitioned,
                   bool vhd = false) {
    mkimage::Options options;
    options.out = file;
    options.volumes = std::move(volumes);
    options.partitioned = partitioned;
    options.vhd = vhd;
    std::string error;
    EXPECT_TRUE(mkimage::Make(options, error)) << error;
    return file;
}

// Describes one volume for MakeImage. The size is in KiB: Fat(12, 1440) is a volume of 1474560
// bytes. With `from` left out the path is empty and no folder is named to fill the volume from.
mkimage::Volume Fat(int bits, unsigned long long kib, const fs::path& from = {}) {
    mkimage::Volume volume;
    volume.fatBits = bits;
    volume.sizeKiB = kib;
    volume.from = from;
    return volume;
}

// Asks mattrib for the attribute letters of one file, straight from the image and not through the
// cache. The letters stand before the "::/" of the printed path with blanks between them, so
// cutting there and dropping the blanks gives a short word to compare, such as "ASH" for archive,
// system and hidden.
std::string Attrib(const host::ImageDrive& drive, const std::string& dosPath) {
    std::string out, err;
    // mtools takes "image@@offset" with the offset in bytes, so a volume inside a partition is
    // reached by the place the drive found for it, without mtools reading the partition table.
    EXPECT_TRUE(mkimage::Run({"mattrib", "-i", drive.image + "@@" + std::to_string(drive.volume.offset),
                              "::/" + dosPath},
                             out, err))
        << err;
    std::string letters;
    for (char c : out.substr(0, out.find("::/")))
        if (c != ' ') letters += c;
    return letters;
}

// What a volume holds: 8.3 path -> bytes ("<dir>" for a directory), read back through
// mtools by the names it lists.
std::map<std::string, std::string> VolumeFiles(const fs::path& image, unsigned long long offset,
                                               const fs::path& scratch) {
    // A "not found" from mdir is let through, as a volume without files may end that way; another
    // failure is reported. The listing goes to the parser in both cases.
    std::string listing, error;
    EXPECT_TRUE(mkimage::Run({"mdir", "-/", "-a", "-i",
                              image.string() + "@@" + std::to_string(offset), "::/"},
                             listing, error) ||
                error.find("not found") != std::string::npos)
        << error;
    std::vector<host::ImageEntry> entries;
    EXPECT_TRUE(host::ParseImageListing(listing, entries, error)) << error;
    fs::path out = scratch / "volume-files";
    // The folder has the same name at each call, so what an earlier call may have left must go
    // before the copy. Otherwise an old file could pass for one that the volume still holds.
    fs::remove_all(out);
    EXPECT_TRUE(mkimage::CopyOut(image, offset, out, error)) << error;
    std::map<std::string, std::string> files;
    // CopyOut names the host files as mtools shows them, while the cache goes by 8.3 names, so
    // each entry is read under one name and filed under the other. "PROGRA~1/LONGNA~1.TXT" is the
    // key of the bytes found at "Program Files/Long Name File.txt".
    for (const host::ImageEntry& e : entries)
        files[e.path] = e.directory ? "<dir>" : ReadHostFile(out / e.shownPath);
    fs::remove_all(out);
    return files;
}

// A file of a drive folder as the host layer reads it (a stub of an image drive's cache
// filled from its image on the way).
std::string ReadThroughHost(const fs::path& path) {
    // An open that fails is recorded here, and the test of `fd` in the loop below then keeps read
    // away from a descriptor that is not there; the result is an empty string.
    host::sys::Fd fd(host::sys::Open(path.string(), O_RDONLY));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    std::string bytes;
    char buffer[65536];
    ssize_t got = 0;
    while (fd && (got = read(fd.get(), buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
    return bytes;
}

// The same of a drive folder, names beginning with a dot passed over, read as the host
// layer reads it.
std::map<std::string, std::string> FolderFiles(const fs::path& root) {
    // The map has the same form as that of VolumeFiles, 8.3 path to bytes with "<dir>" for
    // directories. One EXPECT_EQ of the two therefore finds a missing file, an extra one, changed
    // bytes and a lost empty directory alike.
    std::map<std::string, std::string> files;
    for (const host::CacheEntry& e : host::WalkCache(root.string()))
        files[e.path] = e.directory ? "<dir>" : ReadThroughHost(root / e.path);
    return files;
}

// Has the volume checked where it lies: offset and size are in bytes and cut the one volume out of
// an image that may hold a partition table, other volumes or a VHD footer. The checker's report
// becomes the failure message.
void ExpectClean(const fs::path& image, unsigned long long offset, unsigned long long size) {
    std::string report;
    EXPECT_TRUE(mkimage::CheckVolume(image, offset, size, report)) << report;
}

// Takes the place of the volume from what OpenImageDrive filled in, so the drive must have been
// opened with success before.
void ExpectClean(const host::ImageDrive& drive) {
    ExpectClean(drive.image, drive.volume.offset, drive.volume.size);
}

// Makes an image reader over a string in memory, so that damaged images can be tried without a
// file. The lambda holds a reference to `bytes`, not a copy: the string has to outlive the reader.
host::ImageReader ReaderOf(const std::string& bytes) {
    return [&bytes](unsigned long long offset, unsigned char* data, size_t size) {
        // The offset is compared first, as otherwise the unsigned subtraction would wrap round to
        // a huge number and let the read through. With 1000 bytes, offset 900 and size 200, 1000 -
        // 900 = 100 is less than 200 and the read is refused whole, with no part of it delivered.
        if (offset > bytes.size() || bytes.size() - offset < size) return false;
        std::memcpy(data, bytes.data() + offset, size);
        return true;
    };
}

// Returns what FindImageVolume returns: an empty string when the volume was found, otherwise the
// reason in words. Partition 0 stands for no partition named.
std::string FindIn(const std::string& bytes, int partition, host::ImageVolume& volume) {
    return host::FindImageVolume(ReaderOf(bytes), bytes.size(), partition, volume);
}

// Writes the low 32 bits of the value, lowest byte first, as partition tables store them; higher
// bits are dropped. 2048, which is 0x800, becomes the bytes 00 08 00 00.
void PutLe32(std::string& bytes, size_t at, unsigned long long value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A partition table entry in slot `slot` of the sector at `sector` (0: the MBR).
void PutPartition(std::string& disk, unsigned long long sector, int slot, unsigned type,
                  unsigned long long start, unsigned long long count) {
    // The table starts at byte 446 of its sector and has entries of 16 bytes. Slot 1 of the table
    // at sector 4096 thus lies at 4096 * 512 + 446 + 16 = 2097614. Within the entry the type is at
    // 4, the first sector at 8 and the sector count at 12; the other bytes stay as they were.
    size_t at = sector * 512 + 446 + 16 * slot;
    disk[at + 4] = static_cast<char>(type);
    PutLe32(disk, at + 8, start);
    PutLe32(disk, at + 12, count);
    // The mark 55 AA at the end of the sector is what makes it count as a partition table or boot
    // record. It is set with every entry, so one call is enough to turn a sector of zeros into a
    // table.
    disk[sector * 512 + 510] = '\x55';
    disk[sector * 512 + 511] = '\xAA';
}

// The boot sector of a small FAT12 volume made by mkfs.fat, and its sector count.
std::string SmallBootSector(const fs::path& scratch, unsigned long long& sectors) {
    // A volume of 512 KiB is 1024 sectors of 512 bytes, the number handed back below. The callers
    // need it as the length of the partition they put the boot sector into.
    fs::path file = MakeImage(scratch / "small.img", {Fat(12, 512)}, false);
    sectors = 1024;
    return ReadHostFile(file).substr(0, 512);
}

}  // namespace

// ---- Where the volume lies ---------------------------------------------------------------

TEST(ImageVolume, FoundInEachKindOfImage) {
    Scratch s;
    struct Case {
        const char* name;
        std::vector<mkimage::Volume> volumes;
        bool partitioned, vhd;
        // `ask` is the partition given to the search, 0 for none; `partition` is the one expected
        // back, where 0 means that the image is a bare volume without a table.
        int ask;
        int partition, bits;
    } cases[] = {
        {"a FAT12 floppy", {Fat(12, 1440)}, false, false, 0, 0, 12},
        {"a FAT16 volume", {Fat(16, 16384)}, false, false, 0, 0, 16},
        {"a FAT32 volume", {Fat(32, 40960)}, false, false, 0, 0, 32},
        {"a disk of one partition", {Fat(16, 16384)}, true, false, 0, 1, 16},
        {"the first of two partitions", {Fat(16, 16384), Fat(12, 2048)}, true, false, 0, 1, 16},
        {"partition 2 named", {Fat(16, 16384), Fat(12, 2048)}, true, false, 2, 2, 12},
        {"a fixed VHD of a volume", {Fat(12, 1440)}, false, true, 0, 0, 12},
        {"a fixed VHD of a disk", {Fat(16, 16384)}, true, true, 1, 1, 16},
    };
    for (const Case& c : cases) {
        // These options build nothing. They hold the same volumes and layout as the image so that
        // PartitionOffset can work out where mkimage puts a volume, which is the expected value
        // for the offset found.
        mkimage::Options options;
        options.volumes = c.volumes;
        options.partitioned = c.partitioned;
        fs::path file = MakeImage(s.root / "disk.img", c.volumes, c.partitioned, c.vhd);
        std::string bytes = ReadHostFile(file);
        host::ImageVolume volume;
        EXPECT_EQ(FindIn(bytes, c.ask, volume), "") << c.name;
        EXPECT_EQ(volume.partition, c.partition) << c.name;
        EXPECT_EQ(volume.fatBits, c.bits) << c.name;
        EXPECT_EQ(volume.offset,
                  mkimage::PartitionOffset(options, c.partition == 0 ? 1 : c.partition))
            << c.name;
        // Partitions count from 1 and the vector from 0: partition 2 is volumes[1], here 2048 KiB
        // or 2097152 bytes. A bare volume reports partition 0 and is volumes[0].
        EXPECT_EQ(volume.size, c.volumes[c.partition == 0 ? 0 : c.partition - 1].sizeKiB * 1024)
            << c.name;
        EXPECT_EQ(volume.vhd, c.vhd) << c.name;
    }
}

TEST(ImageVolume, LogicalPartitionsCountFromFive) {
    Scratch s;
    unsigned long long sectors = 0;
    const std::string boot = SmallBootSector(s.root, sectors);
    // Slot 1: a partition of another system; slot 2: an extended partition holding two
    // logical FAT partitions, each behind its extended boot record.
    std::string disk(2048 * 512 * 5, '\0');
    // The disk has 5 * 2048 = 10240 sectors. The foreign partition covers 2048 to 4095, and the
    // extended one runs from 4096 over 3 * 2048 = 6144 sectors to the very end, so both lie inside
    // the image.
    PutPartition(disk, 0, 0, 0x83, 2048, 2048);
    PutPartition(disk, 0, 1, 0x05, 4096, 2048 * 3);
    // A logical partition's start counts from the boot record that describes it: 1 here means
    // sector 4096 + 1.
    PutPartition(disk, 4096, 0, 0x01, 1, sectors);
    // The link to the next boot record counts from the start of the extended partition instead:
    // 2048 leads to sector 4096 + 2048 = 6144, where the second logical partition is described.
    PutPartition(disk, 4096, 1, 0x05, 2048, 2048);
    PutPartition(disk, 4096 + 2048, 0, 0x01, 1, sectors);
    // The boot sector alone is copied in and the rest of the volume stays zero. That is enough
    // here, as the search succeeds on this disk without a FAT or a root directory behind the boot
    // sector.
    disk.replace((4096 + 1) * 512, 512, boot);
    disk.replace((4096 + 2048 + 1) * 512, 512, boot);
    host::ImageVolume volume;
    EXPECT_EQ(FindIn(disk, 0, volume), "");
    // With no partition named, the search passes over number 1, which holds another system, and
    // takes the first FAT volume it comes to. Logical partitions start at 5 although the table has
    // two slots in use.
    EXPECT_EQ(volume.partition, 5);
    EXPECT_EQ(volume.offset, (4096 + 1) * 512ULL);
    EXPECT_EQ(FindIn(disk, 6, volume), "");
    EXPECT_EQ(volume.offset, (4096 + 2048 + 1) * 512ULL);
    // The extended partition, number 2, is missing from the list because it is a container and not
    // a place for a volume. Partition 1 is listed although it has no FAT, and asking for it by
    // number gets another answer than asking for one that does not exist.
    EXPECT_EQ(FindIn(disk, 7, volume), "it has no partition 7 (its partitions: 1, 5, 6)");
    EXPECT_EQ(FindIn(disk, 1, volume), "partition 1 holds no FAT file system");

    // An extended boot record that names itself as the next one ends the chain.
    PutPartition(disk, 4096 + 2048, 1, 0x05, 2048, 2048);
    // Links count from the extended partition at 4096, so the 2048 just written leads back to
    // sector 6144, the record that holds it. A search that followed it without a stop would go
    // round for ever; partition 6 must still be found.
    EXPECT_EQ(FindIn(disk, 6, volume), "");
}

TEST(ImageVolume, BadImagesSayWhyInOneLine) {
    Scratch s;
    unsigned long long sectors = 0;
    const std::string boot = SmallBootSector(s.root, sectors);
    const std::string floppy = ReadHostFile(MakeImage(s.root / "f.img", {Fat(12, 1440)}, false));
    const std::string twoParts =
        ReadHostFile(MakeImage(s.root / "p.img", {Fat(12, 1024), Fat(12, 1024)}, true));
    // The fixed seed gives the same noise at every run, so the case cannot pass one day and fail
    // the next by meeting a plausible boot sector.
    std::mt19937 random(14);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());

    // Changes one byte in the boot sector of a good floppy image, so the refusal can come from
    // that byte alone. Byte 22 is the low half of the sectors per FAT: set to 1 it leaves 512
    // bytes, room for 341 entries of 12 bits, far fewer than a volume of 2880 sectors has
    // clusters. Byte 11 is the low half of the sector size: 512 becomes 0x0264, or 612, which is
    // no power of two.
    auto withBoot = [&](size_t at, unsigned char value) {
        std::string bytes = floppy;
        bytes[at] = static_cast<char>(value);
        return bytes;
    };
    // Gives a zeroed disk of 8 MiB, 16384 sectors, to a function that writes the table. The entry
    // of type 0xEE in the case below covers sectors 1 to 16383, the whole disk behind its first
    // sector, as the protective entry of a GUID disk does.
    auto disk = [&](std::function<void(std::string&)> change) {
        std::string bytes(8 * 1024 * 1024, '\0');
        change(bytes);
        return bytes;
    };
    // A VHD ends in a footer of 512 bytes that begins with "conectix". Its disk type is a
    // big-endian number at bytes 60 to 63, so setting byte 63 is enough: 3 is a dynamic disk and 4
    // a differencing one. The floppy before the footer is whole, so the footer must be what gets
    // the image refused.
    auto vhdOfType = [&](unsigned type) {
        std::string bytes = floppy + std::string(512, '\0');
        bytes.replace(floppy.size(), 8, "conectix");
        bytes[floppy.size() + 63] = static_cast<char>(type);
        return bytes;
    };
    // `reason` is a piece of the message and not all of it. Where a case expects a partition list
    // or a special hint, the piece is long enough to tell that refusal from the general one.
    struct Case {
        const char* name;
        std::string bytes;
        int partition;
        const char* reason;
    } cases[] = {
        {"an empty file", "", 0, "too small"},
        {"a short text", std::string("[windows]\r\nload=\r\n"), 0, "too small"},
        {"a long text", std::string(4096, 'x'), 0,
         "neither a FAT volume nor a disk with partitions"},
        {"noise", noise, 0, "neither a FAT volume nor a disk with partitions"},
        {"an empty partition table", disk([](std::string& b) {
             b[510] = '\x55';
             b[511] = '\xAA';
         }),
         0, "nor a disk with partitions"},
        {"only another system's partition",
         disk([](std::string& b) { PutPartition(b, 0, 0, 0x83, 2048, 4096); }), 0,
         "none of its partitions (1) holds a FAT file system"},
        {"a GUID partition table",
         disk([](std::string& b) { PutPartition(b, 0, 0, 0xEE, 1, 16383); }), 0,
         "GUID partition table"},
        {"a partition number it does not have", twoParts, 3,
         "it has no partition 3 (its partitions: 1, 2)"},
        {"a partition number on a volume", floppy, 1, "holds one volume and no partition table"},
        {"a partition past the end", twoParts.substr(0, 2 * 1024 * 1024), 2,
         "partition 2 extends past the end of the image"},
        {"a volume past the end", floppy.substr(0, 720 * 1024), 0, "past the end of the image"},
        {"a FAT too small for the clusters", withBoot(22, 1), 0, "FAT is too small"},
        {"a sector size of 100", withBoot(11, 100), 0,
         "neither a FAT volume nor a disk with partitions"},
        {"3 sectors per cluster", withBoot(13, 3), 0,
         "neither a FAT volume nor a disk with partitions"},
        {"no FAT", withBoot(16, 0), 0, "neither a FAT volume nor a disk with partitions"},
        {"a media byte of 0x12", withBoot(21, 0x12), 0,
         "neither a FAT volume nor a disk with partitions"},
        {"a dynamic VHD", vhdOfType(3), 0, "dynamic or differencing VHD"},
        {"a differencing VHD", vhdOfType(4), 0, "dynamic or differencing VHD"},
        {"an NTFS boot sector",
         [&] {
             // Starts from a good floppy and clears the fields a FAT boot sector needs: the
             // reserved sectors at 14, the 16-bit sector total at 19 and the sectors per FAT at
             // 22. The mark 55 AA stays, so the sector still looks bootable and must be refused
             // for what its fields say.
             std::string b = floppy;
             b.replace(3, 8, "NTFS    ");
             b[19] = b[20] = b[22] = b[23] = b[14] = b[15] = 0;
             return b;
         }(),
         0, "neither a FAT volume nor a disk with partitions"},
    };
    for (const Case& c : cases) {
        host::ImageVolume volume;
        std::string why = FindIn(c.bytes, c.partition, volume);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": \"" << why << "\"";
        // The reason becomes part of a one-line message for the user, so a line break within it is
        // a failure too.
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.name;
    }
    (void)boot;
}

TEST(ImageSpec, PartitionAfterTheLastAt) {
    Scratch s;
    // A real file whose name ends like a partition suffix. The last case gives its full path and
    // expects the whole text back as the file with partition 0: a file that exists under the full
    // name wins over reading "@2" as a number.
    WriteHostFile(s.root / "odd@2", "x");
    struct Case {
        std::string text, file;
        // 0 means no partition was given, and -1 that a number was given which cannot be one, such
        // as 0 or 1000. In the latter case the suffix is still cut from the file name. A bare "@"
        // with no digits after it belongs to the name.
        int partition;
    } cases[] = {
        {"disk.img", "disk.img", 0},
        {"disk.img@2", "disk.img", 2},
        {"my@disk.img@12", "my@disk.img", 12},
        {"my@disk.img", "my@disk.img", 0},
        {"disk.img@", "disk.img@", 0},
        {"disk.img@0", "disk.img", -1},
        {"disk.img@1000", "disk.img", -1},
        {(s.root / "odd@2").string(), (s.root / "odd@2").string(), 0},
    };
    for (const Case& c : cases) {
        std::string file;
        // No case expects 99, so a call that left the variable untouched would fail instead of
        // passing by chance.
        int partition = 99;
        host::SplitImageSpec(c.text, file, partition);
        EXPECT_EQ(file, c.file) << c.text;
        EXPECT_EQ(partition, c.partition) << c.text;
    }
}

// ---- What mtools shows -------------------------------------------------------------------

TEST(ImageListing, EightThreeNamesBesideLongNames) {
    Scratch s;
    fs::path image = MakeImage(s.root / "disk.img", {Fat(16, 16384, Sample(s.root))}, false);
    std::string listing, attributes, error;
    ASSERT_TRUE(mkimage::Run({"mdir", "-/", "-a", "-i", image.string(), "::/"}, listing, error));
    std::vector<host::ImageEntry> entries;
    ASSERT_TRUE(host::ParseImageListing(listing, entries, error)) << error;
    // Keyed by the 8.3 path, with the shown path and the directory flag as value. The map is
    // compared as a whole, so an entry too many, such as a "." or "..", fails the test just as a
    // missing one does.
    std::map<std::string, std::pair<std::string, bool>> found;
    for (const host::ImageEntry& e : entries) found[e.path] = {e.shownPath, e.directory};
    std::map<std::string, std::pair<std::string, bool>> expected = {
        {"CAF\x90.TXT", {"CAF\xC3\x89.TXT", false}},
        {"DOS", {"DOS", true}},
        {"DOS/MEM.EXE", {"DOS/MEM.EXE", false}},
        {"EMPTY", {"EMPTY", true}},
        {"MIXED.TXT", {"Mixed.Txt", false}},
        {"PROGRA~1", {"Program Files", true}},
        {"PROGRA~1/LONGNA~1.TXT", {"Program Files/Long Name File.txt", false}},
        {"README.TXT", {"readme.txt", false}},
        {"WINDOWS", {"WINDOWS", true}},
        {"WINDOWS/SYSTEM", {"WINDOWS/SYSTEM", true}},
        {"WINDOWS/SYSTEM/DRIVER.DRV", {"WINDOWS/SYSTEM/DRIVER.DRV", false}},
        {"WINDOWS/SYSTEM.INI", {"WINDOWS/SYSTEM.INI", false}},
        {"WINDOWS/WIN.INI", {"WINDOWS/WIN.INI", false}},
    };
    EXPECT_EQ(found, expected);
    for (const host::ImageEntry& e : entries)
        if (e.path == "WINDOWS/SYSTEM/DRIVER.DRV") {
            EXPECT_EQ(e.size, 3000u);
        }

    // The attributes are changed after the listing was parsed. That does no harm, since mattrib's
    // output is read separately and laid over the entries already there.
    ASSERT_TRUE(mkimage::Run({"mattrib", "+r", "+h", "-i", image.string(), "::/readme.txt"},
                             attributes, error));
    // mcopied files carry the archive bit, so it is taken away here to get a file whose one
    // attribute is system; the check below expects kAttrSystem with nothing beside it.
    ASSERT_TRUE(mkimage::Run({"mattrib", "+s", "-a", "-i", image.string(), "::/DOS/MEM.EXE"},
                             attributes, error));
    ASSERT_TRUE(mkimage::Run({"mattrib", "-/", "-i", image.string(), "::/"}, attributes, error));
    // mattrib was given the names as shown, such as readme.txt, while the results are looked up
    // under 8.3 paths. The attributes must therefore find their entry through the shown name, also
    // inside a folder with a long name.
    host::ParseImageAttributes(attributes, entries);
    std::map<std::string, unsigned> attributesOf;
    for (const host::ImageEntry& e : entries) attributesOf[e.path] = e.attributes;
    EXPECT_EQ(attributesOf["README.TXT"],
              host::kAttrReadOnly | host::kAttrHidden | host::kAttrArchive);
    EXPECT_EQ(attributesOf["DOS/MEM.EXE"], host::kAttrSystem);
    EXPECT_EQ(attributesOf["PROGRA~1/LONGNA~1.TXT"], host::kAttrArchive);
}

TEST(ImageListing, LinesMdirDoesNotWriteAreRefused) {
    // What mdir prints before the entries of the root directory. The "Directory for" line tells
    // the parser which folder the following entries belong to, and the case without this header
    // shows that an entry with no such line before it is refused.
    const char* header = " Volume in drive : has no label\nDirectory for ::/\n\n";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"an empty volume", std::string(header) + "No files\n", true},
        {"an entry", std::string(header) + "WIN      INI       123 2026-12-20  10:02 \n", true},
        {"a size that is no number",
         std::string(header) + "WIN      INI       1x3 2026-12-20  10:02 \n", false},
        {"no time", std::string(header) + "WIN      INI       123 2026-12-20\n", false},
        {"a short line", std::string(header) + "WIN\n", false},
        {"a directory never listed", std::string(header) + "Directory for ::/NOWHERE\n", false},
        {"an entry before any directory", "WIN      INI       123 2026-12-20  10:02 \n", false},
        {"a name twice",
         std::string(header) + "WIN      INI       1 2026-12-20  10:02 \nwin      ini       1 "
                               "2026-12-20  10:02 \n",
         false},
    };
    // A line that does not fit refuses the whole listing instead of being skipped, since a skipped
    // file would be missing from the drive without a word. In the last case "WIN INI" and "win
    // ini" are one name, as 8.3 names do not tell upper from lower case.
    for (const Case& c : cases) {
        std::vector<host::ImageEntry> entries;
        std::string error;
        EXPECT_EQ(host::ParseImageListing(c.text, entries, error), c.ok) << c.name << ": " << error;
    }
}

TEST(ImageListing, NamesNoDosFileCanBearMakeTheImageDamaged) {
    // Each name as mdir shows it: a long name after the time, an 8.3 name in its columns.
    const std::string header = "Directory for ::/\n\n";
    // The 8.3 name XY.TXT and the other columns are in order, so a refusal can come from the long
    // name alone.
    auto withLong = [&](const std::string& name) {
        return header + "XY       TXT        12 2026-12-20  10:02  " + name + "\n";
    };
    // Pads the name to 9 columns and the extension to 3, as mdir lays them out: "A" and "T?T" give
    // an A, eight blanks and T?T. The name may have at most 9 bytes and the extension at most 3,
    // or the blank counts would wrap below zero.
    auto withShort = [&](const std::string& name, const std::string& ext) {
        std::string line = name + std::string(9 - name.size(), ' ') + ext +
                           std::string(3 - ext.size(), ' ');
        return header + line + "        12 2026-12-20  10:02 \n";
    };
    // Names with a NUL are built with their length given, as the string would otherwise end at the
    // NUL and the case would test a harmless name. "c\x01" and "d" are written apart because a hex
    // escape takes in every hex digit that follows: together they would be the one byte 0x1d.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"a long name that climbs out", withLong("../../../x/y"), false},
        {"a long name with a slash", withLong("a/b"), false},
        {"a long name with a backslash", withLong("a\\b"), false},
        {"a long name with a NUL", withLong(std::string("a\0b", 3)), false},
        {"a long name with a control byte", withLong("c\x01" "d"), false},
        {"a long name with an escape", withLong("\x1b[2J"), false},
        {"a long name with DEL", withLong("a\x7f"), false},
        {"a long name that is a dot", withLong("."), false},
        {"a long name that is two dots", withLong(".."), false},
        {"a long name with a wildcard", withLong("a*b"), false},
        {"a long name with a question mark", withLong("a?b"), false},
        {"an 8.3 name with a NUL", withShort(std::string("A\0B", 3), "TXT"), false},
        {"an 8.3 name with a control byte", withShort("F\x01G", "TXT"), false},
        {"an 8.3 name with brackets", withShort("[A]", "TXT"), false},
        {"an 8.3 name with a star", withShort("*", "TXT"), false},
        {"an 8.3 name with a plus", withShort("A+B", "TXT"), false},
        {"an extension with a question mark", withShort("A", "T?T"), false},
        {"a file named two dots", withShort("..", ""), false},
        {"a dot entry with a long name",
         header + ".            <DIR>     2026-12-20  10:02  x\n", false},
        {"two long names alike",
         header + "AB       TXT        12 2026-12-20  10:02  same\n"
                  "CD       TXT        12 2026-12-20  10:02  same\n",
         false},
        // What a volume may well hold.
        {"a long name with blanks and brackets", withLong("Read me [1] (copy).txt"), true},
        {"a long name with bytes above 127", withLong("Caf\xC3\xA9 cr\xC3\xA8me"), true},
        {"an 8.3 name with a tilde and a dollar", withShort("$AB~1", "TXT"), true},
        {"the dot entries of a directory",
         header + ".            <DIR>     2026-12-20  10:02 \n"
                  "..           <DIR>     2026-12-20  10:02 \n",
         true},
    };
    for (const Case& c : cases) {
        std::vector<host::ImageEntry> entries;
        std::string error;
        EXPECT_EQ(host::ParseImageListing(c.text, entries, error), c.ok) << c.name << ": " << error;
        if (c.ok) continue;
        // Entries read before the bad line may remain, as with the two long names alike, where the
        // first is accepted and the second refused. A caller must go by the return value and not
        // by whether the list is empty.
        EXPECT_TRUE(entries.empty() || entries.size() == 1) << c.name;
        // One line, no byte of the name that could drive the terminal.
        for (char ch : error)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                << c.name << ": " << error;
    }
}

TEST(ImageListing, FreeBytesWithSpacesBetweenTheThousands) {
    // The number may have blanks between its thousands, so "1 457 664" has to be read as 1457664
    // and not as 664. In the second case the line above the last one also ends in "bytes"; what
    // counts is the line ending in "bytes free".
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        unsigned long long bytes;
    } cases[] = {
        {"an empty volume",
         "Directory for ::/\n\nNo files\n                          1 457 664 bytes free\n", true,
         1457664},
        {"a full volume", "        1 file             1 457 664 bytes\n        0 bytes free\n",
         true, 0},
        {"a large volume", "   2 147 155 968 bytes free\n", true, 2147155968ULL},
        {"no free line", "Directory for ::/\n\nNo files\n", false, 0},
        {"no number", "   bytes free\n", false, 0},
        {"no number either", "   1x3 bytes free\n", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at 0, which is also the expected value of the refused cases. A refusal that had
        // already stored a part of the number, such as the 1 of "1x3", would show here.
        unsigned long long bytes = 0;
        EXPECT_EQ(host::ParseImageFree(c.text, bytes), c.ok) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;  // untouched when there is none
    }
}

// ---- The cache ---------------------------------------------------------------------------

TEST(ImageDrive, OpenReadsTheVolumeUnderItsEightThreeNames) {
    Scratch s;
    fs::path image = MakeImage(s.root / "disk.img", {Fat(16, 16384, Sample(s.root))}, true);
    std::string error, out;
    // 1048576 is the byte offset of partition 1: mkimage starts it 1 MiB into the disk. The
    // attribute is set before the drive is opened, so the cache is built with README.TXT already
    // read-only.
    ASSERT_TRUE(mkimage::Run({"mattrib", "+r", "-i", image.string() + "@@1048576", "::/readme.txt"},
                             out, error));
    // Taken after mattrib has written, so that the comparison at the end covers what opening and
    // reading do and nothing else.
    const std::string before = ReadHostFile(image);
    host::ImageDrive drive;
    host::RunOutcome opened = host::OpenImageDrive(image.string(), false, drive);
    ASSERT_EQ(opened.status, 0) << opened.message;
    EXPECT_EQ(drive.volume.partition, 1);
    // The cache lies in a hidden folder beside the image, named after it, with a subfolder for the
    // partition number. Tests that open two partitions of one disk rely on this to get two
    // separate folders.
    EXPECT_EQ(drive.root, (s.root / ".disk.img.trksetup" / "p1" / "drive").string());
    // FolderFiles reads each file through the host layer, which fills the cache's stubs from the
    // image. The direct reads that follow come after it and find the bytes in place.
    EXPECT_EQ(FolderFiles(drive.root), VolumeFiles(image, drive.volume.offset, s.root));
    EXPECT_EQ(ReadHostFile(fs::path(drive.root) / "PROGRA~1" / "LONGNA~1.TXT"), "long");
    EXPECT_EQ(ReadHostFile(fs::path(drive.root) / "CAF\x90.TXT"), "cafe");
    struct stat st {};
    ASSERT_EQ(stat((drive.root + "/README.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);  // read-only on the volume: no write permission bit
    ASSERT_EQ(stat((drive.root + "/MIXED.TXT").c_str(), &st), 0);
    // The counterpart of the check above: a file without the read-only attribute can be written by
    // its owner, so the missing write bits of README.TXT do come from the volume.
    EXPECT_NE(st.st_mode & 0200, 0u);
    EXPECT_EQ(ReadHostFile(image), before);  // reading changes nothing
}

TEST(ImageDrive, BadImagesAreRefusedAndLeaveNothingBehind) {
    Scratch s;
    fs::path sample = Sample(s.root);
    // Makes a fresh image of the sample under its own name and lets the case damage its bytes. A
    // case thus starts from an image that would open, and its one change is the reason for the
    // refusal.
    auto corrupt = [&](const char* name, std::function<void(std::string&)> change) {
        fs::path file = MakeImage(s.root / name, {Fat(16, 16384, sample)}, false);
        std::string bytes = ReadHostFile(file);
        change(bytes);
        WriteHostFile(file, bytes);
        return file.string();
    };
    // The FAT of a FAT16 volume made by mkfs.fat starts at sector 4 (its reserved
    // sectors), each of its two copies 20 sectors long here.
    const size_t fat = 4 * 512;
    WriteHostFile(s.root / "notes.txt", std::string(2048, 'n'));
    // The list is worked through from first to last, which the cases use: "partition 0" names
    // two.img, made by the case before it. The FAT cases change both copies, the second 20 * 512 =
    // 10240 bytes after the first, so that neither can stand in for the other. A FAT16 entry has 2
    // bytes: clearing 4 removes entries 0 and 1, and clearing from byte 8 on frees every cluster
    // from 4 upwards.
    struct Case {
        const char* name;
        std::string imageArg;
    } cases[] = {
        {"a text file", (s.root / "notes.txt").string()},
        {"no file", (s.root / "missing.img").string()},
        {"a FAT whose first entries are gone", corrupt("nofat.img",
                                                       [&](std::string& b) {
                                                           std::memset(&b[fat], 0, 4);
                                                           std::memset(&b[fat + 20 * 512], 0, 4);
                                                       })},
        {"a file whose clusters are free", corrupt("chain.img",
                                                   [&](std::string& b) {
                                                       // Every cluster after the first few free:
                                                       // the files lose their chains.
                                                       std::memset(&b[fat + 8], 0, 20 * 512 - 8);
                                                       std::memset(&b[fat + 20 * 512 + 8], 0,
                                                                   20 * 512 - 8);
                                                   })},
        {"a long name with a slash, as the FAT reader lists it",
         corrupt("slash.img",
                 [&](std::string& b) {
                     // "Long Name File.txt" in its long name entry (UTF-16): "L/ng Name File.txt".
                     const std::string name("L\0o\0n\0g\0 \0", 10);
                     // The long name is stored with two bytes to a character, so the second
                     // character's low byte is at + 2. The slash put there leaves the 8.3 entry as
                     // it was: the volume is refused for the name mtools shows.
                     const size_t at = b.find(name);
                     ASSERT_NE(at, std::string::npos);
                     b[at + 2] = '/';
                 })},
        {"an unknown partition",
         (MakeImage(s.root / "two.img", {Fat(12, 1024), Fat(12, 1024)}, true).string() + "@4")},
        {"partition 0", (s.root / "two.img").string() + "@0"},
        {"a dynamic VHD",
         [&] {
             std::string b(1024 * 1024, '\0');
             b.replace(b.size() - 512, 8, "conectix");
             b[b.size() - 512 + 63] = 3;
             WriteHostFile(s.root / "dynamic.vhd", b);
             return (s.root / "dynamic.vhd").string();
         }()},
    };
    for (const Case& c : cases) {
        std::string file;
        int partition = 0;
        host::SplitImageSpec(c.imageArg, file, partition);
        // A missing image has nothing to compare, hence the empty string; the check further down
        // is skipped for it as well.
        const std::string before = fs::exists(file) ? ReadHostFile(file) : "";
        host::ImageDrive drive;
        host::RunOutcome opened = host::OpenImageDrive(c.imageArg, false, drive);
        EXPECT_EQ(opened.status, host::kImageBadStatus) << c.name << ": " << opened.message;
        EXPECT_FALSE(opened.message.empty()) << c.name;
        EXPECT_EQ(opened.message.find('\n'), std::string::npos) << c.name;
        if (fs::exists(file)) {
            EXPECT_EQ(ReadHostFile(file), before) << c.name;
        }
        // The cache folder would appear beside the image as ".<name>.trksetup". It must be gone,
        // or not have been made, even when the refusal comes after the volume was found, as with
        // the damaged FATs.
        EXPECT_FALSE(fs::exists(fs::path(file).parent_path() /
                                ("." + fs::path(file).filename().string() + ".trksetup")))
            << c.name;
        // Open images are kept by the host layer for the whole process, so they are let go after
        // each case, refused or not, and the next case starts without them.
        host::CloseImageDrives();
    }
}

// The user's own mtools settings change nothing of what the drive reads.
TEST(ImageDrive, TheUsersMtoolsSettingsAreKeptOut) {
    Scratch s;
    fs::path image = MakeImage(s.root / "disk.img", {Fat(12, 1440, Sample(s.root))}, false);
    WriteHostFile(s.root / "home" / ".mtoolsrc",
                  "mtools_lower_case=1\nmtools_twenty_four_hour_clock=0\n"
                  "mtools_date_string=\"dd.mm.yy\"\nmtools_skip_check=1\n");
    const char* home = std::getenv("HOME");
    // Copied into a string because the setenv below may make the pointer from getenv invalid.
    std::string savedHome = home != nullptr ? home : "";
    setenv("HOME", (s.root / "home").c_str(), 1);
    setenv("MTOOLS_LOWER_CASE", "1", 1);
    setenv("MTOOLSRC", (s.root / "home" / ".mtoolsrc").c_str(), 1);
    host::ImageDrive drive;
    host::RunOutcome opened = host::OpenImageDrive(image.string(), false, drive);
    // The environment is put back before the first ASSERT, since that may leave the test at once
    // and would hand the changed settings to the tests after it.
    setenv("HOME", savedHome.c_str(), 1);
    unsetenv("MTOOLS_LOWER_CASE");
    unsetenv("MTOOLSRC");
    ASSERT_EQ(opened.status, 0) << opened.message;
    // Had the lower-case setting come through, mtools would have shown other names and the cache
    // would not have these two under their upper-case names.
    EXPECT_TRUE(fs::exists(fs::path(drive.root) / "WINDOWS" / "WIN.INI"));
    EXPECT_TRUE(fs::exists(fs::path(drive.root) / "README.TXT"));
}

// ---- The commit ----------------------------------------------------------------------------

namespace {

// `root` repeats drive.root as a path, so the tests can join names to it with a slash.
struct Opened {
    host::ImageDrive drive;
    fs::path root;
};

// A drive on a fresh image of the sample; the tests change its cache as a commit would.
Opened OpenSample(const Scratch& s, bool partitioned = true) {
    fs::path image = MakeImage(s.root / "disk.img", {Fat(16, 16384, Sample(s.root))}, partitioned);
    Opened opened;
    host::RunOutcome outcome = host::OpenImageDrive(image.string(), false, opened.drive);
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    // On success the image stays open and locked when this returns; a test that wants to open it
    // anew calls CloseImageDrives first.
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    opened.root = opened.drive.root;
    return opened;
}

// Replaces a cache file as a commit does: a new file renamed over it.
void Replace(const fs::path& file, const std::string& bytes) {
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // swaps the file in one step. The cache file gets a new inode, which is what the drive sees
    // after a real commit.
    fs::path temporary = file.string() + ".tmp";
    WriteHostFile(temporary, bytes);
    fs::rename(temporary, file);
}

}  // namespace

TEST(ImageCommit, PutsNewChangedAndDeletedFilesIntoTheImage) {
    Scratch s;
    Opened o = OpenSample(s);
    std::string out, error;
    const std::string target = o.drive.image + "@@" + std::to_string(o.drive.volume.offset);
    // These two changes go into the image behind the drive's back, while its cache still has the
    // old attributes. Closing, opening and settling again below makes the drive learn them, so
    // that the commit has something to preserve.
    ASSERT_TRUE(
        mkimage::Run({"mattrib", "+h", "+s", "-i", target, "::/WINDOWS/SYSTEM.INI"}, out, error));
    ASSERT_TRUE(mkimage::Run({"mattrib", "+h", "-i", target, "::/Program Files/Long Name File.txt"},
                             out, error));
    host::CloseImageDrives();
    std::vector<host::ImageDrive> drives = {o.drive};
    ASSERT_EQ(host::OpenImageDrive(o.drive.image, false, drives[0]).status, 0);
    ASSERT_EQ(host::SettleImageDrives(drives).status, 0);  // reads the attributes set outside
    // The inode taken here shows later whether the image was written in place.
    struct stat before {};
    stat(o.drive.image.c_str(), &before);

    // The changes cover the separate paths of a commit: new folders one inside the other, new
    // files, replaced files with long, lower-case and plain names, a deleted file and a removed
    // folder. The lengths come back in the mdir checks: 4900 for FLD0000.FL1, 10 for "longer now"
    // and 9 for "upper now".
    fs::create_directories(o.root / "TROSK" / "SUB");
    WriteHostFile(o.root / "TROSK" / "FLD0000.FL1", std::string(4900, 'f'));
    WriteHostFile(o.root / "TROSK" / "SUB" / "DEEP.DAT", "deep");
    Replace(o.root / "WINDOWS" / "WIN.INI", "[windows]\r\nload=\r\nrun=zezizedo.exe\r\n");
    Replace(o.root / "WINDOWS" / "SYSTEM.INI", "[boot]\r\nshell=zezizedo.exe\r\n");
    Replace(o.root / "PROGRA~1" / "LONGNA~1.TXT", "longer now");
    Replace(o.root / "README.TXT", "upper now");
    fs::remove(o.root / "MIXED.TXT");
    fs::remove(o.root / "EMPTY");
    EXPECT_TRUE(host::ImageDrivesChanged(drives));

    host::RunOutcome committed = host::CommitImageDrives(drives);
    ASSERT_EQ(committed.status, 0) << committed.message;
    // After a commit the cache and the record of the image agree again, so a second commit would
    // have nothing to do.
    EXPECT_FALSE(host::ImageDrivesChanged(drives));
    EXPECT_EQ(FolderFiles(o.root), VolumeFiles(o.drive.image, o.drive.volume.offset, s.root));
    ExpectClean(o.drive);
    struct stat after {};
    stat(o.drive.image.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);  // written in place, no copy renamed over it
    EXPECT_FALSE(fs::exists(o.drive.base + "/image.new"));
    EXPECT_FALSE(fs::exists(o.drive.base + "/pending"));
    EXPECT_FALSE(fs::exists(o.drive.base + "/rollback"));

    // Replaced files keep their attributes and their long names; new ones have the
    // archive bit alone, under plain 8.3 entries.
    EXPECT_EQ(Attrib(o.drive, "WINDOWS/SYSTEM.INI"), "ASH");
    EXPECT_EQ(Attrib(o.drive, "WINDOWS/WIN.INI"), "A");
    EXPECT_EQ(Attrib(o.drive, "TROSK/FLD0000.FL1"), "A");
    EXPECT_EQ(Attrib(o.drive, "PROGRA~1/LONGNA~1.TXT"), "AH");
    ASSERT_TRUE(mkimage::Run({"mdir", "-a", "-i", target, "::/Program Files"}, out, error));
    // Size and long name are both looked for: the file was replaced through its 8.3 name in the
    // cache, and the entry in the image must have the new length without losing "Long Name
    // File.txt".
    EXPECT_NE(out.find("LONGNA~1 TXT        10"), std::string::npos) << out;
    EXPECT_NE(out.find("Long Name File.txt"), std::string::npos) << out;
    ASSERT_TRUE(mkimage::Run({"mdir", "-a", "-i", target, "::/TROSK"}, out, error));
    EXPECT_NE(out.find("FLD0000  FL1      4900"), std::string::npos) << out;
    ASSERT_TRUE(mkimage::Run({"mdir", "-a", "-i", target, "::/"}, out, error));
    EXPECT_NE(out.find("readme   txt         9"), std::string::npos) << out;  // keeps its case

    // The next run finds the cache as the image holds it: nothing to read again.
    host::CloseImageDrives();
    // The inode tells whether the cache file was made anew. Had settling read it from the image
    // again, equal bytes would hide that, but a file put in its place would have another inode.
    struct stat kept {};
    stat((o.root / "WINDOWS" / "WIN.INI").c_str(), &kept);
    ASSERT_EQ(host::OpenImageDrive(o.drive.image, false, drives[0]).status, 0);
    ASSERT_EQ(host::SettleImageDrives(drives).status, 0);
    struct stat again {};
    stat((o.root / "WINDOWS" / "WIN.INI").c_str(), &again);
    EXPECT_EQ(again.st_ino, kept.st_ino);
}

TEST(ImageCommit, FailuresLeaveTheImageAsItWas) {
    Scratch s;
    // A shim on PATH that makes every mcopy fail, and a volume that has no room.
    fs::path shims = s.root / "shims";
    // An executable named mcopy in a folder put first on PATH is found before the real one. Its
    // text on standard error is what the commit's message must pass on.
    WriteHostFile(shims / "mcopy", "#!/bin/sh\necho 'mcopy: simulated write error' >&2\nexit 1\n");
    fs::permissions(shims / "mcopy", fs::perms::owner_all);
    // And one that writes into the image first, then fails.
    fs::path late = s.root / "late";
    // The path of the real mcopy is looked up while PATH is still unchanged and written into the
    // script in full. With the bare name the script would find itself again and call itself
    // without end.
    std::string real, error;
    ASSERT_TRUE(mkimage::Run({"sh", "-c", "command -v mcopy"}, real, error)) << error;
    while (!real.empty() && real.back() == '\n') real.pop_back();
    // Passes its arguments to the real mcopy, which writes into the image, and then ends with 1.
    // This is the harder case: the image has really been changed and must be brought back from
    // what was saved.
    WriteHostFile(late / "mcopy", "#!/bin/sh\n" + real +
                                      " \"$@\" || exit 1\necho 'mcopy: simulated error after writing' >&2\nexit 1\n");
    fs::permissions(late / "mcopy", fs::perms::owner_all);
    struct Case {
        const char* name;
        unsigned long long kib;
        std::string bytes;
        bool shim;
        const char* reason;
        // Left empty it stands for the first shim folder; the last case names the other one.
        fs::path shims = {};
    } cases[] = {
        {"mcopy fails", 1440, "small", true, "simulated write error"},
        {"the volume is full", 1440, std::string(2 * 1024 * 1024, 'x'), false, "mcopy"},
        {"mcopy fails after writing", 1440, std::string(200000, 'w'), true,
         "simulated error after writing", late},
    };
    for (const Case& c : cases) {
        // The image's cache lies beside it, so removing the folder takes away both, and the next
        // case does not meet the cache of an image with the same name.
        fs::remove_all(s.root / "case");
        fs::path image =
            MakeImage(s.root / "case" / "floppy.img", {Fat(12, c.kib, Sample(s.root))}, false);
        std::vector<host::ImageDrive> drives(1);
        ASSERT_EQ(host::OpenImageDrive(image.string(), false, drives[0]).status, 0) << c.name;
        const std::string before = ReadHostFile(image);
        struct stat was {};
        ASSERT_EQ(stat(image.c_str(), &was), 0);
        // In the second case this is 2 MiB for a volume of 1440 KiB, which cannot fit whatever is
        // deleted. The other two sizes would fit, so those commits fail through the shim alone.
        WriteHostFile(fs::path(drives[0].root) / "BIG.DAT", c.bytes);
        fs::remove(fs::path(drives[0].root) / "MIXED.TXT");  // its clusters free to take
        const std::string savedPath = std::getenv("PATH");
        if (c.shim)
            setenv("PATH", ((c.shims.empty() ? shims : c.shims).string() + ":" + savedPath).c_str(), 1);
        host::RunOutcome committed = host::CommitImageDrives(drives);
        // Put back right after the commit, before a check can fail; the other tests and the next
        // image need the real mcopy.
        setenv("PATH", savedPath.c_str(), 1);
        EXPECT_EQ(committed.status, host::kCommitFailedStatus) << c.name;
        EXPECT_NE(committed.message.find(c.reason), std::string::npos)
            << c.name << ": " << committed.message;
        EXPECT_EQ(committed.message.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(ReadHostFile(image), before) << c.name;
        struct stat is {};
        ASSERT_EQ(stat(image.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino) << c.name;
        // The image's time must be the old one to the nanosecond, although bytes may have been
        // written and written back. The time is part of the stamp that tells whether an image was
        // changed, so a new one could make an untouched image look changed.
        EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec) << c.name;
        EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec) << c.name;
        EXPECT_FALSE(fs::exists(drives[0].base + "/image.new")) << c.name;
        EXPECT_FALSE(fs::exists(drives[0].base + "/pending")) << c.name;
        EXPECT_FALSE(fs::exists(drives[0].base + "/rollback")) << c.name;
        EXPECT_TRUE(host::ImageDrivesChanged(drives)) << c.name;  // still to be written
        host::CloseImageDrives();
    }
}

TEST(ImageCommit, TheRollbackJournalHoldsEverythingMtoolsWrites) {
    // The ranges saved for a change, then the change written by mtools as a commit writes
    // it (files deleted, replaced, put, a folder made and one removed): every cluster it
    // took was saved, and the journal written back gives the image byte for byte again.
    Scratch s;
    // These extra files give the change more to do: OLD can be removed only after GONE.DAT is
    // deleted, and BIG.DAT grows from 20000 to 30000 bytes, so it needs more clusters than it
    // gives up.
    const fs::path from = Sample(s.root);
    WriteHostFile(from / "OLD" / "GONE.DAT", std::string(9000, 'g'));
    WriteHostFile(from / "WINDOWS" / "BIG.DAT", std::string(20000, 'b'));
    WriteHostFile(s.root / "put" / "BIG.DAT", std::string(30000, 'B'));
    WriteHostFile(s.root / "put" / "NEW.DAT", std::string(70000, 'n'));
    WriteHostFile(s.root / "put" / "CAF\xC3\x89.TXT", std::string(5000, 'c'));  // 0x90 in DOS
    struct Case {
        const char* name;
        std::vector<mkimage::Volume> volumes;
        bool partitioned;
        int partition;
    } cases[] = {
        {"FAT12", {Fat(12, 1440, from)}, false, 0},
        {"FAT16 in partition 2", {Fat(12, 1024), Fat(16, 16384, from)}, true, 2},
        {"FAT32", {Fat(32, 40960, from)}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(s.root / "case");
        const fs::path image = MakeImage(s.root / "case" / "disk.img", c.volumes, c.partitioned);
        int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        host::ImageVolume volume;
        struct stat st {};
        fstat(fd, &st);
        // A read that returns fewer bytes than asked counts as failed, as the search must not
        // judge a buffer that is half filled.
        const host::ImageReader read = [fd](unsigned long long offset, unsigned char* data, size_t size) {
            return pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        };
        ASSERT_EQ(host::FindImageVolume(read, st.st_size, c.partition, volume), "");
        const std::string before = ReadHostFile(image);
        // The lists describe the change by 8.3 paths, while the mtools commands below use the
        // names mtools shows. The flag of a file to put is true where the volume already has it,
        // as with WINDOWS/BIG.DAT, and false for a new one. A parent folder stands before its
        // child.
        host::ImageChanges changes;
        changes.deleteFiles = {"OLD/GONE.DAT", "MIXED.TXT"};
        changes.removeDirectories = {"OLD", "EMPTY"};
        changes.makeDirectories = {"TROSK", "TROSK/SUB"};
        changes.putFiles = {{"WINDOWS/BIG.DAT", true, {}}, {"TROSK/SUB/NEW.DAT", false, {}},
                            {"NEW.DAT", false, {}}, {"CAF\x90.TXT", true, {}}};
        host::RollbackJournal journal;
        std::string error;
        // The fourth argument makes room for the new data, counted in units of 512 bytes, the
        // smallest cluster: 30000 and 5000 bytes once and 70000 twice are 175000, which gives 341,
        // and with 4 to spare 345.
        ASSERT_TRUE(host::SaveRollbackRanges(fd, volume, changes, (35000 + 2 * 70000) / 512 + 4,
                                             journal, error))
            << error;
        // Small beside the image: the tables and the directories, not the volume.
        EXPECT_LT(host::FormatRollback(journal).size(), volume.size / 4);
        const std::string target = image.string() + "@@" + std::to_string(volume.offset);
        std::string out;
        // The order matters to mtools: mrd refuses a folder that is not empty, so the deletion
        // comes first, and the folders must be there before files go into them. Deleting first
        // also frees clusters that the new files may take, which the journal must have foreseen.
        for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
                 {"mdel", "-i", target, "::/OLD/GONE.DAT", "::/Mixed.Txt"},
                 {"mrd", "-i", target, "::/OLD", "::/EMPTY"},
                 {"mmd", "-i", target, "::/TROSK", "::/TROSK/SUB"},
                 {"mcopy", "-o", "-i", target, (s.root / "put" / "BIG.DAT").string(), "::/WINDOWS/"},
                 {"mcopy", "-i", target, (s.root / "put" / "NEW.DAT").string(), "::/TROSK/SUB/"},
                 {"mcopy", "-i", target, (s.root / "put" / "NEW.DAT").string(), "::/"},
                 {"mcopy", "-o", "-i", target, (s.root / "put" / "CAF\xC3\x89.TXT").string(), "::/"}})
            ASSERT_TRUE(mkimage::Run(argv, out, error)) << argv[0] << ": " << error;
        // Makes sure that the commands did something, as otherwise the comparison after the
        // rollback would prove nothing.
        EXPECT_NE(ReadHostFile(image), before);
        // Asked while the image still holds the change, since the clusters taken are seen by
        // comparing the tables now with the saved ones. After WriteRollback there would be no
        // difference left to look at.
        EXPECT_EQ(host::UnsavedClusters(fd, volume, journal), 0);
        int written = 0;
        ASSERT_TRUE(host::WriteRollback(fd, journal, written)) << written;
        // Compared inside EXPECT_TRUE, so a failure does not print two images of many megabytes.
        EXPECT_TRUE(ReadHostFile(image) == before);
        close(fd);
    }
}

TEST(ImageCommit, TheImageKeepsItsInodeAndAHardLinkSeesTheCommit) {
    Scratch s;
    fs::path image = MakeImage(s.root / "disk.img", {Fat(16, 16384, Sample(s.root))}, true);
    // The second name points to the same inode. A commit that renamed a new copy over disk.img
    // would leave linked.img with the old bytes and bring the link count down to 1; the checks
    // below look at both.
    fs::create_hard_link(image, s.root / "linked.img");
    struct stat before {};
    ASSERT_EQ(stat(image.c_str(), &before), 0);
    std::vector<host::ImageDrive> drives(1);
    ASSERT_EQ(host::OpenImageDrive(image.string(), false, drives[0]).status, 0);
    WriteHostFile(fs::path(drives[0].root) / "WINDOWS" / "WIN.INI", "[windows]\r\nrun=new.exe\r\n");
    WriteHostFile(fs::path(drives[0].root) / "NEW.TXT", "new");
    ASSERT_EQ(host::CommitImageDrives(drives).status, 0);
    struct stat after {};
    ASSERT_EQ(stat(image.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(FolderFiles(drives[0].root),
              VolumeFiles(s.root / "linked.img", drives[0].volume.offset, s.root));
    EXPECT_FALSE(fs::exists(drives[0].base + "/rollback"));
    ExpectClean(drives[0]);
    host::CloseImageDrives();
}

TEST(ImageCommit, AnImageThatCannotTakeItsChangesTakesBackTheImagesWrittenBefore) {
    // Two images: the first written in place and checked, the second too full for its
    // change. The first is written back from its journal: both are byte for byte as before.
    Scratch s;
    const fs::path first = MakeImage(s.root / "one" / "first.img", {Fat(16, 16384, Sample(s.root))}, false);
    // 360 KiB, while the file put on this drive has 600 KiB, so the second image is sure to fail.
    // The images are in folders of their own and have separate caches and journals.
    const fs::path second = MakeImage(s.root / "two" / "second.img", {Fat(12, 360)}, false);
    std::vector<host::ImageDrive> drives(2);
    ASSERT_EQ(host::OpenImageDrive(first.string(), false, drives[0]).status, 0);
    ASSERT_EQ(host::OpenImageDrive(second.string(), false, drives[1]).status, 0);
    // Both images are read before the caches are changed; the commit has to bring back exactly
    // these bytes.
    const std::string before[] = {ReadHostFile(first), ReadHostFile(second)};
    WriteHostFile(fs::path(drives[0].root) / "WINDOWS" / "WIN.INI", "[windows]\r\nrun=x.exe\r\n");
    WriteHostFile(fs::path(drives[0].root) / "NEW.DAT", std::string(50000, 'n'));
    fs::remove(fs::path(drives[0].root) / "MIXED.TXT");
    WriteHostFile(fs::path(drives[1].root) / "BIG.DAT", std::string(600 * 1024, 'b'));
    host::RunOutcome committed = host::CommitImageDrives(drives);
    EXPECT_EQ(committed.status, host::kCommitFailedStatus) << committed.message;
    // The message has to name the image that caused the failure, not the first one, which was
    // written without trouble and then taken back.
    EXPECT_NE(committed.message.find("second.img"), std::string::npos) << committed.message;
    EXPECT_TRUE(ReadHostFile(first) == before[0]);
    EXPECT_TRUE(ReadHostFile(second) == before[1]);
    for (const host::ImageDrive& drive : drives)
        for (const char* name : {"rollback", "pending", "image.new"})
            EXPECT_FALSE(fs::exists(drive.base + "/" + name)) << drive.image << " " << name;
    // The caches keep the run's files although both images are as before, so the changes still
    // count as not yet written.
    EXPECT_TRUE(host::ImageDrivesChanged(drives));
    host::CloseImageDrives();
}

TEST(ImageCommit, BothPartitionsOfOneDiskInOneReplacement) {
    Scratch s;
    fs::path image =
        MakeImage(s.root / "disk.img", {Fat(16, 16384, Sample(s.root)), Fat(12, 2048)}, true);
    std::vector<host::ImageDrive> drives(2);
    // The same file is opened twice in one process. The second open must not be turned away by the
    // lock that the first one took.
    ASSERT_EQ(host::OpenImageDrive(image.string() + "@1", false, drives[0]).status, 0);
    ASSERT_EQ(host::OpenImageDrive(image.string() + "@2", false, drives[1]).status, 0);
    EXPECT_NE(drives[0].root, drives[1].root);
    WriteHostFile(fs::path(drives[0].root) / "ON_C.TXT", "c");
    WriteHostFile(fs::path(drives[1].root) / "ON_D.TXT", "d");
    ASSERT_EQ(host::CommitImageDrives(drives).status, 0);
    // Each drive is compared with its own volume, so a file written into the wrong partition
    // shows, as does a commit of the second volume that undid the first.
    for (const host::ImageDrive& drive : drives) {
        EXPECT_EQ(FolderFiles(drive.root), VolumeFiles(image, drive.volume.offset, s.root));
        ExpectClean(drive);
    }
    EXPECT_FALSE(host::ImageDrivesChanged(drives));
}

TEST(ImageCommit, AFixedVhdKeepsItsFooter) {
    Scratch s;
    fs::path image = MakeImage(s.root / "disk.vhd", {Fat(16, 16384, Sample(s.root))}, true, true);
    // The footer is the last 512 bytes of the file and lies outside the partition. It is read
    // before the drive is opened.
    const std::string footer = ReadHostFile(image).substr(fs::file_size(image) - 512);
    std::vector<host::ImageDrive> drives(1);
    ASSERT_EQ(host::OpenImageDrive(image.string(), false, drives[0]).status, 0);
    EXPECT_TRUE(drives[0].volume.vhd);
    WriteHostFile(fs::path(drives[0].root) / "NEW.TXT", "new");
    ASSERT_EQ(host::CommitImageDrives(drives).status, 0);
    const std::string after = ReadHostFile(image);
    // The parts are 512 bytes of footer, 16 MiB of volume and the 1 MiB in front of partition 1:
    // 17826304 bytes. The commit must neither add to the image nor cut it short.
    EXPECT_EQ(after.size(), footer.size() + 16 * 1024 * 1024 + 1024 * 1024);
    EXPECT_EQ(after.substr(after.size() - 512), footer);
    EXPECT_EQ(FolderFiles(drives[0].root), VolumeFiles(image, drives[0].volume.offset, s.root));
    ExpectClean(drives[0]);
}

// ---- Before a run: the cache and the image brought together ------------------------------

TEST(ImageSettle, AnImageChangedOutsideIsReadAgain) {
    Scratch s;
    Opened o = OpenSample(s);
    host::CloseImageDrives();
    // SYSTEM.INI is the one to watch since nothing below touches it: its cache file should outlast
    // the new reading of the image.
    struct stat kept {};
    stat((o.root / "WINDOWS" / "SYSTEM.INI").c_str(), &kept);
    // Another program (an emulator) changes the image between two runs.
    const std::string target = o.drive.image + "@@" + std::to_string(o.drive.volume.offset);
    WriteHostFile(s.root / "WIN.INI", "[windows]\r\nchanged by the emulator\r\n");
    WriteHostFile(s.root / "GAME.EXE", "MZgame");
    std::string out, error;
    ASSERT_TRUE(mkimage::Run(
        {"mcopy", "-o", "-i", target, (s.root / "WIN.INI").string(), "::/WINDOWS/WIN.INI"}, out,
        error));
    ASSERT_TRUE(mkimage::Run({"mcopy", "-i", target, (s.root / "GAME.EXE").string(), "::/GAME.EXE"},
                             out, error));
    ASSERT_TRUE(mkimage::Run({"mdel", "-i", target, "::/Mixed.Txt"}, out, error));

    std::vector<host::ImageDrive> drives(1);
    // Opening and settling are separate steps, and the comparison comes after both. Settling
    // brings over the replaced WIN.INI and the new GAME.EXE and drops MIXED.TXT from the cache.
    ASSERT_EQ(host::OpenImageDrive(o.drive.image, false, drives[0]).status, 0);
    ASSERT_EQ(host::SettleImageDrives(drives).status, 0);
    EXPECT_EQ(FolderFiles(o.root), VolumeFiles(o.drive.image, o.drive.volume.offset, s.root));
    EXPECT_FALSE(fs::exists(o.root / "MIXED.TXT"));
    struct stat now {};
    stat((o.root / "WINDOWS" / "SYSTEM.INI").c_str(), &now);
    EXPECT_EQ(now.st_ino, kept.st_ino);  // unchanged bytes: the cache's file stays
    EXPECT_FALSE(host::ImageDrivesChanged(drives));
}

TEST(ImageSettle, ACommitThatStoppedBeforeTheImageIsCompleted) {
    Scratch s;
    Opened o = OpenSample(s);
    // A run's commit changed the cache, and the process died before it wrote the image.
    WriteHostFile(o.root / "WINDOWS" / "NEW.INI", "[new]\r\n");
    Replace(o.root / "WINDOWS" / "WIN.INI", "[windows]\r\nrun=zezizedo.exe\r\n");
    // Lets go of the image without writing it, which leaves the same state on disk as a process
    // that died: a changed cache beside an old image.
    host::CloseImageDrives();
    std::vector<host::ImageDrive> drives(1);
    ASSERT_EQ(host::OpenImageDrive(o.drive.image, false, drives[0]).status, 0);
    // The reverse of the case before. Here the image is as it was last seen and the cache is not,
    // so the files go from the cache into the image; NEW.INI must not be dropped as unknown to the
    // volume.
    ASSERT_EQ(host::SettleImageDrives(drives).status, 0);
    EXPECT_EQ(FolderFiles(o.root), VolumeFiles(o.drive.image, o.drive.volume.offset, s.root));
    EXPECT_EQ(ReadHostFile(o.root / "WINDOWS" / "NEW.INI"), "[new]\r\n");
    ExpectClean(drives[0]);
}

TEST(ImageSettle, ARollbackJournalIsWrittenBackOnlyWhenWholeAndTheImagesOwn) {
    // A commit into the image stopped: the cache holds the run, beside the image lies its
    // rollback journal. A whole one of this image is written back, where mtools had begun
    // to write, and the commit runs again; a torn one (the image was never written) and one
    // of another image (another inode) are dropped unwritten. Each ends as the commit does.
    struct Case {
        const char* name;
        // The flags are independent: whether the journal's text is complete, whether it bears this
        // image's inode, whether mtools had already changed the image, and whether the volume it
        // names is the drive's own. The last is true unless a case says otherwise.
        bool whole, ownImage, halfWritten, ownVolume = true;
    } cases[] = {
        {"whole, mtools had begun", true, true, true},
        {"whole, nothing written yet", true, true, false},
        {"torn", false, true, false},
        {"of another image", true, false, false},
        {"naming the partition table as a volume", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, so each case has its own folder, image and cache, and no journal
        // or manifest passes from one to the next.
        Scratch s;
        Opened o = OpenSample(s);
        WriteHostFile(o.root / "WINDOWS" / "NEW.INI", "[new]\r\n");
        Replace(o.root / "WINDOWS" / "WIN.INI", "[windows]\r\nrun=zezizedo.exe\r\n");
        fs::remove(o.root / "MIXED.TXT");
        // Describes the same three changes that were just made to the cache. The journal saves the
        // image ranges that these changes would overwrite.
        host::ImageChanges changes;
        changes.putFiles = {{"WINDOWS/NEW.INI", false, {}}, {"WINDOWS/WIN.INI", true, {}}};
        changes.deleteFiles = {"MIXED.TXT"};
        int fd = open(o.drive.image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        host::RollbackJournal journal;
        // The stamp is device, inode, size and time of change in nanoseconds: 5 seconds and 7
        // nanoseconds make 5000000007. It is taken before mdel runs, so in the half-written case
        // the image's time has moved on since. Adding 1 to the inode makes it the journal of some
        // other file.
        journal.image = {st.st_dev, st.st_ino + (c.ownImage ? 0 : 1),
                         static_cast<unsigned long long>(st.st_size),
                         st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
        std::string error;
        ASSERT_TRUE(host::SaveRollbackRanges(fd, o.drive.volume, changes, 4, journal, error)) << error;
        // The saved bytes are replaced by X in the journals that must be dropped. Restoring the
        // true bytes of an untouched image would change nothing and go unnoticed; the X bytes
        // would wreck the volume and fail the comparison below.
        if (!c.ownImage || !c.ownVolume)  // written back, it would show
            for (host::RollbackRange& r : journal.ranges)
                if (!r.zeros) r.bytes.assign(r.bytes.size(), 'X');
        if (!c.ownVolume) {
            // Claims the whole image as one volume and adds a range over its first 512 bytes,
            // where the partition table lies. Settling must not take the journal's word for where
            // the volume is.
            journal.volumes = {{0, static_cast<unsigned long long>(st.st_size)}};
            journal.ranges.push_back({0, 512, false, std::string(512, 'X')});
        }
        close(fd);
        std::string text = host::FormatRollback(journal);
        // Half the text stands for a journal whose writing was cut off. At that point mtools had
        // not started, so the image needs no restoring.
        if (!c.whole) text.resize(text.size() / 2);
        WriteHostFile(o.drive.base + "/rollback", text);
        const std::string target = o.drive.image + "@@" + std::to_string(o.drive.volume.offset);
        std::string out;
        // Deletes two files as the stopped commit would have done first, so the image no longer
        // matches what the cache was built from.
        if (c.halfWritten) {
            ASSERT_TRUE(mkimage::Run({"mdel", "-i", target, "::/WINDOWS/WIN.INI", "::/Mixed.Txt"},
                                     out, error))
                << error;
        }
        host::CloseImageDrives();
        std::vector<host::ImageDrive> drives(1);
        ASSERT_EQ(host::OpenImageDrive(o.drive.image, false, drives[0]).status, 0);
        host::RunOutcome settled = host::SettleImageDrives(drives);
        ASSERT_EQ(settled.status, 0) << settled.message;
        // Settling had work to do in each case, yet it reports nothing to the user when it ends
        // well.
        EXPECT_EQ(settled.message, "");
        EXPECT_FALSE(fs::exists(o.drive.base + "/rollback"));
        EXPECT_FALSE(host::ImageDrivesChanged(drives));
        EXPECT_EQ(FolderFiles(o.root), VolumeFiles(o.drive.image, o.drive.volume.offset, s.root));
        EXPECT_EQ(ReadHostFile(o.root / "WINDOWS" / "NEW.INI"), "[new]\r\n");
        ExpectClean(drives[0]);
        host::CloseImageDrives();
    }
}

TEST(ImageSettle, ACopyThatReplacedTheImageIsNotWrittenTwice) {
    Scratch s;
    Opened o = OpenSample(s);
    std::vector<host::ImageDrive> drives = {o.drive};
    // Kept from before the commit and put back after it, to get the state in which the image is
    // new and the record of it is old.
    const std::string manifest = ReadHostFile(o.drive.cache + "/manifest");
    WriteHostFile(o.root / "TROSK.INI", "[x]\r\n");
    ASSERT_EQ(host::CommitImageDrives(drives).status, 0);
    // As if the process died after the rename, before it wrote the manifest: the old
    // manifest, and the stamp of the copy that is the image now.
    struct stat st {};
    stat(o.drive.image.c_str(), &st);
    WriteHostFile(o.drive.cache + "/manifest", manifest);
    // The stamp in text: device, inode, size and time in nanoseconds with blanks between them and
    // a line break at the end. It is read from the image after the commit, so it matches the file
    // that is there now.
    WriteHostFile(o.drive.base + "/pending",
                  std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                      std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + "\n");
    // Written in place, the commit's rollback journal may lie beside it still: the pending
    // stamp says the image holds the commit, so it is dropped, never written back.
    host::RollbackJournal journal;
    journal.image = {st.st_dev, st.st_ino, static_cast<unsigned long long>(st.st_size),
                     st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    journal.volumes = {{o.drive.volume.offset, o.drive.volume.size}};
    // The journal bears the right stamp and the right volume, so nothing in it speaks against
    // writing it back. It would put X over the volume's boot sector, which the checks below would
    // not survive; the pending stamp alone must prevent that.
    journal.ranges = {{o.drive.volume.offset, 512, false, std::string(512, 'X')}};
    WriteHostFile(o.drive.base + "/rollback", host::FormatRollback(journal));
    host::CloseImageDrives();
    ASSERT_EQ(host::OpenImageDrive(o.drive.image, false, drives[0]).status, 0);
    ASSERT_EQ(host::SettleImageDrives(drives).status, 0);
    struct stat after {};
    stat(o.drive.image.c_str(), &after);
    EXPECT_EQ(after.st_ino, st.st_ino);  // not written again
    // Writing in place keeps the inode, so the inode alone would not show a second write; the time
    // to the nanosecond does.
    EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(o.drive.base + "/pending"));
    EXPECT_FALSE(fs::exists(o.drive.base + "/rollback"));
    ExpectClean(drives[0]);
    EXPECT_FALSE(host::ImageDrivesChanged(drives));
    EXPECT_EQ(FolderFiles(o.root), VolumeFiles(o.drive.image, o.drive.volume.offset, s.root));
}

// ---- Locks ----------------------------------------------------------------------------------

namespace {

// A second process that holds a lock on `file` until the returned function is called.
std::function<void()> HoldInChild(const std::string& file, std::function<void(int fd)> lock) {
    // Two pipes keep the processes in step: the child reports through `ready` that it has the
    // lock, and waits on `done` for the parent to let it go.
    int ready[2], done[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        // The child has to close its copy of the writing end. As long as one is open somewhere,
        // the read on done[0] below would not see the end of the pipe when the parent closes its
        // own.
        close(done[1]);
        int fd = open(file.c_str(), O_RDWR);
        // Locked before the byte is written, so the parent goes on only once the lock is there; no
        // sleep is needed.
        lock(fd);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // Blocks until the parent closes done[1], which makes read return 0. The child leaves
        // through _exit, so it does not run the exit handlers it has copied from the test program.
        if (read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    close(done[0]);
    // To be called once. It closes the pipe and then waits for the child to end, so the lock is
    // gone when it returns, and no finished child is left behind.
    return [child, fd = done[1]] {
        close(fd);
        int status = 0;
        waitpid(child, &status, 0);
    };
}

// True when a second process gets a shared flock on `file`.
bool AnotherProcessLocks(const std::string& file) {
    // A process of its own opens the file anew, because a flock belongs to the open file and not
    // to the name. LOCK_NB makes it answer at once instead of waiting. False also covers a file
    // that could not be opened, as flock then fails.
    pid_t child = fork();
    if (child == 0) {
        int fd = open(file.c_str(), O_RDONLY);
        _exit(flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(ImageLock, AnImageAnotherProgramHoldsIsRefused) {
    Scratch s;
    fs::path image = MakeImage(s.root / "disk.img", {Fat(12, 1440, Sample(s.root))}, false);
    struct Case {
        const char* name;
        std::function<void(int)> lock;
        // Passed on as the second argument of OpenImageDrive. A drive that is only read can live
        // beside other readers, so a shared flock stops the drive that may be changed and not this
        // one.
        bool onlyRead;
        int status;
    } cases[] = {
        {"an exclusive flock (another setup)", [](int fd) { flock(fd, LOCK_EX); }, false,
         host::kBusyStatus},
        {"a shared flock, for a drive the run may change", [](int fd) { flock(fd, LOCK_SH); },
         false, host::kBusyStatus},
        {"a shared flock, for a drive only read", [](int fd) { flock(fd, LOCK_SH); }, true, 0},
        {"a record lock (an emulator running it)",
         [](int fd) {
             // One byte locked for reading is enough to count as in use. The struct is zeroed
             // because F_OFD_SETLK demands an l_pid of 0. On Linux such record locks and flock do
             // not see each other, so taking the flock alone would not notice this one.
             struct flock range {};
             range.l_type = F_RDLCK;
             range.l_whence = SEEK_SET;
             range.l_start = 100;
             range.l_len = 1;
             fcntl(fd, F_OFD_SETLK, &range);
         },
         false, host::kBusyStatus},
    };
    for (const Case& c : cases) {
        const std::string before = ReadHostFile(image);
        std::function<void()> release = HoldInChild(image.string(), c.lock);
        host::ImageDrive drive;
        host::RunOutcome opened = host::OpenImageDrive(image.string(), c.onlyRead, drive);
        EXPECT_EQ(opened.status, c.status) << c.name << ": " << opened.message;
        EXPECT_EQ(ReadHostFile(image), before) << c.name;
        // The drive is closed while the child still holds its lock, and only then is the child
        // released, so the next case starts with neither of them on the image.
        host::CloseImageDrives();
        release();
    }
    // Held by this process: another process is refused.
    host::ImageDrive drive;
    // Nothing was closed since, so the drive's own lock is in force; it was opened for changes,
    // and even a shared lock is refused to the other process.
    ASSERT_EQ(host::OpenImageDrive(image.string(), false, drive).status, 0);
    EXPECT_FALSE(AnotherProcessLocks(image.string()));
}

TEST(ImageLock, TheLockMovesToTheImageThatReplacesIt) {
    Scratch s;
    Opened o = OpenSample(s, false);
    std::vector<host::ImageDrive> drives = {o.drive};
    WriteHostFile(o.root / "NEW.TXT", "new");
    ASSERT_EQ(host::CommitImageDrives(drives).status, 0);
    // The lock has to be there after the commit as it was before it, as the image stays in use
    // until the drives are closed.
    EXPECT_FALSE(AnotherProcessLocks(o.drive.image));
}

TEST(ImageLock, AProgramThatOpenedTheImageDuringTheRunFailsTheCommit) {
    Scratch s;
    Opened o = OpenSample(s, false);
    std::vector<host::ImageDrive> drives = {o.drive};
    WriteHostFile(o.root / "NEW.TXT", "new");
    const std::string before = ReadHostFile(o.drive.image);
    host::RunOutcome committed;
    // Kept outside the block because `opened` is gone by the time the message is checked against
    // the process number.
    pid_t holder = -1;
    {
        // This process takes no lock; it just has the image open for writing. The commit must find
        // that out by itself, and the end of the block closes the program again.
        testkit::OpenElsewhere opened(o.drive.image, O_RDWR);
        ASSERT_GT(opened.pid, 0);
        holder = opened.pid;
        committed = host::CommitImageDrives(drives);
    }
    EXPECT_EQ(committed.status, host::kCommitFailedStatus) << committed.message;
    EXPECT_NE(committed.message.find("sleep (process " + std::to_string(holder) + ")"),
              std::string::npos)
        << committed.message;
    EXPECT_EQ(ReadHostFile(o.drive.image), before);
    // Once it is gone, the commit goes ahead.
    EXPECT_EQ(host::CommitImageDrives(drives).status, 0);
    EXPECT_NE(ReadHostFile(o.drive.image), before);
}

TEST(ImageDrive, AnImageWithoutWritePermissionIsReadOnly) {
    Scratch s;
    fs::path image = MakeImage(s.root / "disk.img", {Fat(12, 1440, Sample(s.root))}, false);
    // Leaves read permission for everyone and no write permission. The drive is asked for with
    // false, as one the run may change, and has to come out read-only because of the file.
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    host::ImageDrive drive;
    ASSERT_EQ(host::OpenImageDrive(image.string(), false, drive).status, 0);
    EXPECT_TRUE(drive.readOnly);
}

TEST(ImageCommand, AProgramGetsTheDescriptorsItIsGivenAndNoOther) {
    // A started program finds the files it is handed as /proc/self/fd/N at the numbers
    // they have here, starts in the folder it is given, and inherits nothing else.
    Scratch s;
    WriteHostFile(s.root / "given.txt", "given bytes");
    WriteHostFile(s.root / "other.txt", "other bytes");
    WriteHostFile(s.root / "folder" / "plain.txt", "plain name");
    const int given = open((s.root / "given.txt").c_str(), O_RDONLY | O_CLOEXEC);
    const int other = open((s.root / "other.txt").c_str(), O_RDONLY | O_CLOEXEC);
    // O_PATH gives a handle that names the folder without opening it for reading, which is enough
    // to start a program in it.
    const int folder = open((s.root / "folder").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The numbers 0 to 2 belong to standard input, output and error, which RunCommand does not
    // hand on; a test program started with one of them closed could get such a number here.
    ASSERT_GE(given, 3);
    ASSERT_GE(other, 3);
    ASSERT_GE(folder, 3);
    std::string out, err;
    int startError = 0;
    // The script reads the given file by its descriptor path and plain.txt by a relative name,
    // which works only in the right folder. "leaked" appears if the other descriptor is there too.
    // The final true makes the exit status 0, since a test -e that fails, as it should, would
    // otherwise set it.
    const std::string script = "cat " + host::FdPath(given) + "; echo; cat ./plain.txt; echo; "
                               "test -e " + host::FdPath(other) + " && echo leaked; true";
    EXPECT_EQ(host::RunCommand({"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, out, err, startError,
                               {given}, folder),
              0)
        << err;
    // Each echo adds the line break that the files lack. Nothing follows the second line, so the
    // other descriptor was not there.
    EXPECT_EQ(out, "given bytes\nplain name\n");
    // Still closed on exec here: the next program started without it does not get it.
    EXPECT_EQ(host::RunCommand({"sh", "-c", "test -e " + host::FdPath(given) + " && echo leaked; true"},
                               {"PATH=/usr/bin:/bin"}, out, err, startError),
              0);
    // The output of the first command is gone from `out`: a call replaces the text and does not
    // add to it.
    EXPECT_EQ(out, "");
    // Standard input, output and error cannot be handed on at their numbers.
    EXPECT_EQ(host::RunCommand({"true"}, {"PATH=/usr/bin:/bin"}, out, err, startError, {1}), -1);
    // The -1 says that no program was started, and startError gives the reason as an errno value.
    EXPECT_EQ(startError, EBADF);
    for (int fd : {given, other, folder}) close(fd);
}
