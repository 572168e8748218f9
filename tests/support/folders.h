// Folder files as the tests read them back: trkdump's reader, with the bytes of each
// item's icon block for comparison with the block expected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/trkdump/folderdump.h"

namespace testkit {

struct ReadItem {
    std::string title, path, third;
    int16_t words[4] = {0, 0, 0, 0};
    std::vector<uint8_t> icon;  // the 753 bytes of its icon block
};

// The value of key in the [Folder List] of zezizedo.ini; empty when it is absent.
std::string FolderListEntry(const char* key);

// The title in a folder file's header.
std::string FolderTitle(const std::vector<uint8_t>& file);

// The items of a folder file that the file holds whole (the item and its icon block),
// in order.
std::vector<ReadItem> ReadItems(const std::vector<uint8_t>& file);

}  // namespace testkit
