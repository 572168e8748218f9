// The host side of the platform: where the DOS drives, the Windows directory, the
// program's directory, the current directory and PATH lie on the modern machine.
// Only the platform layer and its tests include this; the logic sees the Windows calls.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// DOS case: the letters a to z upper-cased (with DosCase::Lower, A to Z lower-cased),
// nothing else changed. The one case rule of the platform.
enum class DosCase { Upper, Lower };
std::string FoldCase(std::string_view text, DosCase to = DosCase::Upper);
// The same rule for one character.
inline char FoldChar(char c, DosCase to = DosCase::Upper) {
    if (to == DosCase::Upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (to == DosCase::Lower && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

struct HostConfig {
    // DOS drive letter (upper case) -> host folder.
    std::map<char, std::filesystem::path> drives;
    // Drives every write to fails with access denied (a CD-ROM, a read-only image).
    std::set<char> readOnlyDrives;
    std::string windowsDir = "C:\\WINDOWS";  // what GetWindowsDirectory reports
    std::string systemDir;                   // empty: windowsDir + "\\SYSTEM"
    std::string programDir = "A:\\";         // directory of the running program
    std::string currentDir;                  // empty: programDir
    std::vector<std::string> searchPath;     // DOS PATH, in order
};

// Validates and installs a configuration; closes every open file and drops the profile
// cache. Returns an empty string on success, else a one-line message (a drive folder
// that does not exist, a Windows directory on an unmapped drive, ...).
std::string Configure(const HostConfig& config);

// The configuration in force, with the defaults filled in.
const HostConfig& Config();

// The PATH that C:\AUTOEXEC.BAT sets (a "PATH=..." or "PATH ..." line, the last one
// wins), as DOS directories; empty when there is none. Used for the --path default.
std::vector<std::string> PathFromAutoexec(const HostConfig& config);

// The platform's file prompt behind OF_PROMPT | OF_CANCEL. Called with the name as the
// program passed it to OpenFile; returns true for Retry, false for Cancel. Without a
// hook, a prompt answers Cancel.
using FilePromptHook = bool (*)(const char* fileAsPassed);
void SetFilePromptHook(FilePromptHook hook);

// Resolves a DOS path (absolute, drive-relative or relative to the current directory)
// to the host path it names. Returns false when it names no file: an unmapped drive, a
// component that is not a DOS name, or a way out of the drive folder. The host path
// of an existing component is its existing spelling; a missing last component gets
// the upper-case spelling DOS would store.
bool ResolveDosPath(const std::string& dosPath, std::filesystem::path& hostPath);

}  // namespace host
