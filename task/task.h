// The task-wide state of one run, in one place: the setup context with the options, the
// working folder records, NewFolderPath, the Tumbrel tables and the text buffer. A fresh
// run, and every test, starts from ResetTask().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "task/records.h"
#include "task/tumbreltables.h"

// The Tumbrel version to convert (SetupOptions::VersionCode). The version dialog's radio
// buttons carry the codes of the versions they name as their ids.
inline constexpr int16_t TumbrelV20 = 100;   // 2.0, 2.1: not converted
inline constexpr int16_t TumbrelV30 = 101;   // 3.0, 3.0a, 3.0b: not converted
inline constexpr int16_t TumbrelV31 = 102;   // 3.1, 3.2, 3.2a: text folders
inline constexpr int16_t TumbrelV33 = 103;   // 3.3: binary folders without icon blocks
inline constexpr int16_t TumbrelV34 = 104;   // 3.4: binary folders with icon blocks
inline constexpr int16_t TumbrelNone = 999;  // tumbrel.ini names no Tumbrel directory

struct SetupOptions {
    char DataDir[130];  // as typed (at most 127), then with one appended backslash
    int16_t ConvertTumbrel;
    int16_t InstallAsShell;
    int16_t ConvertGroups;
    int16_t VersionCode;  // TumbrelV20 ... TumbrelNone
};

struct SetupContext {
    HINSTANCE Instance;
    char WindowsDir[128];  // lower-cased, no trailing backslash; a root is "c:"
    HWND MainWindow;
    SetupOptions Options;
    char TumbrelDir[128];
    HCURSOR RememberedCursor;
};

constexpr int TextBufferSize = 500;

// What the run did, as its summary line tells it at the end.
struct RunSummary {
    std::string DataDir;                // as typed, once made or accepted (step 6)
    bool Installed = false;             // both distribution files were copied
    int Folders = 0;                    // folder files written, the root folder included
    int Items = 0;                      // items written into them, links included
    std::vector<std::string> NotFound;  // programs that items name and that were not found
    std::vector<std::string> Failures;  // the failure reports, in the order shown
};

struct TaskState {
    SetupContext Setup;

    // The working records: one of each for the whole task, refilled for every record.
    FolderHeader WorkHeader;
    FolderItem WorkItem;
    IconBlock WorkIcon;
    char NewFolderPath[128];

    TumbrelTables Tumbrel;

    // Message texts are formatted here and LookupAssociation answers here.
    char TextBuffer[TextBufferSize];

    // The option dialogs' own state.
    int VersionDialogOpened;
    WORD RadioIds[3];

    // Something the run was to write could not be written (a folder file, a record, a
    // copied file, a profile entry); the run then does not end with status 0.
    bool Lost;
    // The profile files whose failed write has been reported: each is reported once.
    std::vector<std::string> FailedProfiles;

    RunSummary Summary;
};

extern TaskState Task;

// Everything back to the state a fresh run starts with: all records zero, texts empty.
void ResetTask();
