// A drive laid over another for a staged run: staged copies of new and changed files in
// a staging folder in each place of the drive (its own area, or one at a mount point in
// it), the directories the run made and the profile entries it wrote, and the merged
// view of them over the drive below.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/host/drive.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/doserror.h"
#include "platform/win/windef.h"

namespace host {

namespace {

std::string LeafOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Copies the drive's bytes into a fresh staged file: a clone where the file system
// offers one, else a copy in the kernel, else through a buffer.
bool CopyBytes(int from, int to, int& error) {
    if (ioctl(to, FICLONE, from) == 0) return true;
    for (;;) {
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            error = errno;
            return false;
        }
        break;
    }
    char buffer[65536];
    if (lseek(from, 0, SEEK_SET) < 0 || lseek(to, 0, SEEK_SET) < 0 || ftruncate(to, 0) != 0) {
        error = errno;
        return false;
    }
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0 || !WriteAll(to, buffer, static_cast<size_t>(n))) {
            error = errno;
            return false;
        }
    }
}

// Makes a by-entries file's staged bytes again from the drive's file as it stands.
void Rebase(StagedFile& file) {
    long long start = NowNs();
    FileStamp stamp;
    bool present = StampOf(file.target, stamp);
    file.baseStamp = stamp;
    file.baseRacy = !present || StampIsRacy(stamp, start);
    file.baseMissing = !present;
    RebuildStagedProfile(file);
}

// Room for `size` bytes in a staged file, as writing them would need. The room is taken
// a block ahead, so that a profile growing by a line at a time reserves seldom; where
// that much is not there, exactly what is needed.
bool Reserve(StagedFile& file, size_t size) {
    if (size <= file.reserved) return true;
    constexpr size_t kBlock = 4096;
    int fd = OpenInArea(file.data, O_WRONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    size_t ahead = (size + kBlock - 1) / kBlock * kBlock;
    if (posix_fallocate(fd, 0, static_cast<off_t>(ahead)) != 0) {
        ahead = size;
        if (posix_fallocate(fd, 0, static_cast<off_t>(ahead)) != 0) ahead = 0;
    }
    close(fd);
    if (ahead == 0) return false;
    file.reserved = ahead;
    return true;
}

unsigned long long ClustersOf(unsigned long long size, const ImageRoom& room) {
    return (size + room.clusterBytes - 1) / room.clusterBytes;
}

}  // namespace

void RefreshStagedFile(StagedFile& file) {
    if (!file.byEntries) return;
    FileStamp stamp;
    bool present = StampOf(file.target, stamp);
    if (present == !file.baseMissing && !file.baseRacy && (!present || stamp == file.baseStamp))
        return;
    Rebase(file);
}

StagedFile* StagedRecords::Find(const std::string& target) {
    if (last != nullptr && lastTarget == target) return last;
    auto file = files.find(target);
    if (file == files.end()) return nullptr;
    lastTarget = target;
    last = &file->second;
    return last;
}

StagedDrive::StagedDrive(Drive& below, std::shared_ptr<StagedRecords> records)
    : Drive(below.Letter(), below.Root(), below.ReadOnly()), below_(below), records_(std::move(records)) {
    stages_ = true;
}

// The mount a host folder lies on: the kernel's mount id (0 where it gives none) and the
// device. Two folders on different mounts cannot rename or link into each other.
using MountId = std::pair<unsigned long long, unsigned long long>;
bool StagedDrive::MountIdOf(const std::string& folder, MountId& id) {
    StagedRecords& stage = *records_;
    auto known = stage.mountIds.find(folder);
    if (known != stage.mountIds.end()) {
        id = known->second;
        return true;
    }
    sys::Fd opened(OpenInArea(folder, O_PATH | O_DIRECTORY));
    struct statx sx {};
    if (!opened || statx(opened.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) return false;
    id = {(sx.stx_mask & STATX_MNT_ID) != 0 ? static_cast<unsigned long long>(sx.stx_mnt_id) : 0,
          static_cast<unsigned long long>(makedev(sx.stx_dev_major, sx.stx_dev_minor))};
    stage.mountIds.emplace(folder, id);
    return true;
}

// The place a host path on the drive is staged in: the innermost folder on its way that
// is a mount point, relative to the drive folder, or "" for the drive's own. A folder the
// run is yet to make lies on the mount of the folder that holds it.
std::string StagedDrive::MountOf(const std::string& hostPath) {
    const std::string relative = RelativeToDrive(Letter(), hostPath);
    MountId current;
    if (relative.empty() || !MountIdOf(Root(), current)) return {};
    std::string mount;
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
        const std::string folder = relative.substr(0, slash);
        MountId id;
        if (!MountIdOf(PlaceFolder(Root(), folder), id)) break;
        if (id != current) {
            mount = folder;
            current = id;
        }
    }
    return mount;
}

// This run's staging folder in a place of a drive (its own folder, or a mount point in
// it), made on first use and locked while the run lives, so that a later start knows it
// from a killed run's. It is `stage` (the start removed what a killed run left there),
// or, while another process stages there (a shared distribution folder), one of the
// run's own.
std::string StagedDrive::StagingFolder(const std::string& mount, int& error) {
    StagedRecords& stage = *records_;
    const std::string place = PlaceFolder(Root(), mount);
    auto known = stage.folders.find(place);
    if (known != stage.folders.end()) return known->second.folder;
    std::string area = AreaOf(place);
    // The area is no folder of ours when it is a link or a file: never followed.
    if (!MakeAreaFolder(area, error)) return {};
    std::string folder = area + "/stage";
    if (sys::Mkdir(folder, 0700) != 0) {
        folder = area + "/stage-" + CurrentRun().token;
        if (sys::Mkdir(folder, 0700) != 0) {
            error = errno;
            return {};
        }
    }
    int lock = OpenInArea(folder, O_RDONLY | O_DIRECTORY);
    if (lock >= 0) flock(lock, LOCK_EX | LOCK_NB);
    stage.folders[place] = StageFolder{Letter(), mount, folder, lock};
    return folder;
}

void StagedDrive::NoteStagedName(const std::string& target, bool directory) {
    StagedRecords& stage = *records_;
    std::string leaf = LeafOf(target);
    const std::string folder = HostParent(target);
    unsigned long long& changes = stage.folderChanges[folder];
    const unsigned long long before = changes++;
    if (directory) ++stage.directoryChanges;
    const std::string folded = FoldCase(leaf);
    StagedName& name = stage.names[folder][folded];
    name.spelling = leaf;
    name.directory = directory;
    name.dosName = DosNameFcb(folded, name.fcb);
    NoteStagedNameForSearches(folder, folded, name, before, changes);
}


// A new staged file for `file`, with the drive's bytes unless `empty`. Registered only
// once it holds them.
// With `keepOpen`, the new copy's descriptor (open to read and write) is handed back
// there instead of closed.
StagedFile* StagedDrive::NewStagedFile(const Resolved& file, bool empty, int& dosError, int* keepOpen) {
    StagedRecords& stage = *records_;
    int error = 0;
    // Staged on the file system the file will land on.
    const std::string mount = MountOf(file.host);
    std::string folder = StagingFolder(mount, error);
    if (folder.empty()) {
        dosError = sys::DosErrorOf(error);
        return nullptr;
    }
    // The staging folder holds its place's tree of the run's files: each staged file lies
    // at its own path below it.
    std::string relative = RelativeToDrive(file.drive, file.host);
    if (!mount.empty() && relative.size() > mount.size()) relative = relative.substr(mount.size() + 1);
    if (relative.empty()) {
        dosError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // The folders of the tree below the staging folder, each made once a run.
    std::set<std::string>& made = stage.madeFolders;
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
        std::string sub = folder + "/" + relative.substr(0, slash);
        if (made.count(sub) != 0) continue;
        if (!MakeAreaFolder(sub, error)) {
            dosError = sys::DosErrorOf(error);
            return nullptr;
        }
        made.insert(sub);
    }
    StagedFile staged;
    staged.drive = file.drive;
    staged.mount = mount;
    staged.target = file.host;
    staged.dos = file.dos;
    staged.data = folder + "/" + relative;
    struct stat st {};
    staged.existed = file.exists && sys::Lstat(file.host, st) == 0 && S_ISREG(st.st_mode);
    mode_t mode = staged.existed ? (st.st_mode & 07777) : DefaultFileMode();
    if (staged.existed) staged.oldSize = static_cast<unsigned long long>(st.st_size);
    // A copy of a new file takes its mode as it is made (the default mode is what the
    // process's umask leaves); a copy of a drive's file is made private, then given the
    // file's mode.
    int to = OpenInArea(staged.data, O_RDWR | O_CREAT | O_EXCL, staged.existed ? 0600 : mode);
    if (to < 0) {
        dosError = sys::DosErrorOf(errno);
        return nullptr;
    }
    bool ok = !staged.existed || fchmod(to, mode) == 0;
    if (ok && staged.existed && !empty) {
        int from = OpenInArea(file.host, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        ok = from >= 0 && CopyBytes(from, to, error);
        if (from >= 0) close(from);
    }
    if (ok && keepOpen != nullptr) {
        *keepOpen = to;
    } else if (close(to) != 0) {
        ok = false;
    }
    if (!ok) {
        sys::Unlink(staged.data);
        dosError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    NoteStagedName(staged.target, false);
    return &(stage.files[staged.target] = std::move(staged));
}

Drive::Lookup StagedDrive::FindEntry(const std::string& directory, const std::string& name,
                                     bool trusted, DriveEntry& entry) {
    // What the run staged wins over what the drive holds.
    StagedRecords& stage = *records_;
    if (!stage.names.empty()) {
        auto folder = stage.names.find(directory);
        if (folder != stage.names.end()) {
            auto found = folder->second.find(FoldCase(name));
            if (found != folder->second.end() && !found->second.spelling.empty()) {
                std::string next = directory;
                if (next.empty() || next.back() != '/') next += '/';
                next += found->second.spelling;
                const StagedKind staged = StagedAt(next);
                if (staged != StagedKind::None) {
                    entry.spelling = found->second.spelling;
                    entry.kind = staged == StagedKind::Directory ? DriveEntry::Kind::Directory
                                                                 : DriveEntry::Kind::File;
                    entry.staged = true;
                    entry.ino = 0;
                    return Lookup::Found;
                }
            }
        }
    }
    return below_.FindEntry(directory, name, trusted, entry);
}

StagedChanges StagedDrive::ChangesIn(const std::string& directory) const {
    const StagedRecords& stage = *records_;
    auto found = stage.folderChanges.find(directory);
    return {found == stage.folderChanges.end() ? 0 : found->second, stage.directoryChanges};
}

const std::map<std::string, StagedName>* StagedDrive::NamesIn(const std::string& directory) const {
    const StagedRecords& stage = *records_;
    auto folder = stage.names.find(directory);
    return folder == stage.names.end() ? nullptr : &folder->second;
}

StagedKind StagedDrive::StagedAt(const std::string& hostPath, std::string* data) {
    StagedRecords& stage = *records_;
    if (const StagedFile* file = stage.Find(hostPath)) {
        if (data != nullptr) *data = file->data;
        return StagedKind::File;
    }
    if (stage.directories.count(hostPath) != 0) return StagedKind::Directory;
    return StagedKind::None;
}

bool StagedDrive::TakesNewEntries(const std::string& folder) {
    // A folder the run makes takes what the run puts in it.
    if (StagedAt(folder) == StagedKind::Directory) return true;
    return below_.TakesNewEntries(folder);
}

bool StagedDrive::NewToDrive(const std::string& hostPath) {
    const StagedFile* file = records_->Find(hostPath);
    return file != nullptr && !file->existed;
}

bool StagedDrive::StagedAsProfile(const std::string& hostPath) {
    const StagedFile* file = records_->Find(hostPath);
    return file != nullptr && (file->byEntries || file->profileWritten);
}

StagedFile* StagedDrive::StagedFileAt(const std::string& hostPath) { return records_->Find(hostPath); }

const std::string* StagedDrive::PrepareWrite(const Resolved& file, bool empty, int& dosError) {
    if (StagedFile* known = records_->Find(file.host)) {
        // Written through a handle from now on: its staged bytes are what is committed,
        // and the room reserved for profile writes is the handle's to use or cut.
        known->byEntries = false;
        known->reserved = 0;
        return &known->data;
    }
    // The copy of a file new to the drive: its descriptor serves the handle about to
    // open it.
    int fd = -1;
    StagedFile* staged = NewStagedFile(file, empty, dosError, file.exists ? nullptr : &fd);
    if (staged == nullptr) return nullptr;
    if (fd >= 0) KeepNewCopy(staged->data, fd);
    return &staged->data;
}

ImageRoom* StagedDrive::RoomOf(char drive) {
    auto room = records_->rooms.find(drive);
    return room == records_->rooms.end() ? nullptr : &room->second;
}

bool StagedDrive::Charge(StagedFile& file, unsigned long long size) {
    ImageRoom* room = RoomOf(file.drive);
    if (room == nullptr) return true;
    const unsigned long long need = ClustersOf(size, *room), old = ClustersOf(file.oldSize, *room);
    const unsigned long long beyond = need > old ? need - old : 0;
    if (beyond <= file.charged) return true;
    if (room->used + (beyond - file.charged) > room->freeClusters) return false;
    room->used += beyond - file.charged;
    file.charged = beyond;
    return true;
}

long long StagedDrive::SizeLimit(const std::string& target) {
    StagedRecords& stage = *records_;
    if (stage.rooms.empty()) return -1;
    const StagedFile* file = stage.Find(target);
    if (file == nullptr) return -1;
    const ImageRoom* room = RoomOf(file->drive);
    if (room == nullptr) return -1;
    const unsigned long long clusters = ClustersOf(file->oldSize, *room) +
                                        file->charged + room->freeClusters - room->used;
    return static_cast<long long>(std::min(clusters * room->clusterBytes, 0x7FFFFFFFULL));
}

bool StagedDrive::ChargeSize(const std::string& target, unsigned long long size) {
    StagedRecords& stage = *records_;
    if (stage.rooms.empty()) return true;
    StagedFile* file = stage.Find(target);
    return file == nullptr || Charge(*file, size);
}

int StagedDrive::MakeDirectory(const Resolved& target) {
    StagedRecords& stage = *records_;
    if (ImageRoom* room = RoomOf(target.drive)) {
        if (room->used + 1 > room->freeClusters) return ERROR_ACCESS_DENIED;
        ++room->used;
    }
    StagedDirectory directory;
    directory.drive = target.drive;
    directory.target = target.host;
    directory.dos = target.dos;
    stage.directories[target.host] = directory;
    NoteStagedName(target.host, true);
    return DOS_OK;
}

void StagedDrive::RefreshProfile(const std::string& target) {
    auto it = records_->files.find(target);
    if (it != records_->files.end()) RefreshStagedFile(it->second);
}

bool StagedDrive::StageProfileWrite(const Resolved& profile, const ProfileEntry& entry, size_t newSize,
                                    std::string& data) {
    StagedRecords& stage = *records_;
    auto it = stage.files.find(profile.host);
    if (it == stage.files.end()) {
        int dosError = 0;
        StagedFile* file = NewStagedFile(profile, true, dosError, nullptr);
        if (file == nullptr) return false;
        file->byEntries = true;
        file->profileWritten = true;
        file->entries.push_back(entry);
        // The bytes the run saw are the drive's: that is the base of its entries.
        long long start = NowNs();
        file->baseMissing = !StampOf(file->target, file->baseStamp);
        file->baseRacy = file->baseMissing || StampIsRacy(file->baseStamp, start);
        if (!Charge(*file, newSize) || !Reserve(*file, newSize)) {
            // Nothing of the failed write stays staged.
            std::string path = file->data;
            stage.files.erase(profile.host);
            stage.last = nullptr;
            stage.names[HostParent(profile.host)].erase(FoldCase(LeafOf(profile.host)));
            ++stage.folderChanges[HostParent(profile.host)];
            sys::Unlink(path);
            return false;
        }
        data = file->data;
        return true;
    }
    StagedFile& file = it->second;
    if (!Charge(file, newSize) || !Reserve(file, newSize)) return false;
    file.profileWritten = true;
    if (file.byEntries) file.entries.push_back(entry);
    data = file.data;
    return true;
}

}  // namespace host
