// The read-only FAT reader over a volume in memory: the input is the volume's first bytes,
// followed by zero bytes up to the size its boot sector gives (at most 64 MiB), so that a
// small input can be a FAT16 or FAT32 volume too. Whatever the input: no read outside it,
// one-line messages, every entry listed once under names a host path can be joined with,
// a second listing the same as the first, and a file's bytes as long as its size, a range
// of them the same bytes as the whole holds there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/host/fatreader.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

constexpr unsigned long long kMaxVolume = 64ULL << 20;

unsigned long long Le(const uint8_t* p, int bytes) {
    unsigned long long v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned long long volumeSize = size;
    if (size >= 512) {
        const unsigned long long sectors = Le(data + 19, 2) != 0 ? Le(data + 19, 2) : Le(data + 32, 4);
        volumeSize = std::max<unsigned long long>(size, std::min(kMaxVolume, sectors * Le(data + 11, 2)));
    }
    const host::FatSource source = [&](unsigned long long offset, unsigned char* out, size_t count) {
        if (offset > volumeSize || volumeSize - offset < count) std::abort();  // checked before
        const size_t have = offset < size ? std::min<size_t>(count, size - offset) : 0;
        if (have > 0) std::memcpy(out, data + offset, have);
        std::memset(out + have, 0, count - have);
        return true;
    };
    std::string error;
    auto volume = host::FatVolume::Open(source, volumeSize, error);
    if (volume == nullptr) {
        if (error.empty() || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    const host::FatGeometry& g = volume->geometry();
    if (volume->freeClusters() > g.clusterCount || g.volumeBytes > volumeSize) std::abort();

    std::vector<host::FatListed> entries;
    if (!host::ListFatVolume(*volume, entries, error)) {
        if (error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    std::set<std::string> paths, shown;
    for (const host::FatListed& e : entries) {
        if (!fuzz::PlainPath(e.path, "*?") || !fuzz::PlainPath(e.shownPath, "*?")) std::abort();
        if (!paths.insert(e.path).second || !shown.insert(e.shownPath).second) std::abort();
    }
    std::vector<host::FatListed> again;
    if (!host::ListFatVolume(*volume, again, error) || again.size() != entries.size()) std::abort();
    for (size_t i = 0; i < again.size(); ++i)
        if (again[i].path != entries[i].path || again[i].entry.firstCluster != entries[i].entry.firstCluster)
            std::abort();

    for (const host::FatListed& e : entries) {
        if (e.entry.directory()) continue;
        std::string whole, part;
        if (!volume->Read(e.entry, whole, error)) {
            if (error.find('\n') != std::string::npos) std::abort();
            continue;
        }
        if (whole.size() != e.entry.size) std::abort();
        const unsigned long long from = e.entry.size / 3, length = e.entry.size / 2 + 1;
        if (!volume->Read(e.entry, from, length, part, error)) std::abort();
        if (part != whole.substr(static_cast<size_t>(from), static_cast<size_t>(length))) std::abort();
    }
    return 0;
}
