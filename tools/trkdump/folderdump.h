// Reading folder files for inspection: the header, the items and their icons, with every
// fault of the bytes (wrong length, truncated records, texts without terminator, icon
// blocks that cannot be drawn) recorded as a problem instead of stopping the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "task/records.h"

namespace trkdump {

// A text field as read: the bytes up to the first zero byte, or the whole field when it
// holds none (terminated is then false).
struct TextField {
    std::string text;
    bool terminated = true;
};

// The picture of one icon block: 32 rows of 32 pixels, top row first, each pixel
// 0xAARRGGBB (alpha 0 where the AND mask makes the pixel transparent).
using IconPixels = std::array<uint32_t, 32 * 32>;

struct IconDump {
    bool present = false;    // the file holds the whole 753-byte block
    size_t bytesPresent = 0; // how many of its bytes the file holds
    int16_t bitCount = 0;
    int16_t imageSize = 0;
    bool empty = false;      // every byte is zero: an item written before any icon was read
    bool drawable = false;   // pixels holds the picture
    IconPixels pixels{};
    std::vector<std::string> problems;
};

struct ItemDump {
    int index = 0;
    size_t offset = 0;        // of its FolderItem in the file
    bool complete = false;    // the whole 395-byte FolderItem is in the file
    size_t bytesPresent = 0;  // of the FolderItem
    TextField title, path, third;
    int16_t words[4] = {0, 0, 0, 0};
    bool link = false;        // the path names a ".fl1" file
    IconDump icon;
    std::vector<std::string> problems;
};

struct FolderDump {
    std::string name;  // as given to the reader (a path or a label)
    size_t length = 0;
    bool readable = true;    // false: the file could not be read at all
    bool headerComplete = false;
    TextField title, code, text, shortText;
    int16_t firstNumber = 0, secondNumber = 0;
    int16_t words[10] = {};
    std::vector<ItemDump> items;
    std::vector<std::string> problems;  // of the file as a whole

    // True when neither the file nor any item or icon has a problem.
    bool clean() const;
};

// Decodes the bytes of a folder file. Never reads outside bytes.
FolderDump DecodeFolder(const std::string& name, const std::vector<uint8_t>& bytes);

// Reads and decodes a host file; a file that cannot be read gives readable false and a
// problem. Files larger than 16 MiB are not read.
FolderDump ReadFolder(const std::filesystem::path& file);

// The picture of a 753-byte icon block (the block's own colour table, the XOR rows in
// their bottom-up order, the AND mask top row first as transparency). Fills the icon's
// bit count, size, empty, drawable, pixels and problems.
void DecodeIcon(const uint8_t block[IconBlockSize], IconDump& icon);

// The last component of a DOS path (after the last backslash, slash or colon).
std::string DosBaseName(const std::string& path);

// The dump as text, one folder after another.
std::string FormatText(const FolderDump& folder, const std::string& pngDir = {});
// The dump as one JSON object. pngDir, when given, is where PNG files were written
// (their names are given in the items).
std::string FormatJson(const FolderDump& folder, const std::string& pngDir = {});

// The file name under which item n's icon is written as PNG: <stem>-item<n>.png.
std::string PngFileName(const FolderDump& folder, int itemIndex);

}  // namespace trkdump
