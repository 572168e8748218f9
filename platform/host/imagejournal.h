// The rollback journal of an image commit that writes into the image itself: before the
// first write, the bytes of every range of the image the change may overwrite are saved
// beside it (`.NAME.trksetup/rollback`), flushed with their folder; a commit that fails,
// and a start that finds the journal of a commit a kill or a power cut stopped, write
// them back, so that the image is again byte for byte what it was before. Then the cache,
// which still holds the run's result, is written again.
//
// The ranges of one FAT volume a change may overwrite: its reserved sectors (the boot
// sector, FSInfo and the backup boot sector of FAT32), every copy of the FAT, the fixed
// root directory of FAT12/16, the clusters of each directory the change writes into (the
// parent of each entry put, deleted, made or removed, its whole chain), the clusters of
// the files and directories it replaces or removes, and the free clusters mtools may take
// for what it writes. A range of zero bytes is kept as its length alone.
//
// The file: "TRKSETUP ROLLBACK 1\n", then lines of decimal fields
//   image DEV INO SIZE MTIMENS      the image's stamp before the commit
//   volume OFFSET SIZE              each volume the ranges lie in (its bytes in the file)
//   bytes OFFSET LENGTH             followed by LENGTH bytes and a newline
//   zeros OFFSET LENGTH
//   sum FNV                         64-bit FNV-1a (LineSum) of every byte before this line
//   end
// A journal that is not whole (torn, a sum that does not match, a range outside every
// volume or the image) is refused: it was never durable, so the image was not yet written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/imagedrive.h"

namespace host {

struct RollbackRange {
    unsigned long long offset = 0;  // in the image file
    unsigned long long length = 0;
    bool zeros = false;   // all the bytes were zero (none kept)
    std::string bytes;    // else the `length` bytes
};

struct RollbackVolume {
    unsigned long long offset = 0, size = 0;
};

struct RollbackJournal {
    ImageStamp image;  // the image before the commit
    std::vector<RollbackVolume> volumes;
    std::vector<RollbackRange> ranges;
};

std::string FormatRollback(const RollbackJournal& journal);
// False with `why` for a journal that is not whole or names a range outside its volumes,
// or a volume outside the image's size.
bool ParseRollback(std::string_view text, RollbackJournal& journal, std::string& why);

// Adds to `journal` the ranges of the volume `volume` of the image open as `fd` that
// writing `changes` into it may overwrite, with their bytes as they stand; `putClusters`
// the clusters the files it puts take. False with a one-line `error` when the volume
// cannot be read (a damaged file system).
bool SaveRollbackRanges(int fd, const ImageVolume& volume, const ImageChanges& changes,
                        unsigned long long putClusters, RollbackJournal& journal,
                        std::string& error);

// Clusters of a volume that a commit took and the journal does not hold (their bytes
// before the commit are lost): after the commit, those of `volume` in `fd` that were free
// in the FAT the journal saved and are in use now. -1 when it cannot be told.
long long UnsavedClusters(int fd, const ImageVolume& volume, const RollbackJournal& journal);

// Writes the saved ranges back into the image open as `fd`, flushes it and gives it back
// its time; false with `error` (an errno).
bool WriteRollback(int fd, const RollbackJournal& journal, int& error);

// The journal's bytes in the file, for figures: the bytes it keeps of the image.
unsigned long long SavedBytes(const RollbackJournal& journal);

}  // namespace host
