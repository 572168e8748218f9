// The drives of a run as its command line names them: host folders and disk images given
// with --drive, and the drives of a DOSBox configuration or a Wine prefix. Image drives
// are opened (and locked) for the run and stand in the configuration as their cache
// folders; the host's commit writes them back.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/imagedrive.h"

namespace host {

struct DriveOptions {
    std::optional<std::string> dosbox;      // --dosbox CONF
    std::optional<std::string> winePrefix;  // --wine-prefix DIR
};

// Puts the drives of a Wine prefix, over them those of a DOSBox configuration, and over
// those the drives of config.drives (--drive wins) into config.drives; a drive that is a
// disk image is opened (with a shared lock when its letter is in `onlyRead`) and replaced
// by its cache folder; read-only drives (CD-ROMs, images without write permission) go
// into config.readOnlyDrives. A drive of a configuration or prefix that lies nowhere, or
// a CD image that is no FAT image, is passed over with a warning, as DOSBox passes over
// what it cannot mount. Status 64 (bad input) or 75 (an image in use) with a message.
RunOutcome MapDrives(const DriveOptions& options, const std::set<char>& onlyRead,
                     HostConfig& config, std::vector<std::string>& warnings);

// The image drives MapDrives opened, in the order of their letters.
std::vector<ImageDrive>& MappedImages();

// True when `folder` is the drive folder (the cache) of a mapped image the run may change.
bool IsWritableImageCache(const std::string& folder);

// The image step of a commit journal: the caches that are the drive folders `folders`
// written into their images (every mapped drive of the same image files with them), as
// CommitImageDrives writes them. `resumed`: the journal was found at a start, and what a
// commit into those images that a kill stopped left is first settled, as
// SettleImageDrives settles it (a warning it gives is shown).
RunOutcome WriteImagesOf(const std::set<std::string>& folders, bool resumed);

// Closes the mapped images and forgets them.
void ReleaseMappedImages();

}  // namespace host
