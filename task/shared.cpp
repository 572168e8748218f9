#include "task/shared.h"

#include <cstdarg>
#include <cstdio>

#include "task/task.h"

namespace {

int ShowFormatted(UINT style, const char* caption, const char* format, va_list arguments) {
    std::vsnprintf(Task.TextBuffer, sizeof Task.TextBuffer, format, arguments);
    return MessageBox(Task.Setup.MainWindow, Task.TextBuffer, caption, style);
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
    ShowFormatted(MB_OK | MB_ICONEXCLAMATION, caption, format, arguments);
    va_end(arguments);
}

void SetBusyCursor(HWND window) {
    HCURSOR hourglass = LoadCursor(nullptr, IDC_WAIT);
    SetCapture(window);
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
