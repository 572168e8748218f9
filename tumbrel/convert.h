// What the Tumbrel converters share among themselves: the profile names, the folder
// value of a key, the item table and the folder files they open and make.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winapi.h"

inline constexpr const char* TumbrelIni = "tumbrel.ini";
inline constexpr const char* TroskIni = "zezizedo.ini";

// The [Folder List] value of key slot k of FolderKeys (at most 19 characters), raw.
std::string ReadFolderValue(int keyIndex);

// The value of key slot k for a converter: false when the folder is to be passed over,
// because its value is empty (in silence) or not a bare file name (reported).
bool TakeFolderValue(int keyIndex, std::string& value);

// Gives each listed folder whose converted name is that of a file the setup copied into
// the data directory (zezizedo.fl1, zezizedo.icl) a free name there, into RenamedFolders:
// the lowest tumbNNNN.fl1 that is neither in the data directory nor the converted name
// of a listed folder. Run once the folder keys are read, before any folder is converted.
void PlanFolderNames();

// The name of a value's converted folder in the data directory: ConvertedFolderName, or
// the free name PlanFolderNames gave it ("" when none was free).
std::string DataDirFolderName(const std::string& value);

// Drops the rows of the item table, once a folder's items are written.
void ReleaseItemTable();

// Opens the text or 3.3 folder file named by the value in TumbrelDir for reading. On
// failure reports it with the value as listed and returns HFILE_ERROR.
HFILE OpenListedFolder(const std::string& value);

// Creates the converted folder file of a text or 3.3 folder (DataDir and the value,
// lower-cased, ".fl0" renamed, or DataDir and its planned name), whose path it puts into
// output. On failure reports it with the value, drops the item table and returns
// HFILE_ERROR.
HFILE CreateConvertedFolder(const std::string& value, std::string& output);

// Writes the 308 header bytes and then every row of the item table to file: the
// FolderItem filled by the version code's rules, its path lower-cased and relocated,
// then the row's resolved icon. Each row's texts are released once it is written; then
// the table is dropped and the file closed. A write that fails ends the folder: the
// file keeps its whole records, and "Unable to write <output>." is reported.
void WriteConvertedFolder(HFILE file, const uint8_t* header, int16_t versionCode,
                          const std::string& output);
