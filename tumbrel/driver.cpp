// The Tumbrel conversion driver: the Tumbrel directory and version, the folder keys and
// icon names of tumbrel.ini, a converter per folder, and the carry-over of the folder
// list to zezizedo.ini.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "task/shared.h"
#include "task/task.h"
#include "tumbrel/convert.h"
#include "tumbrel/tumbrel.h"
#include "tumbrel/tumbreltext.h"

namespace {

constexpr int KeyListSize = 3000;
constexpr int FolderValueSize = 20;
constexpr int IconNameSize = 128;

}  // namespace

std::string ReadFolderValue(int keyIndex) {
    const auto& keys = Task.Tumbrel.FolderKeys;
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= keys.size()) return {};
    char value[FolderValueSize] = {};
    GetPrivateProfileString("Folder List", keys[keyIndex].c_str(), "", value, FolderValueSize,
                            TumbrelIni);
    value[FolderValueSize - 1] = '\0';
    return value;
}

bool TakeFolderValue(int keyIndex, std::string& value) {
    value = ReadFolderValue(keyIndex);
    if (value.empty()) return false;
    if (!IsBareFolderName(value)) {
        Report("Install Error", "Invalid folder file name %s.", value.c_str());
        return false;
    }
    return true;
}

namespace {

// The files the setup copies into the data directory before any conversion.
bool IsSetupFile(const std::string& name) {
    return name == "zezizedo.fl1" || name == "zezizedo.icl";
}

}  // namespace

void PlanFolderNames() {
    auto& renamed = Task.Tumbrel.RenamedFolders;
    renamed.clear();
    std::set<std::string> names;  // every converted name of the list
    const int keyCount = static_cast<int>(Task.Tumbrel.FolderKeys.size());
    for (int k = 0; k < keyCount; ++k) {
        const std::string value = ReadFolderValue(k);
        if (!value.empty() && IsBareFolderName(value)) names.insert(ConvertedFolderName(value));
    }
    if (std::none_of(names.begin(), names.end(), IsSetupFile)) return;

    // The names taken in the data directory: one search, as for a new folder.
    std::set<std::string> taken = names;
    const std::string pattern = std::string(Task.Setup.Options.DataDir) + "tumb????.fl1";
    find_t found;
    for (unsigned status = _dos_findfirst(pattern.c_str(), _A_NORMAL, &found); status == 0;
         status = _dos_findnext(&found)) {
        std::string name(found.name, strnlen(found.name, sizeof found.name));
        LowerCaseDos(name);
        taken.insert(name);
    }
    int number = 0;
    for (const std::string& name : names) {
        if (!IsSetupFile(name)) continue;
        std::string free;
        for (; number < 10000 && free.empty(); ++number) {
            char candidate[16];
            std::snprintf(candidate, sizeof candidate, "tumb%04d.fl1", number);
            if (taken.count(candidate) == 0) free = candidate;
        }
        renamed[name] = free;
    }
}

std::string DataDirFolderName(const std::string& value) {
    const std::string name = ConvertedFolderName(value);
    const auto& renamed = Task.Tumbrel.RenamedFolders;
    const auto it = renamed.find(name);
    return it != renamed.end() ? it->second : name;
}

void ReleaseItemTable() {
    Task.Tumbrel.ItemTable.clear();
    Task.Tumbrel.ItemTable.shrink_to_fit();
}

namespace {

// The key list of [Folder List] into list; the number of characters returned. A list
// cut to its buffer may be cut inside a name or before one, so the list is read whole
// only when a buffer twice as large gives the same answer; until then the buffer grows.
int ReadKeyList(std::vector<char>& list) {
    constexpr int MaxListSize = 1 << 29;
    auto read = [](std::vector<char>& buffer) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        const int count = GetPrivateProfileString("Folder List", nullptr, "", buffer.data(),
                                                  static_cast<int>(buffer.size()), "tumbrel.INI");
        return count < 0 ? 0 : std::min(count, static_cast<int>(buffer.size()));
    };
    list.assign(KeyListSize, '\0');
    int count = read(list);
    while (list.size() <= MaxListSize / 2) {
        std::vector<char> larger(list.size() * 2);
        const int more = read(larger);
        if (more == count) break;
        list.swap(larger);
        count = more;
    }
    return count;
}

}  // namespace

void ReadFolderKeys() {
    auto& keys = Task.Tumbrel.FolderKeys;
    keys.clear();
    std::vector<char> list;
    const int count = ReadKeyList(list);
    // The list ends at its first empty name or after the last character returned.
    int at = 0;
    while (at < count && list[at] != '\0') {
        const size_t length = strnlen(list.data() + at, static_cast<size_t>(count - at));
        keys.emplace_back(list.data() + at, length);
        at += static_cast<int>(length) + 1;
    }
}

void ReadIconNames() {
    auto& tables = Task.Tumbrel;
    tables.IconNames.clear();
    auto count = static_cast<int16_t>(GetPrivateProfileInt("Icons", "Icon Count", 0, TumbrelIni));
    // A negative count names no icon.
    if (count < 0) count = 0;
    tables.IconCount = count;
    tables.IconNames.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char name[IconNameSize] = {};
        const std::string key = std::to_string(i);
        GetPrivateProfileString("Icons", key.c_str(), "dos", name, IconNameSize, TumbrelIni);
        name[IconNameSize - 1] = '\0';
        tables.IconNames.emplace_back(name);
    }
}

void CarryOverFolderList() {
    const auto& keys = Task.Tumbrel.FolderKeys;
    for (size_t k = 0; k < keys.size(); ++k) {
        const std::string value = ReadFolderValue(static_cast<int>(k));
        // A value that is not a bare name was refused by its converter and is not
        // listed either: the shell would look for it outside the data directory.
        if (value.empty() || !IsBareFolderName(value)) continue;
        // A folder that found no free name was not converted, and names no file.
        const std::string name = DataDirFolderName(value);
        if (name.empty()) continue;
        WriteProfileEntry("Folder List", keys[k].c_str(), name.c_str(), TroskIni);
    }
}

void ConvertTumbrelSystem() {
    SetupContext& setup = Task.Setup;
    GetPrivateProfileString("Tumbrel Directory", "path", "", setup.TumbrelDir,
                            sizeof setup.TumbrelDir, TumbrelIni);
    setup.TumbrelDir[sizeof setup.TumbrelDir - 1] = '\0';

    if (setup.TumbrelDir[0] == '\0') {
        NoteFailure("Error converting old tumbrel system.");
        MessageBox(setup.MainWindow, "Error converting old tumbrel system.", "Install Error",
                   MB_OK | MB_ICONEXCLAMATION);
        setup.Options.VersionCode = TumbrelNone;
    }
    if (setup.Options.VersionCode < TumbrelV31) {
        NoteFailure("Unable to convert Tumbrel version 3.0 and earlier.");
        MessageBox(setup.MainWindow, "Unable to convert Tumbrel version 3.0 and earlier.",
                   "Install Error", MB_OK | MB_ICONEXCLAMATION);
        return;
    }

    const int16_t version = setup.Options.VersionCode;
    if (version != TumbrelV31 && version != TumbrelV33 && version != TumbrelV34) return;

    SetBusyCursor(setup.MainWindow);
    ReadFolderKeys();
    PlanFolderNames();
    if (version != TumbrelV34) ReadIconNames();
    const int keyCount = static_cast<int>(Task.Tumbrel.FolderKeys.size());
    for (int k = 0; k < keyCount; ++k) {
        if (version == TumbrelV31)
            ConvertTextFolder(k, TumbrelV31);
        else if (version == TumbrelV33)
            ConvertBinaryFolder(k);
        else
            CopyBinaryFolder(k);
    }
    CarryOverFolderList();
    RestoreBusyCursor();
}
