// The Tumbrel icon of one item as the converters resolve it, for the tests and the fuzz
// harness of the icon resolution: the item table holds that one row (its path, the
// path's extension and the stored icon index), and ResolveItemIcon fills the working
// IconBlock from the icon names and the icon file read before.
#pragma once

#include <cstdint>
#include <string>

#include "task/task.h"
#include "tumbrel/tumbrel.h"
#include "tumbrel/tumbreltext.h"

namespace testkit {

inline void ResolveOneItemIcon(const std::string& path, int16_t index) {
    Task.Tumbrel.ItemTable.assign(1, ItemEntry{});
    ItemEntry& row = Task.Tumbrel.ItemTable[0];
    row.Path = path;
    row.Extension = ExtensionOf(path);
    row.IconIndex = index;
    ResolveItemIcon(0);
}

}  // namespace testkit
