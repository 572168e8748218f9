/*
 * Gives fuzz harnesses one shared installation and two checks on paths and folder files.
 * FreshInstall builds the installation on its first call, registers its removal at process exit,
 * and empties it on each call, so what one input wrote does not reach the next. CheckFolderFiles
 * then judges what a run left in a host folder and aborts on a bad size, which the fuzzer reports
 * as a crash.
 */
#include "tools/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>

namespace fuzz {

namespace {

testkit::TempInstall* g_install = nullptr;

// Runs from atexit, which is registered after g_install is set, so the pointer is valid here. The
// error code overload keeps a failed removal from throwing during exit.
void RemoveTemp() {
    std::error_code ec;
    std::filesystem::remove_all(g_install->root, ec);
}

}  // namespace

testkit::TempInstall& FreshInstall() {
    if (g_install == nullptr) {
        // Never destroyed: the host layer may be gone by then. Its folder is removed at exit.
        g_install = new testkit::TempInstall;
        g_install->ui.quietEscape = true;
        g_install->addDrive('D');
        std::atexit(RemoveTemp);
    }
    g_install->clear();
    return *g_install;
}

void CheckFolderFiles(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string extension = entry.path().extension().string();
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension != ".fl1") continue;
        const uintmax_t size = entry.file_size();
        // The lower bound comes first because the unsigned subtraction would wrap for a size below
        // 308. Two items give 308 + 2 * 1148 = 2604 bytes, which passes; 2605 aborts.
        if (size < 308 || (size - 308) % 1148 != 0) {
            std::fprintf(stderr, "fuzz: %s is %ju bytes, not a whole folder file\n",
                         entry.path().c_str(), size);
            std::abort();
        }
    }
}

bool PlainPath(const std::string& path, std::string_view refused) {
    if (path.empty()) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                               : slash - start);
        // A leading, doubled or trailing slash shows up here as an empty name: "a/" yields "a" and
        // then "", and is refused.
        if (name.empty() || name == "." || name == "..") return false;
        for (char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F || c == '\\' || refused.find(c) != std::string_view::npos)
                return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

}  // namespace fuzz
