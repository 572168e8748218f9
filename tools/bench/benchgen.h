// Synthetic Windows installations for the benchmarks of whole setup runs: Program
// Manager groups over 64 NE programs with a 32x32 icon each, the profiles, the shell's
// files in C:\WINDOWS, the distribution folder as drive A:, a Tumbrel desk of text
// folders, and the scripted user that answers the setup's dialogs. Beside the drives it
// writes the manifest the floor program reads and a copy of the profiles, so that a run
// can be repeated on the same files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace benchgen {

struct Shape {
    int groups = 0;             // Program Manager groups
    int itemsPerGroup = 0;      // items of each group, over the 64 programs in turn
    bool hugeIconGroup = false; // the items use a program whose icon group claims 65,535 entries
    bool tumbrel = false;       // a Tumbrel desk; the setup converts it instead of the groups
    int tumbrelFolders = 0;     // folders of the desk
    int tumbrelItems = 50;      // items of each Tumbrel folder
    size_t winIniBytes = 0;     // win.ini padded to at least this many bytes
};

// The layout under root:
//   c/          drive C: (C:\WINDOWS, C:\PROGS the programs, C:\GROUPS the group files,
//               C:\TUMBREL the Tumbrel desk); the setup's data directory is C:\TROSK
//   a/          drive A:, a copy of the distribution folder
//   script.txt  the scripted user
//   floor.txt   the floor program's manifest (see floor.cpp)
//   floor/      where the floor program creates its folder files
//   pristine/   the profiles as generated
struct Installation {
    std::filesystem::path root;
    Shape shape;
    int items() const { return shape.groups * shape.itemsPerGroup; }
    std::filesystem::path c() const { return root / "c"; }
    std::filesystem::path a() const { return root / "a"; }
    std::filesystem::path script() const { return root / "script.txt"; }
    std::filesystem::path manifest() const { return root / "floor.txt"; }
    std::filesystem::path floorOut() const { return root / "floor"; }
    std::filesystem::path dataDir() const { return root / "c" / "TROSK"; }
};

// Writes the installation into root (made; must be absent or empty) with the
// distribution files of distDir. False with a message on an error.
bool Generate(const std::filesystem::path& root, const Shape& shape,
              const std::filesystem::path& distDir, Installation& out, std::string& error);

// Undoes a run: removes the data directory and the floor's folder files and puts the
// profiles back as generated. False with a message on an error.
bool Reset(const Installation& installation, std::string& error);

// Bytes of the folder files a complete conversion of the groups leaves in the data
// directory (each group's header and items, without the root folder).
size_t ExpectedGroupFolderBytes(const Installation& installation);

}  // namespace benchgen
