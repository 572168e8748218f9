// The read-only FAT reader: volumes made by mkfs.fat and filled by mcopy and mmd read back
// as mdir lists them and with the bytes copied in (FAT12, FAT16, FAT32; long names, deep
// folders, empty files, a file of exactly one cluster, fragmented files), ranges of
// files, and a table of damaged volumes, each refused with its message and never read
// outside what it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host/fatreader.h"
#include "platform/host/imagedrive.h"
#include "tests/support/fixture.h"
#include "tools/mkimage/mkimage.h"

namespace fs = std::filesystem;

namespace {

using testkit::ReadHostFile;
using testkit::WriteHostFile;

using Scratch = testkit::ImageScratch;

// Puts "-i image" right after the program's name, so argv must hold at least that name: {"mdir",
// "::/"} runs as mdir -i image ::/. A failing tool fails the test but does not stop it, and out is
// filled either way.
bool Mtools(std::vector<std::string> argv, const fs::path& image, std::string* out = nullptr) {
    argv.insert(argv.begin() + 1, {"-i", image.string()});
    std::string output, error;
    const bool ok = mkimage::Run(argv, output, error);
    EXPECT_TRUE(ok) << error;
    if (out != nullptr) *out = output;
    return ok;
}

// Makes a file with a single volume in it and hands the path back, so that calls can be nested. An
// empty from leaves the volume empty.
fs::path MakeVolume(const fs::path& file, int bits, unsigned long long kib, const fs::path& from) {
    mkimage::Options options;
    options.out = file;
    mkimage::Volume volume;
    volume.fatBits = bits;
    volume.sizeKiB = kib;
    volume.from = from;
    options.volumes = {volume};
    std::string error;
    EXPECT_TRUE(mkimage::Make(options, error)) << error;
    return file;
}

// A source over bytes in memory: false for what lies outside them.
host::FatSource MemorySource(const std::string& bytes) {
    // Holds the string by reference: the bytes must outlive the source and the volume opened over
    // it.
    return [&bytes](unsigned long long offset, unsigned char* data, size_t size) {
        // The offset is checked first, so the subtraction cannot wrap, and offset + size, which
        // could overflow, is never formed. With 100 bytes, a read of 20 at 90 leaves 10 and is
        // refused.
        if (offset > bytes.size() || bytes.size() - offset < size) return false;
        std::memcpy(data, bytes.data() + offset, size);
        return true;
    };
}

// The volume goes on reading from bytes after this returns, so a caller must keep the string,
// unchanged, for as long as the volume. A temporary would leave it dangling.
std::unique_ptr<host::FatVolume> OpenBytes(const std::string& bytes, std::string& error) {
    return host::FatVolume::Open(MemorySource(bytes), bytes.size(), error);
}

// The folder the volumes are filled from.
fs::path Sample(const fs::path& root, unsigned long long clusterBytes) {
    // Each file below brings one case: nested folders, long names, lower and mixed case, a letter
    // outside ASCII, no bytes at all, and sizes around the cluster.
    fs::path from = root / "from";
    WriteHostFile(from / "WINDOWS" / "WIN.INI", "[windows]\r\nload=\r\n");
    WriteHostFile(from / "WINDOWS" / "SYSTEM" / "DRIVER.DRV", std::string(3000, 'd'));
    WriteHostFile(from / "Program Files" / "Long Name File.txt", "long");
    // 46 characters. A long-name entry holds 13, so this name takes four entries that the reader
    // has to join in the right order.
    WriteHostFile(from / "Program Files" / "A name of more than twenty-six characters.text",
                  "two long name entries and more");
    WriteHostFile(from / "readme.txt", "lower");
    WriteHostFile(from / "Mixed.Txt", "mixed");
    WriteHostFile(from / "CAF\xC3\x89.TXT", "cafe");  // code page 850 byte 0x90
    WriteHostFile(from / "EMPTY.DAT", "");
    // Fills one cluster to its last byte, so a reader that rounds wrongly would look for a second
    // cluster.
    std::string one(clusterBytes, '\0');
    for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<char>('a' + i % 26);
    WriteHostFile(from / "ONE.BIN", one);
    std::string big(40000, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all clusters alike. Adding i / 251
    // shifts the pattern from block to block, so clusters read in the wrong order show up in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    WriteHostFile(from / "BIG.BIN", big);
    fs::path deep = from / "DEEP";
    // Nine folders, L0 to L8, below DEEP, so a listing has to go down ten levels to reach the
    // file.
    for (int i = 0; i < 9; ++i) deep /= "L" + std::to_string(i);
    WriteHostFile(deep / "BOTTOM.TXT", "bottom");
    fs::create_directories(from / "EMPTYDIR");
    return from;
}

// What both listings are brought down to, keyed by 8.3 path. The defaulted comparison lets two
// whole maps be compared in one check.
struct Shown {
    std::string shownPath;
    bool directory = false;
    unsigned long long size = 0;
    bool operator==(const Shown&) const = default;
};

std::map<std::string, Shown> FromMdir(const fs::path& image) {
    std::string listing;
    // -/ lists the subfolders too and -a the hidden files, so that the listing covers the whole
    // volume as the reader's does.
    Mtools({"mdir", "-/", "-a", "::/"}, image, &listing);
    std::vector<host::ImageEntry> entries;
    std::string error;
    EXPECT_TRUE(host::ParseImageListing(listing, entries, error)) << error;
    std::map<std::string, Shown> out;
    for (const host::ImageEntry& e : entries) out[e.path] = {e.shownPath, e.directory, e.size};
    return out;
}

// Brings the reader's listing to the same form as FromMdir, so a file missing, added or with
// another size on either side makes the maps differ.
std::map<std::string, Shown> FromReader(host::FatVolume& volume) {
    std::vector<host::FatListed> entries;
    std::string error;
    EXPECT_TRUE(host::ListFatVolume(volume, entries, error)) << error;
    std::map<std::string, Shown> out;
    for (const host::FatListed& e : entries)
        out[e.path] = {e.shownPath, e.entry.directory(), e.entry.size};
    return out;
}

struct Layout {
    const char* name;
    int bits;
    unsigned long long kib;
};

class FatReaderVolumes : public ::testing::TestWithParam<Layout> {};

TEST_P(FatReaderVolumes, ListsAsMdirAndReadsTheBytesCopiedIn) {
    Scratch scratch;
    const Layout layout = GetParam();
    // The cluster size first, from an empty volume of the same layout.
    const fs::path probe = MakeVolume(scratch.root / "probe.img", layout.bits, layout.kib, {});
    const std::string probeBytes = ReadHostFile(probe);
    std::string error;
    auto empty = OpenBytes(probeBytes, error);
    ASSERT_NE(empty, nullptr) << error;
    const unsigned long long cb = empty->clusterBytes();
    EXPECT_EQ(empty->geometry().fatBits, layout.bits);

    const fs::path from = Sample(scratch.root, cb);
    const fs::path image = MakeVolume(scratch.root / "disk.img", layout.bits, layout.kib, from);
    // The volume reads through this descriptor whenever it is asked, so it stays open until the
    // last check is done.
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const unsigned long long size = fs::file_size(image);
    auto volume = host::FatVolume::Open(host::PreadSource(fd, 0, size), size, error);
    ASSERT_NE(volume, nullptr) << error;

    const auto mine = FromReader(*volume);
    EXPECT_EQ(mine, FromMdir(image));
    // The key is the 8.3 name in the bytes of the DOS code page, where the accented letter is the
    // single byte 0x90; the shown path has the same letter as two bytes of UTF-8.
    EXPECT_EQ(mine.at("CAF\x90.TXT").shownPath, "CAF\xC3\x89.TXT");
    EXPECT_EQ(mine.at("README.TXT").shownPath, "readme.txt");
    // Spaces are dropped, the first six characters are kept before ~1, and the extension is cut to
    // three: "A name of ... .text" becomes ANAMEO~1.TEX.
    EXPECT_EQ(mine.at("PROGRA~1/ANAMEO~1.TEX").shownPath,
              "Program Files/A name of more than twenty-six characters.text");

    // Every file's bytes, whole, as they were copied in.
    std::vector<host::FatListed> entries;
    ASSERT_TRUE(host::ListFatVolume(*volume, entries, error)) << error;
    for (const host::FatListed& e : entries) {
        if (e.entry.directory()) continue;
        std::string bytes;
        ASSERT_TRUE(volume->Read(e.entry, bytes, error)) << e.path << ": " << error;
        // The shown path is used as a host path here, so this also fails if a long name, its case
        // or its UTF-8 comes back changed.
        EXPECT_EQ(bytes, ReadHostFile(from / e.shownPath)) << e.path;
    }
    host::FatEntry one, emptyFile;
    ASSERT_TRUE(volume->Find("ONE.BIN", one, error)) << error;
    EXPECT_EQ(one.size, cb);
    std::vector<unsigned long long> chain;
    // A bound of one cluster is enough: a file that exactly fills its cluster must not have a
    // second one in its chain.
    ASSERT_TRUE(volume->Chain(one.firstCluster, 1, chain, error)) << error;
    EXPECT_EQ(chain.size(), 1u);
    // Asked for in lower case on purpose. A file without bytes owns no cluster, and its entry says
    // so with first cluster 0.
    ASSERT_TRUE(volume->Find("empty.dat", emptyFile, error)) << error;
    EXPECT_EQ(emptyFile.firstCluster, 0u);

    // The free space as mdir counts it; FSInfo, where there is one, agrees.
    std::string listing;
    Mtools({"mdir", "::/"}, image, &listing);
    unsigned long long freeBytes = 0;
    ASSERT_TRUE(host::ParseImageFree(listing, freeBytes));
    // Two independent counts: the reader's number of free clusters, turned into bytes, against the
    // free bytes that mdir prints.
    EXPECT_EQ(volume->freeClusters() * cb, freeBytes);
    unsigned long long infoFree = 0;
    // Only FAT32 has an FSInfo sector, and its free count may be absent, so it is compared only
    // where fsInfoFree gives one.
    if (layout.bits == 32 && volume->fsInfoFree(infoFree)) {
        EXPECT_EQ(infoFree, volume->freeClusters());
    }
    close(fd);
}

// FAT32 starts at 65525 clusters. 34 MiB makes up to 69632 clusters of 512 bytes, while clusters
// of 1024 bytes would give no more than 34816. The last argument names each run after its layout.
INSTANTIATE_TEST_SUITE_P(Layouts, FatReaderVolumes,
                         ::testing::Values(Layout{"Fat12Floppy", 12, 1440},
                                           Layout{"Fat16", 16, 16384},
                                           Layout{"Fat32", 32, 34 * 1024}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(FatReader, ListsByPathByClusterAndFindsInAnyCase) {
    Scratch scratch;
    // The 512 here only sets the length of ONE.BIN; nothing in this test depends on its matching
    // the cluster size.
    const fs::path from = Sample(scratch.root, 512);
    const std::string bytes = ReadHostFile(MakeVolume(scratch.root / "d.img", 16, 16384, from));
    std::string error;
    auto volume = OpenBytes(bytes, error);
    ASSERT_NE(volume, nullptr) << error;
    std::vector<host::FatEntry> byPath, byCluster;
    ASSERT_TRUE(volume->List("DEEP/L0/l1/L2", byPath, error)) << error;
    host::FatEntry folder;
    // Slashes at either end and the case of the letters do not matter to the search. The folder's
    // first cluster then leads ListCluster to the same entries as the path did.
    ASSERT_TRUE(volume->Find("/deep/L0/L1/L2/", folder, error)) << error;
    EXPECT_TRUE(folder.directory());
    ASSERT_TRUE(volume->ListCluster(folder.firstCluster, byCluster, error)) << error;
    // L2 holds L3 alone: the "." and ".." entries that every subfolder has on the disk are left
    // out of a listing.
    ASSERT_EQ(byPath.size(), 1u);
    ASSERT_EQ(byCluster.size(), 1u);
    EXPECT_EQ(byPath[0].shortName, "L3");
    EXPECT_EQ(byCluster[0].firstCluster, byPath[0].firstCluster);
    // A long name finds its entry as the 8.3 name does.
    host::FatEntry a, b;
    ASSERT_TRUE(volume->Find("Program Files/Long Name File.txt", a, error)) << error;
    ASSERT_TRUE(volume->Find("PROGRA~1/LONGNA~1.TXT", b, error)) << error;
    // The same offset on the volume means that both names led to one directory entry, not merely
    // to two entries that look alike.
    EXPECT_EQ(a.entryOffset, b.entryOffset);
    EXPECT_EQ(a.longName, "Long Name File.txt");
    EXPECT_EQ(a.shortName, "LONGNA~1.TXT");
    EXPECT_NE(a.date, 0u);
    EXPECT_EQ(host::FatDateTime(a.date, a.time).size(), 19u);
    EXPECT_FALSE(volume->Find("DEEP/NONE", a, error));
    // The message names the part of the path that was not found, not the whole path.
    EXPECT_NE(error.find("no \"NONE\""), std::string::npos) << error;
    EXPECT_FALSE(volume->List("README.TXT", byPath, error));
    // Since ".." is not among the names that can be listed or found, a path cannot climb back up
    // through it.
    EXPECT_FALSE(volume->List("DEEP/..", byPath, error));
    std::vector<host::FatEntry> root;
    ASSERT_TRUE(volume->List("", root, error)) << error;
    // The ten names Sample puts at the top: four folders, WINDOWS, Program Files, DEEP and
    // EMPTYDIR, and six files.
    EXPECT_EQ(root.size(), 10u);
}

TEST(FatReader, ReadsFragmentedFilesAndRanges) {
    Scratch scratch;
    const fs::path image = MakeVolume(scratch.root / "f.img", 12, 1440, {});
    // Three files side by side, the middle one deleted, then a bigger one that fills the
    // hole and goes on after the third.
    std::string a(5000, 'a'), c(3000, 'c'), d(20000, '\0');
    // 253 shares no factor with a cluster size that is a power of two, so no two clusters of this
    // file are alike and a wrong order cannot pass unseen.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i % 253);
    WriteHostFile(scratch.root / "A.BIN", a);
    WriteHostFile(scratch.root / "B.BIN", std::string(4000, 'b'));
    WriteHostFile(scratch.root / "C.BIN", c);
    WriteHostFile(scratch.root / "D.BIN", d);
    for (const char* name : {"A.BIN", "B.BIN", "C.BIN"})
        Mtools({"mcopy", (scratch.root / name).string(), "::/"}, image);
    // Frees the clusters between A.BIN and C.BIN. The hole is 4000 bytes and a part of a cluster
    // at most, too small for the 20000 bytes of D.BIN, which has to be split.
    Mtools({"mdel", "::/B.BIN"}, image);
    Mtools({"mmd", "::/SUB"}, image);
    Mtools({"mcopy", (scratch.root / "D.BIN").string(), "::/SUB/"}, image);
    const std::string bytes = ReadHostFile(image);
    std::string error;
    auto volume = OpenBytes(bytes, error);
    ASSERT_NE(volume, nullptr) << error;
    host::FatEntry file;
    ASSERT_TRUE(volume->Find("SUB/D.BIN", file, error)) << error;
    std::vector<unsigned long long> chain;
    ASSERT_TRUE(volume->Chain(file.firstCluster, 1000, chain, error)) << error;
    bool fragmented = false;
    // One step in the chain that is not to the next cluster is enough. Without this check the test
    // could pass on a file that lies in one piece and prove nothing about fragments.
    for (size_t i = 1; i < chain.size(); ++i) fragmented |= chain[i] != chain[i - 1] + 1;
    EXPECT_TRUE(fragmented);
    std::string read;
    ASSERT_TRUE(volume->Read(file, read, error)) << error;
    EXPECT_EQ(read, d);
    const unsigned long long cb = volume->clusterBytes();
    struct Range {
        unsigned long long offset, length;
    };
    // Covered in turn: the first byte, two bytes across a cluster's edge, one whole cluster, a
    // start inside a cluster running over several, a length past the end, a start at the end, a
    // start beyond it, and no length.
    for (const Range r : {Range{0, 1}, Range{cb - 1, 2}, Range{cb, cb}, Range{3 * cb + 5, 4 * cb},
                          Range{d.size() - 3, 100}, Range{d.size(), 10}, Range{d.size() + 5, 1},
                          Range{100, 0}}) {
        ASSERT_TRUE(volume->Read(file, r.offset, r.length, read, error)) << error;
        // A range past the end is cut short, not an error: 100 bytes asked 3 before the end give
        // 3. The offset is tested first because substr throws when its start lies beyond the
        // string.
        EXPECT_EQ(read, r.offset >= d.size() ? std::string() : d.substr(r.offset, r.length))
            << r.offset << "+" << r.length;
    }
    // Rounds up to whole clusters: with 512 bytes each, 5000 bytes take (5000 + 511) / 512 = 10.
    const auto clusters = [cb](unsigned long long n) { return (n + cb - 1) / cb; };
    // The last 1 is the cluster of the folder SUB. The root takes none, as FAT12 keeps it outside
    // the clusters. B.BIN is not subtracted, since deleting it gave its clusters back.
    EXPECT_EQ(volume->freeClusters(), volume->geometry().clusterCount - clusters(a.size()) -
                                          clusters(c.size()) - clusters(d.size()) - 1);
    host::FatEntry sub;
    ASSERT_TRUE(volume->Find("SUB", sub, error)) << error;
    // A folder has clusters as a file has, but reading it as a file must be refused.
    EXPECT_FALSE(volume->Read(sub, read, error));
}

// ---- Damaged volumes -----------------------------------------------------------------

struct Fat12Image {
    std::string bytes;
    host::FatGeometry g;
    std::map<std::string, host::FatEntry> entries;  // by 8.3 path

    // FAT12 packs two entries of 12 bits into three bytes, so an entry starts at byte cluster * 3
    // / 2: cluster 4 at byte 6, cluster 5 at byte 7. Every copy of the FAT is changed alike, so
    // the damage does not depend on which copy is read.
    void SetFat(unsigned long long cluster, unsigned value) {
        for (unsigned f = 0; f < g.fatCount; ++f) {
            const size_t at = g.fatOffset + f * g.fatSectors * g.bytesPerSector + cluster + cluster / 2;
            auto* p = reinterpret_cast<unsigned char*>(bytes.data()) + at;
            if (cluster & 1) {
                // An odd cluster shares its first byte with the even one before it, whose four
                // bits are kept. For 0xABC the C goes into the upper half here and AB into the
                // next byte.
                p[0] = static_cast<unsigned char>((p[0] & 0x0F) | ((value & 0x0F) << 4));
                p[1] = static_cast<unsigned char>(value >> 4);
            } else {
                // An even cluster has the low eight bits first, BC for 0xABC, and A in the lower
                // half of the next byte. The upper half there belongs to the odd cluster after it
                // and is kept.
                p[0] = static_cast<unsigned char>(value);
                p[1] = static_cast<unsigned char>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
            }
        }
    }
    // Points at the 32 bytes of the 8.3 entry; the entries of its long name lie right before it,
    // so minus 32 is the nearest of them. The pointer holds only until bytes is resized, and a
    // path not in the base throws.
    unsigned char* Entry(const std::string& path) {
        return reinterpret_cast<unsigned char*>(bytes.data()) + entries.at(path).entryOffset;
    }
};

Fat12Image DamageBase(const fs::path& root) {
    fs::path from = root / "base";
    WriteHostFile(from / "A.TXT", std::string(3000, 'a'));  // three clusters of 1024
    WriteHostFile(from / "B.TXT", std::string(700, 'b'));
    // 13 characters, exactly what one long-name entry holds, so the entry just before LONGNA~1.TXT
    // is the whole long name.
    WriteHostFile(from / "Long Name.txt", "x");
    WriteHostFile(from / "SUB" / "C.TXT", "c");
    Fat12Image image;
    image.bytes = ReadHostFile(MakeVolume(root / "base.img", 12, 360, from));
    std::string error;
    auto volume = OpenBytes(image.bytes, error);
    EXPECT_NE(volume, nullptr) << error;
    // EXPECT_NE does not end the function, so a null volume has to be turned away here before it
    // is used.
    if (volume == nullptr) return image;
    image.g = volume->geometry();
    std::vector<host::FatListed> listed;
    EXPECT_TRUE(host::ListFatVolume(*volume, listed, error)) << error;
    // Kept from the undamaged volume: the cases need the clusters and entry offsets as they were
    // before their change.
    for (const host::FatListed& e : listed) image.entries[e.path] = e.entry;
    return image;
}

// FAT fields are little-endian, the low byte first. For a 32-bit field this writes the lower half
// only, enough for the file sizes used here, whose upper half is zero already.
void PutLe16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// One change to the good image and a part of the message it must lead to. An empty message means
// that the volume must still list and read without error.
struct Damage {
    const char* name;
    std::function<void(Fat12Image&)> apply;
    const char* message;  // in the error of the open, the listing or a read; "" when none
};

TEST(FatReader, RefusesDamagedVolumes) {
    Scratch scratch;
    const Fat12Image base = DamageBase(scratch.root);
    // The cases below count on these two: A.TXT has three clusters only at 1024 bytes each, and
    // SetFat writes entries of 12 bits.
    ASSERT_EQ(base.g.clusterBytes, 1024u);
    ASSERT_EQ(base.g.fatBits, 12);
    // In a directory entry, the name is at byte 0, the attributes at 11, the first cluster at 26
    // and the size at 28. A.TXT was copied first onto an empty volume, so its clusters are first,
    // first + 1 and first + 2.
    const Damage table[] = {
        {"loop", [](Fat12Image& i) {
             // The third cluster, where the chain should end, leads back to the first, so the loop
             // closes only after the file's 3000 bytes are covered.
             const auto first = i.entries.at("A.TXT").firstCluster;
             i.SetFat(first + 2, static_cast<unsigned>(first));
         }, "loops back to cluster"},
        {"loop within the size", [](Fat12Image& i) {
             // The second cluster leads to itself. Here the loop is met before the chain has
             // reached the three clusters that the size calls for.
             const auto first = i.entries.at("A.TXT").firstCluster;
             i.SetFat(first + 1, static_cast<unsigned>(first + 1));
         }, "loops back to cluster"},
        {"cross-link into a chain", [](Fat12Image& i) {
             i.SetFat(i.entries.at("B.TXT").firstCluster,
                      static_cast<unsigned>(i.entries.at("A.TXT").firstCluster + 2));
         }, "cross-linked"},
        {"two entries, one chain", [](Fat12Image& i) {
             // B.TXT takes over both the start and the size of A.TXT. Its chain then fits its
             // size, and only the sharing of clusters is left to be found.
             PutLe16(i.Entry("B.TXT") + 26, static_cast<unsigned>(i.entries.at("A.TXT").firstCluster));
             PutLe16(i.Entry("B.TXT") + 28, 3000);
         }, "cross-linked"},
        {"a directory onto a file", [](Fat12Image& i) {
             PutLe16(i.Entry("SUB") + 26, static_cast<unsigned>(i.entries.at("B.TXT").firstCluster));
         }, "cross-linked"},
        {"chain past the end", [](Fat12Image& i) {
             // Clusters are numbered from 2, so the last one is clusterCount + 1 and this number
             // lies beyond it.
             i.SetFat(i.entries.at("A.TXT").firstCluster, static_cast<unsigned>(i.g.clusterCount + 5));
         }, "runs past the end of the volume"},
        {"first cluster past the end", [](Fat12Image& i) {
             // clusterCount + 2 is the first number past the last cluster, the nearest wrong value
             // a range check has to catch.
             PutLe16(i.Entry("B.TXT") + 26, static_cast<unsigned>(i.g.clusterCount + 2));
         }, "outside its clusters"},
        {"chain into a free cluster", [](Fat12Image& i) {
             // A valid number near the volume's end, which the few small files of the base never
             // reach, so its FAT entry still says free.
             i.SetFat(i.entries.at("A.TXT").firstCluster, static_cast<unsigned>(i.g.clusterCount));
         }, "runs into a free cluster"},
        {"bad cluster in a chain", [](Fat12Image& i) {
             // 0xFF7 is the mark FAT12 keeps for a bad cluster; it must be taken neither as the
             // next cluster nor as the end.
             i.SetFat(i.entries.at("A.TXT").firstCluster + 1, 0xFF7);
         }, "bad cluster"},
        {"chain shorter than the size", [](Fat12Image& i) {
             // 5000 bytes need five clusters of 1024, while the chain of B.TXT has one.
             PutLe16(i.Entry("B.TXT") + 28, 5000);
         }, "ends before its 5000 bytes"},
        {"chain longer than the size", [](Fat12Image& i) {
             // 10 bytes need one cluster, while the chain still has three. A surplus is refused as
             // well as a lack.
             PutLe16(i.Entry("A.TXT") + 28, 10);
         }, "longer than what it holds needs"},
        {"empty file with a chain", [](Fat12Image& i) {
             PutLe16(i.Entry("B.TXT") + 28, 0);
         }, "longer than what it holds needs"},
        {"file without clusters", [](Fat12Image& i) {
             PutLe16(i.Entry("B.TXT") + 26, 0);
         }, "has no clusters for its 700 bytes"},
        {"bad long-name checksum", [](Fat12Image& i) {
             // Byte 13 of a long-name entry is a checksum of the 8.3 name it belongs to. When it
             // does not match, the long name is ignored and the file stays listed, hence no
             // message.
             unsigned char* e = i.Entry("LONGNA~1.TXT") - 32;
             e[13] = static_cast<unsigned char>(e[13] + 1);
         }, ""},
        {"long name out of order", [](Fat12Image& i) {
             (i.Entry("LONGNA~1.TXT") - 32)[0] = 0x42;
         }, ""},
        {"a long-name part after the last", [](Fat12Image& i) {
             // Turns the 8.3 entry itself into a long-name part numbered 0 with the right
             // checksum, following the part that should be the last. The file drops out of the
             // listing, and the rest must still be read.
             unsigned char* e = i.Entry("LONGNA~1.TXT");
             const unsigned char sum = (e - 32)[13];
             std::memset(e, 0, 32);
             e[11] = 0x0F;
             e[13] = sum;
         }, ""},
        {"long name with a slash", [](Fat12Image& i) {
             (i.Entry("LONGNA~1.TXT") - 32)[1] = '/';
         }, "a long name no DOS file can bear"},
        {"long name with a control byte", [](Fat12Image& i) {
             (i.Entry("LONGNA~1.TXT") - 32)[3] = 0x07;
         }, "a long name no DOS file can bear"},
        {"long name with a lone surrogate", [](Fat12Image& i) {
             // A long name is UTF-16 from byte 1 on. 0xD800 is the first half of a pair, and what
             // follows it is no second half.
             PutLe16(i.Entry("LONGNA~1.TXT") - 32 + 1, 0xD800);
         }, "no Unicode text"},
        {"8.3 name with a control byte", [](Fat12Image& i) { i.Entry("B.TXT")[1] = 0x01; },
         "no 8.3 name"},
        {"8.3 name with a wildcard", [](Fat12Image& i) { i.Entry("B.TXT")[0] = '*'; },
         "no 8.3 name"},
        {"8.3 name with a slash", [](Fat12Image& i) { i.Entry("B.TXT")[2] = '/'; },
         "no 8.3 name"},
        {"8.3 name with a dot in its name", [](Fat12Image& i) {
             // The name and extension fields are padded with spaces and store no dot between them,
             // so a dot among these 11 bytes is part of the name itself.
             std::memcpy(i.Entry("B.TXT"), "B.X        ", 11);
         }, "no 8.3 name"},
        {"8.3 name without a name", [](Fat12Image& i) { i.Entry("B.TXT")[0] = ' '; },
         "no 8.3 name"},
        {"two entries of one name", [](Fat12Image& i) {
             std::memcpy(i.Entry("B.TXT"), "A       TXT", 11);
         }, "two entries named"},
        {"a dot entry in the root", [](Fat12Image& i) {
             std::memcpy(i.Entry("B.TXT"), "..         ", 11);
         }, "no directory's own"},
        {"a dot entry pointing elsewhere", [](Fat12Image& i) {
             // A subfolder begins with "." and "..", so 64 bytes before C.TXT, its first file, is
             // the "." entry. It has to give the folder's own cluster.
             PutLe16(i.Entry("SUB/C.TXT") - 64 + 26, 3);
         }, "the \".\" entry"},
        {"directory without clusters", [](Fat12Image& i) { PutLe16(i.Entry("SUB") + 26, 0); },
         "has no clusters"},
        {"zero sectors per cluster", [](Fat12Image& i) { i.bytes[13] = 0; },
         "holds no FAT file system"},
        {"no jump", [](Fat12Image& i) { i.bytes[0] = 0; }, "holds no FAT file system"},
        {"FAT too small", [](Fat12Image& i) {
             // Bytes 22 and 23 give the sectors of one FAT. A single sector of 512 bytes holds 341
             // entries of 12 bits, fewer than this volume has clusters.
             PutLe16(reinterpret_cast<unsigned char*>(i.bytes.data()) + 22, 1);
         }, "its FAT is too small"},
        {"truncated image", [](Fat12Image& i) { i.bytes.resize(i.bytes.size() / 2); },
         "extends past the end of the image"},
        {"shorter than a boot sector", [](Fat12Image& i) { i.bytes.resize(100); },
         "too short"},
        {"deleted entry", [](Fat12Image& i) { i.Entry("B.TXT")[0] = static_cast<char>(0xE5); }, ""},
        {"end of directory early", [](Fat12Image& i) { i.Entry("B.TXT")[0] = 0; }, ""},
    };
    for (const Damage& damage : table) {
        SCOPED_TRACE(damage.name);
        // A fresh copy for each case, so that one damage does not hide behind or add to another.
        Fat12Image image = base;
        damage.apply(image);
        std::string error;
        auto volume = OpenBytes(image.bytes, error);
        bool ok = volume != nullptr;
        std::vector<host::FatListed> listed;
        if (ok) ok = host::ListFatVolume(*volume, listed, error);
        // Damage may show at the open, in the listing or only in a read. After the first failure
        // the other files are skipped, which keeps its message in error.
        for (const host::FatListed& e : listed) {
            if (!ok || e.entry.directory()) continue;
            std::string bytes;
            ok = volume->Read(e.entry, bytes, error);
        }
        if (*damage.message == '\0') {
            EXPECT_TRUE(ok) << error;
            // The harmless cases may list fewer files, as with a deleted entry, but must not bring
            // up a path that the good volume did not have.
            for (const host::FatListed& e : listed)
                EXPECT_TRUE(base.entries.count(e.path) == 1) << e.path;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(damage.message), std::string::npos) << error;
            // A refusal has to be a single line, whatever bytes the damaged names contain.
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
    // A long name that does not check out is passed over: the 8.3 name is shown.
    Fat12Image image = base;
    (image.Entry("LONGNA~1.TXT") - 32)[13] ^= 0x55;
    std::string error;
    auto volume = OpenBytes(image.bytes, error);
    ASSERT_NE(volume, nullptr) << error;
    host::FatEntry entry;
    ASSERT_TRUE(volume->Find("LONGNA~1.TXT", entry, error)) << error;
    // The table only asks that the path is a known one; here it is checked that the doubtful long
    // name is really gone from the entry.
    EXPECT_EQ(entry.longName, "");
    EXPECT_EQ(entry.shown, "LONGNA~1.TXT");
}

TEST(FatReader, ATruncatedFileIsAReadErrorNotACrash) {
    Scratch scratch;
    const Fat12Image base = DamageBase(scratch.root);
    const fs::path file = scratch.root / "cut.img";
    WriteHostFile(file, base.bytes);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string error;
    // The caller was told the whole size; the file is cut after it was opened.
    auto volume = host::FatVolume::Open(host::PreadSource(fd, 0, base.bytes.size()),
                                        base.bytes.size(), error);
    ASSERT_NE(volume, nullptr) << error;
    // Cuts exactly where the clusters begin: the boot sector, the FATs and the root stay, so the
    // chain of A.TXT can still be followed and the read fails at the file's data.
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(base.g.dataOffset)), 0);
    std::string bytes;
    // The entry comes from the good image, so no listing of the cut file is needed before the
    // read.
    EXPECT_FALSE(volume->Read(base.entries.at("A.TXT"), bytes, error));
    EXPECT_NE(error.find("cannot be read at byte"), std::string::npos) << error;
    close(fd);
}

TEST(FatReader, Fat32BootChecks) {
    Scratch scratch;
    const std::string good = ReadHostFile(MakeVolume(scratch.root / "v.img", 32, 34 * 1024, {}));
    struct Case {
        const char* name;
        size_t at;
        unsigned value;
        const char* message;
    };
    // Each case sets one 16-bit field of the boot sector: 44 and 46 are the halves of the root's
    // first cluster, 48 is the FSInfo sector and 40 the flags for the FATs. 0x0083 turns mirroring
    // off and names FAT number 3 as the active one.
    const Case cases[] = {
        {"root cluster 0", 44, 0, "root directory starts outside"},
        {"root cluster past the end", 46, 0x0FFF, "root directory starts outside"},
        {"FSInfo outside the reserved sectors", 48, 0x7FFF, "FSInfo sector lies outside"},
        {"active FAT that is none", 40, 0x0083, "active FAT is not one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        PutLe16(reinterpret_cast<unsigned char*>(bytes.data()) + c.at, c.value);
        std::string error;
        EXPECT_EQ(OpenBytes(bytes, error), nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    std::string error;
    // The unchanged volume has to open, or the refusals above could have come from something other
    // than the changed field.
    auto volume = OpenBytes(good, error);
    ASSERT_NE(volume, nullptr) << error;
    const unsigned info = volume->geometry().fsInfoSector;
    // With 0 the write below would hit the first byte of the boot sector, and the volume would be
    // refused for another reason.
    ASSERT_NE(info, 0u);
    std::string bytes = good;
    // Spoils the first byte of the signature the FSInfo sector starts with. The sector's number is
    // still valid, so this is a different check from the one for a sector that lies outside.
    bytes[info * 512] = 'X';
    EXPECT_EQ(OpenBytes(bytes, error), nullptr);
    EXPECT_NE(error.find("FSInfo sector is not one"), std::string::npos) << error;
}

}  // namespace
