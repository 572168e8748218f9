// Tumbrel icon resolution: the icon index of an item (stored, by extension, or by the
// program's name matched against the Tumbrel icon names), and its image, out of
// tumbrel.icf or, for Tumbrel's built-in icons, out of the setup's own program file.
#include <cstring>
#include <string>

#include "icons/icons.h"
#include "task/shared.h"
#include "task/task.h"
#include "tumbrel/convert.h"
#include "tumbrel/tumbrel.h"
#include "tumbrel/tumbreltext.h"

namespace {

constexpr LONG IconRecordSize = 746;
constexpr size_t MonoImageSize = 176;
constexpr size_t ColourImageSize = 616;
constexpr size_t MaskOffset = 618;

// Fills the working IconBlock from the record of index (8 or more). False, with the
// block untouched, when the file does not hold the whole record.
bool ReadIconRecord(HFILE file, int16_t index) {
    uint8_t record[IconRecordSize];
    if (_llseek(file, (index - 8) * IconRecordSize, FILE_BEGIN) < 0) return false;
    if (_lread(file, record, IconRecordSize) != static_cast<UINT>(IconRecordSize)) return false;
    IconBlock& icon = Task.WorkIcon;
    if (record[0] == 'M' && record[1] == 'N') {
        std::memcpy(icon.Image, record + 2, MonoImageSize);
        icon.BitCount = 1;
        icon.ImageSize = 304;
    } else {
        std::memcpy(icon.Image, record + 2, ColourImageSize);
        icon.BitCount = 4;
        icon.ImageSize = 744;
    }
    std::memcpy(icon.AndMask, record + MaskOffset, sizeof icon.AndMask);
    return true;
}

// Tumbrel's built-in icons stand for a folder (extension fl0) or a program.
void BuiltInIcon(const ItemEntry& entry) {
    char file[] = "trksetup.exe";
    ExtractExeIcon(file, entry.Extension == "fl0" ? 2 : 1);
}

}  // namespace

void ResolveItemIcon(int row) {
    auto& tables = Task.Tumbrel;
    if (row < 0 || static_cast<size_t>(row) >= tables.ItemTable.size()) return;
    const ItemEntry& entry = tables.ItemTable[static_cast<size_t>(row)];

    int16_t index = entry.IconIndex;
    if (index == -1) {
        index = 0;
        if (!entry.Extension.empty())
            index = static_cast<int16_t>(
                GetPrivateProfileInt("Icon Extensions", entry.Extension.c_str(), 0, TumbrelIni));
        if (index == 0) index = IconIndexByProgram(row);
        if (index >= tables.IconCount) index = 0;
    }

    // The icon file is opened for every item until it fails once; then its message has
    // been shown, and the rest of the run takes the built-in icons instead of prompting
    // and reporting again for each item.
    HFILE file = HFILE_ERROR;
    if (!tables.IconFileFailed) {
        const std::string path = std::string(Task.Setup.TumbrelDir) + "tumbrel.icf";
        OFSTRUCT of{};
        file = OpenFile(path.c_str(), &of, OpenReadMode);
        if (file == HFILE_ERROR) {
            tables.IconFileFailed = true;
            Report("Open Error", "Unable to open %s.  Re-install terminated.", path.c_str());
        }
    }
    // An index beyond the records of the file gets the built-in icon.
    if (index <= 7 || file == HFILE_ERROR || !ReadIconRecord(file, index)) BuiltInIcon(entry);
    if (file != HFILE_ERROR) _lclose(file);
}

int16_t IconIndexByProgram(int row) {
    const auto& table = Task.Tumbrel.ItemTable;
    if (row < 0 || static_cast<size_t>(row) >= table.size()) return 0;
    const ItemEntry& entry = table[static_cast<size_t>(row)];
    if (entry.Extension == "exe") return MatchIconName(entry.Path.c_str());
    // A copy of the whole answer: the text buffer it lies in is reused by any message.
    const char* answer = LookupAssociation(entry.Extension.c_str());
    const std::string program = answer != nullptr ? answer : "!!!";
    if (program == "!!!") return 0;
    return MatchIconName(program.c_str());
}

int16_t MatchIconName(const char* text) {
    const auto& tables = Task.Tumbrel;
    const std::string base = IconBaseName(text != nullptr ? text : "");
    const size_t count = tables.IconCount < 0 ? 0 : static_cast<size_t>(tables.IconCount);
    for (size_t i = 0; i < count && i < tables.IconNames.size(); ++i) {
        std::string name = tables.IconNames[i];
        LowerCaseDos(name);
        if (!name.empty()) name.erase(0, 1);
        if (name == base) return static_cast<int16_t>(i);
    }
    return 0;
}
