// Icons for folder items: taken out of NE executables, and chosen by an item's path.
#pragma once

#include <cstdint>

enum IconResult : int16_t {
    IconFailed = 0,     // missing, not NE, cannot be opened again, no resource table
    IconNotFound = 1,   // the resource table was read, no usable group has the number
    IconExtracted = 2,  // the working IconBlock holds the icon
};

// 1 when the file is an NE executable; 0 otherwise, also when it cannot be found (which
// it reports).
int16_t IsNeExecutable(const char* fileName);

// Puts icon number n of the executable into the working IconBlock. Lower-cases the
// letters A to Z of fileName in place.
IconResult ExtractExeIcon(char* fileName, int16_t n);

// The program that opens files of the extension (win.ini [Extensions], cut before its
// first "^"), "!EX" or "!!!". The answer lies in the task-wide text buffer.
const char* LookupAssociation(const char* extension);

// Fills the working IconBlock with the icon for an item's path.
void SelectItemIcon(char* path);
