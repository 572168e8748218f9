// A partition table is one only with both of its signature bytes (0x55 at 510, 0xAA at
// 511): an MBR or an extended boot record with one of them, or none, is no table, however
// well its entries read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/host/imagedrive.h"
#include "tests/support/fixture.h"
#include "tools/mkimage/mkimage.h"

namespace fs = std::filesystem;

namespace {

// Runs the volume search over an image held in memory. The result is empty when a volume was found
// and otherwise the reason why not.
std::string FindIn(const std::string& bytes, int partition, host::ImageVolume& volume) {
    auto read = [&bytes](unsigned long long offset, unsigned char* data, size_t size) {
        // The offset is compared first, so the subtraction cannot wrap; a read that would pass the
        // end fails instead of being cut short.
        if (offset > bytes.size() || bytes.size() - offset < size) return false;
        std::memcpy(data, bytes.data() + offset, size);
        return true;
    };
    return host::FindImageVolume(read, bytes.size(), partition, volume);
}

// The bytes of an image mkimage makes of one FAT12 volume of `kib`, partitioned or not.
std::string Image(const fs::path& folder, unsigned long long kib, bool partitioned) {
    mkimage::Options options;
    options.out = folder / "disk.img";
    mkimage::Volume volume;
    volume.fatBits = 12;
    volume.sizeKiB = kib;
    options.volumes = {volume};
    options.partitioned = partitioned;
    std::string error;
    // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value. On
    // failure the test goes on and the reason is printed.
    EXPECT_TRUE(mkimage::Make(options, error)) << error;
    return testkit::ReadHostFile(options.out);
}

// Stores the low byte first: 2048, which is 0x800, becomes 00 08 00 00.
void PutLe32(std::string& bytes, size_t at, unsigned long long value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Writes one 16-byte entry of the table at byte 446 of the sector, so slot 1 would start at 462.
// The type goes to byte 4, the start sector to byte 8 and the sector count to byte 12. The sector
// gets both signature bytes as well, so a test that needs one missing must clear it afterwards.
void PutEntry(std::string& disk, unsigned long long sector, int slot, unsigned type, unsigned long long start,
              unsigned long long count) {
    size_t at = sector * 512 + 446 + 16 * slot;
    disk[at + 4] = static_cast<char>(type);
    PutLe32(disk, at + 8, start);
    PutLe32(disk, at + 12, count);
    disk[sector * 512 + 510] = '\x55';
    disk[sector * 512 + 511] = '\xAA';
}

// Gives each test its own folder under /tmp. mkdtemp writes the real name over the X's, so the
// pattern must be a writable array, and the removal takes an error code so that it does not throw.
class PartitionSignature : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trk-signature-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

}  // namespace

TEST_F(PartitionSignature, AnMbrWithOneOfItsTwoSignatureBytesIsNoPartitionTable) {
    const std::string disk = Image(root, 1024, true);
    host::ImageVolume volume;
    // The untouched disk is found first, through partition 0, which settles on partition 1.
    // Without this the refusals below could have another cause.
    ASSERT_EQ(FindIn(disk, 0, volume), "");
    ASSERT_EQ(volume.partition, 1);
    struct Case {
        const char* name;
        unsigned char at510, at511;
    } cases[] = {
        {"0x55 without 0xAA", 0x55, 0x00},
        {"0xAA without 0x55", 0x00, 0xAA},
        {"0xAA 0x55, the two swapped", 0xAA, 0x55},
        {"neither", 0x00, 0x00},
    };
    for (const Case& c : cases) {
        // Partition 0 leaves the choice to the search and 1 names the partition; neither may get
        // round the signature check.
        for (int partition : {0, 1}) {
            std::string bytes = disk;
            bytes[510] = static_cast<char>(c.at510);
            bytes[511] = static_cast<char>(c.at511);
            std::string why = FindIn(bytes, partition, volume);
            EXPECT_EQ(why, "it is neither a FAT volume nor a disk with partitions")
                << c.name << ", partition " << partition;
        }
    }
}

// Builds the smallest chain by hand, checks that partition 5 is found, then clears one signature
// byte of the extended record at a time.
TEST_F(PartitionSignature, AnExtendedBootRecordWithOneSignatureByteEndsTheChain) {
    // Slot 1: an extended partition whose first record names a FAT volume (partition 5).
    const std::string floppy = Image(root, 512, false);
    // 6144 sectors of 512 bytes, 3 MiB: the extended partition takes sectors 2048 to the end.
    std::string disk(2048 * 512 * 3, '\0');
    PutEntry(disk, 0, 0, 0x05, 2048, 2048 * 2);
    // The start in this entry counts from the record itself, so 1 means sector 2049. The 1024
    // sectors match the 512 KiB of the floppy image.
    PutEntry(disk, 2048, 0, 0x01, 1, 1024);
    // The boot sector alone is copied; the rest of the volume stays zero, which is enough for the
    // search.
    disk.replace((2048 + 1) * 512, 512, floppy.substr(0, 512));
    host::ImageVolume volume;
    ASSERT_EQ(FindIn(disk, 5, volume), "");
    ASSERT_EQ(volume.offset, (2048 + 1) * 512ULL);
    for (size_t at : {510, 511}) {
        std::string bytes = disk;
        // The MBR keeps its own signature, so the refusal can come from the extended record alone.
        bytes[2048 * 512 + at] = '\0';
        EXPECT_EQ(FindIn(bytes, 5, volume), "it is neither a FAT volume nor a disk with partitions")
            << "byte " << at << " of the record cleared";
    }
}
