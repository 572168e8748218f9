// The unattended user: answers the program's dialogs, message boxes and file prompts
// from the options of the command line, through the same seam as the scripted user, so
// that the transcript shows the run as any other. A question the options do not answer
// stops the program (ProgramStop, status 65) with a message that names it and the option
// that answers it; nothing is guessed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/backend.h"

namespace ui {

// The answers: --data-dir, --no-groups, --no-shell, --no-tumbrel, --tumbrel-version, --yes.
struct UnattendedAnswers {
    std::optional<std::string> dataDir;        // typed into the data directory field
    bool noGroups = false, noShell = false, noTumbrel = false;  // those boxes cleared
    std::optional<std::string> tumbrelVersion;  // "3.2", "3.3" or "3.4"
    bool yes = false;                           // Yes to the program's yes/no question
};

// The program's dialogs as the answers fill them in: resource names and control ids,
// handed over by the program with its resources.
struct UnattendedDialogs {
    const char* optionsDialog;  // the data directory, the three boxes, the default button
    int dataDirField;
    int groupsBox, shellBox, tumbrelBox;
    const char* versionDialog;  // the Tumbrel version dialog
    int version32Button;        // "Version 3.1, 3.2, 3.2a"
    const char* helpDialog;     // ended with OK should it ever show
};

class UnattendedBackend : public Backend {
public:
    UnattendedBackend(UnattendedAnswers answers, const UnattendedDialogs& dialogs);

    void dialogShown(const DialogView& dialog) override;
    UserAction waitForAction(const DialogView& dialog) override;
    void dialogEnded(const DialogView& dialog, int result) override;
    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override;
    // Cancelled: a missing file is not looked for again.
    bool filePrompt(const std::string& file) override;

private:
    // The actions planned for each dialog shown, innermost last; an entry is taken as
    // its dialog waits, and a dialog that waits after its last one stops the run.
    struct Plan {
        std::string name;
        std::vector<UserAction> actions;
        size_t next = 0;
        std::string stop;  // when not empty: the dialog stops the run when it waits
    };
    Plan planFor(const DialogView& dialog) const;

    UnattendedAnswers answers_;
    UnattendedDialogs dialogs_;
    std::vector<Plan> plans_;
};

// The exit status of a question the options do not answer.
constexpr int kUnansweredStatus = 65;

}  // namespace ui
