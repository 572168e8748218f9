// Operations on folder files in the data directory: a new folder under the next free
// number, an item appended, and the rule that relocates links to Tumbrel folders.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

// Creates the next free DataDir + "fldNNNN.fl1" holding the working header (with the
// new-folder values and the title the caller set), lists it under [Folder List] and
// sets NewFolderPath. 1 on success, 0 when the file could not be created.
int16_t CreateFolderFile();

// Appends the working FolderItem and IconBlock to the existing folder file at path.
// 1 done, 0 the file could not be opened.
int16_t AppendFolderItem(const char* path);

// Writes the working FolderItem and IconBlock (one item, 1148 bytes) at the file's
// current position.
void WriteWorkItem(HFILE file);

// Rewrites a text field of the working FolderItem in place (size: the field's size).
void RelocateFolderLink(char* text, int size = 129);
