// The tables that the Tumbrel converters share: the folder keys of tumbrel.ini, the
// Tumbrel icon names and the item table of the folder being converted.
//
// The tables grow with what they are given, so that no folder key, icon name or item is
// dropped for want of room: the key list of [Folder List] is read whole, however long;
// "Icon Count" is a 16-bit number; a 3.3 folder file can hold any number of items. A
// table's end mark is its end (size()).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
    // Key names of tumbrel.ini [Folder List], in file order, case kept.
    std::vector<std::string> FolderKeys;
    // Slot i: the name of Tumbrel icon i; IconCount names (0 up to 32767).
    std::vector<std::string> IconNames;
    int16_t IconCount = 0;
    // Row n describes item n of the folder being converted.
    std::vector<ItemEntry> ItemTable;
    // Converted folder names that would take a file the setup has just copied into the
    // data directory (the root folder zezizedo.fl1, the icon library zezizedo.icl): the
    // name (lower-cased, ".fl1") -> the free name the converted folder takes instead,
    // which its carry-over entry and the links to it name too; "" when none is free.
    std::map<std::string, std::string> RenamedFolders;
    // The icon file could not be opened once in this run: it is not tried again, and
    // its message is not repeated.
    bool IconFileFailed = false;
};
