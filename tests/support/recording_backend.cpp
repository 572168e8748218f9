/*
 * Stands in for the user interface: each call is recorded for the test to inspect, and calls that
 * need an answer take it from the front of a queue. Nothing here blocks, so a modal dialog runs to
 * its end on scripted actions.
 */
#include "tests/support/recording_backend.h"

#include <gtest/gtest.h>

namespace testkit {

void RecordingBackend::clear() {
    // Assigning a fresh object also drops onWait, and resets any member added later unless it is
    // copied over here.
    RecordingBackend fresh;
    fresh.screen = screen;
    fresh.base = base;
    fresh.quietEscape = quietEscape;
    *this = std::move(fresh);
}

void RecordingBackend::mainWindowShown(const std::string& title, const std::string& icon) {
    mainShown.emplace_back(title, icon);
}

void RecordingBackend::dialogShown(const ui::DialogView& dialog) {
    dialogsShown.push_back(dialog.name);
    shown.push_back(dialog);
    // With two changes between the first and second dialog, this holds 0 and 2, so a test can tell
    // which changes came before which dialog.
    changesAtShow.push_back(changes);
}

void RecordingBackend::dialogChanged(const ui::DialogView&) { ++changes; }

ui::UserAction RecordingBackend::waitForAction(const ui::DialogView& dialog) {
    waits.push_back(dialog);
    // Runs before the queue is examined, so the callback can still add the action that this wait
    // takes.
    if (onWait) onWait(dialog);
    if (actions.empty()) {
        if (quietEscape) return Esc();
        ADD_FAILURE() << "dialog " << dialog.name << " waits, but the test has no action";
        throw ui::ProgramStop(99, "the test ran out of actions in " + dialog.name);
    }
    ui::UserAction action = actions.front();
    actions.pop_front();
    return action;
}

void RecordingBackend::dialogEnded(const ui::DialogView& dialog, int result) {
    ended.emplace_back(dialog.name, result);
}

int RecordingBackend::messageBox(const std::string& owner, const char* caption,
                                 const std::string& text, UINT flags) {
    int answer;
    if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
    } else {
        // The mask removes icon and default-button bits: MB_YESNO | MB_ICONQUESTION is 0x24,
        // masked to 4, and answers IDYES. Queued answers are not checked against the box type.
        switch (flags & MB_TYPEMASK) {
            case MB_ABORTRETRYIGNORE: answer = IDABORT; break;
            case MB_YESNOCANCEL:
            case MB_YESNO: answer = IDYES; break;
            case MB_RETRYCANCEL: answer = IDRETRY; break;
            default: answer = IDOK; break;
        }
    }
    // A null caption is kept apart from an empty one, since a std::string cannot be built from
    // null.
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

}  // namespace testkit
