#include "tests/support/fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "task/task.h"

namespace testing_support {

namespace {

RecordingBackend* g_promptTarget = nullptr;

bool ForwardPrompt(const char* file) {
    return g_promptTarget != nullptr && g_promptTarget->filePrompt(file);
}

}  // namespace

ui::UserAction RecordingBackend::waitForAction(const ui::DialogView& dialog) {
    if (actions.empty()) {
        ADD_FAILURE() << "dialog " << dialog.name << " waits, but the test has no action";
        return ui::UserAction{ui::ActionKind::KeyEsc, 0, {}};
    }
    ui::UserAction action = actions.front();
    actions.pop_front();
    return action;
}

void RecordingBackend::dialogShown(const ui::DialogView& dialog) {
    dialogsShown.push_back(dialog.name);
}

int RecordingBackend::messageBox(const std::string& owner, const char* caption,
                                 const std::string& text, UINT flags) {
    int answer;
    if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
    } else {
        answer = (flags & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
    }
    messages.push_back(ShownMessage{
        owner, caption ? std::optional<std::string>(caption) : std::nullopt, text, flags,
        answer});
    return answer;
}

bool RecordingBackend::filePrompt(const std::string& file) {
    prompts.push_back(file);
    if (promptAnswers.empty()) return false;
    bool retry = promptAnswers.front();
    promptAnswers.pop_front();
    return retry;
}

void RecordingBackend::beep(UINT type) { beeps.push_back(type); }
void RecordingBackend::busy(bool on) { busyEvents.push_back(on); }

std::vector<uint8_t> ReadDosFile(const std::string& dosName) {
    OFSTRUCT record;
    const HFILE file = OpenFile(dosName.c_str(), &record, OF_READ);
    std::vector<uint8_t> bytes;
    if (file == HFILE_ERROR) return bytes;
    uint8_t chunk[4096];
    for (;;) {
        const UINT got = _lread(file, chunk, sizeof chunk);
        if (got == 0 || got == LFILE_ERROR) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    _lclose(file);
    return bytes;
}

bool DosFileExists(const std::string& dosName) {
    OFSTRUCT record;
    return OpenFile(dosName.c_str(), &record, OF_EXIST) != HFILE_ERROR;
}

std::string ReadHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempInstall::TempInstall() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "trksetup-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root = made;
    driveC = root / "c";
    driveA = root / "a";
    windows = driveC / "WINDOWS";
    std::filesystem::create_directories(windows);
    std::filesystem::create_directories(driveA);
    config.drives['C'] = driveC;
    config.drives['A'] = driveA;
    config.windowsDir = "C:\\WINDOWS";
    config.programDir = "A:\\";
    apply();
    ResetTask();
    ui::SetBackend(&ui);
    g_promptTarget = &ui;
    host::SetFilePromptHook(&ForwardPrompt);
}

TempInstall::~TempInstall() {
    ui::SetBackend(nullptr);
    g_promptTarget = nullptr;
    host::SetFilePromptHook(nullptr);
    host::Configure(host::HostConfig{});
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void TempInstall::apply() {
    std::string error = host::Configure(config);
    if (!error.empty()) ADD_FAILURE() << "host configuration refused: " << error;
}

void TempInstall::write(const std::string& relative, const std::string& bytes) const {
    WriteHostFile(root / relative, bytes);
}

std::string TempInstall::read(const std::string& relative) const {
    return ReadHostFile(root / relative);
}

bool TempInstall::exists(const std::string& relative) const {
    return std::filesystem::exists(root / relative);
}

}  // namespace testing_support
