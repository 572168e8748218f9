/*
 * Shows messages, records failures for the end of the run, and wraps the file, profile and cursor
 * calls that go with them. Failure reports pass through ShowFailure, which also adds them to the
 * summary; the loss variants set Task.Lost as well. Formatted messages share Task.TextBuffer, so
 * each one overwrites what stood there.
 */
#include "task/shared.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "task/task.h"

namespace {

int ShowFormatted(UINT style, const char* caption, const char* format, va_list arguments) {
    // Cut to 499 characters and a terminator. No argument may point into TextBuffer itself, as
    // source and target would overlap.
    std::vsnprintf(Task.TextBuffer, sizeof Task.TextBuffer, format, arguments);
    return MessageBox(Task.Setup.MainWindow, Task.TextBuffer, caption, style);
}

// A failure report: shown, and kept for the summary (the text before the box may change it).
void ShowFailure(const char* caption, const char* format, va_list arguments) {
    std::vsnprintf(Task.TextBuffer, sizeof Task.TextBuffer, format, arguments);
    NoteFailure(Task.TextBuffer);
    MessageBox(Task.Setup.MainWindow, Task.TextBuffer, caption, MB_OK | MB_ICONEXCLAMATION);
}

char LowerDos(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int ShowReport(UINT style, const char* caption, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int answer = ShowFormatted(style, caption, format, arguments);
    va_end(arguments);
    return answer;
}

void Report(const char* caption, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ShowFailure(caption, format, arguments);
    va_end(arguments);
}

void ReportNotFound(const char* name) {
    std::vector<std::string>& missing = Task.Summary.NotFound;
    // The summary lists a name once, but the box below appears every time.
    if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
    ShowReport(MB_OK | MB_ICONEXCLAMATION, "Get EXE Icon Error", "Unable to find %s", name);
}

void NoteFailure(const char* text) { Task.Summary.Failures.push_back(text); }

void NoteLost() { Task.Lost = true; }

void ReportLoss(const char* caption, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ShowFailure(caption, format, arguments);
    va_end(arguments);
    NoteLost();
}

void ReportWriteFailure(const char* file) {
    ReportLoss("Install Error", "Unable to write %s.", file);
}

bool WriteAll(HFILE file, const void* data, UINT count) {
    // A failed write returns HFILE_ERROR, which differs from count just as a short write does.
    return _lwrite(file, data, count) == count;
}

bool CutFileAt(HFILE file, LONG length) {
    // The seek must succeed first: the empty write cuts the file wherever the position is.
    return _llseek(file, length, FILE_BEGIN) == length && _lwrite(file, "", 0) == 0;
}

void WriteProfileEntry(const char* section, const char* key, const char* value,
                       const char* file) {
    const BOOL written = file == nullptr ? WriteProfileString(section, key, value)
                                         : WritePrivateProfileString(section, key, value, file);
    if (written) return;
    // Comes before the check for repeats, so a failure that is not shown again still counts.
    NoteLost();
    // A bare name is the profile in the Windows directory; the name as DOS stores it.
    std::string path = file == nullptr ? "win.ini" : file;
    // "zezizedo.ini" becomes "c:\windows\zezizedo.ini" when WindowsDir is "c:\windows"; a name
    // with a backslash or colon stays as given.
    if (path.find_first_of("\\:") == std::string::npos)
        path = std::string(Task.Setup.WindowsDir) + "\\" + path;
    // Makes spellings that differ only in case one entry in the list.
    LowerCaseDos(path);
    auto& reported = Task.FailedProfiles;
    if (std::find(reported.begin(), reported.end(), path) != reported.end()) return;
    reported.push_back(path);
    Report("Install Error", "Unable to write %s.", path.c_str());
}

void SetBusyCursor(HWND window) {
    HCURSOR hourglass = LoadCursor(nullptr, IDC_WAIT);
    SetCapture(window);
    // There is one slot, so calls must not nest: a second one before RestoreBusyCursor would
    // remember the hourglass.
    Task.Setup.RememberedCursor = SetCursor(hourglass);
}

void RestoreBusyCursor() {
    SetCursor(Task.Setup.RememberedCursor);
    ReleaseCapture();
}

void LowerCaseDos(char* text) {
    for (; *text != '\0'; ++text) *text = LowerDos(*text);
}

void LowerCaseDos(std::string& text) {
    for (char& c : text) c = LowerDos(c);
}
