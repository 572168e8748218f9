// Drives kept in disk images: a FAT12, FAT16 or FAT32 volume that fills a raw image, lies
// in a partition of an MBR disk image, or fills a fixed VHD; in another format (qcow2,
// dynamic VHD, VDI, VMDK) the same in its raw working copy (imageformat.h). The volume is read and
// written through mtools, never mounted. Its directories and files are listed once (the
// FAT reader) into a cache folder beside the image, under their 8.3 names as DOS sees
// them, each file a stub whose bytes are read from the image when the run first uses it
// (imagecache.h); that folder is the drive folder the rest of the host layer works on. A
// commit writes what changed in the cache into the image itself, through a rollback
// journal of the ranges it may overwrite (imagejournal.h); an image of another format gets
// a changed copy renamed over it.
//
// Beside an image "disk.img" lies its folder ".disk.img.trksetup" (no DOS name), opened
// from a descriptor of the image's folder without following a link; every path in it is
// reached beneath it (sys/confined.h), and what someone else left where the program keeps
// its own files (a link, a FIFO) is removed, never followed:
//   mtoolsrc       the mtools configuration of every call (HOME points here too)
//   refresh.lock   held while a cache is read from its image
//   rollback       the bytes an in-place commit may overwrite, as they were before it
//   pending        the stamp of the image that holds the commit (or of the copy that is
//                  about to replace it), until the manifests are written
//   image.new      the copy a commit of an image of another format changes (its raw disk)
//   image.fmt      an image of another format: the copy in that format that replaces it
//   raw, raw.stamp its raw working copy and the stamps it matches (imageformat.h)
//   p<N>/drive/    the cache of partition N (p0: the volume fills the image)
//   p<N>/manifest  what the volume held when the cache last matched it
//   p<N>/fill-*    what a fill of a stub works on (imagecache.h)
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/host/runs.h"

namespace host {

class Progress;  // progress.h

// The status of an image that cannot be used (not an image, a damaged file system): a
// usage error. A commit that cannot complete ends with kCommitFailedStatus, an image that
// another program holds with kBusyStatus (runs.h).
inline constexpr int kImageBadStatus = 64;

// ---- Where the volume lies -----------------------------------------------------------

struct ImageVolume {
    unsigned long long offset = 0;  // byte offset of its boot sector in the file
    unsigned long long size = 0;    // its bytes, as its boot sector counts them
    int partition = 0;              // the partition number, 0 when the volume fills the image
    int fatBits = 0;                // 12, 16 or 32
    unsigned long long clusterBytes = 0;  // bytes per sector x sectors per cluster
    bool vhd = false;               // the image is a fixed VHD (a 512-byte footer at its end)
};

// Reads `size` bytes at `offset` of the image; false when they cannot all be read.
using ImageReader =
    std::function<bool(unsigned long long offset, unsigned char* data, size_t size)>;

// Finds the FAT volume of an image of `fileSize` bytes. `partition` 0 takes a volume that
// fills the image, else the first partition that holds a FAT volume; N takes partition N
// (1 to 4 the slots of the partition table, 5 on the logical partitions of an extended
// one, in their order). Empty, or why there is none (one line, without the file's name).
std::string FindImageVolume(const ImageReader& read, unsigned long long fileSize, int partition,
                            ImageVolume& volume);

// "disk.img@2" is partition 2 of disk.img, unless a file of the whole name exists.
// Partition 0 when none is named; -1 when the number after '@' is not one.
void SplitImageSpec(const std::string& text, std::string& file, int& partition);

// ---- What mtools shows of a volume ---------------------------------------------------

// DOS attribute bits.
inline constexpr unsigned kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04,
                          kAttrArchive = 0x20;

struct ImageEntry {
    std::string path;       // 8.3 names below the root in upper case, '/' between them
    std::string shownPath;  // the path in the names mtools shows (long names, UTF-8)
    std::string shown;      // its last component: the long name, or the 8.3 name in its case
    bool directory = false;
    unsigned long long size = 0;
    unsigned attributes = 0;
};

// Reads the output of `mdir -/ -a` (each directory before what it holds). The 8.3 names
// come back to their DOS bytes (code page 850). False, with the line, on a line that is
// not what mdir writes, and on a name no DOS file can bear: a long name with a control
// byte (NUL included), a slash, a backslash, '*' or '?', or that is "." or ".."; an 8.3
// name with a control byte or a character DOS keeps out of names ("*+,/:;<=>?[]| and the
// backslash). Such an image is damaged: nothing is read or written through its names.
bool ParseImageListing(const std::string& text, std::vector<ImageEntry>& entries,
                       std::string& error);
// The free bytes of a volume from the "bytes free" line of `mdir` (spaces between the
// thousands). False when there is none.
bool ParseImageFree(const std::string& text, unsigned long long& bytes);
// Sets the entries' attributes from the output of `mattrib -/`.
void ParseImageAttributes(const std::string& text, std::vector<ImageEntry>& entries);

// ---- The cache and what changed in it ------------------------------------------------

struct CacheEntry {
    std::string path;  // relative to the drive folder, '/' between the names
    bool directory = false;
    unsigned long long ino = 0, size = 0;
    long long mtimeNs = 0;
};

// The entries of a drive folder, each directory before what it holds, in byte order;
// names that begin with a dot (the host's own, never an 8.3 name) are passed over, and so
// is what is neither a file nor a folder. Reached beneath the folders the host layer
// holds (sys::AddRoot), following no link.
std::vector<CacheEntry> WalkCache(const std::string& root);

// An entry of the volume with the cache entry that matched it.
struct KnownEntry {
    ImageEntry entry;
    unsigned long long ino = 0, size = 0;
    long long mtimeNs = 0;
};

struct ImageStamp {
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtimeNs = 0;
    bool operator==(const ImageStamp&) const = default;
};

struct ImageManifest {
    ImageStamp image;
    unsigned long long offset = 0;
    std::vector<KnownEntry> entries;
};

std::string FormatImageManifest(const ImageManifest& manifest);
bool ParseImageManifest(const std::string& text, ImageManifest& manifest);

// A file to put into the volume: new, or replacing `old`.
struct ImagePut {
    std::string path;
    bool replaces = false;
    ImageEntry old;
};

struct ImageChanges {
    std::vector<std::string> deleteFiles;
    std::vector<std::string> removeDirectories;  // each before the one holding it
    std::vector<std::string> makeDirectories;    // each after the one holding it
    std::vector<ImagePut> putFiles;
    bool empty() const {
        return deleteFiles.empty() && removeDirectories.empty() && makeDirectories.empty() &&
               putFiles.empty();
    }
};

// What the cache holds that the volume does not: a file whose inode, size or time is not
// the one it had when it matched the volume is changed.
ImageChanges DiffCache(const std::vector<KnownEntry>& known, const std::vector<CacheEntry>& cache);

// ---- Checking a volume -----------------------------------------------------------------

// Checks the FAT volume of `size` bytes at `offset` of `image` with `fsck.fat -n`; a
// volume that does not fill the file is copied (sparse) to `scratch` for it and removed
// after. 0 when clean; 1 when damaged, `problem` the first one fsck names (one line); -1
// when it could not be checked, `problem` saying why (errno set when the copy could not
// be written).
int CheckFatVolume(const std::string& image, unsigned long long offset, unsigned long long size,
                   const std::string& scratch, std::string& problem);
// The same of the image open as `image`, the copy made as `scratchName` in the folder
// `scratchFolder` (descriptors; fsck.fat is given the files as FdPath names); the copy
// and the check shown on `progress`, when given.
int CheckFatVolume(int image, unsigned long long offset, unsigned long long size,
                   int scratchFolder, const std::string& scratchName, std::string& problem,
                   Progress* progress = nullptr);

// ---- Image drives ----------------------------------------------------------------------

struct ImageDrive {
    std::string image;  // canonical host path of the image file
    ImageVolume volume;
    std::string base;       // the image's folder of host-side data
    std::string cache;      // base/p<N>
    std::string root;       // cache/drive: the drive folder
    bool readOnly = false;  // the image file cannot be written: so neither can the drive
    // The volume's free bytes when the run started (SettleImageDrives), when mdir told them.
    bool freeKnown = false;
    unsigned long long freeBytes = 0;
};

// Takes an image drive as given ("disk.img", "disk.img@2"): locks the image against
// other programs (an exclusive flock for a drive the run may change, a shared one with
// `onlyRead`; kBusyStatus when another program holds a lock on it), finds its
// volume, and on its first use reads the volume into the cache. A bad image: a message
// and kImageBadStatus, nothing left behind.
RunOutcome OpenImageDrive(const std::string& imageArg, bool onlyRead, ImageDrive& drive);

// Brings caches and images together before a run: what a commit that a kill interrupted
// had put into a cache is written into the image, and a cache whose image another program
// changed since is read again (files whose bytes did not change stay as they are).
// Then the free bytes of each volume the run may change are read.
RunOutcome SettleImageDrives(std::vector<ImageDrive>& drives);

// The image step of the commit journal runs these (drives.h, WriteImagesOf): a commit
// writes the images with CommitImageDrives, a journal resumed at a start settles them
// with SettleImageDrives first.
//
// Writes what changed in the caches into their images: per image file, the image itself
// changed through mtools after its rollback journal is durable (an image of another
// format: a copy, renamed over it), checked against the caches and flushed.
// kCommitFailedStatus when it could not complete; the images are then as before, byte for
// byte.
RunOutcome CommitImageDrives(std::vector<ImageDrive>& drives);

// True when some cache holds changes its image does not.
bool ImageDrivesChanged(const std::vector<ImageDrive>& drives);

// Releases the locks of every image the process opened.
void CloseImageDrives();

// At the end of a run: the files of each image drive the run holds alone that match its
// manifest become stubs again (imagecache.h), so that beside the image stays only what
// the image does not hold.
void RestubImageDrives();

// ---- mtools ----------------------------------------------------------------------------

// Runs a program found on PATH with the environment `env` alone ("NAME=value"), standard
// input /dev/null, its standard output and error kept. The descriptors in `inherit` stay
// open in the program at their numbers (the program is told of them as
// /proc/self/fd/N, so that no name someone else chose reaches it); with `workingDir` >= 0
// it starts in that folder, from which its relative names are taken. Its exit status
// (128 + signal when killed), or -1 with `startError` set when it could not be started.
// `whileRunning`, when given, is called with the program's process id about ten times a
// second while it runs (to show how far it has come).
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string& output, std::string& errors, int& startError,
               const std::vector<int>& inherit = {}, int workingDir = -1,
               const std::function<void(pid_t)>& whileRunning = {});

// The name under which a program started with RunCommand finds an inherited descriptor.
std::string FdPath(int fd);

// Where an mtools call runs: `base` a descriptor of the image's folder of host data
// (whose `mtoolsrc` is the configuration of the call, and its HOME), `files` the
// descriptors its arguments name as FdPath(fd), `workingDir` the folder its relative
// host names are taken from (or -1).
struct MtoolsPlace {
    int base = -1;
    std::vector<int> files;
    int workingDir = -1;
    std::function<void(pid_t)> whileRunning;  // as RunCommand's
};

// Runs an mtools command (argv[0] "mcopy", "mdir", ...) with the configuration of the
// image's folder only: MTOOLSRC and HOME point there, so neither a user's ~/.mtoolsrc
// nor the caller's environment changes what it does. `vfat` lets it write long names.
// False, with the first line it wrote on stderr, when it fails.
bool RunMtools(const MtoolsPlace& place, const std::vector<std::string>& argv,
               std::string& output, std::string& error, bool vfat = false);

// The descriptor of the image's folder of host data `base` this process opened (for
// RunMtools), or -1.
int ImageBaseFd(const std::string& base);

}  // namespace host
