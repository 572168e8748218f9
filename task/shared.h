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

// The hourglass while a long step runs: the window captures the mouse and the cursor
// it had is remembered; RestoreBusyCursor puts it back and releases the capture.
void SetBusyCursor(HWND window);
void RestoreBusyCursor();

// Letters A to Z to a to z, as DOS names are compared and stored; nothing else changes.
void LowerCaseDos(char* text);
void LowerCaseDos(std::string& text);
