// Operations on folder files in the data directory: a new folder under the next free
// number, an item appended, and the rule that relocates links to Tumbrel folders.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

// Creates the next free DataDir + "fldNNNN.fl1" holding the working header (with the
// new-folder values and the title the caller set), lists it under [Folder List] and
// sets NewFolderPath. 1 on success, 0 when the file could not be created or its header
// not written (it is then left empty and not listed).
int16_t CreateFolderFile();

// Appends the working FolderItem and IconBlock to the existing folder file at path.
// 1 done, 0 the file could not be opened, -1 the item could not be written (the file
// keeps its length). No message of its own.
int16_t AppendFolderItem(const char* path);

// Writes the working FolderItem and IconBlock (one item, 1148 bytes) at the file's
// current position; true when both were written whole.
bool WriteWorkItem(HFILE file);

// Closes a folder file that was being written. When written is false (a write came back
// short or failed), the file is first cut back to wholeLength, the length of the whole
// records it held, so that no record cut short stays. True when written and closed.
bool CloseFolderFile(HFILE file, bool written, LONG wholeLength);

// Counts a converted folder file of wholeLength bytes, and its whole items, for the summary.
void NoteConvertedFolder(LONG wholeLength);

// Rewrites a text field of the working FolderItem in place (size: the field's size).
void RelocateFolderLink(char* text, int size = 129);
