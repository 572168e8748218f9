/*
 * Reads back what the program wrote about its folders: profile entries through the Windows profile
 * call, folder files through the trkdump decoder.
 */
#include "tests/support/folders.h"

#include <algorithm>
#include <iterator>

#include "platform/winapi.h"

namespace testkit {

std::string FolderListEntry(const char* key) {
    char value[128];
    // A value longer than 127 characters is cut to fit the buffer with its terminating null.
    GetPrivateProfileString("Folder List", key, "", value, sizeof value, "zezizedo.ini");
    return value;
}

std::string FolderTitle(const std::vector<uint8_t>& file) {
    return trkdump::DecodeFolder("", file).title.text;
}

std::vector<ReadItem> ReadItems(const std::vector<uint8_t>& file) {
    std::vector<ReadItem> items;
    for (const trkdump::ItemDump& dump : trkdump::DecodeFolder("", file).items) {
        if (!dump.complete || !dump.icon.present) continue;
        ReadItem item;
        item.title = dump.title.text;
        item.path = dump.path.text;
        item.third = dump.third.text;
        std::copy(std::begin(dump.words), std::end(dump.words), item.words);
        // The icon block directly follows the fixed-size item record, so it starts FolderItemSize
        // bytes after the item's offset. The check above has already skipped items without a whole
        // record or icon.
        const auto icon = file.begin() + static_cast<std::ptrdiff_t>(dump.offset + FolderItemSize);
        item.icon.assign(icon, icon + IconBlockSize);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace testkit
