#include "tools/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/host/host.h"
#include "task/task.h"

namespace fuzz {

ui::UserAction QuietBackend::waitForAction(const ui::DialogView&) {
    return ui::UserAction{ui::ActionKind::KeyEsc, 0, {}};
}

int QuietBackend::messageBox(const std::string&, const char*, const std::string&, UINT flags) {
    // The first button is the default one.
    switch (flags & MB_TYPEMASK) {
        case MB_ABORTRETRYIGNORE: return IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO: return IDYES;
        case MB_RETRYCANCEL: return IDRETRY;
        default: return IDOK;
    }
}

bool QuietBackend::filePrompt(const std::string&) { return false; }

namespace {

void RemoveTemp() {
    std::error_code ec;
    std::filesystem::remove_all(TheInstall().root, ec);
}

}  // namespace

Install& TheInstall() {
    static Install* install = [] {
        auto* made = new Install;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "trksetup-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        made->root = pattern;
        made->driveA = made->root / "a";
        made->driveC = made->root / "c";
        made->driveD = made->root / "d";
        made->windows = made->driveC / "WINDOWS";
        std::atexit(RemoveTemp);
        return made;
    }();
    return *install;
}

void Install::Reset() {
    ui::SetBackend(nullptr);
    host::Configure(host::HostConfig{});
    for (const auto& drive : {driveA, driveC, driveD}) {
        std::filesystem::remove_all(drive);
        std::filesystem::create_directories(drive);
    }
    std::filesystem::create_directories(windows);
    host::HostConfig config;
    config.drives['A'] = driveA;
    config.drives['C'] = driveC;
    config.drives['D'] = driveD;
    config.windowsDir = "C:\\WINDOWS";
    config.programDir = "A:\\";
    const std::string error = host::Configure(config);
    if (!error.empty()) {
        std::fprintf(stderr, "fuzz: %s\n", error.c_str());
        std::abort();
    }
    host::SetFilePromptHook(nullptr);
    ResetTask();
    ui::SetBackend(&ui);
}

void Install::Write(const std::string& relative, const void* data, size_t size) const {
    const std::filesystem::path path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string Install::Read(const std::string& relative) const {
    std::ifstream in(root / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CheckFolderFiles(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string extension = entry.path().extension().string();
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension != ".fl1") continue;
        const uintmax_t size = entry.file_size();
        if (size < 308 || (size - 308) % 1148 != 0) {
            std::fprintf(stderr, "fuzz: %s is %ju bytes, not a whole folder file\n",
                         entry.path().c_str(), size);
            std::abort();
        }
    }
}

}  // namespace fuzz
