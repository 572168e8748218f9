// The drives of a Wine prefix: the drive links in its dosdevices folder.
#include "platform/host/wineprefix.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/host/host.h"

namespace host {

std::string ReadWinePrefix(const std::string& prefix, DriveSources& drives,
                           std::vector<std::string>& warnings) {
    drives.clear();
    const std::string devices = prefix + "/dosdevices";
    DIR* dir = opendir(devices.c_str());
    if (dir == nullptr) return prefix + " is no Wine prefix: it has no dosdevices folder";
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // "c:" is a drive; "d::" the device behind one, "com1" a port.
        if (name.size() != 2 || name[1] != ':') continue;
        const char drive = FoldCase(name.substr(0, 1))[0];
        if (drive < 'A' || drive > 'Z') continue;
        char* real = realpath((devices + "/" + name).c_str(), nullptr);
        struct stat st {};
        if (real == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
            warnings.push_back("the Wine prefix's link " + name + " leads to no folder; drive " +
                               std::string(1, drive) + ": is left out");
            std::free(real);
            continue;
        }
        std::string folder = real;
        std::free(real);
        if (folder == "/") continue;  // the host's root: no drive of the installation
        drives[drive] = {folder, false, false};
    }
    if (drives.empty())
        return "the Wine prefix " + prefix + " has no drive in its dosdevices folder";
    return {};
}

}  // namespace host
