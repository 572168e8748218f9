#include "tools/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/host/host.h"
#include "setup/task.h"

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

}  // namespace fuzz
