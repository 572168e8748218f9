// The tables that the Tumbrel converters share: the folder keys of tumbrel.ini, the
// Tumbrel icon names and the item table of the folder being converted.
#pragma once

#include <cstdint>
#include <string>

constexpr int FolderKeySlots = 200;  // 199 names and the end mark
constexpr int IconNameSlots = 200;   // 199 names and the end mark
constexpr int ItemTableRows = 50;

struct ItemEntry {
    std::string Title;
    std::string Path;       // as Tumbrel stored it
    std::string Extension;  // after the last ".", lower-cased; empty without "."
    std::string Third;
    int16_t IconIndex = 0;  // -1: none chosen
    int16_t SecondWord = 0;
    int16_t ThirdWord = 0;
    int16_t FourthWord = 0;
};

struct TumbrelTables {
    // Slot k holds a key name; the first empty slot is the end mark.
    std::string FolderKeys[FolderKeySlots];
    std::string IconNames[IconNameSlots];
    int16_t IconCount = 0;
    ItemEntry ItemTable[ItemTableRows];
};
