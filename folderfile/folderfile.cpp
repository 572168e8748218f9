#include "folderfile/folderfile.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/winapi.h"
#include "task/records.h"
#include "task/shared.h"
#include "task/task.h"

namespace {

constexpr UINT AppendFlags = OF_WRITE | OF_SHARE_EXCLUSIVE | OF_PROMPT | OF_CANCEL;
constexpr int FolderNumbers = 10000;
constexpr size_t PathCapacity = sizeof(Task.NewFolderPath);  // 127 characters

// The number of a folder file's name "FLDnnnn.FL1", -1 for any other name.
int FolderNumberOf(const char* name) {
    // Compared character by character: the search hands over every name of the folder.
    static constexpr char Shape[] = "FLD####.FL1";
    for (int i = 0; i < 11; ++i)
        if (Shape[i] != '#' && name[i] != Shape[i]) return -1;
    if (name[11] != '\0') return -1;
    int number = 0;
    for (int i = 3; i < 7; ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

void SetText(char* field, size_t size, const char* text) {
    std::snprintf(field, size, "%s", text);
}

}  // namespace

int16_t CreateFolderFile() {
    const char* dataDir = Task.Setup.Options.DataDir;
    // A path that does not fit NewFolderPath is refused before anything is written.
    const size_t dirLength = strnlen(dataDir, sizeof Task.Setup.Options.DataDir);
    if (dirLength + std::strlen("fld0000.fl1") >= PathCapacity) return 0;

    // The lowest number whose folder file is not there: one search of the data
    // directory, whatever was made or removed there since the last folder.
    static bool taken[FolderNumbers];
    std::memset(taken, 0, sizeof taken);
    char candidate[PathCapacity];
    std::snprintf(candidate, sizeof candidate, "%.*sfld????.fl1", static_cast<int>(dirLength), dataDir);
    find_t found;
    for (unsigned status = _dos_findfirst(candidate, _A_NORMAL, &found); status == 0;
         status = _dos_findnext(&found)) {
        const int number = FolderNumberOf(found.name);
        if (number >= 0) taken[number] = true;
    }
    int number = 0;
    while (number < FolderNumbers && taken[number]) ++number;
    // When every number is taken there is no free name.
    if (number == FolderNumbers) return 0;
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04d", number);
    std::snprintf(candidate, sizeof candidate, "%.*sfld%s.fl1", static_cast<int>(dirLength),
                  dataDir, digits);
    OFSTRUCT record;
    const HFILE file = OpenFile(candidate, &record, OpenCreateMode);
    if (file == HFILE_ERROR) return 0;

    FolderHeader& header = Task.WorkHeader;
    SetText(header.Code, sizeof header.Code, "G");
    SetText(header.Text, sizeof header.Text, "NIL");
    SetText(header.ShortText, sizeof header.ShortText, "NIL");
    header.FirstNumber = 420;
    header.SecondNumber = 230;
    static const int16_t words[10] = {-1, -1, 0, 0, 1, 1, 0, 1, 0, 1};
    std::memcpy(header.Words, words, sizeof words);

    uint8_t image[FolderHeaderSize];
    EncodeFolderHeader(header, image);
    // A header cut short is no folder: the file is emptied again and not listed.
    if (!CloseFolderFile(file, WriteAll(file, image, FolderHeaderSize), 0)) return 0;

    // The key is the title up to its terminator, at most 128 characters.
    char key[TextFieldSize];
    std::memcpy(key, header.Title, TextFieldSize - 1);
    key[TextFieldSize - 1] = '\0';
    char bareName[16];
    std::snprintf(bareName, sizeof bareName, "fld%s.fl1", digits);
    // An empty title is no key: the folder is then made but not listed.
    if (key[0] != '\0') WriteProfileEntry("Folder List", key, bareName, "zezizedo.INI");

    SetText(Task.NewFolderPath, sizeof Task.NewFolderPath, candidate);
    ++Task.Summary.Folders;
    return 1;
}

bool WriteWorkItem(HFILE file) {
    // The item and its icon block in one write: one record, one call.
    uint8_t record[FolderItemRecordSize];
    EncodeFolderItem(Task.WorkItem, record);
    EncodeIconBlock(Task.WorkIcon, record + FolderItemSize);
    return WriteAll(file, record, FolderItemRecordSize);
}

int16_t AppendFolderItem(const char* path) {
    OFSTRUCT record;
    const HFILE file = OpenFile(path, &record, AppendFlags);
    if (file == HFILE_ERROR) return 0;
    // Written only at the end, where it cannot overwrite a record; an item cut short is
    // cut off again, so the file keeps whole items.
    const LONG end = _llseek(file, 0, FILE_END);
    if (end == -1) {
        _lclose(file);
        return -1;
    }
    if (!CloseFolderFile(file, WriteWorkItem(file), end)) return -1;
    ++Task.Summary.Items;
    return 1;
}

void NoteConvertedFolder(LONG wholeLength) {
    ++Task.Summary.Folders;
    if (wholeLength >= static_cast<LONG>(FolderHeaderSize))
        Task.Summary.Items += static_cast<int>((wholeLength - static_cast<LONG>(FolderHeaderSize)) /
                                               static_cast<LONG>(FolderItemRecordSize));
}

bool CloseFolderFile(HFILE file, bool written, LONG wholeLength) {
    if (!written) CutFileAt(file, wholeLength);
    return _lclose(file) != HFILE_ERROR && written;
}

void RelocateFolderLink(char* text, int size) {
    if (text == nullptr || size <= 0) return;
    const auto capacity = static_cast<size_t>(size);
    // A text without a terminator inside its field is cut to the field.
    if (strnlen(text, capacity) == capacity) text[capacity - 1] = '\0';
    LowerCaseDos(text);

    const char* link = std::strstr(text, ".fl0");
    if (link == nullptr) return;

    const char* backslash = std::strrchr(text, '\\');
    const char* name = backslash != nullptr ? backslash + 1 : text;
    // The name the link takes: ".fl1" where the first ".fl0" lies in it (one in a
    // directory name leaves it as it is), or the free name of a Tumbrel folder that
    // would have taken a file the setup copied.
    std::string relocated = name;
    if (link >= name) relocated[static_cast<size_t>(link - name) + 3] = '1';
    const auto& renamed = Task.Tumbrel.RenamedFolders;
    if (const auto it = renamed.find(relocated); it != renamed.end() && !it->second.empty())
        relocated = it->second;
    const char* dataDir = Task.Setup.Options.DataDir;
    const size_t dirLength = strnlen(dataDir, sizeof Task.Setup.Options.DataDir);
    // A relocated link that would not fit its field is refused: the text stays as it is
    // (lower-cased) rather than being cut into a path that names another file.
    if (dirLength + relocated.size() >= capacity) return;

    std::memcpy(text, dataDir, dirLength);
    std::memcpy(text + dirLength, relocated.c_str(), relocated.size() + 1);
}
