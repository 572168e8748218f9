// Conversion of a Tumbrel installation: text folders (3.1 to 3.2a), binary folders (3.3
// and 3.4) and their icons.
#pragma once

#include <cstdint>

void ConvertTumbrelSystem();
void ReadFolderKeys();
void ReadIconNames();
void CarryOverFolderList();

void ConvertTextFolder(int keyIndex, int16_t versionCode);
void FillFolderItem(int row, int16_t versionCode);

void ResolveItemIcon(int row);
int16_t IconIndexByProgram(int row);
int16_t MatchIconName(const char* text);

void ConvertBinaryFolder(int keyIndex);
void CopyBinaryFolder(int keyIndex);
void StoreItemEntry(int row);
