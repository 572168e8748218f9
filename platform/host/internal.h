// Private to the host layer: the installed configuration, DOS path resolution over the
// directory name index, the table of open files and the profile store.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.h"

namespace host {

// ---- DOS names and paths -------------------------------------------------------------

// One path component as DOS reads it: trailing blanks passed over, a lone trailing dot
// dropped. Returns false when what remains is not a DOS name (8.3, no refused
// character, no device name). "." and ".." are not names; the path parser handles them.
bool NormalizeDosName(std::string_view component, std::string& name);

// A DOS path taken apart: the drive letter (upper case) and the components below the
// root, with "." and ".." applied. Components keep the spelling the program used.
struct DosPath {
    char drive = 0;
    std::vector<std::string> parts;
};

// Parses an absolute, drive-relative or relative DOS path against the directory
// `current`. Accepts '\' and '/' as separators. False when a component is not a DOS
// name or the drive is not a letter.
bool ParseDosPath(std::string_view text, const DosPath& current, DosPath& path);

// "C:\WINDOWS\WIN.INI": the path in upper case.
std::string FormatDosPath(const DosPath& path);

// True when `name` holds no '\', '/' or ':' (a bare name, searched for or placed in a
// default directory).
bool IsBareName(std::string_view name);

enum class PathStatus {
    Ok,          // resolved; `exists` tells whether the last component exists
    Invalid,     // not a DOS path: bad name, bad drive letter
    NoDrive,     // the drive is not mapped
    Outside,     // a component is a link that leads out of the drive folder
    NoDirectory  // a directory on the way is missing or is a file
};

struct Resolved {
    std::string host;        // host path of the last component, where it lies (or will)
    std::string data;        // host path of its bytes now: a staged copy, else `host`
    std::string hostParent;  // host path of the directory holding it
    std::string leaf;        // host spelling of the last component ("" for a root)
    std::string dos;         // the DOS path in upper case
    bool exists = false;     // the last component exists on the host
    bool isDirectory = false;
    bool isOther = false;    // exists, but is neither a regular file nor a directory
    bool isRoot = false;
    char drive = 0;          // the drive letter it was reached by
    // A regular file on the drive as the validated index (or the stat of a link's
    // target) tells it: its device and inode; 0 when not known.
    unsigned long long dev = 0, ino = 0;
    // The epoch of the watched, settled index the last component was found in; 0 when
    // it was not found so. While the epoch stands, the folder and the entry's attributes
    // are as they were.
    unsigned long long watchedEpoch = 0;
};

// Resolves a parsed path on the installed drives (the run's staged entries laid over
// them while it is staged), or against canonical drive roots of folders as they stand.
PathStatus Resolve(const DosPath& path, Resolved& result);
PathStatus Resolve(const DosPath& path, const std::map<char, std::string>& roots,
                   Resolved& result);

// The entry DOS name `name` finds in host folder `directory` through the folder's
// validated name index (a folder drive's lookup). False when none; `gone` then tells
// that the folder is not there. With `trusted`, the index as last read serves when it
// is settled and holds the name.
struct DriveEntry;
bool FindInFolder(const std::string& directory, const std::string& name, bool trusted, bool& gone,
                  DriveEntry& entry);

// Parses `text` against the current directory and resolves it with the installed drives.
PathStatus ResolveText(std::string_view text, Resolved& result);

// Records an entry this process just created in `directory` (host path), so that the
// cached name index of that directory stays valid without a rescan.
void NoteCreated(const std::string& directory, const std::string& name, bool isDirectory);

// True when `folded` (upper case) is a DOS name as it stands; `fcb` gets its 11
// blank-padded characters, as a directory search matches them.
bool DosNameFcb(std::string_view folded, char fcb[11]);

// One entry a directory search found: its DOS name (upper case), and whether it is a
// directory.
struct FoundEntry {
    char name[13];  // zero-terminated
    bool directory = false;
};
// The entries of a DOS directory whose names match an 8.3 pattern of '?' and '*' (the
// directory's part of `dosPattern` resolved as any path), in name order: the drive's
// entries from the validated index with the run's staged ones laid over them. Entries
// that are no DOS name, and those that are neither a regular file nor a directory, are
// passed over; directories only with `withDirectories`. DOS_OK, or ERROR_PATH_NOT_FOUND.
int SearchDirectory(std::string_view dosPattern, bool withDirectories,
                    std::vector<FoundEntry>& found);

// Keeps the searches kept of a host folder in step with a name the run staged there
// (`folded`, its upper-case name); `before` and `after` are the folder's count of
// staged changes around it.
struct StagedName;
void NoteStagedNameForSearches(const std::string& folder, const std::string& folded,
                               const StagedName& name, unsigned long long before,
                               unsigned long long after);

// Forgets every cached directory index.
void DropDirectoryIndex();

// True when a host folder takes new entries: it has a write permission bit (a folder
// without any is read-only, also for a host user whom the permissions do not bind) and
// the process may write it.
bool WritableFolder(const std::string& hostPath);

// Creates the folder a resolution names that does not exist yet (staged while a run is
// staged): DOS_OK, or ERROR_ACCESS_DENIED / ERROR_PATH_NOT_FOUND.
int CreateHostDirectory(const Resolved& target);

// ---- The installed configuration -----------------------------------------------------

struct Installed {
    HostConfig config;                   // with defaults filled in, paths normalized
    std::map<char, std::string> roots;   // drive letter -> canonical host folder
    DosPath windows, system, program, current;
    std::vector<DosPath> searchPath;     // valid PATH entries
    FilePromptHook promptHook = nullptr;
};
Installed& State();

// ---- Open files ----------------------------------------------------------------------

// Opens an existing host file (or creates/empties it with `create`). `access` is
// OF_READ, OF_WRITE or OF_READWRITE. Returns a handle or HFILE_ERROR with `dosError` set
// (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND, ...).
int OpenHostFile(const Resolved& file, unsigned access, bool create, bool exclusive,
                 int& dosError);
// The _l* calls on an open handle. Reads go through a buffer of the handle where no other
// process can change the bytes under it (an exclusive open, or the run's own staged
// copy); a write through any handle of this process to the same file keeps every buffer
// exact. LFILE_ERROR (or -1 for a seek) when the handle is not open or the call fails.
unsigned ReadHandle(int handle, void* buffer, unsigned count);
unsigned WriteHandle(int handle, const void* buffer, unsigned count);
int32_t SeekHandle(int handle, int32_t offset, int origin);
bool CloseHandle(int handle);
void CloseAllFiles();
// Takes the descriptor of a copy the run just made (open to read and write) for the
// next open of that copy.
void KeepNewCopy(const std::string& data, int fd);

// The lowest handle number not in use.
int NextFreeHandle();

// open(2) and opendir(3) for the host layer, each reaching its path beneath the drive
// folder that holds it without following a link (sys::Open, sys::OpenDirectory): when the
// process has no descriptor left, the ones kept for later opens give way and the call is
// made again.
int OpenFd(const char* path, int flags, mode_t mode = 0);
// After a call that failed for want of a descriptor (errno EMFILE or ENFILE): the kept
// descriptors give way; true when one did, so the call can be made again.
bool MakeRoomForDescriptor();
DIR* OpenDir(const char* path);

// ---- Profiles ------------------------------------------------------------------------

// `file` is the name as the program passed it. Values are returned as stored, blanks
// around them and one pair of enclosing quotes removed.
bool ProfileReadValue(const char* file, std::string_view section, std::string_view key,
                      std::string& value);
// The keys of the section in file order (the first of duplicates only); false when the
// section is missing.
bool ProfileReadKeys(const char* file, std::string_view section, std::vector<std::string>& keys);
void ProfileReadSections(const char* file, std::vector<std::string>& sections);
// key null: delete the section; value null: delete the key.
bool ProfileWrite(const char* file, const char* section, const char* key, const char* value);
void DropProfileCache();

// ---- Change detection shared by the caches -------------------------------------------

struct FileStamp {
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// False when the host path cannot be stat'ed.
bool StampOf(const std::string& hostPath, FileStamp& stamp);
// The stamp of an open file; false when its status cannot be had.
bool StampOfFd(int fd, FileStamp& stamp);
long long NowNs();
// True when a change made after `readNs` could leave the stamp as it is (the file's
// time lies within the file system's timestamp granularity of the read).
bool StampIsRacy(const FileStamp& stamp, long long readNs);

}  // namespace host
