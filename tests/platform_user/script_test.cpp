// The scripted user's syntax and its refusals, and the transcript's JSON.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/script_backend.h"
#include "platform/ui/transcript.h"
#include "tests/platform_user/user_fixture.h"

namespace user_test {
namespace {

using ui::ScriptLine;

std::vector<ScriptLine> Parse(const std::string& text) { return ui::ParseScript(text); }

TEST(ScriptParse, ActionsAndTheLinesPassedOver) {
    std::vector<ScriptLine> lines = Parse(
        "# a comment\n"
        "\n"
        "   \n"
        "set 116 C:\\TROSK\r\n"
        "set 116   padded  \n"
        "set 116\n"
        "set 116 \n"
        "click 113\n"
        "key enter\n"
        "key esc\n"
        "close\n"
        "answer retry\n"
        "  # indented comment\n"
        "ANSWER Yes\n"
        "cancel");
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0].number, 4);
    EXPECT_EQ(lines[0].text, "C:\\TROSK");  // the line end's CR is not part of it
    // Three blanks follow 116 in the script: the first separates, the other two belong to the
    // text, as do the two at the end.
    EXPECT_EQ(lines[1].text, "  padded  ");  // the rest after one blank, as it stands
    // An edit can be set to empty text: "set 116" gives the same result with and without the
    // separating blank.
    EXPECT_EQ(lines[2].text, "");
    EXPECT_EQ(lines[3].text, "");
    EXPECT_EQ(lines[4].kind, ScriptLine::Kind::Click);
    EXPECT_EQ(lines[4].id, 113);
    EXPECT_EQ(lines[5].kind, ScriptLine::Kind::KeyEnter);
    EXPECT_EQ(lines[6].kind, ScriptLine::Kind::KeyEsc);
    EXPECT_EQ(lines[7].kind, ScriptLine::Kind::Close);
    EXPECT_EQ(lines[8].text, "retry");
    EXPECT_EQ(lines[9].number, 14);
    // The command word and the button word are read in any case, and the button is stored in lower
    // case, so "ANSWER Yes" gives "yes".
    EXPECT_EQ(lines[9].text, "yes");
    EXPECT_EQ(lines[10].kind, ScriptLine::Kind::Answer);  // a bare button word
    EXPECT_EQ(lines[10].text, "cancel");
}

// A line that is no action is kept, with its number and reason, for the moment it is read.
TEST(ScriptParse, MalformedLinesAreKeptWithTheirReason) {
    // Besides unknown words these cover a missing id, an id that is no number, one that is too
    // large (70000), and extra words after a complete action, as in "close now" and "click 5 6".
    const char* bad[] = {"frobnicate", "click", "click abc", "click 70000", "set x text",
                         "key tab",   "close now", "answer maybe", "click 5 6", "retry now"};
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        // The bad line stands between two good ones, so the test also shows that parsing goes on
        // after it and that the numbering is kept.
        std::vector<ScriptLine> lines = Parse(std::string("key enter\n") + line + "\nclose\n");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].kind, ScriptLine::Kind::Invalid);
        EXPECT_EQ(lines[1].number, 2);
        // For an invalid line source holds the line as written and text holds the reason; the stop
        // message quotes both.
        EXPECT_EQ(lines[1].source, line);
        EXPECT_FALSE(lines[1].text.empty());
        EXPECT_EQ(lines[2].kind, ScriptLine::Kind::Close);
    }
}

// The script drives the dialog manager through the test templates.
class ScriptRun : public UserTest {
protected:
    // Dialog procedure for OPTS. Two of its controls open something that waits for an answer of
    // its own, so a script can meet a dialog, a message box and a file prompt in one run.
    static BOOL Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
        if (message == WM_COMMAND && wParam == 30) {
            // The box has only Yes and No, which is what makes "answer ok" a mismatch below. Its
            // result is ignored and the dialog stays open.
            MessageBox(dialog, "Sure?", "Ask", MB_YESNO);
            return TRUE;
        }
        if (message == WM_COMMAND && wParam == 11) {
            ui::PlatformFilePrompt("zezizedo.icl");
            return TRUE;
        }
        if (message == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) {
            // The control id becomes DialogBox's result, so Enter on the default button gives
            // IDOK, which is 1.
            EndDialog(dialog, wParam);
            return TRUE;
        }
        // FALSE leaves the message to the dialog manager's default handling.
        return FALSE;
    }
    // Runs OPTS under the script; returns the stop message, empty when it ran through.
    std::string Run(const std::string& text, int* result = nullptr) {
        // SetBackend gets a bare pointer, so the backend is held in a member and outlives the
        // call. It takes the place of the recording backend that SetUp installed; TearDown clears
        // the pointer before the member is destroyed.
        script = std::make_unique<ui::ScriptBackend>(Parse(text), "t.script");
        ui::SetBackend(script.get());
        try {
            int r = DialogBox(ui::ProgramInstance(), "OPTS", nullptr, Proc);
            // Reached only when the dialog ended normally; after a stop the caller's value is
            // unchanged.
            if (result) *result = r;
        } catch (const ui::ProgramStop& stop) {
            EXPECT_EQ(stop.status, 65);
            return stop.what();
        }
        return {};
    }
    // Kept after Run so that a test can ask for the actions that were not read.
    std::unique_ptr<ui::ScriptBackend> script;
};

TEST_F(ScriptRun, MismatchesStopWithTheLineAndWhatWaits) {
    struct Case {
        const char* script;
        const char* message;
    };
    // A message gives script name, line number, the line as written and the reason, then what
    // waits. A script that simply runs out has no line to name, so its message has no number.
    // Controls 12 and 11 serve the refusals because the template makes one disabled and the other
    // a check box.
    const Case cases[] = {
        {"answer ok", "t.script:1: answer ok: an answer, but dialog \"OPTS\" waits"},
        {"click 30\nclick 11",
         "t.script:2: click 11: a dialog action, but a message box waits (caption \"Ask\", "
         "text \"Sure?\")"},
        {"click 30\nanswer ok",
         "t.script:2: answer ok: the message box has no ok button; a message box waits "
         "(caption \"Ask\", text \"Sure?\")"},
        {"click 11\nanswer ok",
         "t.script:2: answer ok: the file prompt offers retry and cancel; the file prompt "
         "for \"zezizedo.icl\" waits"},
        {"click 11\nkey esc",
         "t.script:2: key esc: a dialog action, but the file prompt for \"zezizedo.icl\" waits"},
        {"click 99", "t.script:1: click 99: dialog \"OPTS\" has no control 99"},
        {"click 12", "t.script:1: click 12: control 12 of dialog \"OPTS\" is disabled"},
        {"set 11 text", "t.script:1: set 11 text: control 11 of dialog \"OPTS\" is not an edit control"},
        {"# nothing but a comment", "t.script: the script ended while dialog \"OPTS\" waits"},
        {"click 30", "t.script: the script ended while a message box waits (caption \"Ask\", "
                     "text \"Sure?\")"},
        {"click here", "t.script:1: click here: 'click' needs a control id; dialog \"OPTS\" waits"},
        {"click 30\nanswer maybe",
         "t.script:2: answer maybe: 'answer' takes ok, cancel, yes, no or retry; a message box "
         "waits (caption \"Ask\", text \"Sure?\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // A stop leaves DialogBox by an exception and not through EndDialog, so each case begins
        // with a fresh window manager.
        ui::ResetWindowManager();
        EXPECT_EQ(Run(c.script), c.message);
    }
}

TEST_F(ScriptRun, AnswersAndUnreadLines) {
    int result = 0;
    EXPECT_EQ(Run("click 30\nanswer no\nclick 11\nanswer retry\nset 10 abc\nkey enter\n"
                  "answer ok\n\nclose\n", &result),
              "");
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(script->unread().size(), 2u);
    EXPECT_EQ(script->unreadWarning(),
              "t.script: 2 actions not used when the program ended (lines 7 to 9)");
    std::vector<std::string> lines = TranscriptLines();
    // Typing, clicking and the Enter key write no line of their own; the message box, the prompt
    // and the end of the dialog do.
    ASSERT_EQ(lines.size(), 4u);
    // 7 is IDNO.
    EXPECT_NE(lines[1].find("\"answer\":7"), std::string::npos);
    EXPECT_EQ(lines[2], "{\"event\":\"prompt\",\"file\":\"zezizedo.icl\",\"answer\":\"retry\"}");
    EXPECT_EQ(lines[3], "{\"event\":\"enddialog\",\"name\":\"OPTS\",\"result\":1}");
}

TEST(Transcript, StringsAreEscapedByteByByte) {
    EXPECT_EQ(ui::JsonString("plain"), "\"plain\"");
    EXPECT_EQ(ui::JsonString("say \"hi\""), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(ui::JsonString("c:\\dir"), "\"c:\\\\dir\"");
    EXPECT_EQ(ui::JsonString("a\nb\tc\x01"), "\"a\\u000Ab\\u0009c\\u0001\"");
    EXPECT_EQ(ui::JsonString("caf\xE9 \x7F"), "\"caf\\u00E9 \x7F\"");
    // The explicit length is needed: built from the literal alone, the string would end at the
    // zero byte.
    EXPECT_EQ(ui::JsonString(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(Transcript, DialogEventShowsCheckedOnlyForCheckBoxesAndRadios) {
    ui::DialogView view;
    // Seven controls give six entries: the second control with id 1 is left out and the first one
    // stays. The order is that of the vector, not of the ids. The group box and the push button
    // are of class BUTTON too, but get no "checked".
    view.name = "TRKSETUP";
    // id, class, style, text, enabled, checked.
    view.controls = {
        {100, "STATIC", SS_LEFT, "Intro", true, 0},
        {116, "EDIT", ES_AUTOHSCROLL, "c:\\zezizedo", true, 0},
        {110, "BUTTON", BS_AUTOCHECKBOX, "Tumbrel", false, 0},
        {101, "BUTTON", BS_AUTORADIOBUTTON, "V3", true, 1},
        {105, "BUTTON", BS_GROUPBOX, "Choose one:", true, 0},
        {1, "BUTTON", BS_DEFPUSHBUTTON, "Install", true, 0},
        {1, "BUTTON", BS_PUSHBUTTON, "Duplicate id", true, 0},
    };
    std::ostringstream out;
    ui::Transcript transcript(out);
    transcript.dialog(view);
    transcript.exit(-1);
    EXPECT_EQ(out.str(),
              "{\"event\":\"dialog\",\"name\":\"TRKSETUP\",\"controls\":{"
              "\"100\":{\"text\":\"Intro\",\"enabled\":true},"
              "\"116\":{\"text\":\"c:\\\\zezizedo\",\"enabled\":true},"
              "\"110\":{\"text\":\"Tumbrel\",\"enabled\":false,\"checked\":0},"
              "\"101\":{\"text\":\"V3\",\"enabled\":true,\"checked\":1},"
              "\"105\":{\"text\":\"Choose one:\",\"enabled\":true},"
              "\"1\":{\"text\":\"Install\",\"enabled\":true}}}\n"
              "{\"event\":\"exit\",\"code\":-1}\n");
}

}  // namespace
}  // namespace user_test
