// The readers of what mtools prints about an image someone else made: the listing of
// `mdir -/ -a` (names, sizes, directories), the free bytes, the attributes of
// `mattrib -/`, and the manifest the cache keeps of them. In memory: no mtools runs.
// Whatever the input, an entry the listing gives is one a host path can be joined with:
// 8.3 names below the root and shown names without a separator, control byte, "." or
// "..", each path once; its manifest reads back as it was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/host/imagedrive.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<host::ImageEntry> entries;
    std::string error;
    const bool listed = host::ParseImageListing(input, entries, error);
    if (!listed && error.find('\n') != std::string::npos) std::abort();  // one line
    unsigned long long free = 0;
    (void)host::ParseImageFree(input, free);
    if (!listed) return 0;
    host::ParseImageAttributes(input, entries);

    std::set<std::string> paths, shown;
    host::ImageManifest manifest;
    manifest.image = {1, 2, 3, 4};
    for (const host::ImageEntry& e : entries) {
        if (!fuzz::PlainPath(e.path) || !fuzz::PlainPath(e.shownPath)) std::abort();
        if (!paths.insert(e.path).second || !shown.insert(e.shownPath).second) std::abort();
        if (e.attributes > 0xFF) std::abort();
        host::KnownEntry known;
        known.entry = e;
        manifest.entries.push_back(known);
    }
    host::ImageManifest back;
    if (!host::ParseImageManifest(host::FormatImageManifest(manifest), back)) std::abort();
    if (back.entries.size() != manifest.entries.size()) std::abort();
    for (size_t i = 0; i < back.entries.size(); ++i) {
        const host::ImageEntry &a = manifest.entries[i].entry, &b = back.entries[i].entry;
        if (a.path != b.path || a.shownPath != b.shownPath || a.directory != b.directory ||
            a.size != b.size || a.attributes != b.attributes)
            std::abort();
    }
    // The manifest's own reader on the raw input.
    (void)host::ParseImageManifest(input, back);
    return 0;
}
