// The drives of the installed configuration: a host folder as a drive, a disk image's
// cache folder as one, and the table that maps each letter to its drive.
#include "platform/host/drive.h"

#include <errno.h>

#include <array>

#include "platform/host/drives.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/doserror.h"
#include "platform/win/windef.h"

namespace host {

bool Drive::TakesNewEntries(const std::string& folder) { return WritableFolder(folder); }

const std::string* Drive::PrepareWrite(const Resolved& file, bool /*empty*/, int& /*dosError*/) {
    return &file.host;
}

int Drive::MakeDirectory(const Resolved& target) {
    if (sys::Mkdir(target.host, 0777) != 0) {
        // DosCreateDirectory answers in two codes only: a missing parent is a path not
        // found, every other failure a refusal.
        const int error = sys::DosErrorOf(errno);
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return missing ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    NoteCreated(target.hostParent, target.leaf, true);
    return DOS_OK;
}

Drive::Lookup FolderDrive::FindEntry(const std::string& directory, const std::string& name,
                                     bool trusted, DriveEntry& entry) {
    bool gone = false;
    if (FindInFolder(directory, name, trusted, gone, entry)) return Lookup::Found;
    return gone ? Lookup::Gone : Lookup::Missing;
}

bool ImageFolderDrive::FreeRoom(ImageRoom& room) const {
    // The image as mapped now: one released since counts no room.
    for (const ImageDrive& image : MappedImages()) {
        if (Root() != image.root && Root() != image.root + "/") continue;
        if (!image.freeKnown || image.volume.clusterBytes == 0) return false;
        room = {image.volume.clusterBytes, image.freeBytes / image.volume.clusterBytes, 0};
        return true;
    }
    return false;
}

namespace {

struct DriveTable {
    std::array<std::unique_ptr<Drive>, 26> below;
    std::array<std::unique_ptr<StagedDrive>, 26> staged;
    std::array<Drive*, 26> current{};
};

DriveTable& Table() {
    static DriveTable table;
    return table;
}

}  // namespace

Drive* DriveOf(char letter) {
    if (letter < 'A' || letter > 'Z') return nullptr;
    return Table().current[static_cast<size_t>(letter - 'A')];
}

Drive* DriveOfHost(const std::string& hostPath) {
    for (Drive* drive : Table().current)
        if (drive != nullptr && sys::Inside(hostPath, drive->Root())) return drive;
    return nullptr;
}

void InstallDrives(const Installed& state) {
    RemoveStagedDrives();
    DriveTable& table = Table();
    for (auto& drive : table.below) drive.reset();
    table.current.fill(nullptr);
    for (const auto& [letter, root] : state.roots) {
        if (letter < 'A' || letter > 'Z') continue;
        const bool readOnly = state.config.readOnlyDrives.count(letter) != 0;
        bool image = false;
        for (const ImageDrive& mapped : MappedImages())
            image = image || root == mapped.root || root == mapped.root + "/";
        std::unique_ptr<Drive>& slot = table.below[static_cast<size_t>(letter - 'A')];
        if (image) slot = std::make_unique<ImageFolderDrive>(letter, root, readOnly);
        else slot = std::make_unique<FolderDrive>(letter, root, readOnly);
        table.current[static_cast<size_t>(letter - 'A')] = slot.get();
    }
}

void LayStagedDrives(StagedRun& run) {
    RemoveStagedDrives();
    DriveTable& table = Table();
    for (size_t i = 0; i < table.below.size(); ++i) {
        Drive* below = table.below[i].get();
        if (below == nullptr) continue;
        // A host path is staged once: drives whose folders lie one inside the other (or
        // are one folder) share their records.
        std::shared_ptr<StagedRecords> records;
        for (size_t j = 0; j < i && !records; ++j) {
            const StagedDrive* other = table.staged[j].get();
            if (other == nullptr) continue;
            const std::string& a = below->Root();
            const std::string& b = table.below[j]->Root();
            if (sys::Inside(a, b) || sys::Inside(b, a)) records = table.staged[j]->Records();
        }
        if (!records) {
            records = std::make_shared<StagedRecords>();
            run.records.push_back(records);
        }
        ImageRoom room;
        if (below->FreeRoom(room)) records->rooms[below->Letter()] = room;
        table.staged[i] = std::make_unique<StagedDrive>(*below, records);
        table.current[i] = table.staged[i].get();
    }
}

void RemoveStagedDrives() {
    DriveTable& table = Table();
    for (size_t i = 0; i < table.below.size(); ++i) {
        table.current[i] = table.below[i].get();
        table.staged[i].reset();
    }
}

}  // namespace host
