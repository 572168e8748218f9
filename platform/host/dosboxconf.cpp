// The drives of a DOSBox configuration: the mount and imgmount lines of [autoexec].
#include "platform/host/dosboxconf.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <sys/stat.h>

#include "platform/host/host.h"
#include "platform/host/imagedrive.h"
#include "platform/host/staging.h"

namespace host {

namespace {

std::string Trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(" \t\r");
    return text.substr(b, e - b + 1);
}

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

std::string Resolve(const std::string& path, const std::string& folder, const std::string& home) {
    if (path == "~") return home;
    if (path.rfind("~/", 0) == 0) return home + path.substr(1);
    if (!path.empty() && path[0] == '/') return path;
    return folder + "/" + path;
}

}  // namespace

std::string ParseDosboxConfig(const std::string& text, const std::string& folder,
                              const std::string& home,
                              const std::function<bool(const std::string&)>& exists,
                              DriveSources& drives, std::vector<std::string>& warnings) {
    drives.clear();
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
        std::string command = FoldCase(words[0], DosCase::Lower);
        size_t slash = command.find_last_of("\\/");
        if (slash != std::string::npos) command = command.substr(slash + 1);
        if (command.size() > 4 && (command.ends_with(".com") || command.ends_with(".exe")))
            command.resize(command.size() - 4);
        if (command == "exit") {
            ended = true;  // the lines after it never run
            continue;
        }
        if (command != "mount" && command != "imgmount") continue;

        std::vector<std::string> positional;
        std::string type, fileSystem;
        bool unmount = false, readOnly = false;
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string option = FoldCase(words[i], DosCase::Lower);
            if (option.size() < 2 || option[0] != '-') {
                positional.push_back(words[i]);
            } else if (option == "-u") {
                unmount = true;
            } else if (option == "-ro") {
                readOnly = true;
            } else if (option == "-ide") {
                if (i + 1 < words.size() && IsIdeSlot(FoldCase(words[i + 1], DosCase::Lower))) ++i;
            } else if (TakesValue(option) && i + 1 < words.size()) {
                ++i;
                if (option == "-t") type = FoldCase(words[i], DosCase::Lower);
                if (option == "-fs") fileSystem = FoldCase(words[i], DosCase::Lower);
            }
        }
        if (positional.empty()) continue;  // a mount without a drive only lists the mounts
        std::string letter = positional[0];
        if (letter.size() == 2 && letter[1] == ':') letter.resize(1);
        const char drive = letter.size() == 1 ? FoldCase(letter)[0] : '\0';
        if (drive < 'A' || drive > 'Z') {
            warnings.push_back(where + ": " + words[0] + " " + positional[0] +
                               " mounts no drive letter; passed over");
            continue;
        }
        if (unmount) {
            drives.erase(drive);
            continue;
        }
        if (positional.size() < 2) continue;  // "mount c" shows what C: is
        if (drives.count(drive) != 0) {
            warnings.push_back(where + ": drive " + std::string(1, drive) +
                               ": is mounted already; passed over, as DOSBox refuses it");
            continue;
        }
        if (command == "mount" && type == "overlay") {
            warnings.push_back(where + ": an overlay of drive " + std::string(1, drive) +
                               ": is not read; passed over");
            continue;
        }
        if (command == "imgmount" && fileSystem == "none") {
            warnings.push_back(where + ": drive " + std::string(1, drive) +
                               ": is mounted without a file system; passed over");
            continue;
        }
        DriveSource source;
        source.path = Resolve(positional[1], folder, home);
        if (!exists(source.path)) {
            warnings.push_back(where + ": " + source.path + " does not exist; drive " +
                               std::string(1, drive) +
                               ": is passed over, as DOSBox passes it over");
            continue;
        }
        source.cdrom = command == "mount" ? type == "cdrom" : type == "iso" || type == "cdrom";
        source.readOnly = readOnly || source.cdrom;
        drives[drive] = source;
    }
    if (drives.empty()) return "it mounts no drive in its [autoexec] section";
    return {};
}

std::string ReadDosboxConfig(const std::string& file, DriveSources& drives,
                             std::vector<std::string>& warnings) {
    std::ifstream in(file, std::ios::binary);
    std::string text;
    bool read = static_cast<bool>(in);
    if (read) {
        try {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            read = false;
        }
        read = read && !in.bad();
    }
    std::error_code error;
    if (!read || std::filesystem::is_directory(file, error))
        return "cannot read the DOSBox configuration " + file;
    std::filesystem::path absolute = std::filesystem::absolute(file, error);
    const char* home = std::getenv("HOME");
    std::vector<std::string> found;
    auto exists = [](const std::string& path) {
        std::string image;
        int partition = 0;
        SplitImageSpec(path, image, partition);
        struct stat st {};
        return stat(image.c_str(), &st) == 0;
    };
    std::string why = ParseDosboxConfig(text, absolute.parent_path().string(),
                                        home != nullptr ? home : "", exists, drives, found);
    for (const std::string& warning : found) warnings.push_back(file + ": " + warning);
    if (!why.empty()) return "the DOSBox configuration " + file + ": " + why;
    return {};
}

}  // namespace host
