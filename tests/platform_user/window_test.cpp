// Classes, windows and the message queue; message boxes, the beep, cursors, capture and
// the resource calls.
#include <string>
#include <vector>

#include "tests/platform_user/user_fixture.h"

namespace user_test {
namespace {

// Messages in the order RecordingProc received them, each with its wParam. SetUp clears it, and
// tests clear it again to drop the WM_CREATE that Create() causes.
std::vector<std::pair<UINT, WPARAM>> g_seen;
// What RecordingProc answers to WM_CREATE: 0 lets CreateWindow succeed, -1 makes it return null.
LRESULT g_createResult = 0;

// Records a message before acting on it, so a message that sets off others is logged ahead of
// them: WM_CLOSE is in g_seen before the WM_DESTROY that DefWindowProc causes.
LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    g_seen.emplace_back(message, wParam);
    if (message == WM_CREATE) return g_createResult;
    return DefWindowProc(window, message, wParam, lParam);
}

class WindowTest : public UserTest {
protected:
    // Registers the class anew for each test. A second registration of the same name gives 0, so
    // the assertion holds only if no class is left over from an earlier test.
    void SetUp() override {
        UserTest::SetUp();
        g_seen.clear();
        g_createResult = 0;
        WNDCLASS wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.hInstance = ui::ProgramInstance();
        // ClassesAndWindows expects this icon's name to reach the backend together with the
        // window's title.
        wc.hIcon = LoadIcon(ui::ProgramInstance(), "ICON2");
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.lpszClassName = "Recorder";
        ASSERT_NE(RegisterClass(&wc), 0);
    }
    // Asks for the class in capitals although it was registered as "Recorder", so each test that
    // makes a window also relies on class names ignoring case.
    HWND Create() {
        return CreateWindow("RECORDER", "Title", WS_THICKFRAME | WS_CLIPCHILDREN, CW_USEDEFAULT,
                            0, CW_USEDEFAULT, 0, nullptr, nullptr, ui::ProgramInstance(), nullptr);
    }
};

TEST_F(WindowTest, ClassesAndWindows) {
    WNDCLASS again{};
    again.lpfnWndProc = RecordingProc;
    again.lpszClassName = "RECORDER";
    EXPECT_EQ(RegisterClass(&again), 0);  // names ignore case: already registered
    EXPECT_EQ(CreateWindow("NOCLASS", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);

    HWND window = Create();
    ASSERT_NE(window, nullptr);
    // CreateWindow sends WM_CREATE straight to the procedure before it returns; no message loop
    // has run yet.
    EXPECT_EQ(g_seen.front().first, static_cast<UINT>(WM_CREATE));
    // ShowWindow tells whether the window was visible before the call, not whether it worked; this
    // one was made without WS_VISIBLE.
    EXPECT_FALSE(ShowWindow(window, SW_SHOWMINIMIZED));
    ASSERT_EQ(backend.mainShown.size(), 1u);
    EXPECT_EQ(backend.mainShown[0], std::make_pair(std::string("Title"), std::string("ICON2")));

    g_createResult = -1;
    EXPECT_EQ(Create(), nullptr);  // WM_CREATE refused the window
}

TEST_F(WindowTest, MessageQueueDeliversInOrderAndQuitsLast) {
    HWND window = Create();
    // Drops the WM_CREATE, so that the count at the end covers dispatched messages alone.
    g_seen.clear();
    // Posted ahead of the two messages, so a queue that kept WM_QUIT in its place would end the
    // loop with nothing delivered.
    PostQuitMessage(5);
    EXPECT_TRUE(PostMessage(window, WM_USER + 1, 1, 0));
    EXPECT_TRUE(PostMessage(window, WM_USER + 2, 2, 0));
    MSG msg;
    std::vector<UINT> got;
    while (GetMessage(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
        got.push_back(msg.message);
    }
    // WM_QUIT waits until the queue is otherwise empty, and carries the exit value.
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
    // GetMessage fills msg even when it returns 0 for WM_QUIT, which is why msg can be read after
    // the loop.
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 5);
    // Two and not three: the loop ends before WM_QUIT could be dispatched to the window.
    EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(WindowTest, DestroyedWindowsGetNoMoreMessages) {
    HWND window = Create();
    PostMessage(window, WM_USER, 0, 0);
    PostMessage(window, WM_CLOSE, 0, 0);
    PostMessage(window, WM_USER, 0, 0);
    MSG msg;
    ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
    DispatchMessage(&msg);
    ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
    // Cleared between fetching WM_CLOSE and dispatching it, so that g_seen shows just what the
    // close sets off.
    g_seen.clear();
    DispatchMessage(&msg);  // DefWindowProc destroys the window on WM_CLOSE
    EXPECT_EQ(g_seen, (std::vector<std::pair<UINT, WPARAM>>{{WM_CLOSE, 0}, {WM_DESTROY, 0}}));
    EXPECT_FALSE(PostMessage(window, WM_USER, 0, 0));
    // Gives the next GetMessage something to return: on an empty queue it would throw
    // ui::ProgramStop. Had the third message survived, GetMessage would return true instead.
    PostQuitMessage(0);
    EXPECT_FALSE(GetMessage(&msg, nullptr, 0, 0));  // the third message left with its window
    EXPECT_FALSE(DestroyWindow(window));
}

// With nothing queued and no quit posted, a blocking GetMessage would never come back; here it
// throws ui::ProgramStop with status 70.
TEST_F(WindowTest, AnEmptyQueueStopsTheRunInsteadOfHanging) {
    MSG msg;
    try {
        GetMessage(&msg, nullptr, 0, 0);
        FAIL() << "GetMessage returned on an empty queue";
    } catch (const ui::ProgramStop& stop) {
        EXPECT_EQ(stop.status, 70);
    }
}

TEST_F(WindowTest, MessageBoxOwnersCaptionsAndAnswers) {
    HWND window = Create();
    // Used up in order: the first box gets IDNO, the second IDOK.
    backend.answers = {IDNO, IDOK};
    EXPECT_EQ(MessageBox(window, "Continue?", "Install", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(MessageBox(nullptr, "Window creation failed!", nullptr, MB_OK | MB_ICONEXCLAMATION),
              IDOK);
    MessageBeep(0);
    std::vector<std::string> boxes;
    for (const testkit::ShownMessage& m : backend.messages) {
        // A null caption is written as <null>, so that it can't pass for an empty one. The flags
        // are sums: MB_YESNO 4 + MB_ICONQUESTION 32 = 36, and MB_OK 0 + MB_ICONEXCLAMATION 48 =
        // 48.
        boxes.push_back(m.owner + "|" + m.caption.value_or("<null>") + "|" + m.text + "|" +
                        std::to_string(m.flags));
    }
    EXPECT_EQ(boxes, (std::vector<std::string>{"main|Install|Continue?|36",
                                               "|<null>|Window creation failed!|48"}));
    EXPECT_EQ(backend.beeps, (std::vector<UINT>{0}));
    std::vector<std::string> lines = TranscriptLines();
    ASSERT_EQ(lines.size(), 3u);
    // The answer is the button's number: IDNO is 7 and IDOK is 1. A box without an owner has an
    // empty owner in the backend but null in the transcript.
    EXPECT_EQ(lines[0],
              "{\"event\":\"messagebox\",\"owner\":\"main\",\"caption\":\"Install\","
              "\"text\":\"Continue?\",\"flags\":36,\"answer\":7}");
    EXPECT_EQ(lines[1],
              "{\"event\":\"messagebox\",\"owner\":null,\"caption\":null,"
              "\"text\":\"Window creation failed!\",\"flags\":48,\"answer\":1}");
    EXPECT_EQ(lines[2], "{\"event\":\"beep\",\"type\":0}");
}

TEST_F(WindowTest, FilePromptAsksTheBackendAndIsTranscribed) {
    // True is transcribed as "retry", false as "cancel".
    backend.promptAnswers = {true, false};
    EXPECT_TRUE(ui::PlatformFilePrompt("zezizedo.fl1"));
    EXPECT_FALSE(ui::PlatformFilePrompt("zezizedo.fl1"));
    EXPECT_EQ(TranscriptLines(),
              (std::vector<std::string>{
                  "{\"event\":\"prompt\",\"file\":\"zezizedo.fl1\",\"answer\":\"retry\"}",
                  "{\"event\":\"prompt\",\"file\":\"zezizedo.fl1\",\"answer\":\"cancel\"}"}));
}

TEST_F(WindowTest, BusyCursorIsAnEventAtEachSetCursor) {
    HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
    HCURSOR wait = LoadCursor(nullptr, IDC_WAIT);
    ASSERT_NE(arrow, nullptr);
    ASSERT_NE(wait, nullptr);
    EXPECT_NE(arrow, wait);
    EXPECT_EQ(LoadCursor(nullptr, IDC_WAIT), wait);

    // SetBusyCursor twice, then RestoreBusyCursor twice, as the setup may do: a repeated
    // set or restore is an event of its own, as each SetBusyCursor and RestoreBusyCursor is.
    HWND window = Create();
    // SetCapture returns the previous holder: null at first, then the window itself when it is
    // captured again.
    EXPECT_EQ(SetCapture(window), nullptr);
    HCURSOR remembered = SetCursor(wait);
    EXPECT_EQ(remembered, arrow);  // the arrow is current at start
    EXPECT_EQ(SetCapture(window), window);
    // SetCursor returns the cursor it replaces, here the same one; the call still counts as a busy
    // event.
    EXPECT_EQ(SetCursor(wait), wait);
    EXPECT_EQ(SetCursor(arrow), wait);
    ReleaseCapture();
    EXPECT_EQ(SetCursor(arrow), arrow);
    ReleaseCapture();
    EXPECT_EQ(SetCapture(nullptr), nullptr);
    EXPECT_EQ(backend.busyEvents, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(TranscriptLines(), (std::vector<std::string>{"{\"event\":\"busy\",\"on\":true}",
                                                           "{\"event\":\"busy\",\"on\":true}",
                                                           "{\"event\":\"busy\",\"on\":false}",
                                                           "{\"event\":\"busy\",\"on\":false}"}));
}

TEST_F(WindowTest, ResourceCalls) {
    char buf[128];
    // The result is the length without the terminator.
    EXPECT_EQ(LoadString(ui::ProgramInstance(), 3, buf, sizeof buf), 39);
    EXPECT_STREQ(buf, "A required field has not been completed");
    // Exactly room for "Error" and its terminator: five characters and one zero byte.
    char small[6];
    EXPECT_EQ(LoadString(ui::ProgramInstance(), 1, small, sizeof small), 5);
    EXPECT_STREQ(small, "Error");
    // The buffer still holds string 3 here, so the check that follows proves that a failed load
    // empties it.
    EXPECT_EQ(LoadString(ui::ProgramInstance(), 2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    HICON icon = LoadIcon(ui::ProgramInstance(), "ICON1");
    EXPECT_NE(icon, nullptr);
    // Icon names ignore case, and loading the same icon again gives the same handle.
    EXPECT_EQ(LoadIcon(ui::ProgramInstance(), "icon1"), icon);
    EXPECT_NE(LoadIcon(ui::ProgramInstance(), "ICON2"), icon);
    EXPECT_EQ(LoadIcon(ui::ProgramInstance(), "NONE"), nullptr);
}

TEST_F(WindowTest, DesktopRectangleIsTheBackendsScreen) {
    // Set before the call, so the 800 and 600 below can come only from the backend.
    backend.screen = RECT{0, 0, 800, 600};
    RECT r;
    GetWindowRect(GetDesktopWindow(), &r);
    EXPECT_EQ(r.right, 800);
    EXPECT_EQ(r.bottom, 600);
    EXPECT_FALSE(MoveWindow(GetDesktopWindow(), 1, 1, 1, 1, FALSE));
}

}  // namespace
}  // namespace user_test
