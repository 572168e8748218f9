// Test fixtures shared by the suites: a temporary Windows installation in host folders,
// and a user-interface double that records what the program showed and answers from a
// queue.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/ui/backend.h"

namespace testing_support {

struct ShownMessage {
    std::string owner;
    std::optional<std::string> caption;  // nullopt for a null caption
    std::string text;
    UINT flags = 0;
    int answer = 0;
};

class RecordingBackend : public ui::Backend {
public:
    std::vector<ShownMessage> messages;
    std::vector<std::string> prompts;  // the file names prompted for
    std::vector<UINT> beeps;
    std::vector<bool> busyEvents;
    std::vector<std::string> dialogsShown;

    // Answers used in order; when empty: IDOK (MB_OK, MB_OKCANCEL) or IDYES (MB_YESNO).
    std::deque<int> answers;
    // Prompt answers in order (true: Retry); when empty: Cancel.
    std::deque<bool> promptAnswers;
    // Actions for modal dialogs; when empty a test failure is recorded and Esc is sent.
    std::deque<ui::UserAction> actions;

    ui::UserAction waitForAction(const ui::DialogView& dialog) override;
    void dialogShown(const ui::DialogView& dialog) override;
    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override;
    bool filePrompt(const std::string& file) override;
    void beep(UINT type) override;
    void busy(bool on) override;
};

// A Windows installation in a fresh temporary folder:
//   <root>/c/WINDOWS  is C:\WINDOWS (the Windows directory),
//   <root>/a          is A:\ (the program's directory and the current directory).
// The constructor configures the host layer, resets the task state and installs a
// RecordingBackend as the user interface; the destructor removes the folder.
class TempInstall {
public:
    TempInstall();
    ~TempInstall();
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    std::filesystem::path root;
    std::filesystem::path driveC;   // root/c
    std::filesystem::path driveA;   // root/a
    std::filesystem::path windows;  // root/c/WINDOWS
    host::HostConfig config;
    RecordingBackend ui;

    // Installs config again after a test changed it; fails the test on an error.
    void apply();

    // Files by host path relative to root, such as "c/WINDOWS/WIN.INI".
    void write(const std::string& relative, const std::string& bytes) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
};

// A whole file read through the Windows calls; empty when it cannot be opened.
std::vector<uint8_t> ReadDosFile(const std::string& dosName);
bool DosFileExists(const std::string& dosName);

// Reads a whole host file; empty when it cannot be read.
std::string ReadHostFile(const std::filesystem::path& path);
void WriteHostFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
