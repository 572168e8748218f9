// Staged runs, for the program's start and the tests: a run's changes on the drives are
// staged and committed when it ends; a commit that a kill interrupted is completed at
// the next start; the last runs can be taken back. One setup at a time holds the drive
// folders of an installation.
#pragma once

#include <string>

namespace host {

// Exit statuses of the host's own outcomes.
inline constexpr int kUndoRefusedStatus = 1;  // nothing to undo, or the undo was refused
inline constexpr int kCommitFailedStatus = 74;  // a commit could not complete: rolled back
inline constexpr int kBusyStatus = 75;          // another setup holds a drive folder
inline constexpr int kUsageErrorStatus = 64;    // the command line asks for what cannot be

// How many committed runs the undo history keeps.
inline constexpr int kHistoryRuns = 10;

// The outcome of a host action: status 0 and no message when all went well; otherwise
// a status and a one-line message for standard error. A message may come with status 0
// (a completed interrupted commit, a finished undo).
struct RunOutcome {
    int status = 0;
    std::string message;
};

// Holds every mapped drive folder of the installation against another setup: all but
// the drive of the program directory, which is only read (unless it also holds the
// Windows directory). kBusyStatus when another process holds one.
RunOutcome LockDrives();
void UnlockDrives();

// Completes a commit that a kill interrupted on the mapped drives (or finishes rolling
// it back) and removes what killed runs had staged. Wants the drives locked.
RunOutcome RecoverDrives();

// From now on every change of the run on a mapped drive is staged.
void BeginStaging();
// Commits what the run staged, data files before profiles, through the journal; staging
// ends. kCommitFailedStatus when it could not complete (the drives are then as before).
RunOutcome CommitStaged();
// Throws away what the run staged; staging ends.
void DiscardStaged();
// The staged changes, one line each in the byte order of their DOS paths: "mkdir
// C:\DIR", "new C:\DIR\FILE 4900", "changed C:\FILE" followed by its changed lines as
// a unified diff indented by two blanks.
std::string StagedChangeList();
// Why DIR cannot take a preview (a one-line message), or "": it must not exist yet or be
// an empty folder (not a link), and hold no drive folder.
std::string PreviewFolderProblem(const std::string& directory);
// Writes every new or changed file as it would be under DIR/<drive letter>/<DOS path>,
// making DIR (or finding it an empty folder, else kUsageErrorStatus) and writing beneath
// it without following a link.
RunOutcome WriteStagedPreview(const std::string& directory);

// Takes back the last committed run still in the history. kUndoRefusedStatus when there
// is none, or when a file the run wrote changed since (unless `force`).
RunOutcome UndoLastRun(bool force);
// Takes back run `id` and every later one, newest first (an empty id: the last run).
// kUndoRefusedStatus when the history holds no such run, or when one of them cannot be
// taken back; the later ones taken back by then stay so, and the message says which.
RunOutcome UndoRuns(const std::string& id, bool force);
// What UndoRuns would change, in the change list's format ("rmdir C:\DIR" for a directory
// it removes, "deleted" for a file it removes, "changed" with the diff for one it
// restores, "new" for one it puts back), changing nothing; the same refusals.
RunOutcome UndoChangeList(const std::string& id, bool force, std::string& list);
// The runs that can be taken back, newest first, one line each: the id, the date and
// time, the drives, the number of changes. A message (status 0) when there is none.
RunOutcome ListHistory(std::string& list);

}  // namespace host
