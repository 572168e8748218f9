// Tumbrel 3.3 and 3.4 folder files: records of the new layout. A 3.3 file has no icon
// blocks, so each item gets its icon resolved; a 3.4 file is copied record by record
// with only the item paths lower-cased and relocated.
#include <cstring>
#include <string>

#include "folderfile/folderfile.h"
#include "task/shared.h"
#include "task/task.h"
#include "tumbrel/convert.h"
#include "tumbrel/tumbrel.h"
#include "tumbrel/tumbreltext.h"

namespace {

// A text field read from a file ends at its first zero byte or with the field.
std::string FieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// Reads one whole record. 1: read; 0: the file ends before the record is whole (a
// record cut short is not an item); -1: the read failed.
int ReadRecord(HFILE file, uint8_t* buffer, UINT size) {
    const UINT count = _lread(file, buffer, size);
    if (count == LFILE_ERROR) return -1;
    return count == size ? 1 : 0;
}

}  // namespace

void StoreItemEntry(int row) {
    if (row < 0) return;
    auto& table = Task.Tumbrel.ItemTable;
    if (static_cast<size_t>(row) >= table.size()) table.resize(static_cast<size_t>(row) + 1);
    ItemEntry& entry = table[static_cast<size_t>(row)];
    const FolderItem& item = Task.WorkItem;
    entry.Path = FieldText(item.Path, sizeof item.Path);
    entry.Title = FieldText(item.Title, sizeof item.Title);
    entry.Third = FieldText(item.Third, sizeof item.Third);
    entry.ThirdWord = item.ThirdWord;
    entry.FourthWord = item.FourthWord;
    entry.IconIndex = item.FirstWord;
    entry.SecondWord = item.SecondWord;
}

void ConvertBinaryFolder(int keyIndex) {
    std::string value;
    if (!TakeFolderValue(keyIndex, value)) return;

    HFILE file = OpenListedFolder(value);
    if (file == HFILE_ERROR) return;
    uint8_t header[FolderHeaderSize];
    if (ReadRecord(file, header, FolderHeaderSize) != 1) {
        _lclose(file);
        Report("Install Error", "Unable to read %s.", value.c_str());
        return;
    }
    DecodeFolderHeader(header, Task.WorkHeader);

    auto& table = Task.Tumbrel.ItemTable;
    table.clear();
    for (int n = 0;; ++n) {
        uint8_t item[FolderItemSize];
        const int got = ReadRecord(file, item, FolderItemSize);
        if (got == -1) {
            _lclose(file);
            ReleaseItemTable();
            Report("Install Error", "Unable to read %s.", value.c_str());
            return;
        }
        if (got == 0) break;
        DecodeFolderItem(item, Task.WorkItem);
        StoreItemEntry(n);
        table[static_cast<size_t>(n)].Extension = ExtensionOf(table[static_cast<size_t>(n)].Path);
    }
    _lclose(file);

    std::string output;
    file = CreateConvertedFolder(value, output);
    if (file == HFILE_ERROR) return;
    WriteConvertedFolder(file, header, TumbrelV33, output);
}

void CopyBinaryFolder(int keyIndex) {
    std::string value;
    if (!TakeFolderValue(keyIndex, value)) return;

    const std::string source = std::string(Task.Setup.TumbrelDir) + value;
    OFSTRUCT of{};
    HFILE in = OpenFile(source.c_str(), &of, OpenReadMode);
    if (in == HFILE_ERROR) {
        Report("Open Error", "Unable to open %s.", source.c_str());
        return;
    }
    // The header is read before the output is made, so that a file too short to be a
    // folder leaves no empty output behind.
    uint8_t header[FolderHeaderSize];
    if (ReadRecord(in, header, FolderHeaderSize) != 1) {
        _lclose(in);
        Report("Install Error", "Unable to read %s.", source.c_str());
        return;
    }
    DecodeFolderHeader(header, Task.WorkHeader);

    const std::string name = DataDirFolderName(value);
    const std::string output = std::string(Task.Setup.Options.DataDir) +
                               (name.empty() ? ConvertedFolderName(value) : name);
    HFILE out = name.empty() ? HFILE_ERROR : OpenFile(output.c_str(), &of, OpenCreateMode);
    if (out == HFILE_ERROR) {
        ReportLoss("Open Error", "Unable to open %s.", output.c_str());
        _lclose(in);
        return;
    }
    bool written = WriteAll(out, header, FolderHeaderSize);
    LONG length = written ? static_cast<LONG>(FolderHeaderSize) : 0;

    while (written) {
        // The item and its icon block side by side, written back in one call.
        uint8_t record[FolderItemRecordSize];
        uint8_t* item = record;
        uint8_t* icon = record + FolderItemSize;
        int got = ReadRecord(in, item, FolderItemSize);
        if (got == 1) got = ReadRecord(in, icon, IconBlockSize);
        if (got == -1) Report("Install Error", "Unable to read %s.", source.c_str());
        // Only whole pairs of item and icon block are items.
        if (got != 1) break;
        DecodeFolderItem(item, Task.WorkItem);
        DecodeIconBlock(icon, Task.WorkIcon);
        // Lower-cased and relocated; a path that fills its field without a terminator
        // loses its last character.
        RelocateFolderLink(Task.WorkItem.Path, TextFieldSize);
        EncodeFolderItem(Task.WorkItem, item);
        written = WriteAll(out, record, FolderItemRecordSize);
        if (written) length += static_cast<LONG>(FolderItemRecordSize);
    }
    _lclose(in);
    NoteConvertedFolder(length);
    if (!CloseFolderFile(out, written, length)) ReportWriteFailure(output.c_str());
}
