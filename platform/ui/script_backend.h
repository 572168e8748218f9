// The scripted user: a file of actions that stands in for the person at the keyboard.
// Each line is taken by whatever waits for the user when it is read: the topmost
// dialog, a message box, or a file prompt. A line that does not fit what waits (a line
// that is no action included), or a script that ends while the program waits, stops the
// program (ProgramStop, status 65). Lines never read are passed over.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/backend.h"

namespace ui {

struct ScriptLine {
    enum class Kind { Set, Click, KeyEnter, KeyEsc, Close, Answer, Invalid };
    int number = 0;      // line number in the file, from 1
    std::string source;  // the line as written (without its line end)
    Kind kind = Kind::Click;
    int id = 0;          // Set, Click
    std::string text;    // Set: the text typed; Answer: the button word; Invalid: why
};

// The exit status of a script that does not fit the program.
constexpr int kScriptMismatchStatus = 65;

// Parses a script. Blank lines and lines beginning with '#' are passed over. A line that
// is no action is kept as Kind::Invalid, with the reason in text.
std::vector<ScriptLine> ParseScript(const std::string& text);

class ScriptBackend : public Backend {
public:
    // scriptName names the script in messages (its file name).
    ScriptBackend(std::vector<ScriptLine> lines, std::string scriptName);

    UserAction waitForAction(const DialogView& dialog) override;
    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override;
    bool filePrompt(const std::string& file) override;

    // The lines not taken yet, in order.
    std::vector<ScriptLine> unread() const;
    // "script.txt: lines 7-9 were not used" style warning text; empty when all were used.
    std::string unreadWarning() const;

private:
    // The next line, or a stop naming what waits when the script has ended.
    const ScriptLine& next(const std::string& waiting);
    [[noreturn]] void mismatch(const ScriptLine& line, const std::string& problem) const;

    std::vector<ScriptLine> lines_;
    size_t position_ = 0;
    std::string name_;
};

}  // namespace ui
