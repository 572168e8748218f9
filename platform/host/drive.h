// Private to the host layer: the DOS drives of the installed configuration as objects.
// A drive answers what the Windows calls ask of it: the entry a name finds in one of its
// folders, the host file a write goes to, the names it lays over a folder for a search,
// a directory made, whether a folder takes new entries, the room left for a file, and
// whether it takes writes at all. A host folder is a drive; a disk image is one through
// its cache folder, its room the volume's; while a run is staged, a staged drive is laid
// over each, holding what the run staged there, so that nothing below it changes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/host/internal.h"
#include "platform/host/staging.h"

namespace host {

// An entry a name found in a host folder of a drive.
struct DriveEntry {
    enum class Kind : char { File, Directory, Link, Other };
    std::string spelling;        // its host spelling
    Kind kind = Kind::File;      // as the folder's listing tells (a link is looked at when used)
    bool staged = false;         // laid over the folder by the run
    unsigned long long ino = 0;  // as the listing tells it; 0 when not known
};

class Drive {
public:
    Drive(char letter, std::string root, bool readOnly)
        : letter_(letter), root_(std::move(root)), readOnly_(readOnly) {}
    virtual ~Drive() = default;
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    char Letter() const { return letter_; }
    // The canonical host folder every host path of the drive lies beneath.
    const std::string& Root() const { return root_; }
    // Every write to the drive fails with access denied (a CD-ROM, a read-only image).
    bool ReadOnly() const { return readOnly_; }
    // The drive lays a staged run over its folder: a write goes to a staged copy and
    // nothing on the drive changes until the commit.
    bool Stages() const { return stages_; }

    // ---- Resolving -------------------------------------------------------------------
    enum class Lookup { Found, Missing, Gone };
    // The entry DOS name `name` finds in host folder `directory`: the exact spelling when
    // present, else the first match in byte order. Gone when the folder is not there.
    // With `trusted`, a folder's index as last read may serve (a folder on the way).
    virtual Lookup FindEntry(const std::string& directory, const std::string& name, bool trusted,
                             DriveEntry& entry) = 0;
    // What the drive lays over its folder at a host path; `data` gets the host path of a
    // staged file's bytes.
    virtual StagedKind StagedAt(const std::string& /*hostPath*/, std::string* /*data*/ = nullptr) {
        return StagedKind::None;
    }
    // How often what the drive lays over host folder `directory` changed.
    virtual StagedChanges ChangesIn(const std::string& /*directory*/) const { return {}; }

    // ---- Listing ---------------------------------------------------------------------
    // The names the drive lays over host folder `directory`, by upper-cased name, merged
    // over the folder's own by a search; null when there are none.
    virtual const std::map<std::string, StagedName>* NamesIn(const std::string& /*directory*/) const {
        return nullptr;
    }

    // ---- Opening and writing ---------------------------------------------------------
    // True when host folder `folder` takes new entries.
    virtual bool TakesNewEntries(const std::string& folder);
    // The host path a write of `file` goes to (the drive's bytes copied there unless
    // `empty`), valid while the file is open; null with `dosError` set.
    virtual const std::string* PrepareWrite(const Resolved& file, bool empty, int& dosError);
    // True when the file at a host path is the run's own, one the drive did not hold.
    virtual bool NewToDrive(const std::string& /*hostPath*/) { return false; }
    // True when the run's copy of the file at a host path was written as a profile: the
    // profile store may replace it.
    virtual bool StagedAsProfile(const std::string& /*hostPath*/) { return false; }
    // The staged record of the file at a host path; null where nothing is staged.
    virtual StagedFile* StagedFileAt(const std::string& /*hostPath*/) { return nullptr; }

    // ---- Room ------------------------------------------------------------------------
    // The bytes the file at `target` can grow to before the volume is full; -1 where no
    // bound is counted.
    virtual long long SizeLimit(const std::string& /*target*/) { return -1; }
    // Charges the file at `target` for `size` bytes; false (nothing charged) when the
    // volume has no room for them.
    virtual bool ChargeSize(const std::string& /*target*/, unsigned long long /*size*/) { return true; }
    // The free room of the volume the drive lies on, where it is counted (an image).
    virtual bool FreeRoom(ImageRoom& /*room*/) const { return false; }

    // ---- Making ----------------------------------------------------------------------
    // Makes the directory a resolution names that does not exist yet: DOS_OK, or
    // ERROR_ACCESS_DENIED / ERROR_PATH_NOT_FOUND.
    virtual int MakeDirectory(const Resolved& target);
    // A profile write whose result is `newSize` bytes, on a drive that stages it: the
    // staged copy (its host path in `data`) takes the room for them. False when it
    // fails. A drive that does not stage writes its profiles in place (the profile store).
    virtual bool StageProfileWrite(const Resolved& /*profile*/, const ProfileEntry& /*entry*/,
                                   size_t /*newSize*/, std::string& /*data*/) {
        return false;
    }
    // Before a read of a profile the run wrote: its staged view made again when another
    // program changed the drive's file since.
    virtual void RefreshProfile(const std::string& /*target*/) {}

protected:
    bool stages_ = false;

private:
    char letter_;
    std::string root_;
    bool readOnly_;
};

// A host folder as a drive: names from the folder's index, writes in place.
class FolderDrive : public Drive {
public:
    using Drive::Drive;
    Lookup FindEntry(const std::string& directory, const std::string& name, bool trusted,
                     DriveEntry& entry) override;
};

// A disk image's drive: a folder drive over its cache folder whose free room is the
// volume's (the image mapped for the run with that cache folder).
class ImageFolderDrive final : public FolderDrive {
public:
    using FolderDrive::FolderDrive;
    bool FreeRoom(ImageRoom& room) const override;
};

// A drive laid over another for a staged run: what the run made and wrote there lies in
// staging folders in the drive's areas and in `records`; every lookup sees the drive
// below with them laid over it.
class StagedDrive final : public Drive {
public:
    StagedDrive(Drive& below, std::shared_ptr<StagedRecords> records);
    Drive& Below() { return below_; }
    const std::shared_ptr<StagedRecords>& Records() const { return records_; }

    Lookup FindEntry(const std::string& directory, const std::string& name, bool trusted,
                     DriveEntry& entry) override;
    StagedKind StagedAt(const std::string& hostPath, std::string* data = nullptr) override;
    StagedChanges ChangesIn(const std::string& directory) const override;
    const std::map<std::string, StagedName>* NamesIn(const std::string& directory) const override;
    bool TakesNewEntries(const std::string& folder) override;
    const std::string* PrepareWrite(const Resolved& file, bool empty, int& dosError) override;
    bool NewToDrive(const std::string& hostPath) override;
    bool StagedAsProfile(const std::string& hostPath) override;
    StagedFile* StagedFileAt(const std::string& hostPath) override;
    long long SizeLimit(const std::string& target) override;
    bool ChargeSize(const std::string& target, unsigned long long size) override;
    bool FreeRoom(ImageRoom& room) const override { return below_.FreeRoom(room); }
    int MakeDirectory(const Resolved& target) override;
    bool StageProfileWrite(const Resolved& profile, const ProfileEntry& entry, size_t newSize,
                           std::string& data) override;
    void RefreshProfile(const std::string& target) override;

private:
    StagedFile* NewStagedFile(const Resolved& file, bool empty, int& dosError, int* keepOpen);
    std::string StagingFolder(const std::string& mount, int& error);
    std::string MountOf(const std::string& hostPath);
    bool MountIdOf(const std::string& folder, std::pair<unsigned long long, unsigned long long>& id);
    void NoteStagedName(const std::string& target, bool directory);
    ImageRoom* RoomOf(char drive);
    bool Charge(StagedFile& file, unsigned long long size);

    Drive& below_;
    std::shared_ptr<StagedRecords> records_;
};

// ---- The drive table -------------------------------------------------------------------

// The drive of a letter (upper case) in the installed configuration; null when the letter
// is not mapped.
Drive* DriveOf(char letter);
// The drive whose folder holds a host path; null when none does.
Drive* DriveOfHost(const std::string& hostPath);
// Makes the table of the installed configuration's drives (Configure): a folder drive
// for each, an image drive where the folder is a mapped image's cache.
void InstallDrives(const Installed& state);
// Lays a staged drive over every drive of the table for the staged run (its records in
// `run`; drives whose folders nest share theirs), and takes them off again.
void LayStagedDrives(StagedRun& run);
void RemoveStagedDrives();

}  // namespace host
