// The dialog manager: default keys, controls, focus, placement, nested dialogs and the
// messages posted while a modal loop runs.
#include <string>
#include <vector>

#include "tests/platform_user/user_fixture.h"

namespace user_test {
namespace {

// Runs modal dialogs against a scripted user and checks what the program and the screen side see.
// A test queues actions in backend, and DialogBox takes them one by one until the dialog procedure
// calls EndDialog. TestProc logs each message it gets in the shared g, nested dialogs included,
// while backend records each dialog shown, each wait for the user and each dialog ended. SetUp
// gives every test a fresh g and a main window to own the dialogs; tests that loop over cases
// reset g themselves.
struct Logged {
    UINT message;
    WPARAM wParam;
    WORD notification;
};

// What the test dialog procedure does; reset by every test.
struct ProcSettings {
    BOOL initResult = TRUE;
    bool handleClose = false;   // on WM_CLOSE post the cancel command and return nonzero
    // 0 sends no message and leaves the edit's own limit in force.
    int limit = 0;              // EM_LIMITTEXT for edit 10 at WM_INITDIALOG
    bool center = false;        // centre the dialog at WM_INITDIALOG
    bool postToMain = false;    // on commands 11 and 30 post to the main window
    std::vector<Logged> log;
    // What DialogBox returned for each INNER dialog, in the order they ended.
    std::vector<int> nestedResults;
};
ProcSettings g;
HWND g_main = nullptr;
// Everything MainProc receives, from WM_CREATE on, so that tests can tell when a posted message
// arrived.
std::vector<UINT> g_mainMessages;

// Halves each size before subtracting, which can differ by a pixel from halving the difference:
// for widths 1024 and 175 it gives 512 - 87 = 425, not 849 / 2 = 424.
void Center(HWND window) {
    RECT r, d;
    GetWindowRect(window, &r);
    GetWindowRect(GetDesktopWindow(), &d);
    int w = r.right - r.left, h = r.bottom - r.top;
    int dw = d.right - d.left, dh = d.bottom - d.top;
    MoveWindow(window, dw / 2 - w / 2, dh / 2 - h / 2, w, h, FALSE);
}

// Serves both the outer and the nested dialogs, so their messages share one log in order of
// arrival. Returning FALSE leaves a message to the dialog manager's default handling.
BOOL TestProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // The notification code is the high word of lParam. It means something for WM_COMMAND only;
    // for other messages it is just whatever lies there.
    g.log.push_back(Logged{message, wParam,
                           static_cast<WORD>(static_cast<DWORD>(lParam) >> 16)});
    switch (message) {
        case WM_INITDIALOG:
            if (g.limit) SendDlgItemMessage(dialog, 10, EM_LIMITTEXT, static_cast<WPARAM>(g.limit), 0);
            // INNER runs through this procedure too. It has no control 10, so it keeps the
            // position its template gives it.
            if (g.center && GetDlgItem(dialog, 10) != nullptr) Center(dialog);  // OPTS only
            return g.initResult;
        case WM_COMMAND:
            // Adding 100 keeps the results apart from the bare ids: IDOK gives 101, IDCANCEL 102
            // and button 50 gives 150.
            if (wParam == IDOK || wParam == IDCANCEL || wParam == 50) EndDialog(dialog, 100 + wParam);
            // Posted before the nested DialogBox starts, so it is the inner loop that has to
            // deliver it.
            if (wParam == 30 && g.postToMain) PostMessage(g_main, WM_USER + 6, 0, 0);
            // DialogBox returns after the inner dialog has ended, so this handler stays on the
            // stack meanwhile and the result is stored afterwards.
            if (wParam == 30) g.nestedResults.push_back(DialogBox(ui::ProgramInstance(), "INNER", dialog, TestProc));
            if (wParam == 11 && g.postToMain) PostMessage(g_main, WM_USER + 5, 7, 0);
            return TRUE;
        case WM_CLOSE:
            if (!g.handleClose) return FALSE;
            // Posted and not sent: WM_CLOSE is finished first, and a later turn of the modal loop
            // ends the dialog.
            PostMessage(dialog, WM_COMMAND, IDCANCEL, 0);
            return TRUE;
    }
    return FALSE;
}

// Records each message before acting on it, so WM_CREATE is caught while CreateWindow is still
// running and g_main is not yet set.
LRESULT MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    g_mainMessages.push_back(message);
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        PostQuitMessage(3);
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

class DialogTest : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        g = ProcSettings{};
        // Cleared before the window is made, so that its WM_CREATE is the first entry; the test of
        // posted messages counts on that.
        g_mainMessages.clear();
        WNDCLASS wc{};
        wc.lpfnWndProc = MainProc;
        wc.hInstance = ui::ProgramInstance();
        wc.hIcon = LoadIcon(ui::ProgramInstance(), "icon1");
        wc.lpszClassName = "TESTMAIN";
        ASSERT_NE(RegisterClass(&wc), 0);
        g_main = CreateWindow("TESTMAIN", "Main", WS_THICKFRAME, CW_USEDEFAULT, 0,
                              CW_USEDEFAULT, 0, nullptr, nullptr, ui::ProgramInstance(), nullptr);
        ASSERT_NE(g_main, nullptr);
    }
    // Replaces whatever actions were queued and runs the named dialog with TestProc, owned by the
    // main window. The script has to end the dialog, as the result is what EndDialog was given.
    int Run(const char* name, std::vector<ui::UserAction> actions) {
        backend.actions.assign(actions.begin(), actions.end());
        return DialogBox(ui::ProgramInstance(), name, g_main, TestProc);
    }
    // The ids of all logged commands in order of arrival, including those of nested dialogs and of
    // edit notifications.
    std::vector<WPARAM> Commands() const {
        std::vector<WPARAM> ids;
        for (const Logged& l : g.log)
            if (l.message == WM_COMMAND) ids.push_back(l.wParam);
        return ids;
    }
    // Returns a reference into the view, valid as long as the view is. An unknown id fails the
    // test and yields the first control, so the view must have at least one.
    const ui::ControlView& Control(const ui::DialogView& view, int id) {
        for (const ui::ControlView& c : view.controls)
            if (c.id == id) return c;
        // ASSERT macros return without a value and so cannot be used in a function that returns a
        // reference.
        ADD_FAILURE() << "no control " << id;
        return view.controls.front();
    }
};

TEST_F(DialogTest, DefaultKeysAndCloseEndTheDialog) {
    struct Case {
        const char* name;
        const char* dialog;
        bool handleClose;
        ui::UserAction action;
        int result;
        std::vector<WPARAM> commands;
    };
    const Case cases[] = {
        {"enter sends the default push button", "OPTS", false, Enter(), 101, {IDOK}},
        {"enter without a default button sends IDOK", "NODEF", false, Enter(), 101, {IDOK}},
        {"esc sends IDCANCEL", "OPTS", false, Esc(), 102, {IDCANCEL}},
        {"esc without a cancel button still sends IDCANCEL", "NODEF", false, Esc(), 102, {IDCANCEL}},
        {"close left to the default handling cancels", "OPTS", false, Close(), 102, {IDCANCEL}},
        {"close handled by the procedure cancels once", "OPTS", true, Close(), 102, {IDCANCEL}},
        {"a push button sends its id", "NODEF", false, Click(50), 150, {50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g = ProcSettings{};
        g.handleClose = c.handleClose;
        EXPECT_EQ(Run(c.dialog, {c.action}), c.result);
        EXPECT_EQ(Commands(), c.commands);
        // An empty queue shows that the action was really taken, and did not stay behind because
        // the dialog ended without it.
        EXPECT_TRUE(backend.actions.empty());
    }
}

TEST_F(DialogTest, ButtonClicksNotifyAfterTheirStateChanges) {
    // 11 is a check box, 21 and 22 are radio buttons of one group and 23 is a group box. Enter
    // ends the dialog.
    EXPECT_EQ(Run("OPTS", {Click(11), Click(11), Click(11), Click(21), Click(22), Click(23), Enter()}), 101);
    EXPECT_EQ(Commands(), (std::vector<WPARAM>{11, 11, 11, 21, 22, IDOK}));  // the group box says nothing
    const ui::DialogView& last = backend.waits.back();
    EXPECT_EQ(Control(last, 11).checked, 1);  // toggled three times
    EXPECT_EQ(Control(last, 20).checked, 0);
    EXPECT_EQ(Control(last, 21).checked, 0);  // unchecked by its group
    EXPECT_EQ(Control(last, 22).checked, 1);
    // The check box's state when its command arrived: the view before the next action.
    EXPECT_EQ(Control(backend.waits[1], 11).checked, 1);
    for (const Logged& l : g.log) {
        if (l.message == WM_COMMAND) {
            EXPECT_EQ(l.notification, 0) << l.wParam;  // BN_CLICKED
        }
    }
}

TEST_F(DialogTest, RadioGroupsRunBetweenGroupControls) {
    // 40 is checked first, then 43 in the second group, then 41. The last click must clear 40 but
    // leave 43 alone.
    EXPECT_EQ(Run("GROUPS", {Click(40), Click(43), Click(41), Esc()}), 102);
    const ui::DialogView& last = backend.waits.back();
    EXPECT_EQ(Control(last, 40).checked, 0);
    EXPECT_EQ(Control(last, 41).checked, 1);
    EXPECT_EQ(Control(last, 42).checked, 0);
    EXPECT_EQ(Control(last, 43).checked, 1);  // the other group keeps its choice
}

TEST_F(DialogTest, DisabledControlsAndUnknownIdsDoNothing) {
    // 12 is a disabled control and 999 an id the dialog does not have. Esc then ends the dialog,
    // so its command is the only one logged.
    EXPECT_EQ(Run("OPTS", {Click(12), Click(999), Type(12, "x"), Esc()}), 102);
    EXPECT_EQ(Commands(), (std::vector<WPARAM>{IDCANCEL}));
    EXPECT_EQ(Control(backend.waits.back(), 12).checked, 0);
}

TEST_F(DialogTest, TypingHonoursTheTextLimitButTheProgramDoesNot) {
    g.limit = 5;
    backend.actions = {Type(10, "abcdefgh"), Enter()};
    // A static member of a local struct can be passed as a plain function pointer. It does its own
    // checks on IDOK, while the dialog and its controls still exist, and hands everything on to
    // TestProc.
    struct Reader {
        static BOOL Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == WM_COMMAND && wParam == IDOK) {
                char buf[4];
                // Four bytes hold three characters and the closing NUL, and the result counts the
                // characters without the NUL.
                EXPECT_EQ(GetDlgItemText(dialog, 10, buf, sizeof buf), 3);
                EXPECT_STREQ(buf, "abc");
                char whole[16];
                // Eight characters were typed and the limit of 5 kept the first five.
                EXPECT_EQ(GetDlgItemText(dialog, 10, whole, sizeof whole), 5);
                EXPECT_STREQ(whole, "abcde");
                SetDlgItemText(dialog, 10, "a text longer than the limit");
                // The text set by the program has 28 characters and is cut only by the 16-byte
                // buffer, to 15. Had the edit's limit applied, the result would be 5.
                EXPECT_EQ(GetDlgItemText(dialog, 10, whole, sizeof whole), 15);
            }
            return TestProc(dialog, message, wParam, lParam);
        }
    };
    EXPECT_EQ(DialogBox(ui::ProgramInstance(), "OPTS", g_main, Reader::Proc), 101);
    ASSERT_GE(g.log.size(), 2u);
    // The first entry after the opening message is the edit's own command, sent by the typing
    // before Enter is handled.
    EXPECT_EQ(g.log[1].message, static_cast<UINT>(WM_COMMAND));
    EXPECT_EQ(g.log[1].wParam, 10);
    EXPECT_EQ(g.log[1].notification, 0x0300);  // EN_CHANGE
}

TEST_F(DialogTest, InitDialogResultDecidesTheFocus) {
    struct Case {
        const char* dialog;
        BOOL initResult;
        int focused;  // 0: none
    };
    const Case cases[] = {
        {"OPTS", TRUE, 10},      // the edit, the first tab stop (the static has none)
        {"OPTS", FALSE, 0},
        {"FIRSTOFF", TRUE, 61},  // a disabled tab stop is passed over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dialog) + (c.initResult ? " nonzero" : " zero"));
        g = ProcSettings{};
        g.initResult = c.initResult;
        // Cleared for each case, so that shown[0] is the dialog of this case and not of the one
        // before.
        backend.shown.clear();
        Run(c.dialog, {Esc()});
        ASSERT_EQ(backend.shown.size(), 1u);
        // Stays 0 if no control of the view has the focus, which is what a zero result from
        // WM_INITDIALOG should give.
        int focused = 0;
        for (const ui::ControlView& control : backend.shown[0].controls)
            if (control.focused) focused = control.id;
        EXPECT_EQ(focused, c.focused);
    }
}

TEST_F(DialogTest, DialogsArePlacedInPixelsFromTheirOwner) {
    backend.screen = RECT{0, 0, 1024, 768};
    // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
    // height, rounded down: 101 * 7 / 4 = 176 and 57 * 15 / 8 = 106.
    backend.base = POINT{7, 15};
    g.center = true;
    // The click on 30 opens INNER, Enter ends it, and Esc ends OPTS.
    EXPECT_EQ(Run("OPTS", {Click(30), Enter(), Esc()}), 102);
    ASSERT_EQ(backend.shown.size(), 2u);
    // 101 x 57 units are 176 x 106 pixels; centred on 1024 x 768 term by term.
    RECT outer = backend.shown[0].screenRect;
    EXPECT_EQ(outer.left, 512 - 88);
    EXPECT_EQ(outer.top, 384 - 53);
    EXPECT_EQ(outer.right - outer.left, 176);
    EXPECT_EQ(outer.bottom - outer.top, 106);
    // The inner dialog's 10,6 units count from the outer dialog's client area.
    RECT inner = backend.shown[1].screenRect;
    // 10 * 7 / 4 = 17 and 6 * 15 / 8 = 11, both rounded down. They are added to where the outer
    // dialog stands after it was centred, not to its place in the template.
    EXPECT_EQ(inner.left, outer.left + 17);
    EXPECT_EQ(inner.top, outer.top + 11);
    EXPECT_EQ(inner.right - inner.left, 70);
    EXPECT_EQ(inner.bottom - inner.top, 45);
    EXPECT_EQ(backend.shown[1].ownerName, "OPTS");
    EXPECT_EQ(backend.shown[0].ownerName, "main");
}

TEST_F(DialogTest, NestedDialogEndsBeforeItsOwner) {
    // INNER is opened twice, ended once by Enter and once by Esc; the last Esc goes to OPTS.
    EXPECT_EQ(Run("OPTS", {Click(30), Enter(), Click(30), Esc(), Esc()}), 102);
    EXPECT_EQ(g.nestedResults, (std::vector<int>{101, 102}));
    std::vector<std::pair<std::string, int>> ended = {
        {"INNER", 101}, {"INNER", 102}, {"OPTS", 102}};
    EXPECT_EQ(backend.ended, ended);
    std::vector<std::string> lines = TranscriptLines();
    // One line for each dialog opened and one for each ended: OPTS opens, INNER opens and ends
    // twice, OPTS ends.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("\"name\":\"OPTS\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"name\":\"INNER\""), std::string::npos);
    EXPECT_EQ(lines[2], "{\"event\":\"enddialog\",\"name\":\"INNER\",\"result\":101}");
    EXPECT_EQ(lines[5], "{\"event\":\"enddialog\",\"name\":\"OPTS\",\"result\":102}");
    // The outer dialog's controls are gone with it.
    EXPECT_EQ(GetDlgItem(nullptr, 10), nullptr);
}

TEST_F(DialogTest, PostedMessagesAreDeliveredInsideTheModalLoop) {
    g.postToMain = true;
    g.handleClose = true;
    std::vector<size_t> mainMessagesAtWait;
    // Notes before each user action how many messages the main window has had. The first count is
    // 1 for WM_CREATE; the click on 11 makes it 2 and the click on 30 makes it 3, seen at INNER's
    // wait. After the close the outer dialog waits again, still at 3.
    backend.onWait = [&](const ui::DialogView&) { mainMessagesAtWait.push_back(g_mainMessages.size()); };
    EXPECT_EQ(Run("OPTS", {Click(11), Click(30), Close(), Esc()}), 102);
    // Each posted message reaches the main window before the next wait for the user: the
    // second one inside the nested dialog's loop. The cancel command that the procedure
    // posts on WM_CLOSE ends the nested dialog without another action.
    EXPECT_EQ(mainMessagesAtWait, (std::vector<size_t>{1, 2, 3, 3}));
    EXPECT_EQ(g_mainMessages, (std::vector<UINT>{WM_CREATE, WM_USER + 5, WM_USER + 6}));
    ASSERT_EQ(backend.waits.size(), 4u);
    EXPECT_EQ(backend.waits[2].name, "INNER");
    EXPECT_EQ(g.nestedResults, (std::vector<int>{102}));
}

TEST_F(DialogTest, ProgramChangesReachTheShownDialogOnly) {
    // Changes the controls while WM_INITDIALOG runs and again on a command. Messages it does not
    // finish itself go on to TestProc.
    struct Changer {
        static BOOL Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == WM_INITDIALOG) {
                SetDlgItemText(dialog, 10, "c:\\zezizedo");
                CheckDlgButton(dialog, 22, 1);
                SendDlgItemMessage(dialog, 11, BM_SETCHECK, 1, 0);
                EnableWindow(GetDlgItem(dialog, 11), FALSE);
            }
            if (message == WM_COMMAND && wParam == 30) {
                EXPECT_EQ(SendDlgItemMessage(dialog, 11, BM_GETCHECK, 0, 0), 1);
                EXPECT_EQ(SendDlgItemMessage(dialog, 30, BM_GETCHECK, 0, 0), 0);  // a push button
                // EnableWindow returns whether the window was disabled before the call, not
                // whether the call worked.
                EXPECT_TRUE(EnableWindow(GetDlgItem(dialog, 11), TRUE));  // was disabled
                // Kept from TestProc, which would open INNER on command 30 and add a second shown
                // dialog.
                return TRUE;
            }
            return TestProc(dialog, message, wParam, lParam);
        }
    };
    backend.actions = {Click(30), Esc()};
    EXPECT_EQ(DialogBox(ui::ProgramInstance(), "OPTS", g_main, Changer::Proc), 102);
    ASSERT_EQ(backend.shown.size(), 1u);
    const ui::DialogView& view = backend.shown[0];
    EXPECT_EQ(Control(view, 10).text, "c:\\zezizedo");
    EXPECT_EQ(Control(view, 22).checked, 1);
    EXPECT_EQ(Control(view, 11).checked, 1);
    EXPECT_FALSE(Control(view, 11).enabled);
    // The view recorded at showing still has the control disabled, while the one from the last
    // wait has it enabled: each record is a picture of its own moment.
    EXPECT_TRUE(Control(backend.waits.back(), 11).enabled);
    // Changes during WM_INITDIALOG are part of the first showing, not changes of it.
    EXPECT_EQ(backend.changesAtShow, (std::vector<int>{0}));
    // Enabling control 11 after the dialog was shown has to be reported to the screen side as a
    // change.
    EXPECT_GE(backend.changes, 1);
}

TEST_F(DialogTest, UnknownTemplateFails) {
    // -1 means that no dialog was made, so the procedure gets no message and the transcript no
    // line.
    EXPECT_EQ(DialogBox(ui::ProgramInstance(), "NOSUCH", g_main, TestProc), -1);
    EXPECT_TRUE(g.log.empty());
    EXPECT_TRUE(TranscriptLines().empty());
}

TEST_F(DialogTest, EndDialogDuringInitShowsNothing) {
    struct Quick {
        static BOOL Proc(HWND dialog, UINT message, WPARAM, LPARAM) {
            // Ends the dialog before it has been shown. DialogBox must still return the 7, without
            // showing anything or waiting for the user; no action is queued here.
            if (message == WM_INITDIALOG) EndDialog(dialog, 7);
            return TRUE;
        }
    };
    EXPECT_EQ(DialogBox(ui::ProgramInstance(), "OPTS", g_main, Quick::Proc), 7);
    EXPECT_TRUE(backend.shown.empty());
    EXPECT_TRUE(backend.waits.empty());
}

}  // namespace
}  // namespace user_test
