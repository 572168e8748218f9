// The drives of a DOSBox configuration (DOSBox, DOSBox-X, DOSBox Staging): what the
// `mount` and `imgmount` lines of its [autoexec] section mount.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/host/drivesource.h"

namespace host {

// Where the paths of a configuration lead.
struct DosboxPlaces {
    std::string current;  // the current directory: relative paths start here, as in DOSBox
    std::string folder;   // the configuration's folder: a relative path found only here
    std::string home;     // "~"
    // Whether a path is there (a folder, or an image file).
    std::function<bool(const std::string&)> exists;
    // The path with its links and dots resolved, "" when it cannot be.
    std::function<std::string(const std::string&)> canonical;
};

// Reads the [autoexec] sections of a configuration's text, in order, up to an `exit`:
//   mount L DIR [-t dir|floppy|cdrom] [options]     a folder (a CD-ROM is read-only)
//   imgmount L FILE... [-t hdd|floppy|iso|cdrom]    the first image (an ISO is a CD-ROM)
//   mount -u L, imgmount -u L                       unmounts L
// Words are split at blanks, a pair of double quotes keeps blanks in one; commands and
// options ignore case; a leading '@' is passed over. In a path `\` separates names as
// `/` does. A relative path is taken from the current directory; one that is not there
// but is there from the configuration's folder is taken from there, with a warning. "~"
// is the home folder. A letter already mounted stays as it is (DOSBox refuses the
// second mount); `-ro` makes a mount read-only. A line that mounts nothing a DOS drive can
// be (a BIOS disk number, an overlay, `-fs none`), or a path that is not there, is passed
// over with a warning, as DOSBox passes it over, and leaves its letter free. A mount of
// the host's root folder or of the home folder itself is left out with a warning: a
// configuration from someone else does not get the whole host (--drive can give it).
// Returns "" or a one-line reason when the configuration mounts no drive (kNoDrives).
inline constexpr const char kNoDrives[] = "it mounts no drive in its [autoexec] section";
std::string ParseDosboxConfig(const std::string& text, const DosboxPlaces& places,
                              DriveSources& drives, std::vector<std::string>& warnings);

// The largest configuration read; a DOSBox configuration is a few kilobytes.
inline constexpr long kDosboxConfigLimit = 1L << 20;

// Reads the configuration file and parses it (relative paths from `current`, "" the
// process's current directory, else from the file's folder; "~" from $HOME). A file that
// is no regular file (a folder, a FIFO, a socket, a device) or is larger than the limit
// is refused before anything is read from it. "" or a one-line reason.
std::string ReadDosboxConfig(const std::string& file, DriveSources& drives,
                             std::vector<std::string>& warnings, const std::string& current = {});

}  // namespace host
