// Icons out of NE executables: the resource table is walked once, the icon groups and
// icon image records are collected into fixed tables, and the image of the group that
// has the requested number is copied into the working IconBlock. Every position is
// held in 32 bits, every read is bounded by its buffer, and a read that comes back
// short is noticed, so damaged files give a result instead of stray bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "icons/icons.h"
#include "platform/winapi.h"
#include "task/records.h"
#include "task/shared.h"
#include "task/task.h"

namespace {

constexpr UINT ProbeFlags = OF_READ | OF_PROMPT | OF_CANCEL;                        // 0x2800

constexpr uint16_t TypeEnd = 0;
constexpr uint16_t TypeIcon = 0x8003;
constexpr uint16_t TypeGroupIcon = 0x800E;

constexpr int MaxGroups = 200;
constexpr int MaxIcons = 200;
constexpr int DirectoryRoom = 64;  // entries read at a time
constexpr size_t EntrySize = 14;
constexpr size_t NameRecordSize = 12;
constexpr size_t TypeRecordSize = 8;
constexpr size_t ImageBufferSize = 800;
constexpr size_t MaskSize = 128;
constexpr size_t MaskRow = 4;
constexpr uint16_t ColourImageSize = 744;
constexpr uint16_t MonoImageSize = 304;

// Reads count bytes at an absolute position; true only when all of them were read.
bool ReadAt(HFILE file, uint64_t position, void* buffer, UINT count) {
    if (position > 0x7FFFFFFFu) return false;
    const auto at = static_cast<LONG>(position);
    if (_llseek(file, at, FILE_BEGIN) != at) return false;
    const UINT got = _lread(file, buffer, count);
    return got == count;
}

// Where a resource lies: its rnOffset in alignment units. Shifts that would move it
// past any file give a position no read reaches.
uint64_t ResourcePosition(uint16_t offset, uint16_t shift) {
    if (shift >= 32) return UINT64_MAX;
    return static_cast<uint64_t>(offset) << shift;
}

struct GroupRow {
    int32_t chosen;      // index of the chosen entry; -1: the group cannot be used
    uint16_t imageSize;  // low 16 bits of the chosen entry's dwBytesInRes
    uint16_t count;      // idCount
};

struct Tables {
    GroupRow groups[MaxGroups];
    int groupCount;
    uint16_t icons[MaxIcons];
    int iconCount;
    uint16_t shift;
    uint64_t fileLength;
};

// Reads a group directory and chooses its entry: the first of the entries with the
// greatest colour count. The entries are read a few dozen at a time, so a directory of
// any length is judged as a whole. A directory that claims more entries than the file
// holds ends early: it is judged unusable before any of its entries is read.
GroupRow ReadGroup(HFILE file, uint64_t position, uint64_t fileLength) {
    GroupRow row{-1, 0, 0};
    uint8_t header[6];
    if (!ReadAt(file, position, header, sizeof header)) return row;
    row.count = GetUWord(header + 4);
    if (row.count == 0) return row;  // nothing to choose
    if (position + sizeof header + uint64_t{row.count} * EntrySize > fileLength) return row;

    uint8_t entries[DirectoryRoom * EntrySize];
    int32_t chosen = -1;
    uint8_t best[EntrySize] = {};
    for (uint32_t first = 0; first < row.count; first += DirectoryRoom) {
        const uint32_t n = row.count - first < DirectoryRoom ? row.count - first : DirectoryRoom;
        if (!ReadAt(file, position + sizeof header + first * EntrySize, entries,
                    static_cast<UINT>(n * EntrySize)))
            return row;  // the directory ends early: the group cannot be used
        for (uint32_t k = 0; k < n; ++k) {
            const uint8_t* e = entries + k * EntrySize;
            if (chosen < 0 || e[2] > best[2]) {
                chosen = static_cast<int32_t>(first + k);
                std::memcpy(best, e, EntrySize);
            }
        }
    }
    row.imageSize = static_cast<uint16_t>(GetDword(best + 8) & 0xFFFF);
    row.chosen = (best[0] == 32 && best[1] == 32) ? chosen : -1;
    return row;
}

// Walks the type records and fills the tables. The walk ends at the end record, at a
// type record or name record that cannot be read whole, and when the tables are full
// it still moves on to find later type records.
void WalkResourceTable(HFILE file, uint64_t table, Tables& t) {
    uint64_t position = table + 2;
    for (;;) {
        uint8_t type[TypeRecordSize];
        if (!ReadAt(file, position, type, sizeof type)) return;
        const uint16_t typeId = GetUWord(type);
        const uint16_t count = GetUWord(type + 2);
        if (typeId == TypeEnd) return;
        uint64_t record = position + TypeRecordSize;
        position = record + static_cast<uint64_t>(count) * NameRecordSize;

        if (typeId == TypeGroupIcon) {
            for (uint16_t i = 0; i < count && t.groupCount < MaxGroups; ++i) {
                uint8_t name[NameRecordSize];
                if (!ReadAt(file, record + i * NameRecordSize, name, sizeof name)) return;
                t.groups[t.groupCount++] =
                    ReadGroup(file, ResourcePosition(GetUWord(name), t.shift), t.fileLength);
            }
        } else if (typeId == TypeIcon) {
            for (uint16_t i = 0; i < count && t.iconCount < MaxIcons; ++i) {
                uint8_t name[NameRecordSize];
                if (!ReadAt(file, record + i * NameRecordSize, name, sizeof name)) return;
                t.icons[t.iconCount++] = GetUWord(name);
            }
        }
    }
}

// Reads the image of a row and, when it has one of the two 32x32 layouts, puts it into
// the working IconBlock. False when the image cannot be used.
bool CopyImage(HFILE file, const Tables& t, const GroupRow& row, int64_t position) {
    if (position < 0 || position >= t.iconCount) return false;  // no such icon record
    uint8_t image[ImageBufferSize];
    const UINT wanted = row.imageSize < ImageBufferSize ? row.imageSize : ImageBufferSize;
    if (wanted < 40) return false;
    const uint64_t at = ResourcePosition(t.icons[position], t.shift);
    if (at > 0x7FFFFFFFu) return false;
    const auto seekTo = static_cast<LONG>(at);
    if (_llseek(file, seekTo, FILE_BEGIN) != seekTo) return false;
    const UINT got = _lread(file, image, wanted);
    if (got == LFILE_ERROR || got < 40 || got > wanted) return false;
    if (GetDword(image) != 40) return false;  // not a BITMAPINFOHEADER
    const uint16_t bitCount = GetUWord(image + 14);
    // Only the two 32x32 layouts fit an IconBlock; other bit counts have their mask
    // elsewhere and do not fit, so such a group is passed over.
    if (bitCount != 1 && bitCount != 4) return false;
    const uint16_t size = bitCount == 1 ? MonoImageSize : ColourImageSize;
    if (got < size) return false;  // the image ends before its layout does

    uint8_t mask[MaskSize];
    const uint8_t* own = image + size - MaskSize;
    for (size_t r = 0; r < MaskSize / MaskRow; ++r)
        std::memcpy(mask + (31 - r) * MaskRow, own + r * MaskRow, MaskRow);

    uint8_t block[IconBlockSize];
    EncodeIconBlock(Task.WorkIcon, block);
    PutWord(block + 0, static_cast<int16_t>(bitCount));
    PutWord(block + 2, static_cast<int16_t>(size));
    std::memcpy(block + 4, image, size);
    std::memcpy(block + 624, mask, MaskSize);
    DecodeIconBlock(block, Task.WorkIcon);
    return true;
}

}  // namespace

int16_t IsNeExecutable(const char* fileName) {
    OFSTRUCT record;
    const HFILE file = OpenFile(fileName, &record, ProbeFlags);
    if (file == HFILE_ERROR) {
        RestoreBusyCursor();
        // The name may itself lie in the text buffer (an association answer): copy it.
        char name[TextBufferSize - sizeof "Unable to find "];
        std::snprintf(name, sizeof name, "%s", fileName);
        ReportNotFound(name);
        return 0;
    }
    uint8_t mz[64];
    uint8_t signature[2];
    const bool ne = ReadAt(file, 0, mz, sizeof mz) &&
                    ReadAt(file, GetDword(mz + 60), signature, sizeof signature) &&
                    signature[0] == 'N' && signature[1] == 'E';
    _lclose(file);
    return ne ? 1 : 0;
}

IconResult ExtractExeIcon(char* fileName, int16_t n) {
    LowerCaseDos(fileName);
    if (IsNeExecutable(fileName) == 0) return IconFailed;
    OFSTRUCT record;
    const HFILE file = OpenFile(fileName, &record, OpenReadMode);
    if (file == HFILE_ERROR) return IconFailed;

    uint8_t mz[64];
    uint8_t header[40];
    if (!ReadAt(file, 0, mz, sizeof mz) ||
        !ReadAt(file, GetDword(mz + 60), header, sizeof header)) {
        _lclose(file);
        return IconFailed;
    }
    const uint64_t ne = GetDword(mz + 60);
    const uint16_t rsrctab = GetUWord(header + 36);
    const uint16_t restab = GetUWord(header + 38);
    uint8_t shift[2];
    if (rsrctab == restab || !ReadAt(file, ne + rsrctab, shift, sizeof shift)) {
        _lclose(file);
        return IconFailed;
    }

    Tables t;
    t.groupCount = 0;
    t.iconCount = 0;
    t.shift = GetUWord(shift);
    const LONG length = _llseek(file, 0, FILE_END);
    t.fileLength = length < 0 ? 0 : static_cast<uint64_t>(length);
    WalkResourceTable(file, ne + rsrctab, t);

    int64_t b = 0;  // the running image number
    for (int g = 0; g < t.groupCount; ++g) {
        const GroupRow& row = t.groups[g];
        if (row.chosen >= 0 && b == n && CopyImage(file, t, row, b + row.chosen)) {
            _lclose(file);
            return IconExtracted;
        }
        b += row.count;
    }
    _lclose(file);
    return IconNotFound;
}
