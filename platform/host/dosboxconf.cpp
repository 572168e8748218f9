// The drives of a DOSBox configuration: the mount and imgmount lines of [autoexec].
#include "platform/host/dosboxconf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/imagedrive.h"
#include "platform/host/staging.h"
#include "platform/host/sys/text.h"

namespace host {

namespace {

using sys::Trim;

// Words as DOSBox splits a command line: at blanks, a pair of double quotes around blanks.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// The options of mount and imgmount that take a value; the others stand alone.
bool TakesValue(const std::string& option) {
    static const std::set<std::string> options = {"-t",        "-fs",    "-size", "-label",
                                                  "-freesize", "-usecd", "-chs",  "-reservecyl",
                                                  "-bootcd",   "-el",    "-o"};
    return options.count(option) != 0;
}

bool IsIdeSlot(const std::string& word) {
    return word.size() == 2 && word[0] >= '1' && word[0] <= '4' &&
           (word[1] == 'm' || word[1] == 's');
}

// A path of a mount line as a host path: `\` separates names as `/` does (DOSBox takes
// both on every host), "." names and doubled separators are dropped. ".." stays, for
// the file system to resolve.
std::string CleanPath(const std::string& path) {
    std::string out = !path.empty() && (path[0] == '/' || path[0] == '\\') ? "/" : "";
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find_first_of("/\\", at);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(at, end - at);
        if (!name.empty() && name != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += name;
        }
        at = end + 1;
    }
    return out.empty() ? "." : out;
}

bool IsAbsolute(const std::string& path) {
    return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

// "~" and "~/..." are the home folder and names in it (with either separator).
bool FromHome(const std::string& path) {
    return path == "~" || path.rfind("~/", 0) == 0 || path.rfind("~\\", 0) == 0;
}

std::string Under(const std::string& base, const std::string& relative) {
    return CleanPath(base + "/" + relative);
}

// What a mount or imgmount line says: its words after the command, options apart.
struct MountLine {
    std::vector<std::string> positional;
    std::string type, fileSystem;
    bool unmount = false, readOnly = false;
};

MountLine ReadMountLine(const std::vector<std::string>& words) {
    MountLine mount;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string option = FoldCase(words[i], DosCase::Lower);
        if (option.size() < 2 || option[0] != '-') {
            mount.positional.push_back(words[i]);
        } else if (option == "-u") {
            mount.unmount = true;
        } else if (option == "-ro") {
            mount.readOnly = true;
        } else if (option == "-ide") {
            if (i + 1 < words.size() && IsIdeSlot(FoldCase(words[i + 1], DosCase::Lower))) ++i;
        } else if (TakesValue(option) && i + 1 < words.size()) {
            ++i;
            if (option == "-t") mount.type = FoldCase(words[i], DosCase::Lower);
            if (option == "-fs") mount.fileSystem = FoldCase(words[i], DosCase::Lower);
        }
    }
    return mount;
}

// The command of a line of [autoexec] in lower case, without its folder and extension.
std::string CommandOf(const std::string& word) {
    std::string command = FoldCase(word, DosCase::Lower);
    size_t slash = command.find_last_of("\\/");
    if (slash != std::string::npos) command = command.substr(slash + 1);
    if (command.size() > 4 && (command.ends_with(".com") || command.ends_with(".exe")))
        command.resize(command.size() - 4);
    return command;
}

// The host path a mount line names, or empty (with a warning) when it lies nowhere.
std::string MountedPath(const std::string& named, const DosboxPlaces& places,
                        const std::function<bool(const std::string&)>& exists,
                        const std::string& where, const std::string& letterText,
                        std::vector<std::string>& warnings) {
    std::string path;
    if (FromHome(named)) {
        path = CleanPath(places.home + "/" + named.substr(1));
    } else if (IsAbsolute(named)) {
        path = CleanPath(named);
    } else {
        // DOSBox takes a relative path from its current directory. A configuration
        // written for its own folder (run from elsewhere) still finds its drives.
        path = Under(places.current, named);
        const std::string fromFolder = Under(places.folder, named);
        if (!exists(path) && fromFolder != path) {
            if (!exists(fromFolder)) {
                warnings.push_back(where + ": " + path + " does not exist (nor " + fromFolder +
                                   "); drive " + letterText +
                                   " is passed over, as DOSBox passes it over");
                return {};
            }
            warnings.push_back(where + ": " + named + " is not in the current directory " +
                               places.current + "; taken from the configuration's folder: " +
                               fromFolder);
            path = fromFolder;
        }
    }
    if (!exists(path)) {
        warnings.push_back(where + ": " + path + " does not exist; drive " + letterText +
                           " is passed over, as DOSBox passes it over");
        return {};
    }
    return path;
}

// Why a mount of `drive` is passed over before its path is looked at, or empty.
std::string PassedOver(const std::string& command, const MountLine& mount, char drive) {
    const std::string letter = std::string(1, drive);
    if (command == "mount" && mount.type == "overlay")
        return "an overlay of drive " + letter + ": is not read; passed over";
    if (command == "imgmount" && mount.fileSystem == "none")
        return "drive " + letter + ": is mounted without a file system; passed over";
    if (mount.positional[1].empty()) return "drive " + letter + ": names an empty path; passed over";
    return {};
}

}  // namespace

std::string ParseDosboxConfig(const std::string& text, const DosboxPlaces& places,
                              DriveSources& drives, std::vector<std::string>& warnings) {
    drives.clear();
    // Letters whose mount was left out: taken, as DOSBox mounted them, but no drive here.
    std::set<char> leftOut;
    const std::function<bool(const std::string&)> exists = [&](const std::string& path) {
        return !places.exists || places.exists(path);
    };
    auto canonical = [&](const std::string& path) {
        return places.canonical ? places.canonical(path) : path;
    };
    const std::string home = places.home.empty() ? "" : canonical(CleanPath(places.home));
    bool inAutoexec = false, ended = false;
    int number = 0;
    for (const std::string& raw : SplitLines(text)) {
        std::string line = Trim(raw);
        ++number;
        const std::string where = "line " + std::to_string(number);
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find(']');
            inAutoexec = close != std::string::npos &&
                         FoldCase(Trim(line.substr(1, close - 1)), DosCase::Lower) == "autoexec";
            continue;
        }
        if (!inAutoexec || ended || line.empty() || line[0] == '#') continue;
        if (line[0] == '@') line = Trim(line.substr(1));
        std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        const std::string command = CommandOf(words[0]);
        if (command == "exit") {
            ended = true;  // the lines after it never run
            continue;
        }
        if (command != "mount" && command != "imgmount") continue;

        const MountLine mount = ReadMountLine(words);
        if (mount.positional.empty()) continue;  // a mount without a drive only lists the mounts
        std::string letter = mount.positional[0];
        if (letter.size() == 2 && letter[1] == ':') letter.resize(1);
        const char drive = letter.size() == 1 ? FoldCase(letter)[0] : '\0';
        if (drive < 'A' || drive > 'Z') {
            warnings.push_back(where + ": " + words[0] + " " + mount.positional[0] +
                               " mounts no drive letter; passed over");
            continue;
        }
        if (mount.unmount) {
            drives.erase(drive);
            leftOut.erase(drive);
            continue;
        }
        if (mount.positional.size() < 2) continue;  // "mount c" shows what C: is
        if (drives.count(drive) != 0 || leftOut.count(drive) != 0) {
            warnings.push_back(where + ": drive " + std::string(1, drive) +
                               ": is mounted already; passed over, as DOSBox refuses it");
            continue;
        }
        if (std::string why = PassedOver(command, mount, drive); !why.empty()) {
            warnings.push_back(where + ": " + why);
            continue;
        }
        const std::string letterText = std::string(1, drive) + ":";
        DriveSource source;
        source.path = MountedPath(mount.positional[1], places, exists, where, letterText, warnings);
        if (source.path.empty()) continue;
        // The whole host or the whole home folder is no drive a configuration from
        // someone else may give.
        const std::string resolved = canonical(source.path);
        if (resolved == "/" || (!home.empty() && resolved == home)) {
            warnings.push_back(where + ": drive " + letterText + " would be " +
                               (resolved == "/" ? "the host's root folder /"
                                                : "the home folder " + home) +
                               "; left out (--drive " + std::string(1, drive) + "=" + resolved +
                               " gives it)");
            leftOut.insert(drive);
            continue;
        }
        const std::string& type = mount.type;
        source.cdrom = command == "mount" ? type == "cdrom" : type == "iso" || type == "cdrom";
        source.readOnly = mount.readOnly || source.cdrom;
        drives[drive] = source;
    }
    if (drives.empty()) return kNoDrives;
    return {};
}

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "no regular file";
}

// The text of the configuration file, or a one-line reason. A FIFO would wait for a
// writer and a device may never end: only a regular file of at most the limit is read,
// and it is opened without waiting, so a file swapped for a FIFO meanwhile is found by
// the descriptor's own type.
std::string ReadConfigText(const std::string& file, std::string& text) {
    const std::string what = "the DOSBox configuration " + file;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return "cannot read " + what + ": " + std::strerror(errno);
    auto refused = [&](const struct stat& s) -> std::string {
        if (S_ISDIR(s.st_mode)) return "cannot read " + what + ": it is a folder";
        if (!S_ISREG(s.st_mode))
            return what + " is " + KindOf(s.st_mode) + ", not a file; it is not read";
        if (s.st_size > kDosboxConfigLimit)
            return what + " is larger than 1 MiB; no DOSBox configuration is, it is not read";
        return {};
    };
    if (std::string why = refused(st); !why.empty()) return why;
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "cannot read " + what + ": " + std::strerror(errno);
    std::string why;
    if (fstat(fd, &st) != 0)
        why = "cannot read " + what + ": " + std::strerror(errno);
    else
        why = refused(st);
    // Read up to one byte past the limit: a file that grew meanwhile is refused too.
    text.clear();
    char buffer[65536];
    while (why.empty()) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = "cannot read " + what + ": " + std::strerror(errno);
        } else if (got == 0) {
            break;
        } else {
            text.append(buffer, static_cast<size_t>(got));
            if (text.size() > static_cast<size_t>(kDosboxConfigLimit))
                why = what + " is larger than 1 MiB; no DOSBox configuration is, it is not read";
        }
    }
    close(fd);
    if (!why.empty()) text.clear();
    return why;
}

}  // namespace

std::string ReadDosboxConfig(const std::string& file, DriveSources& drives,
                             std::vector<std::string>& warnings, const std::string& current) {
    drives.clear();
    std::string text;
    if (std::string why = ReadConfigText(file, text); !why.empty()) return why;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    DosboxPlaces places;
    places.folder = absolute.parent_path().string();
    places.current = current;
    if (places.current.empty()) {
        const std::filesystem::path here = std::filesystem::current_path(error);
        // Without a current directory (removed meanwhile) the configuration's folder.
        places.current = error ? places.folder : here.string();
    }
    const char* home = std::getenv("HOME");
    places.home = home != nullptr ? home : "";
    places.exists = [](const std::string& path) {
        std::string image;
        int partition = 0;
        SplitImageSpec(path, image, partition);
        struct stat st {};
        return stat(image.c_str(), &st) == 0;
    };
    places.canonical = [](const std::string& path) {
        std::error_code failed;
        const std::filesystem::path resolved = std::filesystem::canonical(path, failed);
        return failed ? std::string() : resolved.string();
    };
    std::vector<std::string> found;
    std::string why = ParseDosboxConfig(text, places, drives, found);
    for (const std::string& warning : found) warnings.push_back(file + ": " + warning);
    if (!why.empty()) return "the DOSBox configuration " + file + ": " + why;
    return {};
}

}  // namespace host
