// Writer of Program Manager group files in the Windows 3.1 layout: the "PMCC" header
// (checksum, size, window placement, the title offset at 22, the item offset array at
// 34), the title, and for each item its 24-byte record (position, icon index, then the
// words 12 and 128 at bytes 6 to 9 -- the icon header and AND plane sizes -- and the
// offsets of the icon header, the AND and XOR planes, the name, the command line and
// the icon path at bytes 12 to 23), its texts and its icon bits; last the tag section.
// The checksum makes the 16-bit sum of all words of the file zero, as in real files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace grpfile {

struct GroupItem {
    std::string name;
    std::string command;
    std::string iconPath;       // empty: the command line's program
    int16_t x = 0, y = 0;       // icon position in the group window
    uint16_t iconIndex = 0;
    std::vector<uint8_t> andPlane;  // 128 bytes; empty: a pattern
    std::vector<uint8_t> xorPlane;  // 512 bytes; empty: a pattern
    size_t paddingBefore = 0;   // zero bytes put before the item's record
};

// An item with the given texts and everything else at its default.
inline GroupItem MakeItem(std::string name, std::string command) {
    GroupItem item;
    item.name = std::move(name);
    item.command = std::move(command);
    return item;
}

struct Group {
    std::string title;
    std::vector<GroupItem> items;
    size_t paddingAfter = 0;    // zero bytes after the last item, before the tags
};

// File offsets of what the builder placed.
struct Layout {
    size_t title = 0;
    std::vector<size_t> items;    // start of each 24-byte item record
    std::vector<size_t> markers;  // items[i] + 6: where 0C 00 80 00 stands
    std::vector<size_t> names;
    std::vector<size_t> commands;
    std::vector<size_t> andPlanes;
    std::vector<size_t> xorPlanes;
};

std::vector<uint8_t> BuildGroupFile(const Group& group, Layout* layout = nullptr);

// Sets the checksum word (offset 4) so that the words of the file sum to zero; for
// tests that change bytes of a built file.
void FixChecksum(std::vector<uint8_t>& file);

}  // namespace grpfile
