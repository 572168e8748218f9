// A small resource table, a backend double that plays queued actions, and a fixture that
// puts the window manager into a fresh state with both installed and a transcript kept
// in memory. Needs no file calls.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/resources.h"
#include "platform/ui/backend.h"
#include "platform/ui/transcript.h"
#include "platform/ui/user.h"
#include "platform/winapi.h"

namespace user_test {

// "OPTS": a static, an edit, check boxes (one disabled), three radio buttons in one
// group, a default push button (IDOK), a help button (30) and Cancel.
// "INNER": a default OK button only, placed at 10,6 from its owner.
// "NODEF": a static and a push button, no default push button and no IDCANCEL.
// "GROUPS": radio buttons in two groups made by WS_GROUP.
// "FIRSTOFF": the first tab stop disabled.
extern const ResourceTable kTestResources;

class TestBackend : public ui::Backend {
public:
    RECT screen{0, 0, 640, 480};
    POINT base{8, 16};
    std::deque<ui::UserAction> actions;
    std::deque<int> answers;        // message box answers; empty: IDOK
    std::deque<bool> promptAnswers; // empty: Cancel

    std::vector<ui::DialogView> shown;
    std::vector<ui::DialogView> waits;  // the view at each waitForAction
    std::vector<std::pair<std::string, int>> ended;
    std::vector<std::string> boxes;  // "owner|caption|text|flags"
    std::vector<UINT> beeps;
    std::vector<bool> busyEvents;
    std::vector<std::pair<std::string, std::string>> mainShown;
    int changes = 0;
    std::vector<int> changesAtShow;
    std::function<void(const ui::DialogView&)> onWait;

    RECT screenRect() override { return screen; }
    POINT dialogBaseUnits() override { return base; }
    void mainWindowShown(const std::string& title, const std::string& icon) override {
        mainShown.emplace_back(title, icon);
    }
    void dialogShown(const ui::DialogView& d) override {
        shown.push_back(d);
        changesAtShow.push_back(changes);
    }
    void dialogChanged(const ui::DialogView&) override { ++changes; }
    ui::UserAction waitForAction(const ui::DialogView& d) override {
        waits.push_back(d);
        if (onWait) onWait(d);
        if (actions.empty()) throw ui::ProgramStop(99, "test ran out of actions in " + d.name);
        ui::UserAction a = actions.front();
        actions.pop_front();
        return a;
    }
    void dialogEnded(const ui::DialogView& d, int result) override {
        ended.emplace_back(d.name, result);
    }
    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override {
        boxes.push_back(owner + "|" + (caption ? caption : "<null>") + "|" + text + "|" +
                        std::to_string(flags));
        if (answers.empty()) return IDOK;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    bool filePrompt(const std::string&) override {
        if (promptAnswers.empty()) return false;
        bool r = promptAnswers.front();
        promptAnswers.pop_front();
        return r;
    }
    void beep(UINT type) override { beeps.push_back(type); }
    void busy(bool on) override { busyEvents.push_back(on); }
};

inline ui::UserAction Click(int id) { return {ui::ActionKind::Click, id, {}}; }
inline ui::UserAction Type(int id, std::string text) {
    return {ui::ActionKind::SetText, id, std::move(text)};
}
inline ui::UserAction Enter() { return {ui::ActionKind::KeyEnter, 0, {}}; }
inline ui::UserAction Esc() { return {ui::ActionKind::KeyEsc, 0, {}}; }
inline ui::UserAction Close() { return {ui::ActionKind::Close, 0, {}}; }

class UserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::ResetWindowManager();
        ui::InstallResources(&kTestResources);
        ui::SetBackend(&backend);
        ui::SetTranscript(&transcript);
    }
    void TearDown() override {
        ui::SetTranscript(nullptr);
        ui::SetBackend(nullptr);
        ui::InstallResources(nullptr);
        ui::ResetWindowManager();
    }
    std::vector<std::string> TranscriptLines() const {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    TestBackend backend;
    std::ostringstream out;
    ui::Transcript transcript{out};
};

}  // namespace user_test
