// Writer of Tumbrel installations for tests and the demo: text folders (3.1 to 3.2a),
// binary folders of 3.3 (header and items) and 3.4 (header, items with icon blocks), the
// icon file tumbrel.icf with 16-colour and "MN" monochrome records, and tumbrel.ini.
// Everything is built as bytes, independently of the setup's own record code, so that
// tests compare the setup's output with an image made another way.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tumbrelfiles {

// ---- Text folders -----------------------------------------------------------------
struct TextItem {
    std::string path;
    std::string title;
    int icon = 199;            // Tumbrel icon index; 199: none chosen
    std::string third = "99";  // "99": none
};

// "title@code@first@second" followed by "@path@title@icon@third" per item.
std::string TextFolder(const std::string& title, const std::string& code, int first,
                       int second, const std::vector<TextItem>& items);

// ---- Binary records (little-endian words, 129-byte text fields) ---------------------
struct Header {
    std::string title = "Main";
    std::string code = "G";
    std::string text = "NIL";
    std::string shortText = "NIL";
    int16_t first = 420;
    int16_t second = 230;
    std::array<int16_t, 10> words{-1, -1, 0, 0, 1, 1, 0, 1, 0, 1};
    uint8_t filler = 0;  // the bytes behind each text's terminator
};

struct Item {
    std::string title;
    std::string path;
    std::string third = "NIL";
    // 3.3: icon index, second word, third word, fourth word.
    std::array<int16_t, 4> words{-1, 0, -199, -199};
    uint8_t filler = 0;  // the bytes behind each text's terminator
};

// A text longer than its field is cut to the field size (then it has no terminator,
// which lets a test build a damaged record on purpose).
std::string HeaderBytes(const Header& header);  // 308 bytes
std::string ItemBytes(const Item& item);        // 395 bytes

// A 753-byte icon block as a Tumbrel 3.4 folder holds one: bit count, size, image area
// (a 40-byte bitmap header, colour table, bits made from seed), AND mask, reserved byte.
// bitCount 4 or 1.
std::string IconBlockBytes(int bitCount, uint8_t seed);

// 3.3 folder: header, then the items, no icon blocks.
std::string Folder33(const Header& header, const std::vector<Item>& items);

struct Item34 {
    Item item;
    std::string icon;  // 753 bytes; empty: IconBlockBytes(4, index of the item + 1)
};
// 3.4 folder: header, then each item followed by its icon block.
std::string Folder34(const Header& header, const std::vector<Item34>& items);

// ---- The icon file ------------------------------------------------------------------
// One 746-byte record. Tag "MN": a monochrome image (176 bytes: bitmap header, 2-entry
// colour table, 128 bytes of bits), 440 filler bytes, then the 128-byte AND mask. Any
// other tag: a 16-colour image (616 bytes), then the mask. The image and mask bytes are
// made from seed; the tag must be 2 characters.
std::string IconRecord(const std::string& tag, uint8_t seed);
inline std::string ColourRecord(uint8_t seed) { return IconRecord("CL", seed); }
inline std::string MonoRecord(uint8_t seed) { return IconRecord("MN", seed); }
// The pieces of a record as the setup copies them into an IconBlock.
std::string RecordImage(const std::string& record);  // 176 or 616 bytes
std::string RecordMask(const std::string& record);   // 128 bytes (offset 618)

// Icons with index 8, 9, ... are records 0, 1, ... of the file.
std::string IconFile(const std::vector<std::string>& records);

// ---- tumbrel.ini --------------------------------------------------------------------
using Entries = std::vector<std::pair<std::string, std::string>>;

struct Ini {
    std::string path;        // [Tumbrel Directory] "path"; empty: no entry
    std::string version;     // [Tumbrel Directory] "version"; empty: no entry
    Entries folders;         // [Folder List], in order
    std::string iconCount;   // [Icons] "Icon Count" as written; empty: no entry
    Entries icons;           // further [Icons] entries, such as {"0", "dos"}
    Entries extensions;      // [Icon Extensions], such as {"txt", "15"}
};

// Sets "Icon Count" to names.size() and the keys 0, 1, ... to the names.
void SetIconNames(Ini& ini, const std::vector<std::string>& names);

// The profile text, lines ended by CR LF. Sections without entries are left out.
std::string IniText(const Ini& ini);

// ---- Files ----------------------------------------------------------------------------
// Writes bytes to a host file, creating its folders.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A small Tumbrel installation: tumbrel.ini in windowsDir naming dosTumbrelDir (a DOS
// path ending with a backslash, such as "C:\\TUMBREL\\"), and in tumbrelDir (the host
// folder of that DOS path) the folders MAIN.FL0 (linking to WORK.FL0) and WORK.FL0 and,
// for versions up to 3.3, TUMBREL.ICF. version "3.2" (text folders), "3.3" or "3.4".
void WriteDemoInstallation(const std::filesystem::path& windowsDir,
                           const std::filesystem::path& tumbrelDir,
                           const std::string& dosTumbrelDir, const std::string& version);

}  // namespace tumbrelfiles
