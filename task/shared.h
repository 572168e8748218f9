// What every part of the setup shares besides the task-wide state: the open modes of
// the files it reads and makes, the report of a formatted message, the busy cursor and
// the DOS lower-casing of names.
#pragma once

#include <string>

#include "platform/winapi.h"

// Every file is opened exclusively, and a missing one is prompted for (Cancel gives up).
// Reading: the group files, the folder files, programs and the distribution files.
inline constexpr UINT OpenReadMode =
    OF_READ | OF_SHARE_EXCLUSIVE | OF_PROMPT | OF_CANCEL;  // 0x2810
// Making (or emptying) a file for writing.
inline constexpr UINT OpenCreateMode =
    OF_CREATE | OF_WRITE | OF_SHARE_EXCLUSIVE | OF_PROMPT | OF_CANCEL;  // 0x3811

// Formats the message into the task-wide text buffer (cut to fit) and shows it in a
// message box owned by the main window. Returns the box's answer.
[[gnu::format(printf, 3, 4)]] int ShowReport(UINT style, const char* caption,
                                             const char* format, ...);

// ShowReport with MB_OK | MB_ICONEXCLAMATION, the style of every failure report.
[[gnu::format(printf, 2, 3)]] void Report(const char* caption, const char* format, ...);

// The exit status of a run in which something could not be written, whatever else the
// run reported; no other path of the program ends with it.
inline constexpr int LostStatus = 3;

// "Unable to find <name>" (caption "Get EXE Icon Error"): a program an item names is not
// there. The summary counts it among the programs not found, not among the failures.
void ReportNotFound(const char* name);

// A failure report shown without Report (a message box of its own): kept for the summary.
void NoteFailure(const char* text);

// Counts the run as one in which something could not be written.
void NoteLost();

// Report of a failure that loses what was to be written, and NoteLost.
[[gnu::format(printf, 2, 3)]] void ReportLoss(const char* caption, const char* format, ...);

// "Unable to write <file>." (caption "Install Error"), for a file whose write came back
// short or failed; the run counts as lost.
void ReportWriteFailure(const char* file);

// Writes count bytes at the file's position: true only when every byte was written.
bool WriteAll(HFILE file, const void* data, UINT count);

// Sets the file's length to length (a write of no bytes there, as DOS does), so that a
// record cut short by a failed write does not stay behind. True when done.
bool CutFileAt(HFILE file, LONG length);

// A profile entry: file names the profile (in the Windows directory when bare), or is
// null for win.ini through WriteProfileString. A write that fails is reported with the
// profile's path, "Unable to write <path>." (caption "Install Error"), once per profile
// file in a run, and the run counts as lost.
void WriteProfileEntry(const char* section, const char* key, const char* value,
                       const char* file);

// The hourglass while a long step runs: the window captures the mouse and the cursor
// it had is remembered; RestoreBusyCursor puts it back and releases the capture.
void SetBusyCursor(HWND window);
void RestoreBusyCursor();

// Letters A to Z to a to z, as DOS names are compared and stored; nothing else changes.
void LowerCaseDos(char* text);
void LowerCaseDos(std::string& text);
