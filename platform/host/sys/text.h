// Small text helpers for the files and lists the host reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host::sys {

// `text` without the blanks (space, tab, CR) at either end.
std::string Trim(std::string_view text);

// A line of a DOS text file without its blanks at either end, nor the end-of-file marks
// (^Z) among the blanks at its end.
std::string TrimLine(std::string_view text);

// True when `text` holds a control byte or DEL.
bool HasControlByte(std::string_view text);

// `text` as a message shows it, with its control bytes and DEL as \xNN: a name from an
// image cannot break the line or drive the terminal.
std::string Escaped(std::string_view text);

// `text` with its control bytes and DEL as '?': for one line of a message or listing.
std::string Masked(std::string_view text);

// The pieces of `list` between the `separator`s, as they stand; empty pieces left out.
std::vector<std::string> SplitAt(std::string_view list, char separator);

// The first line of a program's output that is not empty, without its line break.
std::string FirstLine(std::string_view text);

}  // namespace host::sys
