// Private to the files of the image drives (imagedrive, imagevolume, imagelisting,
// mtools): the helpers they share.
#pragma once

#include <string>
#include <vector>

#include "platform/host/imagedrive.h"

namespace host::imageparts {

inline constexpr unsigned long long kSector = 512;

// Paths of a volume or a cache: '/' between the names.
std::string LastOf(const std::string& path);
std::string ParentOf(const std::string& path);
std::string Join(const std::string& folder, const std::string& name);

// 8.3 names as mtools shows them (UTF-8) and as DOS keeps them (code page 850).
bool IsAscii(const std::string& text);
bool ToDosBytes(const std::string& utf8, std::string& dos);
bool ToShown(const std::string& dos, std::string& utf8);

// Removes a file or a folder with what it holds, beneath the folders the host layer
// holds: a link is removed, never followed.
void RemoveConfined(const std::string& path);

// An image's stamp as the fields of a line, and back from fields `from` on.
std::string FormatStamp(const ImageStamp& stamp);
bool ParseStamp(const std::vector<std::string>& fields, size_t from, ImageStamp& stamp);

}  // namespace host::imageparts
