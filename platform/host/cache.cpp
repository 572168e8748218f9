// The host's caches in one place: their store, the generation, the switch and the reset.
#include "platform/host/cache.h"

#include <unistd.h>

#include <algorithm>

#ifndef TRK_HOST_CACHES
// Holds the one state object behind the host's caches, with the on/off switch and the generation
// counter, and does the lookups, insertions and drops for folder indexes and profiles. With the
// switch off, lookups miss but insertions still store, so the caller has a valid reference to work
// with. The totals of names and bytes decide when older content must go, so they have to change
// together with the maps they count.
#define TRK_HOST_CACHES 1
#endif

namespace host {

namespace {

struct State {
    Caches caches;
    bool enabled = TRK_HOST_CACHES != 0;
    unsigned long long generation = 0;
};

State& TheState() {
    static State state;
    return state;
}

// Resolutions, searches and writable folders note epochs of the indexes, so they are dropped along
// with them.
void DropIndexes(Caches& caches) {
    caches.indexes.clear();
    caches.indexedNames = 0;
    caches.resolutions.clear();
    caches.searches.clear();
    caches.writable.clear();
}

// The records hold plain descriptor numbers, so clearing the vectors without these close calls
// would leak them.
void CloseKept(Caches& caches) {
    for (const KeptReader& reader : caches.readers) close(reader.fd);
    caches.readers.clear();
    for (const KeptCopy& copy : caches.copies) close(copy.fd);
    caches.copies.clear();
    caches.spareBuffers.clear();
}

}  // namespace

namespace cache {

Caches& Kept() { return TheState().caches; }

bool Enabled() { return TheState().enabled; }

// Resetting first means neither setting starts with content kept under the other.
void SetEnabled(bool on) {
    Reset();
    TheState().enabled = on;
}

unsigned long long Generation() { return TheState().generation; }

unsigned long long Advance() { return ++TheState().generation; }

// Only looks the folder up; whether the index still matches the host is left to the caller.
DirectoryIndex* FindIndex(const std::string& folder) {
    if (!Enabled()) return nullptr;
    auto& indexes = Kept().indexes;
    auto it = indexes.find(folder);
    return it == indexes.end() ? nullptr : &it->second;
}

DirectoryIndex& PutIndex(const std::string& folder, DirectoryIndex index) {
    Caches& caches = Kept();
    auto it = caches.indexes.find(folder);
    if (it != caches.indexes.end()) {
        // An index can gain names after it was put in. With 10 counted and 12 there now, a plain
        // subtraction would wrap around; the minimum stops at 0.
        caches.indexedNames -= std::min(caches.indexedNames, it->second.names.size());
    } else if (!Enabled() || caches.indexes.size() >= kMaxIndexes ||
               caches.indexedNames + index.names.size() > kMaxIndexedNames) {
        // Only the indexes: what rested on them notes their epochs, which no new reading
        // has, and a caller may be holding a kept resolution or search.
        caches.indexes.clear();
        caches.indexedNames = 0;
    }
    // The size has to be read before the next line moves the index away.
    caches.indexedNames += index.names.size();
    return caches.indexes.insert_or_assign(folder, std::move(index)).first->second;
}

void DropIndex(const std::string& folder) {
    Caches& caches = Kept();
    auto it = caches.indexes.find(folder);
    if (it == caches.indexes.end()) return;
    caches.indexedNames -= std::min(caches.indexedNames, it->second.names.size());
    caches.indexes.erase(it);
}

CachedProfile* FindProfile(const std::string& file) {
    if (!Enabled()) return nullptr;
    auto& profiles = Kept().profiles;
    auto it = profiles.find(file);
    return it == profiles.end() ? nullptr : it->second.profile.get();
}

// Any earlier profile of the file goes first, so its bytes do not count against the bound. A
// profile larger than the whole bound empties the cache and is stored all the same.
CachedProfile& PutProfile(const std::string& file, std::shared_ptr<CachedProfile> profile, size_t bytes) {
    Caches& caches = Kept();
    DropProfile(file);
    if (!Enabled()) DropProfiles();
    while (!caches.profileOrder.empty() &&
           (caches.profiles.size() >= kMaxProfiles || caches.profileBytes + bytes > kMaxProfileBytes))
        DropProfile(caches.profileOrder.begin()->second);
    const unsigned long long order = Advance();
    CachedProfile& kept = *profile;
    caches.profiles[file] = Caches::Profile{std::move(profile), order, bytes};
    caches.profileOrder[order] = file;
    caches.profileBytes += bytes;
    return kept;
}

void DropProfile(const std::string& file) {
    Caches& caches = Kept();
    auto it = caches.profiles.find(file);
    if (it == caches.profiles.end()) return;
    // PutProfile passes a reference to the very string erased here, so file must not be read after
    // this line.
    caches.profileOrder.erase(it->second.order);
    caches.profileBytes -= std::min(caches.profileBytes, it->second.bytes);
    caches.profiles.erase(it);
}

void DropProfiles() {
    Caches& caches = Kept();
    caches.profiles.clear();
    caches.profileOrder.clear();
    caches.profileBytes = 0;
}

void Reset() {
    Caches& caches = Kept();
    // The kernel's reports so far are of no more use: they are read before the indexes go.
    DropDirectoryIndex();
    DropIndexes(caches);
    CloseKept(caches);
    DropProfiles();
    // Moves past the generations noted before the reset.
    Advance();
}

}  // namespace cache

}  // namespace host
