// The drives of a DOSBox configuration (DOSBox, DOSBox-X, DOSBox Staging): what the
// `mount` and `imgmount` lines of its [autoexec] section mount.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/host/drivesource.h"

namespace host {

// Reads the [autoexec] sections of a configuration's text, in order, up to an `exit`:
//   mount L DIR [-t dir|floppy|cdrom] [options]     a folder (a CD-ROM is read-only)
//   imgmount L FILE... [-t hdd|floppy|iso|cdrom]    the first image (an ISO is a CD-ROM)
//   mount -u L, imgmount -u L                       unmounts L
// Words are split at blanks, a pair of double quotes keeps blanks in one; commands and
// options ignore case; a leading '@' is passed over. A relative path is taken from
// `folder`, "~" from `home`. A letter already mounted stays as it is (DOSBox refuses the
// second mount); `-ro` makes a mount read-only. A line that mounts nothing a DOS drive can
// be (a BIOS disk number, an overlay, `-fs none`), or a path for which `exists` is false,
// is passed over with a warning, as DOSBox passes it over, and leaves its letter free.
// Returns "" or a one-line reason when the configuration mounts no drive.
std::string ParseDosboxConfig(const std::string& text, const std::string& folder,
                              const std::string& home,
                              const std::function<bool(const std::string&)>& exists,
                              DriveSources& drives, std::vector<std::string>& warnings);

// Reads the configuration file and parses it (relative paths from its folder, "~" from
// $HOME, a path that is there a folder or a file). "" or a one-line reason.
std::string ReadDosboxConfig(const std::string& file, DriveSources& drives,
                             std::vector<std::string>& warnings);

}  // namespace host
