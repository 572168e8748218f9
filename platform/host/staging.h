// Private to the host layer: the staging of a run. While a run is staged, nothing on a
// drive changes: new and changed files live in a staging folder beside the drive's
// files, directories made and profile entries written are recorded, and every lookup,
// open and profile read of the run sees the drive with those changes laid over it. A
// staged drive (drive.h), laid over each drive for the run, holds its records and
// answers the Windows calls' questions; what lies here is what the run's drives share.
//
// A drive is a host folder. Its host-side data (this run's staging folder, the commit
// journal, the undo history) lies in the folder's area, a hidden folder `.trksetup` at
// its root whose name is no DOS name, on the same file system, so a commit is renames
// and an undo copy is a hard link. A folder inside the drive that is the mount point of
// another file system (or another mount of the same one: a rename never crosses mounts)
// is a place of its own: its files are staged, and the files they replace kept, in an
// area at the mount point (`<mount>/.trksetup`), so that there too a commit is renames,
// and a full disk there is found by the write that fills it. A drive kept in a disk
// image is its cache folder beside the image (imagedrive.h): staged like any drive
// folder, its commit then written into the image by the commit journal's last step.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/internal.h"
#include "platform/host/runs.h"

namespace host {

// The change list's entry of a changed file: "changed DOS" and its changed lines, as a
// unified diff indented by two blanks (or the sizes of a binary file).
std::string ChangedLines(const std::string& dos, const std::string& before, const std::string& after);

// The name of a drive folder's area (no DOS name: a DOS name never starts with a dot).
inline constexpr const char* kAreaName = ".trksetup";
std::string AreaOf(const std::string& driveRoot);
// True when a host path beneath a drive folder lies in an area, the drive's own or a
// mount point's: a folder `.trksetup` (in any case) at any level below the drive folder.
bool InsideAnArea(const std::string& hostPath, const std::string& driveRoot);
// The folder of a place: the drive folder, or the mount point `mount` (relative to it).
std::string PlaceFolder(const std::string& driveRoot, const std::string& mount);
// The mount points strictly beneath a drive folder, relative to it, as the process's
// mount table lists them (those with a name no area path may hold are left out).
std::vector<std::string> MountPointsBeneath(const std::string& driveRoot);

// ---- Profile entries -------------------------------------------------------------------

// One profile write as the program made it: a value set, a key deleted (no value), or a
// section deleted (no key).
struct ProfileEntry {
    std::string section;
    bool hasKey = false;
    std::string key;
    bool hasValue = false;
    std::string value;
};

// Checks a write's names and value (a line break, a key with '=' or starting with '['
// or ';', a section with ']' are refused: they would corrupt other lines). False when
// refused.
bool MakeProfileEntry(const char* section, const char* key, const char* value,
                      ProfileEntry& entry);
// Changes profile bytes as the writes change them, in order: the one line each must
// change, or the key added at the end of its section, or the section at the end.
void ApplyProfileEntries(std::string& bytes, const std::vector<ProfileEntry>& entries);

// Entries as the lines of a file, and back.
std::string FormatProfileEntries(const std::vector<ProfileEntry>& entries);
bool ParseProfileEntries(const std::string& text, std::vector<ProfileEntry>& entries);

// Replaces a profile on the drive by its bytes as they stand with `entries` applied,
// under an exclusive flock of the file, so that another writer that honours the lock
// loses no line; a file replaced or changed by one that does not is read again and the
// entries applied again.
struct ProfileReplacement {
    std::string target;     // the profile's host path
    std::string directory;  // the host folder that holds it
    std::string newFile;    // where the new bytes are written before the rename; empty:
                            // a temporary file beside the target
    std::string keepOld;    // when not empty, the replaced file is hard-linked here first
};
enum class ReplaceResult { Replaced, Unchanged, Failed };
ReplaceResult ReplaceProfile(const ProfileReplacement& replacement,
                             const std::vector<ProfileEntry>& entries, int& error);

// Removes the temporary profile files (`.trk-profile-XXXXXX`) that killed writers left
// in a host folder. A live writer holds a lock on its temporary file; those stay.
void RemoveLeftoverProfileFiles(const std::string& directory);

// ---- The staged run ------------------------------------------------------------------

struct StagedFile {
    char drive = 0;
    std::string mount;    // the place it is staged in: its mount point, "" for the drive's own
    std::string target;   // host path on the drive
    std::string dos;      // the DOS path the run named it by
    std::string data;     // host path of the staged bytes: its own path (below its place) in the
                          // place's staging folder
    bool existed = false; // the drive held the file when the run first changed it
    // Committed by applying `entries` to the drive's file as it stands at the commit;
    // false once the file is written through a handle (then the staged bytes are it).
    bool byEntries = false;
    bool profileWritten = false;  // a profile write changed it: committed after the data
    std::vector<ProfileEntry> entries;
    // byEntries: the stamp of the drive's file the staged bytes were made from.
    bool baseMissing = true;
    FileStamp baseStamp;
    bool baseRacy = true;
    // On an image drive: the size of the drive's file it replaces, and the clusters it
    // was charged beyond that file's.
    unsigned long long oldSize = 0;
    unsigned long long charged = 0;
    // The bytes of room the staged copy has taken on the host's disk for profile writes.
    size_t reserved = 0;
};

struct StagedDirectory {
    char drive = 0;
    std::string target;
    std::string dos;
};

struct StagedName {
    std::string spelling;
    bool directory = false;
    bool dosName = false;  // a DOS name as it stands, with its 11 characters in `fcb`
    char fcb[11] = {};
};

// What a run may still stage on an image drive: the volume's free clusters when it
// started, less those its new directories and its new or grown files take. Nothing it
// deletes gives room back before the commit.
struct ImageRoom {
    unsigned long long clusterBytes = 0;
    unsigned long long freeClusters = 0;
    unsigned long long used = 0;
};

// One staging folder of the run: a drive's own, or one at a mount point inside a drive.
struct StageFolder {
    char drive = 0;
    std::string mount;   // relative to the drive folder; "" for the drive folder itself
    std::string folder;  // host path of the staging folder
    int lock = -1;       // the descriptor that holds its lock
};

// What a run staged on a drive: its staging folders, the files and directories staged,
// and the names they give their folders. A staged drive holds them (drives whose folders
// lie one inside the other share one set: a host path is staged once).
struct StagedRecords {
    std::map<char, ImageRoom> rooms;          // image drives whose free room is known
    // Place folder (a drive folder or a mount point's host path) -> its staging folder.
    std::map<std::string, StageFolder> folders;
    // Host folder -> the mount it lies on, for the folders the run staged files in.
    std::unordered_map<std::string, std::pair<unsigned long long, unsigned long long>> mountIds;
    std::map<std::string, StagedFile> files;  // by target host path
    // The file found last by Find (a run asks for one file many times in a row).
    std::string lastTarget;
    StagedFile* last = nullptr;
    std::map<std::string, StagedDirectory> directories;
    std::set<std::string> madeFolders;  // folders made below the staging folders
    // Host folder -> upper-cased name -> spelling, for every staged entry, in name order.
    std::unordered_map<std::string, std::map<std::string, StagedName>> names;
    // How often the staged entries of a host folder changed, and those of any folder
    // when a directory was staged: what a lookup of a name found stays so until then.
    std::unordered_map<std::string, unsigned long long> folderChanges;
    unsigned long long directoryChanges = 0;

    // The staged file at a host path, or null.
    StagedFile* Find(const std::string& target);
};

// The staged run: the token that names its staging folders and the records of its
// staged drives. The drive table lays a staged drive over each drive while it is active.
struct StagedRun {
    bool active = false;
    std::string token;
    std::vector<std::shared_ptr<StagedRecords>> records;
};
StagedRun& CurrentRun();

// How often the staged entries of a host folder changed (a new staged directory counts
// for every folder).
struct StagedChanges {
    unsigned long long folder = 0, directories = 0;
    bool operator==(const StagedChanges&) const = default;
};

enum class StagedKind { None, File, Directory };

// Every staged file, directory and staging folder of the run, across its drives, in the
// order of their host paths (as the commit, the change list and the preview take them).
struct StagedView {
    std::map<std::string, StagedFile*> files;
    std::map<std::string, const StagedDirectory*> directories;
    std::map<std::string, const StageFolder*> folders;
};
StagedView ViewOfRun();

// Before a read of a profile the run wrote: its staged bytes made again from the drive's
// file when another program changed that since.
void RefreshStagedFile(StagedFile& file);
// The mode of a new file: what the process's umask leaves of 0666.
mode_t DefaultFileMode();

// The profile store's side of a staged profile (profilestore.cpp): the run's view of
// the file made again from the drive's bytes with the run's entries; its bytes written
// into the staged copy before the copy is opened or read (`release`: and forgotten, as
// the copy is written through a handle from now on); before a commit, every staged
// copy that is committed as it stands written, and the memory let go.
bool RebuildStagedProfile(const StagedFile& file);
void WriteOutStagedProfile(const std::string& data, bool release);
void WriteOutStagedProfiles();

// The drive folder's relative path of a host path on drive `drive` ("WINDOWS/WIN.INI").
std::string RelativeToDrive(char drive, const std::string& hostPath);

// ---- The state area ------------------------------------------------------------------
// Everything in a drive's area may come from someone else: each path is reached beneath
// the drive folder without following a link (the host layer's floor, sys/confined.h),
// and a link, FIFO, socket or device found there is refused.

enum class AreaEntry { Missing, File, Folder, Refused };
// An errno-like code for an entry that is neither a file, a folder nor a link.
inline constexpr int kOddEntry = 4096;
// What lies at a path, looked at without following a link: Refused (with `error`) for a
// link, FIFO, socket or device, or for a path that no link-free way reaches.
AreaEntry LookAt(const std::string& path, int& error, struct stat* st = nullptr);
// Makes a folder of the area, or finds it one. False with `error` for anything else.
bool MakeAreaFolder(const std::string& path, int& error);
// Reads a regular file of the area whole, without blocking, up to `limit` bytes (a
// larger one fails with EFBIG).
inline constexpr size_t kAreaFileLimit = 64u << 20;
bool ReadAreaFile(const std::string& path, std::string& bytes, int& error,
                  size_t limit = kAreaFileLimit);
// Opens a path beneath its drive folder (sys::Open); when the process has no descriptor
// left, the ones kept for later opens give way first.
int OpenInArea(const std::string& path, int flags, mode_t mode = 0);
// A reason for a message: what the errors of the area mean.
std::string AreaErrorText(int error);

// ---- Host file helpers -------------------------------------------------------------

// Reads or writes a whole host file. Reading opens nothing but a regular file, without
// blocking, into a string of the file's size and `room` bytes more. Writing puts the file
// in place in the order that leaves the old or the new one whole (sys::PutFile: written
// beside it, flushed, renamed, its folder flushed). A path beneath a drive folder (or
// another folder the floor holds) is reached without following a link.
bool ReadWholeFile(const std::string& hostPath, std::string& bytes, size_t room = 0);
bool WriteWholeFile(const std::string& hostPath, const std::string& bytes, mode_t mode,
                    int& error);
// Reads an open file from where it stands to its end; writes all of `size` bytes. False
// with errno set (ENOSPC for a write that takes nothing).
bool ReadAll(int fd, std::string& bytes);
bool WriteAll(int fd, const char* data, size_t size);
// Takes a flock (LOCK_SH or LOCK_EX), waiting up to `waitNs` for another holder. True
// also where the file system keeps no locks.
bool LockWaiting(int fd, int operation, long long waitNs);
// The lines of a text, each without its line end (LF or CR LF).
std::vector<std::string> SplitLines(const std::string& bytes);
// The host folder that holds a host path.
std::string HostParent(const std::string& path);
// Flushes a host folder's entries to the disk.
void SyncFolderOf(const std::string& path);

}  // namespace host
