// The desktop backend on its own, fed dialog views made by hand: what a person does in
// the real windows comes back as the actions the dialog manager expects, and message
// boxes answer as Windows 3.x answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/ui/backend.h"
#include "tests/desktop/xsession.h"

#ifdef TRK_TEST_DESKTOP_BACKEND
#include "platform/ui/desktop/desktop.h"
#include "platform/ui/desktop/widgets.h"
#endif

using namespace desktop_test;

namespace {

#ifdef TRK_TEST_DESKTOP_BACKEND

ui::ControlView Control(int id, const char* cls, DWORD style, const char* text, short x,
                        short y, short cx, short cy) {
    ui::ControlView c;
    c.id = id;
    c.className = cls;
    c.style = style | WS_CHILD | WS_VISIBLE;
    c.text = text;
    c.x = x;
    c.y = y;
    c.cx = cx;
    c.cy = cy;
    return c;
}

// How many actions the dialog manager of a test has answered, counted on its thread and
// waited for on the person's.
class Answered {
public:
    void operator++() { count_.fetch_add(1); }
    // True once at least n are answered; false after half a minute without.
    bool reached(int n) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (count_.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::atomic<int> count_{0};
};

class DesktopBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!EnsureDisplay(why)) GTEST_SKIP() << why;
        if (backend() == nullptr) GTEST_SKIP() << "the desktop backend cannot start: " << error_;
        alarm(90);  // a window that never answers fails the test instead of hanging it
    }
    void TearDown() override { alarm(0); }

    // One backend for the process: the toolkit opens the display once.
    ui::Backend* backend() {
        static std::unique_ptr<ui::Backend> instance;
        static bool tried = false;
        if (!tried) {
            tried = true;
            instance.reset(ui::CreateDesktopBackend(error_));
        }
        return instance.get();
    }

    // The options dialog as the dialog manager shows it after its WM_INITDIALOG, placed
    // at (100, 80) with its client area the size the base units give.
    ui::DialogView OptionsView() {
        ui::DialogView v;
        v.name = "TRKSETUP";
        v.caption = "Trosk Manager Install";
        v.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
        v.x = 12;
        v.y = 32;
        v.cx = 248;
        v.cy = 112;
        POINT base = backend()->dialogBaseUnits();
        v.screenRect = RECT{100, 80, 100 + (248 * base.x + 2) / 4, 80 + (112 * base.y + 4) / 8};
        v.ownerName = "main";
        v.controls = {
            Control(100, "STATIC", SS_LEFT,
                    "This install program will setup the necessary files to run Trosk Manager.",
                    5, 5, 239, 9),
            Control(105, "STATIC", SS_LEFT,
                    "This procedure will also create a directory for the Trosk Manager data", 5,
                    14, 239, 9),
            Control(106, "STATIC", SS_LEFT, "files or you can specify an existing directory.", 5,
                    23, 234, 9),
            Control(116, "EDIT", ES_LEFT | WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP,
                    "c:\\windows\\zezizedo", 5, 45, 144, 12),
            Control(113, "BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP,
                    "Convert Program Manager groups.", 7, 66, 124, 12),
            Control(108, "BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, "Install as Windows shell.", 7,
                    79, 100, 12),
            Control(110, "BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP,
                    "Convert existing Tumbrel system.", 7, 93, 120, 12),
            Control(1, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, "Install", 165, 45, 77, 14),
            Control(111, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, "Help", 165, 69, 77, 14),
            Control(114, "STATIC", SS_LEFT, "Trosk Manager data directory:", 5, 36, 102, 8),
            Control(2, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 165, 93, 77, 14),
        };
        v.controls[3].textLimit = 127;
        v.controls[3].focused = true;
        v.controls[4].checked = 1;
        v.controls[5].checked = 1;
        v.controls[6].enabled = false;
        return v;
    }

    // The pixel position of a point given in the dialog's units, on the screen.
    static void DuPoint(const Geometry& g, const ui::DialogView& v, int xdu, int ydu, int& x,
                        int& y) {
        // The client area lies at the bottom of the window, inside an equal frame.
        int frame = (g.w - (v.screenRect.right - v.screenRect.left)) / 2;
        int clientTop = g.h - frame - (v.screenRect.bottom - v.screenRect.top);
        x = g.x + frame + xdu * (v.screenRect.right - v.screenRect.left) / v.cx;
        y = g.y + clientTop + ydu * (v.screenRect.bottom - v.screenRect.top) / v.cy;
    }

    std::string error_;
};

TEST_F(DesktopBackendTest, DialogUnitsFollowTheFontAndTheScreenIsTheDisplay) {
    POINT base = backend()->dialogBaseUnits();
    EXPECT_GE(base.x, 5);
    EXPECT_LE(base.x, 8);
    EXPECT_GE(base.y, 12);
    EXPECT_LE(base.y, 16);
    RECT screen = backend()->screenRect();
    EXPECT_EQ(screen.left, 0);
    EXPECT_EQ(screen.top, 0);
    EXPECT_GT(screen.right, 0);
    EXPECT_GT(screen.bottom, 0);

    // The window's client area is the dialog's size in pixels, where the view put it.
    ui::DialogView v = OptionsView();
    backend()->dialogShown(v);
    auto id = WaitWindow("^TRKSETUP$", "^Trosk Manager Install$");
    ASSERT_TRUE(id);
    Geometry g = WindowGeometry(*id);
    Screenshot(*id, ScreenshotDir() + "/backend-options.png");
    int clientW = v.screenRect.right - v.screenRect.left;
    int clientH = v.screenRect.bottom - v.screenRect.top;
    EXPECT_EQ(g.w - clientW, 8) << "a frame of 4 pixels on each side";
    EXPECT_GT(g.h - clientH, 8) << "the caption bar above the client area";
    EXPECT_EQ(g.x + 4, v.screenRect.left);
    backend()->dialogEnded(v, 0);
    EXPECT_TRUE(WaitWindowGone("^TRKSETUP$", ""));
}

TEST_F(DesktopBackendTest, TypingClicksAndKeysBecomeActionsInOrder) {
    ui::DialogView v = OptionsView();
    backend()->dialogShown(v);
    // The person looks at the screen before the next key: each step waits until the
    // dialog manager here has answered the actions so far.
    Answered handled;
    std::future<bool> person = std::async(std::launch::async, [&] {
        auto id = WaitWindow("^TRKSETUP$", "^Trosk Manager Install$");
        if (!id || !WaitFocus(*id)) return false;
        Geometry g = WindowGeometry(*id);
        Type("D:\\DATA");       // replaces the selected default text
        int x, y;
        DuPoint(g, v, 7 + 3, 79 + 6, x, y);  // the box of "Install as Windows shell."
        ClickAt(x, y);
        if (!handled.reached(2)) return false;
        Key("Return");          // focus on a check box: the default button's command
        if (!handled.reached(3)) return false;
        Key("Tab Tab");         // 110 is disabled: Install, then Help
        Key("Return");          // a focused push button takes Enter itself
        if (!handled.reached(4)) return false;
        Key("Escape");
        if (!handled.reached(5)) return false;
        Key("alt+F4");
        if (!handled.reached(6)) return false;
        // The system-menu box, then the menu's one item, Close.
        auto menu = ClickForNewWindow(g.x + 10, g.y + 10);
        if (!menu) return false;
        Geometry m = WindowGeometry(*menu);
        ClickAt(m.x + m.w / 2, m.y + m.h / 2);
        return true;
    });
    std::vector<ui::UserAction> got;
    for (int i = 0; i < 7; ++i) {
        got.push_back(backend()->waitForAction(v));
        const ui::UserAction& a = got.back();
        // What the dialog manager makes of it: typing and clicks move its focus.
        if (a.kind == ui::ActionKind::SetText || a.kind == ui::ActionKind::Click) {
            for (auto& c : v.controls) c.focused = c.id == a.id;
        }
        if (a.kind == ui::ActionKind::SetText) v.controls[3].text = a.text;
        if (a.kind == ui::ActionKind::Click && a.id == 108) v.controls[5].checked = 0;
        backend()->dialogChanged(v);
        ++handled;
    }
    EXPECT_TRUE(person.get()) << "a window or an answer did not come";
    backend()->dialogEnded(v, 0);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].kind, ui::ActionKind::SetText);
    EXPECT_EQ(got[0].id, 116);
    EXPECT_EQ(got[0].text, "D:\\DATA");
    EXPECT_EQ(got[1].kind, ui::ActionKind::Click);
    EXPECT_EQ(got[1].id, 108);
    EXPECT_EQ(got[2].kind, ui::ActionKind::KeyEnter);
    EXPECT_EQ(got[3].kind, ui::ActionKind::Click);
    EXPECT_EQ(got[3].id, 111);
    EXPECT_EQ(got[4].kind, ui::ActionKind::KeyEsc);
    EXPECT_EQ(got[5].kind, ui::ActionKind::Close);
    EXPECT_EQ(got[6].kind, ui::ActionKind::Close);
}

TEST_F(DesktopBackendTest, ArrowKeysChooseRadioButtons) {
    ui::DialogView v;
    v.name = "VERSIONS";
    v.cx = 98;
    v.cy = 101;
    POINT base = backend()->dialogBaseUnits();
    v.screenRect = RECT{300, 200, 300 + 98 * base.x / 4, 200 + 101 * base.y / 8};
    v.controls = {
        Control(100, "BUTTON", BS_AUTORADIOBUTTON | WS_TABSTOP, "Version 2.0, 2.1", 6, 32, 86, 12),
        Control(101, "BUTTON", BS_AUTORADIOBUTTON | WS_TABSTOP, "Version 3.0. 3.0a, 3.0b", 6, 46,
                86, 12),
        Control(102, "BUTTON", BS_AUTORADIOBUTTON | WS_TABSTOP, "Version 3.1, 3.2, 3.2a", 6, 60,
                86, 12),
        Control(105, "BUTTON", BS_GROUPBOX, "Choose one:", 4, 22, 90, 55),
        Control(1, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, "OK", 14, 84, 30, 14),
    };
    v.controls[0].focused = true;
    v.controls[0].checked = 1;
    backend()->dialogShown(v);
    Answered handled;
    std::future<bool> person = std::async(std::launch::async, [&] {
        auto id = WaitWindow("^VERSIONS$", "");
        if (!id || !WaitFocus(*id)) return false;
        Key("Down");
        if (!handled.reached(1)) return false;
        Key("Down");
        if (!handled.reached(2)) return false;
        Key("space");
        return true;
    });
    std::vector<int> clicks;
    for (int i = 0; i < 3; ++i) {
        ui::UserAction a = backend()->waitForAction(v);
        clicks.push_back(a.kind == ui::ActionKind::Click ? a.id : -1);
        for (auto& c : v.controls) {
            c.focused = c.id == a.id;
            if (c.id >= 100 && c.id <= 102) c.checked = c.id == a.id;
        }
        backend()->dialogChanged(v);
        ++handled;
    }
    EXPECT_TRUE(person.get()) << "the window did not come or take the keyboard";
    backend()->dialogEnded(v, 0);
    EXPECT_EQ(clicks, (std::vector<int>{101, 102, 102}));
}

struct BoxCase {
    const char* name;
    UINT flags;
    std::vector<std::string> keys;  // pressed in turn; the box must still be up before the last
    int answer;
};

class MessageBoxKeys : public DesktopBackendTest,
                       public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxKeys, AnswerAsWindows) {
    const BoxCase& c = GetParam();
    std::future<bool> person = std::async(std::launch::async, [&] {
        auto id = WaitWindow("^MessageBox$", "^Question$");
        if (!id || !WaitFocus(*id)) return false;
        for (size_t i = 0; i + 1 < c.keys.size(); ++i) {
            Key(c.keys[i]);
            if (!StillShown("^MessageBox$", "^Question$")) return false;
        }
        Key(c.keys.back());
        return true;
    });
    int answer = backend()->messageBox("main", "Question", "Go on?", c.flags);
    EXPECT_TRUE(person.get()) << "the box went away too early";
    EXPECT_EQ(answer, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MessageBoxKeys,
    ::testing::Values(
        BoxCase{"OkEnter", MB_OK | MB_ICONINFORMATION, {"Return"}, IDOK},
        BoxCase{"OkEscape", MB_OK | MB_ICONEXCLAMATION, {"Escape"}, IDOK},
        BoxCase{"OkCancelEnter", MB_OKCANCEL | MB_ICONEXCLAMATION, {"Return"}, IDOK},
        BoxCase{"OkCancelEscape", MB_OKCANCEL, {"Escape"}, IDCANCEL},
        BoxCase{"OkCancelTabEnter", MB_OKCANCEL, {"Tab", "Return"}, IDCANCEL},
        BoxCase{"OkCancelAltF4", MB_OKCANCEL, {"alt+F4"}, IDCANCEL},
        BoxCase{"YesNoEnter", MB_YESNO | MB_ICONQUESTION, {"Return"}, IDYES},
        BoxCase{"YesNoEscapeDoesNothing", MB_YESNO | MB_ICONQUESTION, {"Escape", "alt+F4", "n"},
                IDNO},
        BoxCase{"YesNoSpaceOnNo", MB_YESNO, {"Tab", "space"}, IDNO}),
    [](const ::testing::TestParamInfo<BoxCase>& p) { return std::string(p.param.name); });

TEST_F(DesktopBackendTest, NullCaptionShowsTheDefaultCaptionAndMouseAnswers) {
    std::future<void> person = std::async(std::launch::async, [&] {
        auto id = WaitWindow("^MessageBox$", "^Error$");
        if (!id) return;
        Geometry g = WindowGeometry(*id);
        Screenshot(*id, ScreenshotDir() + "/backend-messagebox.png");
        // Cancel is the right one of the two buttons, centred at the bottom.
        ClickAt(g.x + g.w / 2 + g.w / 8, g.y + g.h - 20);
    });
    int answer = backend()->messageBox("main", nullptr, "A required field has not been completed",
                                       MB_OKCANCEL | MB_ICONINFORMATION);
    person.wait();
    EXPECT_EQ(answer, IDCANCEL);
}

TEST_F(DesktopBackendTest, FilePromptNamesTheFileAndOffersRetryAndCancel) {
    std::future<bool> person = std::async(std::launch::async, [&] {
        auto first = WaitWindow("^FilePrompt$", "");
        if (!first || !WaitFocus(*first)) return false;
        Key("Return");  // Retry is the default
        // The second prompt is another window; the keys wait until it has the keyboard.
        if (!WaitGone(*first)) return false;
        auto second = WaitWindow("^FilePrompt$", "");
        if (!second || !WaitFocus(*second)) return false;
        Key("Escape");
        return true;
    });
    EXPECT_TRUE(backend()->filePrompt("ZEZIZEDO.FL1"));
    EXPECT_FALSE(backend()->filePrompt("ZEZIZEDO.FL1"));
    EXPECT_TRUE(person.get()) << "a prompt did not come or take the keyboard";
}

// The program's texts are single bytes, the toolkit's UTF-8: what is typed comes back as
// the bytes the program would have seen, and what cannot be held becomes '?'.
TEST(DesktopText, BytesAndUtf8) {
    using ui::desktop::BytesToUtf8;
    using ui::desktop::Utf8ToBytes;
    EXPECT_EQ(BytesToUtf8("C:\\TROSK"), "C:\\TROSK");
    EXPECT_EQ(BytesToUtf8("caf\xE9"), "caf\xC3\xA9");
    struct Case {
        const char* utf8;
        std::string bytes;
    } cases[] = {
        {"C:\\DATA", "C:\\DATA"},
        {"caf\xC3\xA9", "caf\xE9"},             // a Latin-1 letter
        {"\xE2\x82\xAC" "5", "?5"},               // the euro sign is not in the set
        {"ab\xC3", "ab?"},                        // a sequence cut off at the end
        {"\x80x", "?x"},                          // a stray continuation byte
        {"\xF0\x9F\x98\x80!", "?!"},              // outside the basic plane
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8ToBytes(c.utf8), c.bytes) << c.utf8;
    EXPECT_EQ(Utf8ToBytes(nullptr), "");
    for (int b = 1; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        EXPECT_EQ(Utf8ToBytes(BytesToUtf8(one).c_str()), one) << b;
    }
}

#else

TEST(DesktopBackend, NotBuilt) { GTEST_SKIP() << "built without the desktop toolkit"; }

#endif

}  // namespace
