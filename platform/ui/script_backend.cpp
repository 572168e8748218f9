/*
 * Parses a text of user actions into ScriptLine records and plays them back as the answers to
 * dialogs, message boxes and file prompts. ParseScript does not reject a bad line: it stores it as
 * Invalid, and the run stops when next() reaches it. The three overrides describe what waits, take
 * one line through next(), which advances position_, and check that the line fits. A line that
 * does not fit goes to mismatch(), which throws ProgramStop, so the code after such a check can
 * rely on it.
 */
#include "platform/ui/script_backend.h"

#include <cctype>

namespace ui {

namespace {

// A '\r' does not count as a blank, which is why ParseScript strips it from the line end before
// reading words.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The cast is needed because std::tolower is undefined for negative values other than EOF, and a
// byte above 127 is negative where char is signed.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads a word starting at pos (after blanks); pos ends after it.
std::string Word(const std::string& s, size_t& pos) {
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    // At the end of the line the word comes out empty, so a missing argument reaches the callers
    // as "" and fails their checks.
    size_t start = pos;
    while (pos < s.size() && !IsBlank(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

bool RestIsBlank(const std::string& s, size_t pos) {
    for (; pos < s.size(); ++pos)
        if (!IsBlank(s[pos])) return false;
    return true;
}

bool IsAnswerWord(const std::string& w) {
    return w == "ok" || w == "cancel" || w == "yes" || w == "no" || w == "retry";
}

// The limit of five digits keeps value at 99999 or below, so the sum cannot overflow before the
// range check. "65535" passes, "65536" and "-1" fail, and "00012" gives 12. id is written only on
// success.
bool ParseId(const std::string& word, int& id) {
    if (word.empty() || word.size() > 5) return false;
    long value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    id = static_cast<int>(value);
    return true;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string DescribeDialog(const DialogView& dialog) {
    return "dialog " + Quoted(dialog.name) + " waits";
}

std::string DescribeBox(const char* caption, const std::string& text) {
    return "a message box waits (caption " + (caption ? Quoted(caption) : std::string("none")) +
           ", text " + Quoted(text) + ")";
}

std::string DescribePrompt(const std::string& file) {
    return "the file prompt for " + Quoted(file) + " waits";
}

// The buttons a message box of these flags offers, as answer words and results.
struct Button {
    const char* word;
    int result;
};

std::vector<Button> ButtonsOf(UINT flags) {
    switch (flags & MB_TYPEMASK) {
        case MB_OKCANCEL: return {{"ok", IDOK}, {"cancel", IDCANCEL}};
        // Abort and Ignore have no answer word in IsAnswerWord, so a script can answer this box
        // with retry alone.
        case MB_ABORTRETRYIGNORE: return {{"retry", IDRETRY}};
        case MB_YESNOCANCEL: return {{"yes", IDYES}, {"no", IDNO}, {"cancel", IDCANCEL}};
        case MB_YESNO: return {{"yes", IDYES}, {"no", IDNO}};
        case MB_RETRYCANCEL: return {{"retry", IDRETRY}, {"cancel", IDCANCEL}};
        default: return {{"ok", IDOK}};
    }
}

// Reads the action of a line from pos on; false with the reason when it is none.
bool ParseAction(const std::string& raw, size_t pos, ScriptLine& line, std::string& why) {
    auto fail = [&](const char* reason) {
        why = reason;
        return false;
    };
    // Word moves pos forward, so the command has to be read before its argument. Lowering the case
    // makes "CLICK 12" the same as "click 12".
    std::string command = Lower(Word(raw, pos));
    if (command == "set") {
        // After the id, pos rests on the blank that ended it. "set 12 ab" gives the text "ab", a
        // second blank before "ab" would be kept, and "set 12" leaves the text empty, which clears
        // nothing here but is passed on as an empty string.
        line.kind = ScriptLine::Kind::Set;
        if (!ParseId(Word(raw, pos), line.id)) return fail("'set' needs a control id");
        // The text is the rest of the line after one blank, blanks included.
        if (pos < raw.size()) line.text = raw.substr(pos + 1);
    } else if (command == "click") {
        line.kind = ScriptLine::Kind::Click;
        if (!ParseId(Word(raw, pos), line.id)) return fail("'click' needs a control id");
    } else if (command == "key") {
        std::string key = Lower(Word(raw, pos));
        if (key == "enter")
            line.kind = ScriptLine::Kind::KeyEnter;
        else if (key == "esc")
            line.kind = ScriptLine::Kind::KeyEsc;
        else
            return fail("'key' takes enter or esc");
    } else if (command == "close") {
        line.kind = ScriptLine::Kind::Close;
    } else if (command == "answer") {
        line.kind = ScriptLine::Kind::Answer;
        line.text = Lower(Word(raw, pos));
        if (!IsAnswerWord(line.text)) return fail("'answer' takes ok, cancel, yes, no or retry");
    } else if (IsAnswerWord(command)) {
        // The answer table lists "answer ok / cancel / yes / no / retry": a bare
        // button word is read as that answer.
        line.kind = ScriptLine::Kind::Answer;
        line.text = command;
    } else {
        return fail("unknown action");
    }
    // Set is exempt because the rest of its line is the text to type; "click 12 now" fails here.
    if (line.kind != ScriptLine::Kind::Set && !RestIsBlank(raw, pos))
        return fail("unexpected text after the action");
    return true;
}

}  // namespace

std::vector<ScriptLine> ParseScript(const std::string& text) {
    std::vector<ScriptLine> lines;
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(start, end - start);
        // Without a final '\n' this puts start past the size and ends the loop; with one, start
        // equals the size, so no extra empty line is read.
        start = end + 1;
        // Counted before blank lines and comments are skipped, so that messages give the line's
        // place in the file.
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();

        size_t pos = 0;
        while (pos < raw.size() && IsBlank(raw[pos])) ++pos;
        if (pos == raw.size() || raw[pos] == '#') continue;

        ScriptLine line;
        line.number = number;
        line.source = raw;
        std::string why;
        if (!ParseAction(raw, pos, line, why)) {
            // ParseAction may have set another kind before it failed. Overwriting it here is what
            // lets next() recognise the line and report the reason kept in text.
            line.kind = ScriptLine::Kind::Invalid;
            line.text = why;
        }
        lines.push_back(line);
    }
    return lines;
}

ScriptBackend::ScriptBackend(std::vector<ScriptLine> lines, std::string scriptName)
    : lines_(std::move(lines)), name_(std::move(scriptName)) {}

// Hands out a reference into lines_, which stays valid because the list does not change after
// construction. position_ moves before the Invalid check, so a line that stops the run already
// counts as taken and is missing from unread().
const ScriptLine& ScriptBackend::next(const std::string& waiting) {
    if (position_ >= lines_.size())
        throw ProgramStop(kScriptMismatchStatus,
                          name_ + ": the script ended while " + waiting);
    const ScriptLine& line = lines_[position_++];
    if (line.kind == ScriptLine::Kind::Invalid) mismatch(line, line.text + "; " + waiting);
    return line;
}

void ScriptBackend::mismatch(const ScriptLine& line, const std::string& problem) const {
    throw ProgramStop(kScriptMismatchStatus, name_ + ":" + std::to_string(line.number) + ": " +
                                                 line.source + ": " + problem);
}

UserAction ScriptBackend::waitForAction(const DialogView& dialog) {
    std::string waiting = DescribeDialog(dialog);
    const ScriptLine& line = next(waiting);
    // Takes the first control with the line's id. mismatch() does not return, so the path without
    // a match needs no value.
    auto control = [&]() -> const ControlView& {
        for (const ControlView& c : dialog.controls)
            if (c.id == line.id) return c;
        mismatch(line, "dialog " + Quoted(dialog.name) + " has no control " +
                           std::to_string(line.id));
    };
    switch (line.kind) {
        case ScriptLine::Kind::Set: {
            const ControlView& c = control();
            if (c.className != "EDIT")
                mismatch(line, "control " + std::to_string(line.id) + " of dialog " +
                                   Quoted(dialog.name) + " is not an edit control");
            if (!c.enabled)
                mismatch(line, "control " + std::to_string(line.id) + " of dialog " +
                                   Quoted(dialog.name) + " is disabled");
            return UserAction{ActionKind::SetText, line.id, line.text};
        }
        case ScriptLine::Kind::Click: {
            const ControlView& c = control();
            if (!c.enabled)
                mismatch(line, "control " + std::to_string(line.id) + " of dialog " +
                                   Quoted(dialog.name) + " is disabled");
            return UserAction{ActionKind::Click, line.id, {}};
        }
        case ScriptLine::Kind::KeyEnter:
            return UserAction{ActionKind::KeyEnter, 0, {}};
        case ScriptLine::Kind::KeyEsc:
            return UserAction{ActionKind::KeyEsc, 0, {}};
        case ScriptLine::Kind::Close:
            return UserAction{ActionKind::Close, 0, {}};
        case ScriptLine::Kind::Answer:
        case ScriptLine::Kind::Invalid:  // stopped by next()
            break;
    }
    // An answer word arrives here while a dialog waits: it fits message boxes and file prompts,
    // not dialogs.
    mismatch(line, "an answer, but " + waiting);
}

int ScriptBackend::messageBox(const std::string& owner, const char* caption,
                              const std::string& text, UINT flags) {
    (void)owner;
    std::string waiting = DescribeBox(caption, text);
    const ScriptLine& line = next(waiting);
    if (line.kind != ScriptLine::Kind::Answer) mismatch(line, "a dialog action, but " + waiting);
    // The word must name a button this box really has: "yes" gives IDYES for MB_YESNO but matches
    // nothing for MB_OKCANCEL and falls through to the mismatch.
    for (const Button& b : ButtonsOf(flags))
        if (line.text == b.word) return b.result;
    mismatch(line, "the message box has no " + line.text + " button; " + waiting);
}

bool ScriptBackend::filePrompt(const std::string& file) {
    std::string waiting = DescribePrompt(file);
    const ScriptLine& line = next(waiting);
    if (line.kind != ScriptLine::Kind::Answer) mismatch(line, "a dialog action, but " + waiting);
    if (line.text == "retry") return true;
    if (line.text == "cancel") return false;
    mismatch(line, "the file prompt offers retry and cancel; " + waiting);
}

std::vector<ScriptLine> ScriptBackend::unread() const {
    return std::vector<ScriptLine>(lines_.begin() + static_cast<long>(position_), lines_.end());
}

std::string ScriptBackend::unreadWarning() const {
    if (position_ >= lines_.size()) return {};
    int first = lines_[position_].number;
    int last = lines_.back().number;
    size_t count = lines_.size() - position_;
    return name_ + ": " + std::to_string(count) + (count == 1 ? " action" : " actions") +
           " not used when the program ended (" +
           (last != first ? "lines " + std::to_string(first) + " to " + std::to_string(last)
                          : "line " + std::to_string(first)) +
           ")";
}

}  // namespace ui
