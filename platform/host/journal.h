// Private to the host layer: the commit journal and the undo history of the staged runs.
//
// The commit's invariants:
//   1. Nothing of a drive changes before the journal that names the change is durable
//      (written, flushed, its folder flushed); a journal that is not whole was never
//      committed and is set aside, never acted on.
//   2. Each step can run twice and tells from the drive whether it ran; so can each step
//      of a rollback. A start that finds a journal runs it (or its rollback) to the end.
//   3. A step that fails turns the journal into a rollback, written before the first step
//      is taken back; a rollback never turns into a commit again.
//   4. The journal is removed only after every step's result is durable (the touched
//      folders flushed, the images written, the history written); its removal is the
//      commit point.
//   5. A drive kept in an image is a cache folder: the steps change the cache, and an
//      image step, after every step that changes that cache and after the history is
//      written (nothing after it can fail the commit), writes the image from it
//      (imagedrive.h). The image is written in place only after its rollback journal
//      (imagejournal.h) is durable, and holds the commit once its pending stamp is. An
//      image step that fails has put the image back as it was before it fails the journal.
//   6. An image another program changed since the cache last matched it is never written
//      over: what the cache holds that the image does not is dropped, with a warning.
//
// The states a kill or a power cut can leave, and what the next start does:
//   1. No journal, stage folders only: the run never committed; the stages are removed.
//   2. A journal that is not whole: as 1, the journal set aside.
//   3. A whole journal: its steps run again to the end (state 5), or its rollback (state 4).
//      Its image steps, run again, first settle what a kill left beside the image
//      (states 6 and 7), then write the cache into the image.
//   4. A whole rollback journal: its steps are taken back; the drives are as before.
//   5. No journal, a cache ahead of its image (an undo or a commit of an older version,
//      which wrote the images after the journal): the image is written from the cache.
//   6. A rollback journal beside an image (no pending stamp): written back, then the
//      cache written again.
//   7. A pending stamp beside an image whose inode it names: the image holds the commit;
//      the caches are read again from it, the rollback journal dropped.
//
// A commit is a list of steps written to the journal before the first of them changes a
// drive; each step can run twice, and tells from the drive whether it ran (a staged file
// that is still there has not been renamed into place). A start that finds a journal
// runs its steps again, so a kill at any point leaves, after the next start, what a
// completed commit leaves. A step that fails turns the journal into a rollback, which
// takes back the steps that ran, again so that it can run twice.
//
// Where things lie, in each drive folder's area (`.trksetup`):
//   journal             the commit in progress (in the area of the Windows directory's drive)
//   stage/              a run's staged files, each at its path in the drive (WINDOWS/WIN.INI),
//                       and the entries of its profiles (.eNNNNNN)
//   undo/<id>/          hard links to the files a committed run replaced (oNNNNNN)
//   history/<id>        what a committed run did, for --undo (the Windows drive's area)
// A mount point inside a drive folder is a place of its own, with an area of its own
// (`<mount>/.trksetup`) that holds `stage/` and `undo/<id>/` for the files below it, so
// that a step's rename and link stay on one file system. The journal and the history
// name these mount points (`mount` lines); a step belongs to the innermost one that holds
// its path, or to its drive folder.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/runs.h"

namespace host {

struct JournalStep {
    enum Kind {
        MakeDirectory,    // mkdir path
        PutFile,          // rename stage/staged over path, old file linked to undo/keep
        PutProfile,       // path's bytes as they stand + stage/entries, through stage/staged
        RestoreFile,      // undo: rename undo/keep over path, the file replaced kept as undo/aside
        RemoveFile,       // undo: path moved to undo/aside
        RemoveDirectory,  // undo: rmdir path
        WriteImage,       // the cache that is drive's folder written into its image (no path)
    };
    Kind kind = PutFile;
    char drive = 0;       // the label of the drive folder it changes
    std::string path;     // relative to the drive folder, '/' between the names
    std::string dos;      // the DOS path, for messages
    std::string staged;   // PutFile, PutProfile: the staged file's name in the stage folder
    std::string entries;  // PutProfile: the entries file's name in the stage folder
    std::string keep;     // the name in undo/<id> of the replaced (or restored) file
    std::string aside;    // RestoreFile, RemoveFile: where the undone file waits in undo/<id>
    bool fresh = false;   // PutFile, PutProfile: the drive held no file there before
};

struct Journal {
    std::string id;          // the run's id, also its history entry and undo folder
    bool undo = false;       // an undo of run `id`, not a run
    bool rollback = false;   // the steps are being taken back
    std::string time;        // when the run was committed, for messages
    char home = 0;           // the drive whose area holds the journal and the history
    std::map<char, std::string> folders;  // drive label -> drive folder (host path)
    std::map<char, std::string> stages;   // drive label -> stage folder name in its area
    // drive label -> mount point inside its folder (relative) -> the stage folder name in
    // the mount point's area ("" when the run staged nothing there).
    std::map<char, std::map<std::string, std::string>> mounts;
    std::vector<JournalStep> steps;
};

// The innermost of `mounts` (mount points relative to a drive folder, as the keys of a
// map or the members of a set) that holds `path`, or "" for the drive folder itself.
inline const std::string& MountKey(const std::string& mount) { return mount; }
inline const std::string& MountKey(const std::pair<const std::string, std::string>& mount) {
    return mount.first;
}
template <typename Mounts>
std::string MountHolding(const Mounts& mounts, const std::string& path) {
    std::string best;
    for (const auto& member : mounts) {
        const std::string& mount = MountKey(member);
        if (mount.size() > best.size() && path.size() > mount.size() && path[mount.size()] == '/' &&
            path.compare(0, mount.size(), mount) == 0)
            best = mount;
    }
    return best;
}

// The journal as a file (`TRKSETUP JOURNAL 2`, 3 when it names mount points, 4 when it
// has image steps): a header line, one line a fact or a step, a checksum line of every
// byte before it, an end line. A journal that is not whole (no
// end line, a checksum that does not match, a line that does not parse, a drive named
// without its folder line, a path that is no plain relative path) was never committed:
// false, with the reason in `why`. A journal of the first version (`TRKSETUP JOURNAL 1`,
// no checksum) is read as that version wrote it. Never throws.
std::string FormatJournal(const Journal& journal);
bool ParseJournal(const std::string& text, Journal& journal, std::string* why = nullptr);

// Runs a written journal to its end (or its rollback to the end); removes it then.
// `resumed`: a start found it, and its image steps first settle what a kill left beside
// their images.
RunOutcome RunJournal(Journal& journal, bool resumed = false);
// Adds an image step for each drive of the journal that is the cache of a mapped image and
// that a step changes, after every step.
void AddImageSteps(Journal& journal);
// Writes the journal (atomically) into its home area.
bool WriteJournal(const Journal& journal, int& error);

// One file or directory of a committed run, as the history keeps it.
struct HistoryEntry {
    enum Kind { Directory, NewFile, ChangedFile } kind = NewFile;
    char drive = 0;
    std::string path;
    std::string dos;
    std::string keep;  // ChangedFile: the replaced file in undo/<id>
    unsigned long long ino = 0, size = 0;
    long long mtimeNs = 0;
};
struct History {
    std::string id;
    std::string time;
    std::map<char, std::string> folders;
    std::map<char, std::set<std::string>> mounts;  // the mount points that hold kept files
    std::vector<HistoryEntry> entries;  // in commit order
};
// The history entry as a file (`TRKSETUP RUN 2`, 3 with mount points), whole as a journal
// is; the first version
// (`TRKSETUP RUN 1`) read as it was written.
std::string FormatHistory(const History& history);
bool ParseHistory(const std::string& text, History& history, std::string* why = nullptr);
// The checksum of the formats: 16 hex digits of the bytes.
std::string LineSum(std::string_view text);
// True for a name of the history folder that is a run's id.
bool IsHistoryName(const std::string& name);

// Each step of a commit, a recovery or an undo asks CommitStep first; false makes the step
// fail as a full disk would. A shipped program has no seam: every step goes on. The test
// builds install one (tests/support/commit_seams.cpp) that kills the process or fails a
// step at a chosen count.
using CommitSeam = bool (*)();
void SetCommitSeam(CommitSeam seam);
bool CommitStep();

// A new id: later than every id in the history of `area`, "YYYYMMDD-HHMMSS" (local time)
// or, for a later run of the same second, "YYYYMMDD-HHMMSS-N".
std::string NewRunId(const std::string& area);
// The order of the runs' ids, oldest first.
bool RunIdBefore(const std::string& a, const std::string& b);
// The ids of the runs in the history of `area`, oldest first.
std::vector<std::string> RunIdsIn(const std::string& area);
std::string NowText();
// Escapes a name for the line formats (bytes up to a blank, '%' and DEL as %XX).
std::string EscapeField(const std::string& text);
std::string UnescapeField(const std::string& text);
// The blank-separated fields of one line of these files, empty ones included.
std::vector<std::string> Fields(const std::string& line);
// True for a plain relative path: names between single '/', none empty, "." or "..", no
// control byte, not in the area.
bool SafeRelative(const std::string& path);
// The names in a host folder, in byte order, and the removal of a tree: reached beneath
// its drive folder, no link followed (a link is removed itself).
std::vector<std::string> FolderNames(const std::string& folder);
void RemoveTree(const std::string& path);

// A one-line warning on standard error.
void Warn(const std::string& text);
// Sets a file of the area that is not whole aside, renamed to `<name>.broken-<time>`, with
// a warning that names `what` and `why`; the new name, or "" when it stays.
std::string SetAside(const std::string& path, const std::string& what, const std::string& why);
// True when the area of a drive folder is a folder; a link or anything else there is
// passed over with a warning.
bool AreaReady(const std::string& area);

}  // namespace host
