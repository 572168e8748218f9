// The undo history's reader, in memory: any bytes are read without a throw or a crash,
// an entry refused says why, and one taken is written again and read back the same. The
// input is also read sealed (its checksum and end line added).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host/journal.h"

namespace {

bool Same(const host::History& a, const host::History& b) {
    if (a.id != b.id || a.time != b.time || a.folders != b.folders || a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const host::HistoryEntry &x = a.entries[i], &y = b.entries[i];
        if (x.kind != y.kind || x.drive != y.drive || x.path != y.path || x.dos != y.dos || x.keep != y.keep ||
            x.ino != y.ino || x.size != y.size || x.mtimeNs != y.mtimeNs)
            return false;
    }
    return true;
}

void Check(const std::string& text) {
    host::History history;
    std::string why;
    if (!host::ParseHistory(text, history, &why)) {
        if (why.empty()) std::abort();
        return;
    }
    for (const host::HistoryEntry& entry : history.entries)
        if (!host::SafeRelative(entry.path) || history.folders.count(entry.drive) == 0) std::abort();
    host::History again;
    if (!host::ParseHistory(host::FormatHistory(history), again, &why) || !Same(history, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Check(input);
    Check(input + "sum " + host::LineSum(input) + "\nend\n");
    return 0;
}
