// Shared pieces of the fuzz harnesses: a temporary Windows installation that is emptied
// before every input, and a user-interface double that answers every message box with
// its default button and every file prompt with Cancel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/ui/backend.h"

namespace fuzz {

class QuietBackend : public ui::Backend {
public:
    ui::UserAction waitForAction(const ui::DialogView& dialog) override;
    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override;
    bool filePrompt(const std::string& file) override;
};

// <root>/c is C:\ (C:\WINDOWS the Windows directory), <root>/a is A:\ (the program's
// and the current directory), <root>/d is D:\. Made once per process; Reset() empties
// the drives, installs the host configuration again (which closes every file and drops
// the profile cache), resets the task state and installs the quiet backend.
struct Install {
    std::filesystem::path root, driveA, driveC, driveD, windows;
    QuietBackend ui;

    void Reset();
    // A host file by path relative to root, such as "c/WINDOWS/WIN.INI".
    void Write(const std::string& relative, const void* data, size_t size) const;
    void Write(const std::string& relative, const std::string& bytes) const {
        Write(relative, bytes.data(), bytes.size());
    }
    std::string Read(const std::string& relative) const;
};

Install& TheInstall();

}  // namespace fuzz
