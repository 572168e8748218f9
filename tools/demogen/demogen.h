// The demo installation: a C: drive holding a Windows 3.x directory with its profiles,
// Program Manager groups, NE programs with icons of their own, documents, a DOS
// program, an item whose program is missing, the shell's three files and a Tumbrel
// installation; and the script of a user who chooses all three options of the setup.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace demogen {

enum class TumbrelVersion {
    Text,   // 3.1 to 3.2a: text folders; the setup's version dialog asks
    V33,    // 3.3: binary folders without icons
    V34,    // 3.4: binary folders in the new layout
};

// "3.2" (also "3.1", "3.2a", "text"), "3.3" or "3.4"; false for anything else.
bool ParseTumbrelVersion(const std::string& text, TumbrelVersion& version);

struct Options {
    std::filesystem::path out;  // made; must be absent or empty
    TumbrelVersion tumbrel = TumbrelVersion::Text;
};

// One image of an icon group: a picture name (pictures.h) and its bits per pixel.
struct DemoImage {
    std::string picture;
    int bitCount;
};

struct DemoIconGroup {
    std::string name;
    std::vector<DemoImage> images;
};

// An NE program of the demo.
struct DemoProgram {
    std::string dosPath;  // such as C:\WINDOWS\NOTEPAD.EXE
    std::vector<DemoIconGroup> groups;
};

struct DemoGroupItem {
    std::string name;
    std::string command;
    std::string picture;  // the icon the group file carries (a picture name)
};

struct DemoGroup {
    std::string title;
    std::string dosPath;   // the group file
    std::string listedAs;  // its value in progman.ini [Groups]
    std::vector<DemoGroupItem> items;
};

// What the demo holds, for the generator and its tests.
const std::vector<DemoProgram>& Programs();
const std::vector<DemoGroup>& Groups();

// Host path of a DOS path of the demo's C: drive: out/c/WINDOWS/NOTEPAD.EXE.
std::filesystem::path HostPath(const std::filesystem::path& out, const std::string& dosPath);

// Writes the demo into options.out: out/c is the C: drive, out/script.txt the scripted
// user. Returns false with a message when the folder cannot be made or written.
bool Generate(const Options& options, std::string& error);

}  // namespace demogen
