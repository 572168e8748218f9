// mkdist OUTDIR: writes the distribution files of the setup into OUTDIR:
//   trksetup.exe   an NE module whose icon groups are the program's own icons, in the
//                  order of its resource table ("ZEZIZEDO", "DOS", "TUMBREL"), so that
//                  the program's icon numbers 0, 1 and 2 can be read out of it;
//   zezizedo.icl   the shell's icon library, an NE module of icons;
//   zezizedo.fl1   the root folder: a folder file with the new-folder header alone.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "setup/setup.h"
#include "task/records.h"
#include "tools/mkdist/shell_icons.h"
#include "tools/nemodule/nemodule.h"

namespace {

const char kRootFolderTitle[] = "Trosk Manager";

nemodule::IconGroup GroupFromArt(const char* name, const char* art) {
    nemodule::IconGroup group;
    group.name = name;
    group.images.push_back(nemodule::IconFromPixelArt(art, 4));
    return group;
}

std::vector<uint8_t> ProgramFile() {
    std::vector<nemodule::IconGroup> groups;
    for (int i = 0; i < TrksetupResources.iconCount; ++i) {
        groups.push_back(
            GroupFromArt(TrksetupResources.icons[i].name, TrksetupResources.icons[i].pixels));
    }
    nemodule::BuildOptions options;
    options.moduleName = "TRKSETUP";
    return nemodule::BuildNeModule(groups, options);
}

// The library begins with the shell's emblem, a folder and a program, then the shell's
// own pictures.
std::vector<uint8_t> IconLibrary() {
    std::vector<nemodule::IconGroup> groups;
    const IconResource* own = TrksetupResources.icons;
    groups.push_back(GroupFromArt("ZEZIZEDO", own[0].pixels));
    groups.push_back(GroupFromArt("FOLDER", own[2].pixels));
    groups.push_back(GroupFromArt("PROGRAM", own[1].pixels));
    for (int i = 0; i < ShellLibraryIconCount; ++i) {
        groups.push_back(GroupFromArt(ShellLibraryIcons[i].name, ShellLibraryIcons[i].pixels));
    }
    nemodule::BuildOptions options;
    options.moduleName = "ZEZIZEDO";
    return nemodule::BuildNeModule(groups, options);
}

void SetText(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::snprintf(field, size, "%s", text);
}

// A folder without items: the header of a new folder and nothing else.
std::vector<uint8_t> RootFolder() {
    FolderHeader header{};
    SetText(header.Title, sizeof header.Title, kRootFolderTitle);
    SetText(header.Code, sizeof header.Code, "G");
    SetText(header.Text, sizeof header.Text, "NIL");
    SetText(header.ShortText, sizeof header.ShortText, "NIL");
    header.FirstNumber = 420;
    header.SecondNumber = 230;
    const int16_t words[10] = {-1, -1, 0, 0, 1, 1, 0, 1, 0, 1};
    for (int i = 0; i < 10; ++i) header.Words[i] = words[i];
    std::vector<uint8_t> bytes(FolderHeaderSize);
    EncodeFolderHeader(header, bytes.data());
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkdist OUTDIR\n");
        return 64;
    }
    const std::string dir = argv[1];
    struct Output {
        const char* name;
        std::vector<uint8_t> bytes;
    } outputs[] = {
        {"trksetup.exe", ProgramFile()},
        {"zezizedo.icl", IconLibrary()},
        {"zezizedo.fl1", RootFolder()},
    };
    for (const Output& output : outputs) {
        const std::string path = dir + "/" + output.name;
        if (!nemodule::WriteBytes(path, output.bytes)) {
            std::fprintf(stderr, "mkdist: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
