// Tumbrel 3.1 to 3.2a text folders: "@"-separated fields, a header of four fields and
// four fields per item, converted into a folder file in the data directory.
#include <cstring>
#include <string>
#include <vector>

#include "folderfile/folderfile.h"
#include "task/shared.h"
#include "task/task.h"
#include "tumbrel/convert.h"
#include "tumbrel/tumbrel.h"
#include "tumbrel/tumbreltext.h"

namespace {

// One read takes at most this many bytes, so text past the first 5000 bytes of a folder yields no
// items.
constexpr UINT TextFolderSize = 5000;

// The characters of text into a field of size bytes with its terminator, cut to fit;
// the bytes behind the terminator keep what the working record holds.
void PutField(char* field, size_t size, const std::string& text) {
    // One byte is kept for the terminator, so size has to be at least 1: with size 4, "abcdef" is
    // stored as "abc" and a zero.
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// A field past the end reads as empty, so a last item that is cut short still becomes a row.
std::string FieldAt(const std::vector<std::string>& fields, size_t i) {
    return i < fields.size() ? fields[i] : std::string();
}

}  // namespace

// Shared with the 3.3 converter.
HFILE OpenListedFolder(const std::string& value) {
    // The two parts are joined as they stand, so TumbrelDir has to bring its own trailing
    // backslash.
    const std::string source = std::string(Task.Setup.TumbrelDir) + value;
    OFSTRUCT of{};
    const HFILE file = OpenFile(source.c_str(), &of, OpenReadMode);
    if (file == HFILE_ERROR) Report("Open Error", "Unable to open %s.", value.c_str());
    return file;
}

HFILE CreateConvertedFolder(const std::string& value, std::string& output) {
    // DataDir lower-cased, as ConvertedFolderPath makes it, and the name planned.
    const std::string name = DataDirFolderName(value);
    output = ConvertedFolderPath(Task.Setup.Options.DataDir, "") + name;
    OFSTRUCT of{};
    // An empty name means that no free name was found; output is then only the directory, so no
    // open is tried.
    const HFILE file = name.empty() ? HFILE_ERROR : OpenFile(output.c_str(), &of, OpenCreateMode);
    if (file == HFILE_ERROR) {
        ReportLoss("Open Error", "Unable to open %s.", value.c_str());
        // The caller returns without reaching WriteConvertedFolder, which would otherwise drop the
        // rows.
        ReleaseItemTable();
    }
    return file;
}

void WriteConvertedFolder(HFILE file, const uint8_t* header, int16_t versionCode,
                          const std::string& output) {
    auto& table = Task.Tumbrel.ItemTable;
    bool written = WriteAll(file, header, FolderHeaderSize);
    // Counts whole records only: if the third item fails, length stays at the header plus two item
    // records, and CloseFolderFile gets that figure.
    LONG length = written ? static_cast<LONG>(FolderHeaderSize) : 0;
    for (size_t i = 0; written && i < table.size(); ++i) {
        // The row goes out through the shared Task.WorkItem, so it has to be filled before its
        // path is relocated and written. The icon is resolved from the table row, whose path is
        // still as Tumbrel stored it.
        FillFolderItem(static_cast<int>(i), versionCode);
        ResolveItemIcon(static_cast<int>(i));
        // Lower-cases the path as well.
        RelocateFolderLink(Task.WorkItem.Path, TextFieldSize);
        written = WriteWorkItem(file);
        if (written) length += static_cast<LONG>(FolderItemRecordSize);
        ItemEntry& entry = table[i];
        // Released only now, because ResolveItemIcon may still match the icon by the row's path.
        entry.Path = std::string();
        entry.Title = std::string();
        entry.Third = std::string();
    }
    ReleaseItemTable();
    NoteConvertedFolder(length);
    if (!CloseFolderFile(file, written, length)) ReportWriteFailure(output.c_str());
}

// Works on the shared Task.WorkItem; a row outside the table leaves it as it was.
void FillFolderItem(int row, int16_t versionCode) {
    const auto& table = Task.Tumbrel.ItemTable;
    if (row < 0 || static_cast<size_t>(row) >= table.size()) return;
    const ItemEntry& entry = table[static_cast<size_t>(row)];
    FolderItem& item = Task.WorkItem;
    // PutField leaves the bytes behind the terminator alone, so without clearing, the tail of the
    // previous item's longer text would stay in this record.
    std::memset(item.Title, 0, sizeof item.Title);
    std::memset(item.Path, 0, sizeof item.Path);
    std::memset(item.Third, 0, sizeof item.Third);
    PutField(item.Path, sizeof item.Path, entry.Path);
    PutField(item.Title, sizeof item.Title, entry.Title);
    // Text folders carry neither word, so both get -199, and a third field of exactly "99" becomes
    // "NIL". From 3.3 on, the stored values pass through unchanged.
    if (versionCode < TumbrelV33) {
        item.ThirdWord = -199;
        item.FourthWord = -199;
        PutField(item.Third, sizeof item.Third, entry.Third == "99" ? "NIL" : entry.Third);
    } else {
        item.ThirdWord = entry.ThirdWord;
        item.FourthWord = entry.FourthWord;
        PutField(item.Third, sizeof item.Third, entry.Third);
    }
    // The row's own icon index serves ResolveItemIcon alone and is not written to the item.
    item.FirstWord = -1;
    item.SecondWord = 0;
}

// Reads and splits the source completely before the output is created, so a failed read leaves no
// new file behind.
void ConvertTextFolder(int keyIndex, int16_t versionCode) {
    std::string value;
    if (!TakeFolderValue(keyIndex, value)) return;

    HFILE file = OpenListedFolder(value);
    if (file == HFILE_ERROR) return;
    std::vector<char> text(TextFolderSize);
    const UINT count = _lread(file, text.data(), TextFolderSize);
    _lclose(file);
    // Has to come before the length is clamped below, where the error value, the largest UINT,
    // would pass for a full buffer.
    if (count == LFILE_ERROR) {
        Report("Install Error", "Unable to read %s.", value.c_str());
        return;
    }

    const std::vector<std::string> fields =
        SplitTextFolder(text.data(), count < TextFolderSize ? count : TextFolderSize);
    const std::string title = FieldAt(fields, 0);
    const std::string code = FieldAt(fields, 1);
    const std::string first = FieldAt(fields, 2);
    const std::string second = FieldAt(fields, 3);

    auto& table = Task.Tumbrel.ItemTable;
    table.clear();
    // Items start after the four header fields. Ten fields give rows at 4 and 8; the second has a
    // path and title, icon index 0 and an empty third text.
    for (size_t f = 4; f < fields.size(); f += 4) {
        ItemEntry entry;
        entry.Path = fields[f];
        entry.Extension = ExtensionOf(entry.Path);
        entry.Title = FieldAt(fields, f + 1);
        entry.IconIndex = ReadTumbrelNumber(FieldAt(fields, f + 2));
        // With -1, ResolveItemIcon looks for an icon by extension and then by program; other
        // numbers are used as they stand.
        if (entry.IconIndex == 199) entry.IconIndex = -1;
        entry.Third = FieldAt(fields, f + 3);
        table.push_back(std::move(entry));
    }

    std::string output;
    file = CreateConvertedFolder(value, output);
    if (file == HFILE_ERROR) return;

    FolderHeader& header = Task.WorkHeader;
    PutField(header.Title, sizeof header.Title, title);
    PutField(header.Code, sizeof header.Code, code);
    PutField(header.Text, sizeof header.Text, "NIL");
    PutField(header.ShortText, sizeof header.ShortText, "NIL");
    header.FirstNumber = ReadTumbrelNumber(first);
    header.SecondNumber = ReadTumbrelNumber(second);
    const int16_t words[10] = {-1, -1, 0, 0, 1, 1, 0, 1, 0, 0};
    std::memcpy(header.Words, words, sizeof words);
    uint8_t bytes[FolderHeaderSize];
    EncodeFolderHeader(header, bytes);
    // Closes the file and drops the table, so neither may be used after this call.
    WriteConvertedFolder(file, bytes, versionCode, output);
}
