// Disk images for the image drive tests, the demo and the benchmarks: mkfs.fat makes the
// volumes, mcopy fills them; the partition table and the VHD footer are written here.
#include "tools/mkimage/mkimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/host/imagedrive.h"

namespace mkimage {

namespace fs = std::filesystem;

namespace {

constexpr unsigned long long kSector = 512;
// Counted in sectors: 2048 * 512 bytes = 1 MiB.
constexpr unsigned long long kAlign = 2048;  // partitions start on 1 MiB boundaries

// One KiB is two sectors, so 16384 KiB gives 32768.
unsigned long long SectorsOf(const Volume& volume) { return volume.sizeKiB * 2; }

// The first sector of each partition.
std::vector<unsigned long long> Starts(const Options& options) {
    // Each volume's length is rounded up to the next boundary. A first volume of 100 KiB has 200
    // sectors but takes 2048, so the second starts at 4096. Sector 0 stays free for the partition
    // table.
    std::vector<unsigned long long> starts;
    unsigned long long next = kAlign;
    for (const Volume& volume : options.volumes) {
        starts.push_back(next);
        next += (SectorsOf(volume) + kAlign - 1) / kAlign * kAlign;
    }
    return starts;
}

// The type bytes of the MBR: 0x01 for FAT12, 0x0C for FAT32 addressed by sector number, and for
// FAT16 0x04 below 32 MiB and 0x06 from there on.
unsigned char PartitionType(const Volume& volume) {
    if (volume.fatBits == 12) return 0x01;
    if (volume.fatBits == 32) return 0x0C;
    return volume.sizeKiB < 32 * 1024 ? 0x04 : 0x06;
}

void PutLe32(unsigned char* p, unsigned long long v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// High byte first, as the VHD footer wants it, while the partition table uses PutLe32. The value 2
// in 4 bytes becomes 00 00 00 02.
void PutBe(unsigned char* p, unsigned long long v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

// The footer of a fixed VHD of `size` bytes of disk.
void VhdFooter(unsigned long long size, unsigned char footer[512]) {
    // Clearing the footer also zeroes the checksum field at 64, which the sum below has to count
    // as zero.
    std::memset(footer, 0, 512);
    std::memcpy(footer, "conectix", 8);
    PutBe(footer + 8, 2, 4);                       // features: reserved bit
    PutBe(footer + 12, 0x00010000, 4);             // format version 1.0
    PutBe(footer + 16, 0xFFFFFFFFFFFFFFFFULL, 8);  // no dynamic header
    std::memcpy(footer + 28, "trk ", 4);
    PutBe(footer + 32, 0x00010000, 4);
    std::memcpy(footer + 36, "Wi2k", 4);
    PutBe(footer + 40, size, 8);
    PutBe(footer + 48, size, 8);
    // Geometry: cylinders, 16 heads, 63 sectors per track.
    unsigned long long cylinders = std::min<unsigned long long>(size / kSector / (16 * 63), 65535);
    // Rounded down and capped to fit two bytes. A 16 MiB disk has 32768 sectors, and 32768 / 1008
    // gives 32 cylinders.
    PutBe(footer + 56, cylinders, 2);
    footer[58] = 16;
    footer[59] = 63;
    PutBe(footer + 60, 2, 4);  // a fixed disk
    // The disk's identifier is a fixed pattern, 0x11, 0x22 up to 0xFF and then 0x110 cut to 0x10,
    // so equal sizes give equal footers.
    for (int i = 0; i < 16; ++i) footer[68 + i] = static_cast<unsigned char>(0x11 * (i + 1));
    uint32_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += footer[i];
    // The complement of the byte sum. It goes in last, since a change to another field after it
    // would make it wrong.
    PutBe(footer + 64, ~sum, 4);
}

// Overwrites bytes of an existing file without truncating it. The descriptor is closed even after
// a short write, and a failing close counts as a failed write.
bool WriteAt(const fs::path& file, unsigned long long offset, const unsigned char* data,
             size_t size) {
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = pwrite(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    return close(fd) == 0 && ok;
}

// mtools takes an image name with any of `$*(){}[]\?`~ for a pattern that a shell
// expands: the image goes to it as a descriptor, never by the name it was given.
std::string Target(int image, unsigned long long offset) {
    // The number after "@@" is a byte offset, not a sector: partition 1 is reached with
    // "@@1048576".
    return host::FdPath(image) + "@@" + std::to_string(offset);
}

// Owns a descriptor and closes it at the end of the scope. Copying is forbidden because two owners
// would close the same number twice. A negative value from a failed open may be held and is not
// closed.
struct Fd {
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

bool Opened(const Fd& fd, const fs::path& path, std::string& error) {
    if (fd.fd >= 0) return true;
    error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return false;
}

}  // namespace

// Partitions count from 1, and number 1 lies at 2048 * 512 = 1048576. An unpartitioned image gives
// 0, and so does a number out of range, so a caller cannot tell the two apart by the result.
unsigned long long PartitionOffset(const Options& options, int number) {
    if (!options.partitioned) return 0;
    std::vector<unsigned long long> starts = Starts(options);
    return number >= 1 && static_cast<size_t>(number) <= starts.size()
               ? starts[number - 1] * kSector
               : 0;
}

bool Run(const std::vector<std::string>& argv, std::string& output, std::string& error,
         const std::vector<int>& inherit, int workingDir) {
    // The tool gets this short environment in place of the caller's, so a user's locale and mtools
    // settings do not change the result. TZ is passed on because FAT keeps local times, which
    // mcopy -m carries over from the files.
    std::vector<std::string> env = {"HOME=/nonexistent", "LC_ALL=C.UTF-8", "MTOOLSRC=/dev/null"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    std::string errors;
    int startError = 0;
    const int status =
        host::RunCommand(argv, env, output, errors, startError, inherit, workingDir);
    if (status == 0) return true;
    // A start error is reported by its system text. Otherwise the first line of each output stream
    // is used, or the whole text when it has no line break.
    error = startError != 0 ? "cannot run " + argv[0] + ": " + std::strerror(startError)
                            : argv[0] + " failed: " + errors.substr(0, errors.find('\n')) +
                                  output.substr(0, output.find('\n'));
    return false;
}

// The folder's descriptor becomes the working directory of mcopy, and the image is reached through
// its own descriptor. That one is opened close-on-exec, so it has to be in the inherit list. -s
// takes subfolders along, and -Q stops at the first file that fails.
bool CopyInto(const fs::path& image, unsigned long long offset, const fs::path& folder,
              std::string& error) {
    Fd in(open(image.c_str(), O_RDWR | O_CLOEXEC));
    Fd from(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!Opened(in, image, error) || !Opened(from, folder, error)) return false;
    std::vector<std::string> argv = {"mcopy", "-s", "-m", "-Q", "-i", Target(in.fd, offset)};
    std::vector<std::string> names;
    std::error_code ec;
    // Each file by its name in the folder, in which mcopy starts.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        names.push_back("./" + entry.path().filename().string());
    if (ec) {
        error = "cannot read " + folder.string() + ": " + ec.message();
        return false;
    }
    // An empty folder is a success; mcopy would fail without a source.
    if (names.empty()) return true;
    // The order in which a host lists a folder is not fixed; sorting makes the order of the copied
    // names repeatable.
    std::sort(names.begin(), names.end());
    argv.insert(argv.end(), names.begin(), names.end());
    argv.push_back("::/");
    std::string output;
    return Run(argv, output, error, {in.fd}, from.fd);
}

bool CopyOut(const fs::path& image, unsigned long long offset, const fs::path& folder,
             std::string& error) {
    Fd in(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!Opened(in, image, error)) return false;
    std::error_code ec;
    // The error code is not looked at: if the folder could not be made, opening it below fails and
    // gives the message.
    fs::create_directories(folder, ec);
    Fd to(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!Opened(to, folder, error)) return false;
    std::string output;
    return Run({"mcopy", "-s", "-m", "-n", "-Q", "-i", Target(in.fd, offset), "::/", "./"},
               output, error, {in.fd}, to.fd);
}

bool CheckVolume(const fs::path& image, unsigned long long offset, unsigned long long size,
                 std::string& report) {
    return host::CheckFatVolume(image.string(), offset, size, image.string() + ".volume", report) == 0;
}

// The order of steps matters: the file gets its full size, then the volumes are formatted, then
// the partition table is written, then the files are copied in, and the VHD footer goes behind it
// all. A failure returns at once and leaves the unfinished file in place.
bool Make(const Options& options, std::string& error) {
    if (options.volumes.empty() || (!options.partitioned && options.volumes.size() != 1)) {
        error = "an image holds one volume, or partitions with --mbr";
        return false;
    }
    std::error_code ec;
    fs::remove(options.out, ec);
    if (options.out.has_parent_path()) fs::create_directories(options.out.parent_path(), ec);
    unsigned long long disk = 0;
    std::vector<unsigned long long> starts = Starts(options);
    if (options.partitioned) {
        const Volume& last = options.volumes.back();
        // The last partition is rounded up as well. One volume of 16384 KiB gives (2048 + 32768) *
        // 512 = 17825792 bytes, or 17 MiB.
        disk = (starts.back() + (SectorsOf(last) + kAlign - 1) / kAlign * kAlign) * kSector;
    } else {
        disk = SectorsOf(options.volumes[0]) * kSector;
    }
    {
        std::ofstream create(options.out, std::ios::binary | std::ios::trunc);
        if (!create) {
            error = "cannot write " + options.out.string();
            return false;
        }
    }
    // The growth reads as zeros, and it gives mkfs.fat the room in which it formats each volume.
    fs::resize_file(options.out, disk, ec);
    if (ec) {
        error = "cannot size " + options.out.string() + ": " + ec.message();
        return false;
    }
    std::string output;
    Fd made(open(options.out.c_str(), O_RDWR | O_CLOEXEC));
    if (!Opened(made, options.out, error)) return false;
    for (size_t i = 0; i < options.volumes.size(); ++i) {
        const Volume& volume = options.volumes[i];
        std::vector<std::string> argv = {"mkfs.fat", "-F", std::to_string(volume.fatBits)};
        if (options.partitioned) {
            // Both values are in sectors. --offset says where mkfs.fat writes, and -h records in
            // the boot sector how many sectors lie before the volume.
            argv.push_back("--offset=" + std::to_string(starts[i]));
            argv.push_back("-h");
            argv.push_back(std::to_string(starts[i]));
        }
        argv.push_back(host::FdPath(made.fd));
        // The size is given in KiB blocks; without it the volume could run on into the space
        // behind it.
        argv.push_back(std::to_string(volume.sizeKiB));
        if (!Run(argv, output, error, {made.fd})) return false;
    }
    if (options.partitioned) {
        unsigned char mbr[512] = {};
        // The table has room for four entries of 16 bytes: 446 + 64 = 510, where the signature
        // begins.
        for (size_t i = 0; i < options.volumes.size() && i < 4; ++i) {
            unsigned char* e = mbr + 446 + 16 * i;
            e[0] = i == 0 ? 0x80 : 0x00;
            // The cylinder, head and sector fields hold their customary top value, so readers go
            // by the sector numbers at bytes 8 and 12.
            e[1] = 0xFE;
            e[2] = 0xFF;
            e[3] = 0xFF;
            e[4] = PartitionType(options.volumes[i]);
            e[5] = 0xFE;
            e[6] = 0xFF;
            e[7] = 0xFF;
            PutLe32(e + 8, starts[i]);
            PutLe32(e + 12, SectorsOf(options.volumes[i]));
        }
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        if (!WriteAt(options.out, 0, mbr, sizeof mbr)) {
            error = "cannot write the partition table of " + options.out.string();
            return false;
        }
    }
    for (size_t i = 0; i < options.volumes.size(); ++i) {
        const Volume& volume = options.volumes[i];
        if (volume.from.empty()) continue;
        // Starts holds sectors while CopyInto takes bytes, hence the factor.
        if (!CopyInto(options.out, options.partitioned ? starts[i] * kSector : 0, volume.from,
                      error))
            return false;
    }
    if (options.vhd) {
        unsigned char footer[512];
        // The footer records the disk without itself, so disk keeps its value while the file grows
        // by 512 bytes.
        VhdFooter(disk, footer);
        fs::resize_file(options.out, disk + 512, ec);
        if (ec || !WriteAt(options.out, disk, footer, sizeof footer)) {
            error = "cannot write the VHD footer of " + options.out.string();
            return false;
        }
    }
    return true;
}

}  // namespace mkimage
