// --undo: takes back the last committed run still in the history, through a journal of
// its own, so that an undo a kill interrupts is completed too. The history and the kept
// files may come from someone else: every path is reached beneath its drive folder
// without a link, and an entry that is not whole is set aside, never acted on.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/host/journal.h"
#include "platform/host/staging.h"

namespace host {

namespace {

std::vector<std::string> HistoryIds(const std::string& area) {
    std::vector<std::string> ids;
    for (const std::string& name : FolderNames(area + "/history"))
        if (IsHistoryName(name)) ids.push_back(name);
    return ids;  // in the order of their times
}

// The newest whole history entry of the area; those after it that are not whole are set
// aside. False when none is left.
bool NewestRun(const std::string& area, std::string& id, History& history) {
    std::vector<std::string> ids = HistoryIds(area);
    while (!ids.empty()) {
        id = ids.back();
        ids.pop_back();
        const std::string file = area + "/history/" + id;
        int error = 0;
        std::string text, why;
        AreaEntry entry = LookAt(file, error);
        if (entry == AreaEntry::Missing) continue;
        if (entry == AreaEntry::Folder) {
            why = "a folder";
        } else if (entry != AreaEntry::File || !ReadAreaFile(file, text, error)) {
            why = AreaErrorText(error);
        } else if (ParseHistory(text, history, &why)) {
            if (history.id == id) return true;
            why = "its id is not its name";
        }
        SetAside(file, "the history entry", why);
    }
    return false;
}

}  // namespace

RunOutcome UndoLastRun(bool force) {
    const Installed& state = State();
    const char home = state.windows.drive;
    const std::string homeFolder = state.roots.at(home);
    const std::string area = AreaOf(homeFolder);
    std::string id;
    History history;
    if (!AreaReady(area) || !NewestRun(area, id, history))
        return {kUndoRefusedStatus, std::string("nothing to undo on drive ") + home + ": (" + homeFolder +
                                        "): no committed run is left in its history"};
    // The history lies in the home drive's own folder: that folder is the drive it names,
    // wherever it has been moved or copied to since.
    if (history.folders.count(home) != 0) history.folders[home] = homeFolder;
    for (const auto& [drive, folder] : history.folders) {
        bool mapped = false;
        for (const auto& [letter, root] : state.roots) mapped = mapped || root == folder;
        if (!mapped)
            return {kUndoRefusedStatus, "the run of " + history.time + " changed " + folder +
                                            ", which is not mapped; map it with --drive to undo it"};
    }
    const std::string refused = "cannot undo the run of " + history.time + ": ";

    // The names the run made in each of its directories: anything else in one was made
    // since, and is not the run's to remove.
    std::set<std::string> made;
    for (const HistoryEntry& entry : history.entries)
        made.insert(history.folders.at(entry.drive) + "/" + entry.path);

    Journal journal;
    journal.id = history.id;
    journal.undo = true;
    journal.time = history.time;
    journal.home = home;
    journal.folders = history.folders;
    journal.folders[home] = homeFolder;
    unsigned aside = 0;
    for (auto it = history.entries.rbegin(); it != history.entries.rend(); ++it) {
        const HistoryEntry& entry = *it;
        std::string target = history.folders.at(entry.drive) + "/" + entry.path;
        struct stat st {};
        int error = 0;
        AreaEntry there = LookAt(target, error, &st);
        // A path that no link-free way reaches is none the run left.
        if (there == AreaEntry::Refused)
            return {kUndoRefusedStatus, refused + entry.dos + " cannot be reached: " + AreaErrorText(error)};
        bool present = there != AreaEntry::Missing;
        JournalStep step;
        step.drive = entry.drive;
        step.path = entry.path;
        step.dos = entry.dos;
        if (entry.kind == HistoryEntry::Directory) {
            if (there != AreaEntry::Folder) continue;
            if (!force) {
                for (const std::string& inside : FolderNames(target)) {
                    if (made.count(target + "/" + inside) == 0)
                        return {kUndoRefusedStatus,
                                refused + entry.dos +
                                    " holds files made since (--force undoes the run anyway and leaves them)"};
                }
            }
            step.kind = JournalStep::RemoveDirectory;
            journal.steps.push_back(step);
            continue;
        }
        long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        bool unchanged = there == AreaEntry::File && st.st_ino == entry.ino &&
                         static_cast<unsigned long long>(st.st_size) == entry.size && mtime == entry.mtimeNs;
        bool wanted = entry.kind == HistoryEntry::ChangedFile || present;
        if (!unchanged && wanted && !force)
            return {kUndoRefusedStatus, refused + entry.dos + " was changed since (--force undoes the run anyway)"};
        char name[16];
        std::snprintf(name, sizeof name, "a%06u", ++aside);
        step.aside = name;
        if (entry.kind == HistoryEntry::ChangedFile) {
            std::string keep = AreaOf(history.folders.at(entry.drive)) + "/undo/" + id + "/" + entry.keep;
            AreaEntry kept = LookAt(keep, error);
            if (kept == AreaEntry::Missing)
                return {kUndoRefusedStatus, refused + "the bytes it replaced of " + entry.dos + " are gone"};
            if (kept != AreaEntry::File)
                return {kUndoRefusedStatus, refused + "the bytes it replaced of " + entry.dos + " are " +
                                                (kept == AreaEntry::Folder ? "a folder" : AreaErrorText(error))};
            step.kind = JournalStep::RestoreFile;
            step.keep = entry.keep;
        } else {
            if (!present) continue;
            step.kind = JournalStep::RemoveFile;
        }
        journal.steps.push_back(step);
    }
    int error = 0;
    if (!WriteJournal(journal, error))
        return {kCommitFailedStatus, "cannot undo: cannot write the journal in " + area + "; nothing was changed"};
    RunOutcome outcome = RunJournal(journal);
    if (outcome.status == 0) outcome.message = "took back the run of " + history.time;
    return outcome;
}

}  // namespace host
