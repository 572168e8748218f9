// Where a DOS drive comes from when a DOSBox configuration or a Wine prefix names it: a
// host folder or a disk image, as the --drive option takes it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace host {

struct DriveSource {
    std::string path;       // a host folder, or a disk image ("disk.img", "disk.img@2")
    bool readOnly = false;  // every write fails with access denied
    bool cdrom = false;     // mounted as a CD-ROM (read-only too)
};

// Drive letter (upper case) -> where it comes from.
using DriveSources = std::map<char, DriveSource>;

}  // namespace host
