// mkimage: writes FAT disk images the way an emulator user has them (a volume that fills
// the file, an MBR disk with primary partitions, a fixed VHD), through mkfs.fat and mcopy,
// filled from host folders. No path it is given reaches mtools or mkfs.fat as text:
// images go to them as descriptors, folders as the folder they start in. The image drive
// tests, the demo script and the benchmarks use it; the program itself never does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mkimage {

struct Volume {
    int fatBits = 16;                    // 12, 16 or 32
    unsigned long long sizeKiB = 16384;  // the volume (or partition) size
    std::filesystem::path from;          // a folder whose contents are copied in; empty: none
};

struct Options {
    std::filesystem::path out;  // the image file; replaced when it exists
    std::vector<Volume> volumes{Volume{}};
    bool partitioned = false;  // an MBR disk: partition N at 1 MiB after partition N-1
    bool vhd = false;          // a fixed VHD: the raw disk followed by its 512-byte footer
};

// The byte offset of partition `number` (from 1) of a disk Make writes.
unsigned long long PartitionOffset(const Options& options, int number);

// Writes the image. False with a one-line reason.
bool Make(const Options& options, std::string& error);

// Runs a command (argv[0] found on PATH) with mtools' user configuration kept out; its
// standard output in `output`, its first line on stderr in `error` when it fails. The
// descriptors `inherit` stay open in it (named host::FdPath(fd)); with `workingDir` >= 0
// it starts in that folder.
bool Run(const std::vector<std::string>& argv, std::string& output, std::string& error,
         const std::vector<int>& inherit = {}, int workingDir = -1);

// Copies the files of a folder into volume `offset` of an image (mcopy -s), under their
// host names (long names where they are no 8.3 names).
bool CopyInto(const std::filesystem::path& image, unsigned long long offset,
              const std::filesystem::path& folder, std::string& error);

// Copies the whole volume `offset` of an image out into a folder (mcopy -s), under the
// names mtools shows (long names where the image has them).
bool CopyOut(const std::filesystem::path& image, unsigned long long offset,
             const std::filesystem::path& folder, std::string& error);

// fsck.fat -n of volume `offset` (a partition is copied out first: fsck.fat takes whole
// volumes). True when clean; else `report` holds the first problem it named.
bool CheckVolume(const std::filesystem::path& image, unsigned long long offset,
                 unsigned long long size, std::string& report);

}  // namespace mkimage
