/*
 * Builds a group file in memory in one forward pass. The header and the item offset array are
 * reserved as zeros, then title, items and tags are appended, and each offset is patched in once
 * the position of its target is known. The checksum comes last because it covers the finished
 * bytes. The same positions go to the caller through Layout, so that a test can find and change a
 * field and then call FixChecksum again.
 */
#include "tools/grpfile/grpfile.h"

#include <filesystem>
#include <fstream>

#include "tools/lebytes/lebytes.h"

namespace grpfile {

namespace {

using Bytes = std::vector<uint8_t>;

using lebytes::Append16;
using lebytes::Put16;

size_t AppendText(Bytes& b, const std::string& s) {
    const size_t at = b.size();
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return at;
}

// Cuts at the first blank without regard to quotes: "write.exe a.wri" gives "write.exe".
std::string ProgramOf(const std::string& command) {
    const size_t blank = command.find(' ');
    return blank == std::string::npos ? command : command.substr(0, blank);
}

}  // namespace

// The old checksum is zeroed first, or it would count into the new one. A sum of 0x12345 stores
// 0x10000 - 0x2345 = 0xDCBB; a sum whose low word is 0 stores 0, which is what the last mask is
// for. A buffer too short to hold the word is left alone.
void FixChecksum(std::vector<uint8_t>& file) {
    if (file.size() < 6) return;
    Put16(file, 4, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        const uint32_t lo = file[i];
        // An odd last byte counts as a word with a zero high byte.
        const uint32_t hi = i + 1 < file.size() ? file[i + 1] : 0;
        sum += lo | (hi << 8);
    }
    Put16(file, 4, (0x10000 - (sum & 0xFFFF)) & 0xFFFF);
}

std::vector<uint8_t> BuildGroupFile(const Group& group, Layout* layout) {
    Layout local;
    const size_t count = group.items.size();
    // The title follows the offset array directly: with 3 items it starts at 34 + 6 = 40.
    Bytes f(34 + 2 * count, 0);
    f[0] = 'P';
    f[1] = 'M';
    f[2] = 'C';
    f[3] = 'C';
    Put16(f, 8, 2);     // nCmdShow
    Put16(f, 10, 8);    // rcNormal
    Put16(f, 12, 8);
    Put16(f, 14, 424);
    Put16(f, 16, 210);
    Put16(f, 18, 560);  // ptMin
    Put16(f, 20, 210);
    Put16(f, 24, 32);   // icon width and height
    Put16(f, 26, 32);
    f[28] = 1;
    f[29] = 4;
    Put16(f, 32, static_cast<uint32_t>(count));
    local.title = AppendText(f, group.title);
    Put16(f, 22, static_cast<uint32_t>(local.title));

    for (size_t i = 0; i < count; ++i) {
        const GroupItem& item = group.items[i];
        f.insert(f.end(), item.paddingBefore, 0);
        const size_t at = f.size();
        // Offsets are stored as 16-bit words, so a group has to stay below 64 KiB for them to
        // reach their targets.
        Put16(f, 34 + 2 * i, static_cast<uint32_t>(at));
        f.resize(at + 24, 0);
        Put16(f, at + 0, static_cast<uint16_t>(item.x));
        Put16(f, at + 2, static_cast<uint16_t>(item.y));
        Put16(f, at + 4, item.iconIndex);
        Put16(f, at + 6, 12);    // icon header size
        Put16(f, at + 8, 128);   // AND plane size
        Put16(f, at + 10, 512);  // XOR plane size
        const size_t name = AppendText(f, item.name);
        const size_t command = AppendText(f, item.command);
        const size_t iconPath =
            AppendText(f, item.iconPath.empty() ? ProgramOf(item.command) : item.iconPath);
        const size_t iconHeader = f.size();
        Append16(f, 16);  // hot spot
        Append16(f, 16);
        Append16(f, 32);  // width, height
        Append16(f, 32);
        Append16(f, 4);   // bytes per AND row
        f.push_back(4);
        f.push_back(1);
        const size_t andPlane = f.size();
        // Planes given by the caller go in unchanged while the record still says 128 and 512, so
        // they must have exactly those lengths.
        if (item.andPlane.empty()) {
            for (int k = 0; k < 128; ++k) f.push_back(static_cast<uint8_t>(k % 4 == 0 ? 0xFF : 0x01));
        } else {
            f.insert(f.end(), item.andPlane.begin(), item.andPlane.end());
        }
        const size_t xorPlane = f.size();
        if (item.xorPlane.empty()) {
            // The item index shifts the pattern, so neighbouring items differ: item 0 starts 0, 5
            // and item 1 starts 1, 6.
            for (int k = 0; k < 512; ++k) f.push_back(static_cast<uint8_t>((k * 5 + i) & 0x77));
        } else {
            f.insert(f.end(), item.xorPlane.begin(), item.xorPlane.end());
        }
        Put16(f, at + 12, static_cast<uint32_t>(iconHeader));
        Put16(f, at + 14, static_cast<uint32_t>(andPlane));
        Put16(f, at + 16, static_cast<uint32_t>(xorPlane));
        Put16(f, at + 18, static_cast<uint32_t>(name));
        Put16(f, at + 20, static_cast<uint32_t>(command));
        Put16(f, at + 22, static_cast<uint32_t>(iconPath));
        local.items.push_back(at);
        local.markers.push_back(at + 6);
        local.names.push_back(name);
        local.commands.push_back(command);
        local.andPlanes.push_back(andPlane);
        local.xorPlanes.push_back(xorPlane);
    }
    f.insert(f.end(), group.paddingAfter, 0);
    // Taken before the tags are appended, so paddingAfter counts and the tags do not.
    Put16(f, 6, static_cast<uint32_t>(f.size()));  // cbGroup: the group without its tags

    // Tags: the "PMCC" start tag and the end tag.
    Append16(f, 0x8000);
    Append16(f, 0xFFFF);
    // The tag's whole length: three words and four letters, 6 + 4 = 10.
    Append16(f, 10);
    f.push_back('P');
    f.push_back('M');
    f.push_back('C');
    f.push_back('C');
    Append16(f, 0xFFFF);
    Append16(f, 0xFFFF);
    Append16(f, 0);
    FixChecksum(f);
    if (layout != nullptr) *layout = local;
    return f;
}

}  // namespace grpfile
