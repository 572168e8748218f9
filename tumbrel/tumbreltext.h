// The text rules of the Tumbrel conversion, kept apart from the file and profile calls:
// the fields of a text folder, Tumbrel's number reading, extensions, icon base names,
// the renaming of folder links and the names of the converted files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The fields of a text folder: the text ends after length bytes or at its first zero
// byte; "@" separates fields, a run of them counts as one, and "@" at either end is
// ignored, so no field is empty.
std::vector<std::string> SplitTextFolder(const char* text, size_t length);

// Blanks and tabs skipped, an optional "+" or "-", decimal digits up to the first other
// character (none: 0); the low 16 bits of the value, read as a signed number.
int16_t ReadTumbrelNumber(const std::string& field);

// The characters after the last "." of the path, lower-cased; empty without ".".
std::string ExtensionOf(const std::string& path);

// The name MatchIconName compares: the text after its last backslash, cut at its last
// ".", lower-cased. c:\apps\my.tool.exe gives my.tool; "winword.exe " gives winword.
std::string IconBaseName(const std::string& text);

// The first ".fl0" of the text becomes ".fl1" (only the digit changes).
void RenameFolderLink(std::string& text);

// A [Folder List] value names a file in the Tumbrel directory and, converted, one in
// the data directory. A value holding "\", "/", ":" or ".." would reach outside them.
bool IsBareFolderName(const std::string& value);

// Output of the text and 3.3 converters: DataDir followed by the value, lower-cased as
// a whole, with the value's first ".fl0" changed to ".fl1".
std::string ConvertedFolderPath(const std::string& dataDir, const std::string& value);

// The value as the carry-over and the 3.4 copy name it in the data directory:
// lower-cased, its first ".fl0" changed to ".fl1".
std::string ConvertedFolderName(const std::string& value);
