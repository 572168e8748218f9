// The small helpers of the option dialogs, and the driver's paths that only a test
// inside the process can reach (a refused class, a window or dialog that cannot be made).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/user.h"
#include "setup/setup.h"
#include "task/shared.h"
#include "task/task.h"
#include "tests/support/fixture.h"

namespace {

using testkit::TempInstall;

TEST(IsFieldComplete, EmptyTextOnlyFailsWithoutTheFlag) {
    struct Case {
        const char* text;
        int16_t flag;
        int16_t want;
    };
    const Case cases[] = {
        {"", 0, 0},      {"", 1, 1},  {"", -1, 1}, {"c:\\trosk", 0, 1},
        {" ", 0, 1},     {"\\", 0, 1}, {"x", 5, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsFieldComplete(c.text, c.flag), c.want)
            << "'" << c.text << "' flag " << c.flag;
    }
    // Only the first character counts: bytes behind a terminator are not looked at.
    const char stale[] = {'\0', 'a', 'b', '\0'};
    EXPECT_EQ(IsFieldComplete(stale, 0), 0);
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::ResetWindowManager();
        ui::InstallResources(&TrksetupResources);
    }
    void TearDown() override {
        ui::ResetWindowManager();
        ui::InstallResources(nullptr);
    }
};

LRESULT PlainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(window, message, wParam, lParam);
}

HWND PlainWindow(int x, int y, int width, int height) {
    WNDCLASS windowClass{};
    windowClass.lpfnWndProc = PlainWindowProc;
    windowClass.lpszClassName = "CENTRETEST";
    RegisterClass(&windowClass);  // refused when an earlier case registered it
    return CreateWindow("CENTRETEST", "", WS_POPUP, x, y, width, height, nullptr, nullptr,
                        nullptr, nullptr);
}

TEST_F(WindowTest, CenterDialogHalvesEachTermOnItsOwn) {
    struct Case {
        RECT screen;
        int width, height;
        int16_t offset;
        int wantX, wantY;
    };
    const Case cases[] = {
        // Even desktop, odd window: 320 - 150 = 170, not (640 - 301) / 2 = 169.
        {{0, 0, 640, 480}, 301, 201, 0, 170, 140},
        {{0, 0, 640, 480}, 300, 200, 0, 170, 140},
        // Odd desktop sizes.
        {{0, 0, 1023, 767}, 497, 311, 0, 511 - 248, 383 - 155},
        // The desktop's width and height count, not its corner.
        {{100, 50, 740, 530}, 301, 201, 0, 170, 140},
        // The offset moves the top only, either way.
        {{0, 0, 640, 480}, 301, 201, 25, 170, 165},
        {{0, 0, 640, 480}, 301, 201, -300, 170, -160},
        // A window larger than the desktop: negative halves truncate toward zero.
        {{0, 0, 640, 480}, 703, 499, 0, 320 - 351, 240 - 249},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " offset " +
                     std::to_string(c.offset));
        TempInstall install;
        install.ui.screen = c.screen;
        HWND window = PlainWindow(7, 9, c.width, c.height);
        ASSERT_NE(window, nullptr);
        CenterDialog(window, c.offset);
        RECT rect{};
        GetWindowRect(window, &rect);
        EXPECT_EQ(rect.left, c.wantX);
        EXPECT_EQ(rect.top, c.wantY);
        EXPECT_EQ(rect.right - rect.left, c.width);
        EXPECT_EQ(rect.bottom - rect.top, c.height);
        DestroyWindow(window);
    }
}

// CheckRadioByValue in a dialog of three radio buttons: the checks it leaves, per list.
struct RadioCase {
    WORD ids[3];
    int16_t value;
    std::vector<int> before;  // checks set first, per button 100..102
    std::vector<int> after;
};

const RadioCase* g_radioCase = nullptr;
std::vector<int> g_radioSeen;
int16_t g_radioReturned = 0;

BOOL RadioProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)wParam;
    (void)lParam;
    if (message != WM_INITDIALOG) return FALSE;
    for (int i = 0; i < 3; ++i) CheckDlgButton(dialog, 100 + i, g_radioCase->before[i]);
    g_radioReturned = CheckRadioByValue(dialog, g_radioCase->ids, g_radioCase->value);
    g_radioSeen.clear();
    for (int i = 0; i < 3; ++i) {
        g_radioSeen.push_back(
            static_cast<int>(SendDlgItemMessage(dialog, 100 + i, BM_GETCHECK, 0, 0)));
    }
    EndDialog(dialog, 1);
    return TRUE;
}

TEST_F(WindowTest, CheckRadioByValueChecksTheMatchAndUnchecksTheListedRest) {
    const RadioCase cases[] = {
        // The version dialog's own list: only button 100 is looked after.
        {{100, 0, 0}, 100, {0, 0, 0}, {1, 0, 0}},
        {{100, 0, 0}, 102, {1, 0, 1}, {0, 0, 1}},
        {{100, 101, 102}, 101, {1, 0, 1}, {0, 1, 0}},
        {{0, 102, 0}, 102, {0, 0, 0}, {0, 0, 1}},
        {{0, 0, 0}, 100, {0, 1, 0}, {0, 1, 0}},
        {{100, 101, 102}, -1, {1, 1, 1}, {0, 0, 0}},
    };
    for (const RadioCase& c : cases) {
        SCOPED_TRACE("list " + std::to_string(c.ids[0]) + "," + std::to_string(c.ids[1]) + "," +
                     std::to_string(c.ids[2]) + " value " + std::to_string(c.value));
        TempInstall install;
        ui::InstallResources(&TrksetupResources);
        g_radioCase = &c;
        // Checking one auto radio button with CheckDlgButton does not touch the others, so
        // the "before" states stand as set.
        EXPECT_EQ(DialogBox(ui::ProgramInstance(), "VERSIONS", nullptr, RadioProc), 1);
        EXPECT_EQ(g_radioSeen, c.after);
        EXPECT_EQ(g_radioReturned, c.value);
    }
}

// ---- The driver inside the process ----------------------------------------------------

std::vector<std::string> Texts(const testkit::RecordingBackend& ui) {
    std::vector<std::string> out;
    for (const auto& m : ui.messages) {
        out.push_back(m.owner + "|" + m.caption.value_or("<null>") + "|" +
                      std::to_string(m.flags) + "|" + m.text);
    }
    return out;
}

void WriteRequiredFiles(const TempInstall& install) {
    install.write("c/WINDOWS/ZEZIZEDO.EXE", "x");
    install.write("c/WINDOWS/ZEZIZEDO.INI", "");
    install.write("c/WINDOWS/ZEZIZEDO.HLP", "x");
}

TEST_F(WindowTest, RefusedClassEndsWithMinusOne) {
    TempInstall install;
    ui::InstallResources(&TrksetupResources);
    ASSERT_EQ(RegisterMainClass(), 0);
    // A second registration of the class is refused by the platform.
    EXPECT_EQ(RegisterMainClass(), -1);
    EXPECT_EQ(WinMain(ui::ProgramInstance(), nullptr, nullptr, SW_SHOWNORMAL), -1);
    EXPECT_EQ(Texts(install.ui),
              (std::vector<std::string>{"|<null>|48|Error registering window class"}));
}

TEST_F(WindowTest, WindowThatCannotBeMadeEndsWithTwo) {
    TempInstall install;
    ui::InstallResources(&TrksetupResources);
    // A previous instance is said to run, so the class is taken as registered: it is not.
    EXPECT_EQ(WinMain(ui::ProgramInstance(), ui::ProgramInstance(), nullptr, SW_SHOWNORMAL), 2);
    EXPECT_EQ(Texts(install.ui), (std::vector<std::string>{"|<null>|48|Window creation failed!"}));
}

TEST_F(WindowTest, SecondInstanceRunsTheWholeSequence) {
    TempInstall install;
    ui::InstallResources(&TrksetupResources);
    WriteRequiredFiles(install);
    ASSERT_EQ(RegisterMainClass(), 0);
    install.ui.actions.push_back(ui::UserAction{ui::ActionKind::KeyEsc, 0, {}});
    EXPECT_EQ(WinMain(ui::ProgramInstance(), ui::ProgramInstance(), nullptr, SW_SHOWNORMAL), 0);
    EXPECT_EQ(install.ui.dialogsShown, (std::vector<std::string>{"TRKSETUP"}));
}

// An options dialog the platform cannot make is a failure, reported as one and ended
// with the status of a window that cannot be created, not a silent success.
TEST_F(WindowTest, OptionsDialogThatCannotBeShownEndsWithTwo) {
    TempInstall install;
    static const ResourceTable withoutOptions = {
        TrksetupResources.dialogs + 1, TrksetupResources.dialogCount - 1,
        TrksetupResources.strings,     TrksetupResources.stringCount,
        TrksetupResources.icons,       TrksetupResources.iconCount,
    };
    ui::InstallResources(&withoutOptions);
    WriteRequiredFiles(install);
    EXPECT_EQ(WinMain(ui::ProgramInstance(), nullptr, nullptr, SW_SHOWNORMAL), 2);
    EXPECT_EQ(Texts(install.ui),
              (std::vector<std::string>{"main|<null>|48|Window creation failed!"}));
    EXPECT_TRUE(install.ui.dialogsShown.empty());
}

TEST_F(WindowTest, WindowsDirectoryIsLowerCasedAndARootCut) {
    struct Case {
        const char* reported;
        const char* hostFolder;  // relative to the drive
        const char* wantDefault;
    };
    const Case cases[] = {
        {"C:\\WINDOWS", "WINDOWS", "c:\\windows\\zezizedo"},
        {"C:\\", "", "c:\\zezizedo"},
        {"C:\\WIN31\\SYS_1", "WIN31/SYS_1", "c:\\win31\\sys_1\\zezizedo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        ui::ResetWindowManager();
        TempInstall install;
        install.config.windowsDir = c.reported;
        std::filesystem::create_directories(install.driveC / c.hostFolder);
        install.apply();
        ui::InstallResources(&TrksetupResources);
        const std::string base = std::string("c/") + c.hostFolder + (c.hostFolder[0] ? "/" : "");
        install.write(base + "ZEZIZEDO.EXE", "x");
        install.write(base + "ZEZIZEDO.INI", "");
        install.write(base + "ZEZIZEDO.HLP", "x");
        // Enter with the default text: the directory is created, then the run is cancelled
        // at the confirmation.
        install.ui.actions.push_back(ui::UserAction{ui::ActionKind::Click, 113, {}});
        install.ui.actions.push_back(ui::UserAction{ui::ActionKind::Click, 108, {}});
        install.ui.actions.push_back(ui::UserAction{ui::ActionKind::KeyEnter, 0, {}});
        install.ui.answers.push_back(IDCANCEL);
        EXPECT_EQ(WinMain(ui::ProgramInstance(), nullptr, nullptr, SW_SHOWNORMAL), 0);
        EXPECT_EQ(std::string(Task.Setup.Options.DataDir), std::string(c.wantDefault) + "\\");
    }
}

// A directory typed longer than the field takes: DataDir gets the first 127 characters,
// and the appended backslash still fits.
TEST_F(WindowTest, LongDirectoryTextIsCutTo127) {
    TempInstall install;
    ui::InstallResources(&TrksetupResources);
    WriteRequiredFiles(install);
    const std::string typed = "C:\\" + std::string(200, 'A');
    install.ui.actions.push_back(ui::UserAction{ui::ActionKind::SetText, 116, typed});
    install.ui.actions.push_back(ui::UserAction{ui::ActionKind::KeyEnter, 0, {}});
    install.ui.answers.push_back(IDYES);    // the directory question: go on
    install.ui.answers.push_back(IDCANCEL);  // the confirmation
    EXPECT_EQ(WinMain(ui::ProgramInstance(), nullptr, nullptr, SW_SHOWNORMAL), 0);
    ASSERT_EQ(install.ui.messages.size(), 2u);
    EXPECT_EQ(install.ui.messages[0].text,
              "Directory '" + typed.substr(0, 127) +
                  "' either already exists or is an invalid path name.  Continue?");
    EXPECT_EQ(std::string(Task.Setup.Options.DataDir), typed.substr(0, 127) + "\\");
}

// The options as the dialogs leave them in SetupOptions, per answer. Each run stops at
// the confirmation, before any conversion.
TEST_F(WindowTest, OptionsDialogsFillSetupOptions) {
    using ui::ActionKind;
    struct Case {
        const char* name;
        const char* tumbrelIni;  // null: none
        std::vector<ui::UserAction> actions;
        int16_t tumbrel, shell, groups, version;
        std::vector<std::string> dialogs;
    };
    const ui::UserAction enter{ActionKind::KeyEnter, 0, {}};
    const ui::UserAction esc{ActionKind::KeyEsc, 0, {}};
    auto click = [](int id) { return ui::UserAction{ActionKind::Click, id, {}}; };
    const Case cases[] = {
        {"defaults without Tumbrel", nullptr, {enter}, 0, 1, 1, 0, {"TRKSETUP"}},
        {"both boxes cleared", nullptr, {click(113), click(108), enter}, 0, 0, 0, 0,
         {"TRKSETUP"}},
        {"only the shell", nullptr, {click(113), enter}, 0, 1, 0, 0, {"TRKSETUP"}},
        {"3.3", "[Tumbrel Directory]\r\nversion=3.3\r\n", {enter}, 1, 1, 1, 103,
         {"TRKSETUP"}},
        {"3.4", "[Tumbrel Directory]\r\nversion=3.4\r\n", {enter}, 1, 1, 1, 104,
         {"TRKSETUP"}},
        {"3.4 with blanks around", "[Tumbrel Directory]\r\nversion = 3.4 \r\n", {enter}, 1, 1,
         1, 104, {"TRKSETUP"}},
        {"version cut to five characters", "[Tumbrel Directory]\r\nversion=3.3333\r\n",
         {enter, enter}, 1, 1, 1, 100, {"TRKSETUP", "VERSIONS"}},
        {"OK without a click", "[Tumbrel Directory]\r\nversion=3.30\r\n", {enter, enter}, 1, 1,
         1, 100, {"TRKSETUP", "VERSIONS"}},
        {"101 then OK", "", {enter, click(101), enter}, 1, 1, 1, 101,
         {"TRKSETUP", "VERSIONS"}},
        {"102 then Cancel", "", {enter, click(102), click(2)}, 1, 1, 1, 102,
         {"TRKSETUP", "VERSIONS"}},
        {"102, 100, then Esc", "", {enter, click(102), click(100), esc}, 1, 1, 1, 100,
         {"TRKSETUP", "VERSIONS"}},
        {"Tumbrel box cleared", "[Tumbrel Directory]\r\nversion=3.3\r\n",
         {click(110), enter}, 0, 1, 1, 0, {"TRKSETUP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::ResetWindowManager();
        TempInstall install;
        ui::InstallResources(&TrksetupResources);
        WriteRequiredFiles(install);
        if (c.tumbrelIni != nullptr) install.write("c/WINDOWS/TUMBREL.INI", c.tumbrelIni);
        install.ui.actions.assign(c.actions.begin(), c.actions.end());
        install.ui.answers.push_back(IDCANCEL);
        EXPECT_EQ(WinMain(ui::ProgramInstance(), nullptr, nullptr, SW_SHOWNORMAL), 0);
        const SetupOptions& o = Task.Setup.Options;
        EXPECT_STREQ(o.DataDir, "c:\\windows\\zezizedo\\");
        EXPECT_EQ(o.ConvertTumbrel, c.tumbrel);
        EXPECT_EQ(o.InstallAsShell, c.shell);
        EXPECT_EQ(o.ConvertGroups, c.groups);
        EXPECT_EQ(o.VersionCode, c.version);
        EXPECT_EQ(install.ui.dialogsShown, c.dialogs);
        EXPECT_TRUE(install.ui.actions.empty());
    }
}

// Which control has the focus in a dialog's view.
int FocusedControl(const ui::DialogView& dialog) {
    int id = 0;
    for (const ui::ControlView& c : dialog.controls) {
        if (c.focused) id = c.id;
    }
    return id;
}

// After the refusal of an empty field the focus is back in the field, whatever control
// had it, and the check boxes were not read.
TEST_F(WindowTest, EmptyFieldPutsTheFocusBackAndReadsNoBox) {
    TempInstall install;
    testkit::RecordingBackend& watcher = install.ui;
    ui::InstallResources(&TrksetupResources);
    WriteRequiredFiles(install);
    watcher.actions = {
        ui::UserAction{ui::ActionKind::SetText, 116, ""},
        ui::UserAction{ui::ActionKind::Click, 108, {}},  // focus on the check box
        ui::UserAction{ui::ActionKind::KeyEnter, 0, {}},
        ui::UserAction{ui::ActionKind::KeyEsc, 0, {}},
    };
    Task.Setup.Options.InstallAsShell = 7;  // stays as it is: the boxes are not read
    EXPECT_EQ(WinMain(ui::ProgramInstance(), nullptr, nullptr, SW_SHOWNORMAL), 0);
    ASSERT_EQ(watcher.waits.size(), 4u);
    EXPECT_EQ(FocusedControl(watcher.waits[0]), 116);  // the first tab stop after WM_INITDIALOG
    EXPECT_EQ(FocusedControl(watcher.waits[3]), 116);
    EXPECT_EQ(watcher.beeps, (std::vector<UINT>{0}));
    ASSERT_EQ(watcher.messages.size(), 1u);
    EXPECT_EQ(watcher.messages[0].owner, "TRKSETUP");
    EXPECT_EQ(watcher.messages[0].caption, std::nullopt);
    EXPECT_EQ(watcher.messages[0].flags, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_EQ(watcher.messages[0].text, "A required field has not been completed");
    EXPECT_EQ(Task.Setup.Options.InstallAsShell, 7);
}

TEST_F(WindowTest, BusyCursorPair) {
    TempInstall install;
    ui::InstallResources(&TrksetupResources);
    ASSERT_EQ(RegisterMainClass(), 0);
    HWND window = CreateWindow("TRKSETUP", "", WS_THICKFRAME, 0, 0, 10, 10, nullptr, nullptr,
                               ui::ProgramInstance(), nullptr);
    ASSERT_NE(window, nullptr);
    HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
    HCURSOR wait = LoadCursor(nullptr, IDC_WAIT);
    SetCursor(arrow);
    install.ui.busyEvents.clear();

    SetBusyCursor(window);
    EXPECT_EQ(Task.Setup.RememberedCursor, arrow);
    EXPECT_EQ(SetCapture(window), window);  // the busy cursor holds the capture
    RestoreBusyCursor();
    EXPECT_EQ(install.ui.busyEvents, (std::vector<bool>{true, false}));
    EXPECT_EQ(SetCursor(arrow), arrow);
    EXPECT_EQ(SetCapture(nullptr), nullptr);  // released
    // A second restore repeats both actions and does no harm; it is shown again.
    install.ui.busyEvents.clear();
    RestoreBusyCursor();
    EXPECT_EQ(install.ui.busyEvents, (std::vector<bool>{false}));

    // Two sets before a restore: the second remembers the hourglass, so the restore
    // leaves it on, as one remembered cursor for the task means.
    SetBusyCursor(window);
    SetBusyCursor(window);
    EXPECT_EQ(Task.Setup.RememberedCursor, wait);
    RestoreBusyCursor();
    EXPECT_EQ(SetCursor(arrow), wait);
    DestroyWindow(window);
}

}  // namespace
