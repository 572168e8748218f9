// The cache of an image drive as stubs: the volume is listed once with the FAT reader,
// and each of its files lies in the cache folder as a stub, a sparse file of its real
// size and DOS time with no bytes written, so that what the host layer sees of the drive
// (names, sizes, times, the manifest's inodes) is right before anything is read. A
// stub's bytes are written into it in place (same inode, its time put back: it still
// matches the manifest) from the image when the run first opens, links or renames it
// (sys::SetFillHook). When a run ends, filled files that still match the manifest become
// stubs again, so that beside the image lie only what the run changed and the undo data.
//
// A fill or a stub made again changes the file's time until it is put back; a kill in
// between is mended at the next start from a marker the process keeps in the cache
// folder ("fill-NNNN", locked while the process lives) that names the file it works on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/fatreader.h"
#include "platform/host/imagedrive.h"

namespace host {

class Progress;

// The volume as the FAT reader lists it: the records the mtools listing gives
// (ParseImageListing, with the same refusals of names no DOS file can bear), each with
// its directory entry, which tells where its bytes lie.
struct ImageListing {
    std::vector<ImageEntry> entries;
    std::vector<FatEntry> places;  // places[i]: the directory entry of entries[i]
    std::shared_ptr<FatVolume> volume;
};

// Lists the volume `volume` of the raw disk open as `fd`, shown on `progress` when given.
// False with a one-line `error` when it is no FAT volume or a damaged one.
bool ListImageVolume(int fd, const ImageVolume& volume, ImageListing& listing, std::string& error,
                     Progress* progress = nullptr);

// A DOS date and time as the host's modification time in nanoseconds, in local time (as
// mcopy -m sets it).
long long DosTimeNs(unsigned date, unsigned time);

// The same for many entries: the local time of each hour is asked of the C library once
// (mktime looks at the time zone file on every call), the minutes and seconds added.
class DosClock {
public:
    long long Ns(unsigned date, unsigned time);

private:
    std::unordered_map<unsigned, long long> hours_;  // date << 5 | hour -> its first second
};

// One drive's cache.
struct StubCache {
    std::string image;            // the image file
    std::string root;             // the drive folder (p<N>/drive)
    std::string cache;            // p<N>: where the fill markers lie
    ImageVolume volume;
    std::function<int()> data;    // the descriptor of the image's raw disk now
    bool exclusive = false;       // the run holds the image alone: files may become stubs
    ImageStamp stamp;             // the image the listing was made of
};

// Makes the drive folder hold `listing` (its folder made by the caller): folders, files
// as stubs; a file the cache holds already stays (same inode) when it is the same file:
// a stub that matched `previous` (the manifest before, or null) and has the listed size
// and time, or a file of the listed bytes. What the volume does not hold is removed. The
// stubs are then known to the fill hook, and `made` is each entry with the inode and time
// of its cache file (the manifest's entries). 0, or an errno with `where` the path.
int BuildStubCache(const StubCache& cache, const ImageListing& listing,
                   const ImageManifest* previous, std::vector<KnownEntry>& made, std::string& where);

// Knows the stubs of a cache whose manifest matches its image (`listing` made now): every
// file that matches the manifest is taken for a stub (filling one that holds its bytes
// writes the same bytes). False, knowing none, when the listing does not hold what the
// manifest says (the cache is then to be read again).
bool TrackStubCache(const StubCache& cache, const ImageListing& listing,
                    const ImageManifest& manifest);

// Knows the stubs of a cache whose image changed since its manifest: their bytes are not
// in the image any more, so opening one fails (EIO) until the cache is read again.
void TrackStaleCache(const StubCache& cache, const ImageManifest& manifest);

// True when the stubs of the drive folder `root` are known for the image `stamp`.
bool StubCacheCurrent(const std::string& root, const ImageStamp& stamp);

// Mends what a fill or a restub that a kill stopped left: the file a marker of a process
// that is gone names, when its inode and size are still the manifest's, gets the
// manifest's time and mode back (it is a stub, part filled). The markers are removed.
void MendInterruptedFills(const StubCache& cache, const ImageManifest& manifest);

// Makes every filled file of the cache that matches `manifest` (which matches the image)
// and has no other link a stub again. Only with the image held alone (`exclusive`). The
// number of files made stubs that the fill hook does not know yet.
size_t RestubCache(const StubCache& cache, const ImageManifest& manifest);

// Forgets the stubs of one drive folder, or of all (the marker files are removed).
void ForgetStubCache(const std::string& root);
void ForgetStubCaches();

// The caches known, for the end of a run.
std::vector<StubCache> KnownStubCaches();

// For the tests: the cache path is a stub the fill hook knows.
bool IsKnownStub(const std::string& hostPath);

}  // namespace host
