// The host configuration: drive folders, the Windows, system, program and current
// directories, the DOS PATH, and the file prompt hook.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/host/drive.h"
#include "platform/host/internal.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/text.h"
#include "platform/host/staging.h"

namespace host {

Installed& State() {
    static Installed state;
    return state;
}

namespace {

using sys::TrimLine;

bool StartsWithWord(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && FoldCase(text.substr(0, word.size())) == word;
}

// The folders of a PATH value: its entries between semicolons, trimmed, the empty ones
// left out.
std::vector<std::string> PathEntries(const std::string& list) {
    std::vector<std::string> out;
    for (const std::string& piece : sys::SplitAt(list, ';')) {
        std::string entry = TrimLine(piece);
        if (!entry.empty()) out.push_back(entry);
    }
    return out;
}

// A DOS directory of the configuration, parsed from the root of its drive.
std::string ParseDirectory(const std::string& text, const char* what,
                           const std::map<char, std::string>& roots, DosPath& path) {
    DosPath none;
    none.drive = 'C';
    if (text.size() < 2 || text[1] != ':' || !ParseDosPath(text, none, path))
        return std::string("the ") + what + " \"" + text +
               "\" is not a DOS path with a drive letter";
    if (roots.find(path.drive) == roots.end())
        return std::string("the ") + what + " " + FormatDosPath(path) + " is on drive " +
               path.drive + ":, which is not mapped (use --drive " + path.drive + "=DIR)";
    return {};
}

}  // namespace

std::string Configure(const HostConfig& config) {
    Installed& state = State();
    DiscardStaged();
    CloseAllFiles();
    DropProfileCache();
    DropDirectoryIndex();

    Installed next;
    next.promptHook = state.promptHook;
    // Each drive folder held open from the moment its path is known: the folder checked
    // is the one every path of the drive is reached beneath.
    std::map<char, sys::Fd> folders;
    for (const auto& [letter, folder] : config.drives) {
        char drive = FoldCase(std::string(1, letter))[0];
        if (drive < 'A' || drive > 'Z') return std::string("drive \"") + letter + "\" is not a letter";
        char* real = realpath(folder.c_str(), nullptr);
        sys::Fd opened(real == nullptr ? -1 : open(real, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened) {
            std::free(real);
            return std::string("the folder of drive ") + drive + ": (" + folder.string() +
                   ") does not exist or is not a folder";
        }
        folders[drive] = std::move(opened);
        next.roots[drive] = real;
        std::free(real);
        next.config.drives[drive] = next.roots[drive];
        if (config.readOnlyDrives.count(letter) != 0) next.config.readOnlyDrives.insert(drive);
    }
    std::string error;
    if (!(error = ParseDirectory(config.windowsDir, "Windows directory", next.roots, next.windows))
             .empty())
        return error;
    std::string systemText = config.systemDir;
    if (systemText.empty()) systemText = FormatDosPath(next.windows) + "\\SYSTEM";
    if (!(error = ParseDirectory(systemText, "system directory", next.roots, next.system)).empty())
        return error;
    if (!(error = ParseDirectory(config.programDir, "program directory", next.roots, next.program))
             .empty())
        return error;
    std::string currentText = config.currentDir.empty() ? config.programDir : config.currentDir;
    if (!(error = ParseDirectory(currentText, "current directory", next.roots, next.current))
             .empty())
        return error;
    // PATH entries that name no directory are passed over, as DOS passes them over.
    for (const std::string& entry : config.searchPath) {
        DosPath path;
        if (ParseDosPath(entry, next.current, path) && next.roots.count(path.drive) != 0) {
            next.searchPath.push_back(path);
            next.config.searchPath.push_back(FormatDosPath(path));
        }
    }
    next.config.windowsDir = FormatDosPath(next.windows);
    next.config.systemDir = FormatDosPath(next.system);
    next.config.programDir = FormatDosPath(next.program);
    next.config.currentDir = FormatDosPath(next.current);
    // Every host path of a drive is reached beneath its folder from now on.
    for (const auto& [drive, root] : next.roots) sys::AddRoot(root, std::move(folders[drive]));
    for (const auto& [drive, root] : state.roots) {
        bool kept = false;
        for (const auto& [nextDrive, nextRoot] : next.roots) kept = kept || nextRoot == root;
        if (!kept) sys::RemoveRoot(root);
    }
    state = std::move(next);
    InstallDrives(state);
    return {};
}

const HostConfig& Config() { return State().config; }

void SetFilePromptHook(FilePromptHook hook) { State().promptHook = hook; }

std::vector<std::string> PathFromAutoexec(const HostConfig& config) {
    std::map<char, std::string> roots;
    for (const auto& [letter, folder] : config.drives) {
        char* real = realpath(folder.c_str(), nullptr);
        if (real == nullptr) continue;
        roots[FoldCase(std::string(1, letter))[0]] = real;
        std::free(real);
    }
    DosPath path;
    DosPath root;
    root.drive = 'C';
    Resolved file;
    if (!ParseDosPath("C:\\AUTOEXEC.BAT", root, path) ||
        Resolve(path, roots, file) != PathStatus::Ok || !file.exists || file.isDirectory ||
        file.isOther)
        return {};
    // Read beneath the drive folder, no link followed (the drive is that of a
    // configuration installed, whose folders are reached beneath).
    std::string bytes;
    if (!ReadWholeFile(file.host, bytes)) return {};

    std::string value;
    bool found = false;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = TrimLine(std::string_view(bytes).substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line[0] == '@') line = TrimLine(std::string_view(line).substr(1));
        std::string_view rest = line;
        if (StartsWithWord(rest, "SET") && rest.size() > 3 && (rest[3] == ' ' || rest[3] == '\t')) {
            rest = rest.substr(3);
            while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest = rest.substr(1);
            if (!StartsWithWord(rest, "PATH")) continue;
            rest = rest.substr(4);
            while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest = rest.substr(1);
            if (rest.empty() || rest[0] != '=') continue;
            rest = rest.substr(1);
        } else if (StartsWithWord(rest, "PATH")) {
            rest = rest.substr(4);
            if (rest.empty()) continue;  // a bare PATH only shows the path
            if (rest[0] != '=' && rest[0] != ' ' && rest[0] != '\t' && rest[0] != ';') continue;
            while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest = rest.substr(1);
            if (!rest.empty() && rest[0] == '=') rest = rest.substr(1);
        } else {
            continue;
        }
        // %PATH% stands for the value set so far, as COMMAND.COM expands it.
        std::string expanded;
        std::string text = TrimLine(rest);
        for (size_t i = 0; i < text.size();) {
            if (text[i] == '%' && FoldCase(text.substr(i, 6)) == "%PATH%") {
                expanded += value;
                i += 6;
            } else {
                expanded += text[i++];
            }
        }
        value = expanded;
        found = true;
    }
    if (!found) return {};
    return PathEntries(value);
}

}  // namespace host
