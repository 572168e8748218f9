// What the Tumbrel converters share among themselves: the profile names, the folder
// value of a key and the message boxes.
#pragma once

#include <string>

#include "platform/winapi.h"

inline constexpr const char* TumbrelIni = "tumbrel.ini";
inline constexpr const char* TroskIni = "zezizedo.ini";

// Read modes of the converters: OF_READ | OF_SHARE_EXCLUSIVE | OF_PROMPT | OF_CANCEL, and
// OF_CREATE | OF_WRITE | OF_SHARE_EXCLUSIVE | OF_PROMPT | OF_CANCEL.
inline constexpr UINT TumbrelReadMode = OF_READ | OF_SHARE_EXCLUSIVE | OF_PROMPT | OF_CANCEL;
inline constexpr UINT TumbrelCreateMode =
    OF_CREATE | OF_WRITE | OF_SHARE_EXCLUSIVE | OF_PROMPT | OF_CANCEL;

// The [Folder List] value of key slot k of FolderKeys (at most 19 characters), raw.
std::string ReadFolderValue(int keyIndex);

// The value of key slot k for a converter: false when the folder is to be passed over,
// because its value is empty (in silence) or not a bare file name (reported).
bool TakeFolderValue(int keyIndex, std::string& value);

// Formats the text into the task-wide text buffer and shows it, owned by MainWindow,
// with MB_OK | MB_ICONEXCLAMATION.
void ReportTumbrel(const char* format, const std::string& name, const char* caption);

// Drops the rows of the item table, once a folder's items are written.
void ReleaseItemTable();

// Opens the text or 3.3 folder file named by the value in TumbrelDir for reading. On
// failure reports it with the value as listed and returns HFILE_ERROR.
HFILE OpenListedFolder(const std::string& value);

// Creates the converted folder file of a text or 3.3 folder (DataDir and the value,
// lower-cased, ".fl0" renamed). On failure reports it with the value, drops the item
// table and returns HFILE_ERROR.
HFILE CreateConvertedFolder(const std::string& value);

// Writes every row of the item table to file: the FolderItem filled by the version
// code's rules, its path lower-cased and relocated, then the row's resolved icon. Each
// row's texts are released once it is written; then the table is dropped and the file
// closed.
void WriteConvertedItems(HFILE file, int16_t versionCode);
