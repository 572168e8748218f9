/*
 * Holds the one Task object and returns it to its starting state.
 */
#include "task/task.h"

#include <cstring>

TaskState Task;

void ResetTask() {
    // Zeroing bytes suits only plain members; those that own strings, vectors or maps are assigned
    // or cleared below instead.
    std::memset(&Task.Setup, 0, sizeof Task.Setup);
    std::memset(&Task.WorkHeader, 0, sizeof Task.WorkHeader);
    std::memset(&Task.WorkItem, 0, sizeof Task.WorkItem);
    std::memset(&Task.WorkIcon, 0, sizeof Task.WorkIcon);
    std::memset(Task.NewFolderPath, 0, sizeof Task.NewFolderPath);
    Task.Tumbrel = TumbrelTables{};
    std::memset(Task.TextBuffer, 0, sizeof Task.TextBuffer);
    Task.VersionDialogOpened = 0;
    std::memset(Task.RadioIds, 0, sizeof Task.RadioIds);
    Task.Lost = false;
    Task.FailedProfiles.clear();
    Task.Summary = RunSummary{};
}
