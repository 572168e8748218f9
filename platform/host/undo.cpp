// --undo: takes back the last committed run still in the history, through a journal of
// its own, so that an undo a kill interrupts is completed too; --undo ID takes back runs
// down to that one; --undo --dry-run lists what an undo would change; --history lists
// the runs. The history and the kept files may come from someone else: every path is
// reached beneath its drive folder without a link, and an entry that is not whole is set
// aside, never acted on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/host/journal.h"
#include "platform/host/staging.h"
#include "platform/host/sys/mtime.h"
#include "platform/host/sys/text.h"

namespace host {

namespace {

// What an undo leaves at a path, where undoing the runs before it in a dry run already
// changed it: gone, or the bytes of a kept file.
struct Laid {
    bool present = false;
    bool directory = false;
    std::string bytesFrom;  // a present file: the kept file it is restored from
    struct stat st {};
    std::string dos;
};
using Overlay = std::map<std::string, Laid>;

// What lies at a path as the undos before this one leave it; a link, FIFO or device, or
// a path only a link reaches, is Refused (with `error`).
AreaEntry Look(const Overlay& overlay, const std::string& target, struct stat& st, int& error) {
    auto it = overlay.find(target);
    if (it != overlay.end()) {
        st = it->second.st;
        if (!it->second.present) return AreaEntry::Missing;
        return it->second.directory ? AreaEntry::Folder : AreaEntry::File;
    }
    return LookAt(target, error, &st);
}

// The names in a folder as the undos before this one leave it.
std::vector<std::string> NamesIn(const Overlay& overlay, const std::string& folder) {
    std::set<std::string> names;
    struct stat st {};
    int error = 0;
    for (const std::string& name : FolderNames(folder))
        if (Look(overlay, folder + "/" + name, st, error) != AreaEntry::Missing) names.insert(name);
    for (const auto& [path, laid] : overlay)
        if (laid.present && HostParent(path) == folder) names.insert(path.substr(folder.size() + 1));
    return {names.begin(), names.end()};
}

// The home drive's area, where the history lies.
std::string HomeArea(char& home, std::string& homeFolder) {
    const Installed& state = State();
    home = state.windows.drive;
    homeFolder = state.roots.at(home);
    return AreaOf(homeFolder);
}

RunOutcome NothingToUndo(char home, const std::string& homeFolder) {
    return {kUndoRefusedStatus, std::string("nothing to undo on drive ") + home + ": (" + homeFolder +
                                    "): no committed run is left in its history"};
}

// Reads the history entry of run `id`; false with the reason in `why` when it is not
// whole (or not a regular file, or not named by its own id).
bool ReadHistory(const std::string& area, const std::string& id, History& history, std::string& why) {
    const std::string file = area + "/history/" + id;
    int error = 0;
    std::string text;
    AreaEntry entry = LookAt(file, error);
    if (entry == AreaEntry::Missing) {
        why = "it is gone";
        return false;
    }
    if (entry == AreaEntry::Folder) {
        why = "a folder";
        return false;
    }
    if (entry != AreaEntry::File || !ReadAreaFile(file, text, error)) {
        why = AreaErrorText(error);
        return false;
    }
    if (!ParseHistory(text, history, &why)) return false;
    if (history.id != id) {
        why = "its id is not its name";
        return false;
    }
    return true;
}

// The runs of the history that can be taken back, oldest first: an entry that is not
// whole is set aside with a warning, and the runs before it stay.
std::vector<std::string> WholeRunIds(const std::string& area) {
    std::vector<std::string> ids;
    if (!AreaReady(area)) return ids;
    for (const std::string& id : RunIdsIn(area)) {
        History history;
        std::string why;
        if (ReadHistory(area, id, history, why))
            ids.push_back(id);
        else if (why != "it is gone")
            SetAside(area + "/history/" + id, "the history entry", why);
    }
    return ids;
}

std::string RunName(const History& history) { return "run " + history.id + " of " + history.time; }

// The history entry of run `id`, its home drive's folder put in for the one it names; a
// refusal when it cannot be read or names a folder that is not mapped now.
RunOutcome ReadRunToUndo(const std::string& id, char& home, std::string& homeFolder,
                         History& history) {
    const Installed& state = State();
    const std::string area = HomeArea(home, homeFolder);
    std::string why;
    if (!ReadHistory(area, id, history, why))
        return {kUndoRefusedStatus, "cannot read the history entry " + area + "/history/" + id + ": " + why};
    // The history lies in the home drive's own folder: that folder is the drive it names,
    // wherever it has been moved or copied to since.
    if (history.folders.count(home) != 0) history.folders[home] = homeFolder;
    for (const auto& [drive, folder] : history.folders) {
        bool mapped = false;
        for (const auto& [letter, root] : state.roots) mapped = mapped || root == folder;
        if (!mapped)
            return {kUndoRefusedStatus, "the " + RunName(history) + " changed " + folder +
                                            ", which is not mapped; map it with --drive to undo it"};
    }
    return {};
}

// What planning an undo works with: the run, the drives as laid out before it, what the
// undo leaves, and the names the run made.
struct UndoPlan {
    const History& history;
    bool force;
    Overlay& overlay;
    Overlay after;  // what this undo leaves, laid over `overlay` once it is planned whole
    std::set<std::string> made;  // host paths the run made
    std::string cannot;          // the start of every refusal
    unsigned aside = 0;
};

// The step that removes a directory the run made: none when it is gone, a refusal when
// it holds something made since (unless forced).
RunOutcome PlanDirectory(UndoPlan& plan, const HistoryEntry& entry, const std::string& target,
                         AreaEntry there, JournalStep& step, bool& planned) {
    planned = false;
    if (there != AreaEntry::Folder) return {};
    if (!plan.force) {
        for (const std::string& inside : NamesIn(plan.overlay, target)) {
            const std::string path = target + "/" + inside;
            if (plan.made.count(path) == 0 && !(plan.after.count(path) != 0 && !plan.after[path].present))
                return {kUndoRefusedStatus, plan.cannot + entry.dos +
                                                " holds files made since (--force undoes the run "
                                                "anyway and leaves them)"};
        }
    }
    step.kind = JournalStep::RemoveDirectory;
    Laid& gone = plan.after[target];
    gone.directory = true;
    gone.dos = entry.dos;
    planned = true;
    return {};
}

// The step that puts back the bytes a run replaced, or removes a file it made; a refusal
// when the file was changed since (unless forced) or the kept bytes are gone.
RunOutcome PlanFile(UndoPlan& plan, const HistoryEntry& entry, const std::string& id,
                    const std::string& target, AreaEntry there, const struct stat& st,
                    JournalStep& step, bool& planned) {
    planned = false;
    const History& history = plan.history;
    const bool present = there != AreaEntry::Missing;
    const long long mtime = sys::MtimeOf(st);
    const bool unchanged = there == AreaEntry::File && st.st_ino == entry.ino &&
                           static_cast<unsigned long long>(st.st_size) == entry.size &&
                           mtime == entry.mtimeNs;
    const bool wanted = entry.kind == HistoryEntry::ChangedFile || present;
    if (!unchanged && wanted && !plan.force)
        return {kUndoRefusedStatus, plan.cannot + entry.dos + " was changed since (--force undoes the run anyway)"};
    char name[16];
    std::snprintf(name, sizeof name, "a%06u", ++plan.aside);
    step.aside = name;
    Laid laid;
    laid.dos = entry.dos;
    if (entry.kind == HistoryEntry::ChangedFile) {
        struct stat kept {};
        int error = 0;
        const std::string place = PlaceFolder(history.folders.at(entry.drive),
                                              MountHolding(history.mounts.at(entry.drive), entry.path));
        std::string keep = AreaOf(place) + "/undo/" + id + "/" + entry.keep;
        AreaEntry keptEntry = LookAt(keep, error, &kept);
        if (keptEntry == AreaEntry::Missing)
            return {kUndoRefusedStatus, plan.cannot + "the bytes it replaced of " + entry.dos + " are gone"};
        if (keptEntry != AreaEntry::File)
            return {kUndoRefusedStatus, plan.cannot + "the bytes it replaced of " + entry.dos + " are " +
                                            (keptEntry == AreaEntry::Folder ? "a folder" : AreaErrorText(error))};
        step.kind = JournalStep::RestoreFile;
        step.keep = entry.keep;
        laid.present = true;
        laid.bytesFrom = keep;
        laid.st = kept;
    } else {
        if (!present) return {};
        step.kind = JournalStep::RemoveFile;
    }
    plan.after[target] = laid;
    planned = true;
    return {};
}

// The journal that takes back run `id`, checked against the drives as `overlay` lays
// them out; a refusal when the run cannot be taken back. The overlay then holds what the
// undo leaves where it changes something.
RunOutcome PlanUndo(const std::string& id, bool force, Overlay& overlay, Journal& journal) {
    char home = 0;
    std::string homeFolder;
    History history;
    if (RunOutcome read = ReadRunToUndo(id, home, homeFolder, history); read.status != 0)
        return read;
    // Every drive the run changed has its list of mount points (empty when none).
    for (const auto& [drive, folder] : history.folders) history.mounts[drive];

    UndoPlan plan{history, force, overlay, {}, {}, "cannot undo the " + RunName(history) + ": "};
    // The names the run made in each of its directories: anything else in one was made
    // since, and is not the run's to remove.
    for (const HistoryEntry& entry : history.entries)
        plan.made.insert(history.folders.at(entry.drive) + "/" + entry.path);

    journal = Journal{};
    journal.id = history.id;
    journal.undo = true;
    journal.time = history.time;
    journal.home = home;
    journal.folders = history.folders;
    journal.folders[home] = homeFolder;
    // The mount points whose areas keep the run's replaced files: the undo puts them back
    // from there and sets what it takes away aside there, on their own file systems.
    for (const auto& [drive, points] : history.mounts)
        for (const std::string& mount : points) journal.mounts[drive][mount] = "";
    for (auto it = history.entries.rbegin(); it != history.entries.rend(); ++it) {
        const HistoryEntry& entry = *it;
        std::string target = history.folders.at(entry.drive) + "/" + entry.path;
        struct stat st {};
        int error = 0;
        AreaEntry there = Look(overlay, target, st, error);
        // A path that no link-free way reaches is none the run left.
        if (there == AreaEntry::Refused)
            return {kUndoRefusedStatus, plan.cannot + entry.dos + " cannot be reached: " + AreaErrorText(error)};
        JournalStep step;
        step.drive = entry.drive;
        step.path = entry.path;
        step.dos = entry.dos;
        bool planned = false;
        RunOutcome planning = entry.kind == HistoryEntry::Directory
                                  ? PlanDirectory(plan, entry, target, there, step, planned)
                                  : PlanFile(plan, entry, id, target, there, st, step, planned);
        if (planning.status != 0) return planning;
        if (planned) journal.steps.push_back(step);
    }
    for (auto& [path, laid] : plan.after) overlay[path] = laid;
    return {};
}

// The runs to take back for --undo ID: that one and every later one, newest first; for
// an empty id the last run alone.
RunOutcome RunsDownTo(const std::string& id, std::vector<std::string>& runs) {
    char home = 0;
    std::string homeFolder;
    const std::string area = HomeArea(home, homeFolder);
    std::vector<std::string> ids = WholeRunIds(area);
    if (ids.empty()) return NothingToUndo(home, homeFolder);
    runs.clear();
    if (id.empty()) {
        runs.push_back(ids.back());
        return {};
    }
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end())
        return {kUndoRefusedStatus, "no run " + id + " in the history of drive " + std::string(1, home) + ": (" +
                                        homeFolder + "); --history lists the runs that can be taken back"};
    runs.assign(ids.rbegin(), std::make_reverse_iterator(found));
    return {};
}

// A text of a history entry is input from someone else, and a control byte in it would
// break the line: it is shown masked.
using sys::Masked;

}  // namespace

RunOutcome UndoLastRun(bool force) {
    char home = 0;
    std::string homeFolder;
    std::vector<std::string> ids = WholeRunIds(HomeArea(home, homeFolder));
    if (ids.empty()) return NothingToUndo(home, homeFolder);
    Overlay drives;  // the drives as they are
    Journal journal;
    RunOutcome planned = PlanUndo(ids.back(), force, drives, journal);
    if (planned.status != 0) return planned;
    AddImageSteps(journal);
    int error = 0;
    if (!WriteJournal(journal, error))
        return {kCommitFailedStatus, "cannot undo: cannot write the journal in " + AreaOf(homeFolder) +
                                         "; nothing was changed"};
    RunOutcome outcome = RunJournal(journal);
    if (outcome.status == 0) outcome.message = "took back run " + journal.id + " of " + journal.time;
    return outcome;
}

RunOutcome UndoRuns(const std::string& id, bool force) {
    std::vector<std::string> runs;
    if (RunOutcome listed = RunsDownTo(id, runs); listed.status != 0) return listed;
    std::string done;
    for (size_t i = 0; i < runs.size(); ++i) {
        RunOutcome outcome = UndoLastRun(force);
        if (outcome.status != 0) {
            if (!done.empty()) outcome.message = done + "; then " + outcome.message;
            return outcome;
        }
        done += (done.empty() ? "" : "; ") + outcome.message;
    }
    return {0, done};
}

RunOutcome UndoChangeList(const std::string& id, bool force, std::string& list) {
    list.clear();
    std::vector<std::string> runs;
    if (RunOutcome listed = RunsDownTo(id, runs); listed.status != 0) return listed;
    Overlay overlay;
    for (const std::string& run : runs) {
        Journal journal;
        if (RunOutcome planned = PlanUndo(run, force, overlay, journal); planned.status != 0) return planned;
    }
    // Each path as the undos leave it, against the drive as it is now.
    std::vector<std::pair<std::string, std::string>> changes;  // DOS path, its lines
    for (const auto& [target, laid] : overlay) {
        struct stat st {};
        int lookError = 0;
        const AreaEntry entry = LookAt(target, lookError, &st);
        if (entry == AreaEntry::Refused)
            return {kUndoRefusedStatus, "cannot undo: " + laid.dos + " cannot be reached: " + AreaErrorText(lookError)};
        const bool there = entry != AreaEntry::Missing;
        if (laid.directory) {
            if (there && !laid.present) changes.push_back({laid.dos, "rmdir " + laid.dos + "\n"});
            continue;
        }
        if (!laid.present) {
            if (there) changes.push_back({laid.dos, "deleted " + laid.dos + "\n"});
            continue;
        }
        std::string before, after;
        int error = 0;
        if (!ReadAreaFile(laid.bytesFrom, after, error))
            return {kUndoRefusedStatus, "cannot read the kept bytes of " + laid.dos + " (" + laid.bytesFrom + ")"};
        if (!there) {
            changes.push_back({laid.dos, "new " + laid.dos + " " + std::to_string(after.size()) + "\n"});
            continue;
        }
        if (!ReadAreaFile(target, before, error))
            return {kUndoRefusedStatus, "cannot read " + laid.dos + " (" + target + ")"};
        if (before != after) changes.push_back({laid.dos, ChangedLines(laid.dos, before, after)});
    }
    std::sort(changes.begin(), changes.end());
    for (const auto& change : changes) list += change.second;
    return {};
}

RunOutcome ListHistory(std::string& list) {
    char home = 0;
    std::string homeFolder;
    const std::string area = HomeArea(home, homeFolder);
    std::vector<std::string> ids = RunIdsIn(area);
    list.clear();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        History history;
        std::string why;
        if (!ReadHistory(area, *it, history, why)) {
            list += *it + "  (its history entry is not whole: " + Masked(why) + ")\n";
            continue;
        }
        std::string drives;
        for (const auto& [drive, folder] : history.folders)
            drives += (drives.empty() ? "" : " ") + std::string(1, drive) + ":";
        const size_t n = history.entries.size();
        list += history.id + "  " + Masked(history.time) + "  " + Masked(drives) + "  " +
                std::to_string(n) + (n == 1 ? " change\n" : " changes\n");
    }
    if (ids.empty())
        return {0, std::string("no run to take back on drive ") + home + ": (" + homeFolder + ")"};
    return {};
}

}  // namespace host
