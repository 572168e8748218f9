// Which executable and which icon number give an item its picture, decided by the
// extension of the item's path.
#include <cstdio>
#include <cstring>

#include "icons/icons.h"
#include "platform/winapi.h"
#include "task/shared.h"
#include "task/task.h"

namespace {

constexpr int ShellIcon = 1;   // zezizedo.exe: the generic item icon
constexpr int FolderIcon = 2;  // trksetup.exe: the folder icon

IconResult ExtractFixed(const char* file, int16_t number) {
    char name[16];
    std::snprintf(name, sizeof name, "%s", file);
    return ExtractExeIcon(name, number);
}

const char* Answer(const char* text) {
    std::snprintf(Task.TextBuffer, sizeof Task.TextBuffer, "%s", text);
    return Task.TextBuffer;
}

}  // namespace

const char* LookupAssociation(const char* extension) {
    // No extension, or an empty one after a final ".": no key to look up.
    if (extension == nullptr || extension[0] == '\0') return Answer("!EX");
    GetProfileString("Extensions", extension, "!!!", Task.TextBuffer, TextBufferSize);
    Task.TextBuffer[TextBufferSize - 1] = '\0';
    if (std::strcmp(Task.TextBuffer, "!!!") != 0) {
        char* caret = std::strchr(Task.TextBuffer, '^');
        if (caret != nullptr) *caret = '\0';
        return Task.TextBuffer;
    }
    static const char* const programs[] = {"exe", "com", "bat", "pif"};
    for (const char* program : programs)
        if (std::strcmp(extension, program) == 0) return Answer("!EX");
    return Answer("!!!");
}

void SelectItemIcon(char* path) {
    IconResult result = IconFailed;
    const char* dot = path != nullptr ? std::strrchr(path, '.') : nullptr;
    if (dot != nullptr) {
        char extension[TextFieldSize];
        std::snprintf(extension, sizeof extension, "%s", dot + 1);
        LowerCaseDos(extension);

        if (std::strcmp(extension, "exe") == 0) {
            result = ExtractExeIcon(path, 0);
        } else if (std::strcmp(extension, "fl1") == 0) {
            result = ExtractFixed("trksetup.exe", FolderIcon);
        } else {
            // The answer lives in the text buffer, which a report may overwrite: copy it.
            char program[TextBufferSize];
            std::snprintf(program, sizeof program, "%s", LookupAssociation(extension));
            if (std::strcmp(program, "!!!") == 0 || std::strcmp(program, "!EX") == 0) {
                result = ExtractFixed("zezizedo.exe", ShellIcon);
            } else {
                // The answer is handed over as it stands, usually with the blank that
                // stood before the caret; the file layer passes over blanks that end
                // a name.
                result = ExtractExeIcon(program, 0);
            }
        }
    }
    if (result != IconExtracted) ExtractFixed("zezizedo.exe", ShellIcon);
}
