// The user-interface double of the tests, fuzz harnesses and benchmarks: it records what
// the program showed and answers from queues (message boxes, file prompts, the actions
// of modal dialogs), with the default answer when a queue is empty.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/backend.h"

namespace testkit {

struct ShownMessage {
    std::string owner;
    std::optional<std::string> caption;  // nullopt for a null caption
    std::string text;
    UINT flags = 0;
    int answer = 0;
};

class RecordingBackend : public ui::Backend {
public:
    // What the desktop reports: its size and the dialog base units.
    RECT screen{0, 0, 640, 480};
    POINT base{8, 16};

    // Answers used in order; when empty, the first button of the box's type (IDOK,
    // IDYES, IDABORT or IDRETRY).
    std::deque<int> answers;
    // Prompt answers in order (true: Retry); when empty: Cancel.
    std::deque<bool> promptAnswers;
    // Actions for modal dialogs. When empty, a test failure is recorded and the run is
    // stopped (ui::ProgramStop, status 99), or with quietEscape set, Esc is sent.
    std::deque<ui::UserAction> actions;
    bool quietEscape = false;
    // Called at each wait, before the next action is taken.
    std::function<void(const ui::DialogView&)> onWait;

    std::vector<ShownMessage> messages;
    std::vector<std::string> prompts;  // the file names prompted for
    std::vector<UINT> beeps;
    std::vector<bool> busyEvents;
    std::vector<std::string> dialogsShown;  // resource names, in order
    std::vector<ui::DialogView> shown;      // the views as shown
    std::vector<ui::DialogView> waits;      // the view at each wait
    std::vector<std::pair<std::string, int>> ended;  // name and result
    std::vector<std::pair<std::string, std::string>> mainShown;  // title and icon name
    int changes = 0;                  // dialogChanged calls
    std::vector<int> changesAtShow;   // changes when each dialog was shown

    // Forgets everything recorded and queued; keeps screen, base and quietEscape.
    void clear();

    RECT screenRect() override { return screen; }
    POINT dialogBaseUnits() override { return base; }
    void mainWindowShown(const std::string& title, const std::string& icon) override;
    void dialogShown(const ui::DialogView& dialog) override;
    void dialogChanged(const ui::DialogView& dialog) override;
    ui::UserAction waitForAction(const ui::DialogView& dialog) override;
    void dialogEnded(const ui::DialogView& dialog, int result) override;
    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override;
    bool filePrompt(const std::string& file) override;
    void beep(UINT type) override;
    void busy(bool on) override;
};

// The actions of a modal dialog.
inline ui::UserAction Click(int id) { return {ui::ActionKind::Click, id, {}}; }
inline ui::UserAction Type(int id, std::string text) {
    return {ui::ActionKind::SetText, id, std::move(text)};
}
inline ui::UserAction Enter() { return {ui::ActionKind::KeyEnter, 0, {}}; }
inline ui::UserAction Esc() { return {ui::ActionKind::KeyEsc, 0, {}}; }
inline ui::UserAction Close() { return {ui::ActionKind::Close, 0, {}}; }

}  // namespace testkit
