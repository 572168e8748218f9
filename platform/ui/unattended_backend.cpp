/*
 * Answers the program from command-line options instead of a person. planFor() works out the full
 * list of actions for a dialog, or a reason why the options cannot answer it, and waitForAction()
 * hands the actions out one per call. Plans form a stack in plans_, pushed by dialogShown() and
 * popped by dialogEnded(), so a nested dialog leaves the progress of the outer one untouched. A
 * question that the options do not settle ends the run with ProgramStop.
 */
#include "platform/ui/unattended_backend.h"

namespace ui {

namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

const ControlView* FindControl(const DialogView& dialog, int id) {
    for (const ControlView& c : dialog.controls)
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace

UnattendedBackend::UnattendedBackend(UnattendedAnswers answers, const UnattendedDialogs& dialogs)
    : answers_(std::move(answers)), dialogs_(dialogs) {}

// Does not throw: a reason in plan.stop is kept until waitForAction() is called, so a dialog that
// is shown but does not wait for the user does not end the run.
UnattendedBackend::Plan UnattendedBackend::planFor(const DialogView& dialog) const {
    Plan plan;
    plan.name = dialog.name;
    // Drops the actions queued so far, so that a dialog is not half answered before the stop.
    auto stop = [&plan](const std::string& why) {
        plan.actions.clear();
        plan.stop = why;
        return plan;
    };
    if (dialog.name == dialogs_.optionsDialog) {
        const std::string what = "the options dialog " + Quoted(dialog.name);
        if (answers_.dataDir) {
            // The field must exist, be an EDIT and be enabled, otherwise the text could not be
            // entered. A textLimit of 0 or less skips the length check; with a limit of 64, 64
            // bytes pass and 65 stop.
            const ControlView* field = FindControl(dialog, dialogs_.dataDirField);
            if (field == nullptr || field->className != "EDIT" || !field->enabled)
                return stop(what + ": its data directory field cannot be typed into");
            // Typing stops at the field's limit; a directory cut short is not the one asked for.
            if (field->textLimit > 0 && answers_.dataDir->size() > static_cast<size_t>(field->textLimit))
                return stop(what + ": --data-dir is " + std::to_string(answers_.dataDir->size()) +
                            " characters long; the data directory field takes at most " +
                            std::to_string(field->textLimit));
            plan.actions.push_back({ActionKind::SetText, dialogs_.dataDirField, *answers_.dataDir});
        }
        const struct {
            bool clear;
            int id;
            const char* option;
        } boxes[] = {{answers_.noGroups, dialogs_.groupsBox, "--no-groups"},
                     {answers_.noShell, dialogs_.shellBox, "--no-shell"},
                     {answers_.noTumbrel, dialogs_.tumbrelBox, "--no-tumbrel"}};
        for (const auto& box : boxes) {
            if (!box.clear) continue;
            const ControlView* c = FindControl(dialog, box.id);
            if (c == nullptr) return stop(what + " has no box " + std::to_string(box.id) + " for " + box.option);
            // Tested before enabled, so a box that is disabled but already clear is accepted. A
            // click on a clear box would ask for the opposite of the option.
            if (c->checked == 0) continue;  // cleared already (the Tumbrel box without tumbrel.ini)
            if (!c->enabled)
                return stop(what + ": box " + std::to_string(box.id) + " is checked and disabled, so " +
                            box.option + " cannot clear it");
            plan.actions.push_back({ActionKind::Click, box.id, {}});
        }
        // Enter comes last, after the field and the boxes are dealt with.
        plan.actions.push_back({ActionKind::KeyEnter, 0, {}});
        return plan;
    }
    if (dialog.name == dialogs_.versionDialog) {
        const std::string what = "the Tumbrel version dialog " + Quoted(dialog.name);
        if (!answers_.tumbrelVersion)
            return stop(what + ": give --tumbrel-version (3.2 for versions 3.1 to 3.2a)");
        // The comparison is exact: "3.2" is the one accepted value, and even "3.2a" stops here.
        if (*answers_.tumbrelVersion != "3.2")
            return stop(what + " offers versions up to 3.2a (tumbrel.ini names no version " +
                        *answers_.tumbrelVersion + "), so --tumbrel-version " + *answers_.tumbrelVersion +
                        " does not answer it");
        const ControlView* button = FindControl(dialog, dialogs_.version32Button);
        if (button == nullptr || !button->enabled)
            return stop(what + ": its button for versions 3.1 to 3.2a cannot be chosen");
        // The button is chosen first and Enter then confirms the choice.
        plan.actions.push_back({ActionKind::Click, dialogs_.version32Button, {}});
        plan.actions.push_back({ActionKind::KeyEnter, 0, {}});
        return plan;
    }
    if (dialog.name == dialogs_.helpDialog) {
        plan.actions.push_back({ActionKind::KeyEnter, 0, {}});
        return plan;
    }
    return stop("the dialog " + Quoted(dialog.name) + ": no option of --unattended answers it");
}

// The plan is based on the controls as they are at this moment; later changes to them do not alter
// it.
void UnattendedBackend::dialogShown(const DialogView& dialog) { plans_.push_back(planFor(dialog)); }

UserAction UnattendedBackend::waitForAction(const DialogView& dialog) {
    // A dialog shown before this backend took over has no plan: it is planned now.
    if (plans_.empty() || plans_.back().name != dialog.name) plans_.push_back(planFor(dialog));
    // A reference, not a copy, so that the advance of next below is kept for the following call.
    Plan& plan = plans_.back();
    if (!plan.stop.empty()) throw ProgramStop(kUnansweredStatus, "--unattended: " + plan.stop);
    // A dialog that asks again after its last action has not accepted the answers. Stopping here
    // prevents an endless wait or a repeat of the same actions.
    if (plan.next >= plan.actions.size())
        throw ProgramStop(kUnansweredStatus, "--unattended: the dialog " + Quoted(dialog.name) +
                                                 " still waits after the answers of the options");
    return plan.actions[plan.next++];
}

void UnattendedBackend::dialogEnded(const DialogView& dialog, int result) {
    (void)result;
    // The name check keeps the plan of an outer dialog in place when the dialog that ended has
    // none on the stack.
    if (!plans_.empty() && plans_.back().name == dialog.name) plans_.pop_back();
}

int UnattendedBackend::messageBox(const std::string& owner, const char* caption,
                                  const std::string& text, UINT flags) {
    (void)owner;
    const std::string named = "the question " + Quoted(text) +
                              (caption ? " (caption " + Quoted(caption) + ")" : std::string());
    // The mask strips the icon and default button bits, leaving the set of buttons to decide the
    // answer.
    switch (flags & MB_TYPEMASK) {
        case MB_OK:
        case MB_OKCANCEL:
            // Acknowledged; a confirmation goes on.
            return IDOK;
        case MB_YESNO:
        case MB_YESNOCANCEL:
            // Yes is given only with the option; No and Cancel are not chosen on the user's
            // behalf.
            if (answers_.yes) return IDYES;
            throw ProgramStop(kUnansweredStatus, "--unattended: " + named + ": give --yes to answer Yes");
        default:
            throw ProgramStop(kUnansweredStatus,
                              "--unattended: " + named + ": no option of --unattended answers it");
    }
}

bool UnattendedBackend::filePrompt(const std::string& file) {
    (void)file;
    // Declines the retry: with nobody there to supply the file, asking again could repeat without
    // end.
    return false;
}

}  // namespace ui
