// Private to the host layer: everything it keeps only to be faster, in one place. Each
// cache below can be dropped at any moment (Reset) or never filled at all (the switch):
// every lookup then takes its answer from the host again, and the program does exactly
// what it does with the caches on, only slower. What is not a cache (the open handles,
// a run's staged files and held profiles, an image's locked chain) is not here.
//
// One validity token: the generation. It moves on with every change made through the
// host layer (an entry created, a name staged, a write through a handle, a reset) and
// with every reading of a folder's index. Whatever is kept notes the generation of
// what it rests on, and serves only while that still stands, together with the check
// each cache needs against changes made by other processes:
//
//   directory index  (folder -> its entries)  the folder's stamp (one stat) matches and
//       the reading was not within the folder's clock tick; while the folder is watched
//       (inotify), no change reported since. The index's `epoch` is the generation of
//       its reading or of our last change of it. An index after our own change (ownChange)
//       probes a missing name before taking it as missing.
//   resolutions      (DOS text -> Resolved)   the index of the folder it lies in has the
//       epoch it was found with and is settled; the run's staged entries in that folder
//       are as they were (a staged entry: only those).
//   searches         (folder + pattern)       the folder's index epoch, its staged count.
//   writable folders (folder -> epoch)        the folder is watched and its index epoch
//       is the one it was found writable with.
//   kept readers     (closed read-only drive descriptors) the resolution names the same
//       inode, and the watched index has the epoch it was opened with; not watched: only
//       the reader kept last.
//   kept copies      (closed descriptors of the run's own new files) no check: only this
//       process reaches the staging area.
//   spare buffers    (read buffers of closed handles) hold nothing that is read.
//   read buffers of open handles  the file's write generation in this process; only a
//       handle no other process can write through (exclusive, or a staged copy) has one.
//   profiles         (host file -> parsed profile) the file's stamp matches and the read
//       was not racy; a watched file held open: the open file's stamp, while its folder's
//       index names the same inode.
//
// The switch: TRK_HOST_CACHES (CMake option, default ON) sets whether the host starts
// with its caches on; a test may turn them on or off (SetEnabled). Off, every lookup
// misses and nothing is kept past the call that needed it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/host/internal.h"
#include "platform/host/staging.h"

namespace host {

// ---- What the caches hold ----------------------------------------------------------------

// What an entry is, as the directory listing tells (a link is looked at when used).
enum class EntryKind : char { File, Directory, Link, Other };

struct Spelling {
    std::string name;
    EntryKind kind = EntryKind::File;
    unsigned long long ino = 0;  // as the listing tells it; 0 when not known
};

struct NameEntry {
    bool dosName = false;  // the name is a DOS name as it stands; its 11 characters
    char fcb[11] = {};
    std::vector<Spelling> spellings;
};

struct DirectoryIndex {
    unsigned long long epoch = 0;  // the generation of its reading or of our last change
    bool watched = false;          // the kernel reports every change of its entries
    FileStamp stamp;
    bool racy = true;
    // The stamp was taken after a change of our own: another process's change within
    // the same clock tick would not show in it.
    bool ownChange = false;
    // Upper-cased name -> host spellings in byte order; in name order for the searches.
    std::map<std::string, NameEntry> names;
};

// The watched folders (inotify): the queue and which folders each watch stands for.
struct Watcher {
    int fd = -2;  // -2: not made yet; -1: none
    bool signals = false;  // the queue raises SIGIO on its owner thread
    std::unordered_map<int, std::vector<std::string>> folders;  // watch -> host folders
};

// What an existing file or folder's resolution rested on, for the resolutions kept.
struct WalkNotes {
    bool keepable = false;   // no link on the way, the last name from a settled index or the stage
    bool fromStage = false;  // the last name is a staged entry
    unsigned long long indexEpoch = 0;
};

struct KeptResolution {
    Resolved result;
    WalkNotes notes;
    bool staging = false;
    StagedChanges staged;
};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A search of a folder with what it rested on: the folder's index as last read (or that
// the drive has no such folder) and the run's staged entries there.
struct KeptSearch {
    std::string folder;  // host path
    char pattern[11] = {};
    bool withDirectories = false;
    bool staging = false;
    bool onDrive = false;
    unsigned long long indexEpoch = 0;
    unsigned long long stagedChanges = 0;
    std::vector<FoundEntry> entries;
};

// The descriptor of a closed handle to a copy the run made of a file new to the drive.
struct KeptCopy {
    std::string data;
    int fd = -1;
    long long size = 0;  // -1 when not known
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string target;  // the drive path its last handle was opened by, when known
};

// The descriptor of a closed handle that only read a drive file, its lock let go.
struct KeptReader {
    int fd = -1;
    std::string target;
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long long watchedEpoch = 0;
    unsigned long long kept = 0;  // when it was kept, by the count of readers kept
};

// A profile as read and parsed (the profile store's own type).
struct CachedProfile;

// ---- The bounds ----------------------------------------------------------------------------
//
// Each one well above what a setup run uses at a time, so that a run of any size keeps
// its per-item cost: an installation's folders are read once, a folder file's items
// resolve from the kept resolutions, a program's icons come from its kept descriptor.

constexpr size_t kMaxIndexes = 4096;           // folders; past it, every index is read again
constexpr size_t kMaxIndexedNames = 1 << 20;   // names in all indexes together; likewise
constexpr size_t kMaxResolutions = 1024;       // past it, all are dropped
constexpr size_t kMaxSearches = 8;             // the oldest gives way
constexpr size_t kMaxWritableFolders = 256;    // past it, all are dropped
constexpr size_t kMaxKeptCopies = 16;          // the oldest gives way
constexpr size_t kMaxKeptReaders = 128;        // the oldest gives way; also at most an
                                               // eighth of the process's descriptors
constexpr size_t kMaxSpareBuffers = 1;
constexpr size_t kMaxProfiles = 64;            // files; the profile read longest ago gives way
constexpr size_t kMaxProfileBytes = 64u << 20; // their bytes together; likewise

// ---- The store -----------------------------------------------------------------------------

struct Caches {
    std::unordered_map<std::string, DirectoryIndex> indexes;
    size_t indexedNames = 0;  // the names the indexes held when each was put in
    Watcher watcher;
    std::unordered_map<std::string, KeptResolution, TextHash, std::equal_to<>> resolutions;
    std::vector<KeptSearch> searches;  // oldest first
    std::unordered_map<std::string, unsigned long long> writable;
    std::vector<KeptCopy> copies;      // oldest first
    std::vector<KeptReader> readers;   // in no order; `kept` tells which is oldest
    unsigned long long readersKept = 0;
    std::vector<std::unique_ptr<char[]>> spareBuffers;
    struct Profile {
        std::shared_ptr<CachedProfile> profile;
        unsigned long long order = 0;  // the generation it was put in at
        size_t bytes = 0;
    };
    std::unordered_map<std::string, Profile> profiles;  // host file -> the profile
    std::map<unsigned long long, std::string> profileOrder;  // oldest first
    size_t profileBytes = 0;
};

namespace cache {

// The host's caches; what each holds is as valid as the rules above tell.
Caches& Kept();

// True while the caches are on.
bool Enabled();
// For tests: turns every cache on or off; either way, everything kept is dropped.
void SetEnabled(bool on);

// The validity token: the generation now.
unsigned long long Generation();
// A change through the host layer (or a new reading of a folder): the generation moves
// on; the new one.
unsigned long long Advance();

// The index kept of a host folder; null when there is none (or the caches are off).
DirectoryIndex* FindIndex(const std::string& folder);
// Puts in (or replaces) a folder's index, within the bounds: past them every other index
// is dropped, as it is with the caches off, where only the index just read stays, for
// the call that reads it. Any other index held by the caller may be gone.
DirectoryIndex& PutIndex(const std::string& folder, DirectoryIndex index);
void DropIndex(const std::string& folder);

// The profile kept of a host file; null when there is none (or the caches are off).
CachedProfile* FindProfile(const std::string& file);
// Puts in (or replaces) a file's profile of `bytes` bytes, within the bounds: the ones
// read longest ago give way (with the caches off, all others). Any other profile held by
// the caller may be gone.
CachedProfile& PutProfile(const std::string& file, std::shared_ptr<CachedProfile> profile, size_t bytes);
void DropProfile(const std::string& file);
void DropProfiles();

// Drops everything the caches hold: the kept descriptors are closed, the indexes and
// the profiles read again at their next use. A run's staged files and held profiles,
// which are no cache, stay.
void Reset();

}  // namespace cache

}  // namespace host
