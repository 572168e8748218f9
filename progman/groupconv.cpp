// Conversion of the Program Manager groups: each group file listed in progman.ini
// becomes a new folder file, linked from the data directory's root folder, with one
// item for every item marker that a scan of the group file finds and every item of its
// item table that the scan passes over.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "folderfile/folderfile.h"
#include "icons/icons.h"
#include "platform/winapi.h"
#include "progman/progman.h"
#include "task/bytes.h"
#include "task/records.h"
#include "task/shared.h"
#include "task/task.h"

namespace {

constexpr UINT BlockSize = 1000;
constexpr int GroupNameSize = 128;
constexpr uint8_t Marker[4] = {0x0C, 0x00, 0x80, 0x00};

// Positions the group file; false when the position cannot be reached.
bool SeekTo(HFILE file, uint32_t position) {
    if (position > 0x7FFFFFFFu) return false;
    const auto at = static_cast<LONG>(position);
    return _llseek(file, at, FILE_BEGIN) == at;
}

bool ReadWord(HFILE file, uint32_t position, uint16_t& value) {
    uint8_t bytes[2];
    if (!SeekTo(file, position) || _lread(file, bytes, 2) != 2) return false;
    value = GetUWord(bytes);
    return true;
}

// Reads the 129 bytes of a text into its field, as they stand in the file, bytes behind
// the terminator included. A text that the file ends inside ends with the file; one
// without a terminator in its 129 bytes is cut to 128 characters. False when nothing
// at all could be read there.
bool ReadText(HFILE file, uint32_t position, char field[TextFieldSize]) {
    if (!SeekTo(file, position)) return false;
    const UINT got = _lread(file, field, TextFieldSize);
    if (got == 0 || got == LFILE_ERROR || got > TextFieldSize) return false;
    if (std::memchr(field, '\0', got) == nullptr)
        field[got < TextFieldSize ? got : TextFieldSize - 1] = '\0';
    return true;
}

void SetText(char* field, size_t size, const char* text) {
    std::snprintf(field, size, "%s", text);
}

// The bare name of a group file as listed: the part after its last backslash or colon.
const char* BareName(const char* name) {
    const char* bare = name;
    for (const char* c = name; *c != '\0'; ++c)
        if (*c == '\\' || *c == ':') bare = c + 1;
    return bare;
}

// Reads the group's title through the word at offset 22. A group without a title, or
// whose title cannot be read, is named after its file, so that the folder still gets
// a key in [Folder List] and a visible title.
void ReadGroupTitle(HFILE file, const char* groupName) {
    char* title = Task.WorkHeader.Title;
    uint16_t offset = 0;
    if (!ReadWord(file, 22, offset) || !ReadText(file, offset, title)) title[0] = '\0';
    if (title[0] == '\0') SetText(title, TextFieldSize, BareName(groupName));
}

// Converts the item whose marker stands at resume - 12.
void ConvertItem(HFILE file, uint32_t resume) {
    FolderItem& item = Task.WorkItem;
    uint16_t nameOffset = 0;
    uint16_t commandOffset = 0;
    // An item whose offsets or texts lie outside the file cannot be read: it is passed
    // over rather than written with texts that are not there.
    if (!ReadWord(file, resume, nameOffset) || !ReadWord(file, resume + 2, commandOffset) ||
        !ReadText(file, nameOffset, item.Title) || !ReadText(file, commandOffset, item.Third))
        return;

    std::memcpy(item.Path, item.Third, std::strlen(item.Third) + 1);
    char* blank = std::strchr(item.Path, ' ');
    if (blank != nullptr) {
        *blank = '\0';
    } else {
        SetText(item.Third, sizeof item.Third, "NIL");
    }
    RelocateFolderLink(item.Path, sizeof item.Path);
    if (std::strcmp(item.Third, "NIL") != 0) RelocateFolderLink(item.Third, sizeof item.Third);
    SelectItemIcon(item.Path);
    if (AppendFolderItem(Task.NewFolderPath) != 1) {
        ReportLoss("Install Error", "Unable to add group item, '%s'", Task.NewFolderPath);
    }
}

// The item records that the group's item table lists (the count at 32, the offsets
// from 34), in file order, each once. The scan finds an item by the marker 6 bytes into
// its record; the table also gives the items whose record carries other bytes there,
// such as the 32x16 icons of CGA groups (0C 00 40 00). Only a file that begins with
// "PMCC" has an item table, and only one below 64 KB: the table's 16-bit offsets cannot
// name a record beyond, and in a larger file they may stand for one there.
std::vector<uint32_t> ListedItems(HFILE file) {
    std::vector<uint32_t> items;
    uint8_t identifier[4];
    uint16_t count = 0;
    const LONG length = _llseek(file, 0, FILE_END);
    if (length < 0 || length > 0xFFFF || !SeekTo(file, 0) || _lread(file, identifier, 4) != 4 ||
        std::memcmp(identifier, "PMCC", 4) != 0 || !ReadWord(file, 32, count) || count == 0)
        return items;
    const uint32_t tableEnd = 34u + 2u * count;
    std::vector<uint8_t> table(2u * count);
    const UINT got = SeekTo(file, 34) ? _lread(file, table.data(), 2u * count) : 0;
    if (got == LFILE_ERROR) return items;
    // A table that the file ends inside lists the offsets it holds. A record lies after
    // the table; 0 is an empty slot.
    for (UINT i = 0; i + 2 <= got && i + 2 <= table.size(); i += 2) {
        const uint16_t offset = GetUWord(table.data() + i);
        if (offset >= tableEnd) items.push_back(offset);
    }
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

// Scans the whole group file for item markers, block by block. Each block after an
// item starts 12 bytes past that item's marker, so no marker is found twice, and every
// position read moves forward, so the scan ends at the end of the file. Positions are
// 32-bit, for files of any length. An item of the item table whose marker the scan
// does not find is converted where its marker would have been found: before the first
// item the scan finds past it.
void ScanItems(HFILE file) {
    const std::vector<uint32_t> listed = ListedItems(file);
    size_t next = 0;  // the first listed item not yet passed
    // Converts the listed items whose marker would stand before position `before`,
    // except the one whose marker the scan found there.
    auto convertListedBefore = [&](uint64_t before, uint64_t found) {
        for (; next < listed.size() && listed[next] + 6u <= before; ++next)
            if (listed[next] + 6u != found) ConvertItem(file, listed[next] + 18u);
    };

    uint8_t block[BlockSize];
    uint32_t position = 0;
    for (;;) {
        if (!SeekTo(file, position)) break;
        const UINT got = _lread(file, block, BlockSize);
        if (got == 0 || got == LFILE_ERROR || got > BlockSize) break;  // end, or a read error
        // The first marker in the block: its first byte looked for, then the rest.
        UINT match = got;
        for (UINT m = 0; m + 4 <= got;) {
            const void* first = std::memchr(block + m, Marker[0], got - 3 - m);
            if (first == nullptr) break;
            m = static_cast<UINT>(static_cast<const uint8_t*>(first) - block);
            if (std::memcmp(block + m, Marker, 4) == 0) {
                match = m;
                break;
            }
            ++m;
        }
        if (match == got) {
            // The next block starts 3 bytes before this one's end, so that a marker
            // split between the two blocks is found whole in the next one.
            position += got > 3 ? got - 3 : got;
            continue;
        }
        const uint32_t marker = position + match;
        convertListedBefore(marker, marker);
        const uint32_t resume = marker + 12;
        ConvertItem(file, resume);
        position = resume;
    }
    convertListedBefore(UINT64_MAX, UINT64_MAX);
}

void ConvertGroup(const char* groupName) {
    OFSTRUCT record;
    const HFILE file = OpenFile(groupName, &record, OpenReadMode);
    if (file == HFILE_ERROR) {
        Report("Open Error", "Unable to open %s.", groupName);
        return;
    }
    ReadGroupTitle(file, groupName);
    if (CreateFolderFile() == 0) {
        _lclose(file);
        ReportLoss("Install Error", "Failure on new folder");
        return;
    }

    FolderItem& link = Task.WorkItem;
    std::snprintf(link.Title, sizeof link.Title, "%.128s", Task.WorkHeader.Title);
    SetText(link.Path, sizeof link.Path, Task.NewFolderPath);
    SetText(link.Third, sizeof link.Third, "NIL");
    char setupProgram[] = "trksetup.exe";
    if (ExtractExeIcon(setupProgram, 2) != IconExtracted) {
        _lclose(file);
        return;
    }
    char rootFolder[sizeof Task.Setup.Options.DataDir + 16];
    std::snprintf(rootFolder, sizeof rootFolder, "%.*szezizedo.fl1",
                  static_cast<int>(sizeof Task.Setup.Options.DataDir - 1), Task.Setup.Options.DataDir);
    // Without its link the group is lost: a write that fails is reported; an open that
    // fails is not (a missing root folder has been prompted for).
    const int16_t linked = AppendFolderItem(rootFolder);
    if (linked != 1) {
        _lclose(file);
        if (linked == -1) ReportWriteFailure(rootFolder);
        NoteLost();
        return;
    }
    ScanItems(file);
    _lclose(file);
}

}  // namespace

void ConvertProgramGroups() {
    FolderItem& item = Task.WorkItem;
    item.FirstWord = -1;
    item.SecondWord = 0;
    item.ThirdWord = -199;
    item.FourthWord = -199;

    char groupName[GroupNameSize];
    GetPrivateProfileString("Groups", "Group1", "", groupName, GroupNameSize, "progman.ini");
    int number = 2;
    while (groupName[0] != '\0') {
        ConvertGroup(groupName);
        char key[16];
        std::snprintf(key, sizeof key, "Group%i", number);
        GetPrivateProfileString("Groups", key, "", groupName, GroupNameSize, "progman.ini");
        ++number;
    }
}
