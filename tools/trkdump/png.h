// PNG images of icon pictures, written with libpng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/trkdump/folderdump.h"

namespace trkdump {

// A 32x32 RGBA PNG of the picture (alpha from the pixels' top byte).
std::vector<uint8_t> EncodePng(const IconPixels& pixels);
// Writes it to a host file; false when the file cannot be written.
bool WritePng(const std::filesystem::path& file, const IconPixels& pixels);
// The picture as a data: URI, for pages that are one file.
std::string PngDataUri(const IconPixels& pixels);
std::string Base64(const std::vector<uint8_t>& bytes);

}  // namespace trkdump
