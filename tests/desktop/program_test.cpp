// The built program in real windows on a private X display, driven as a person drives
// it: keys typed, check boxes and buttons clicked with the mouse, message boxes answered.
// The transcript and the files written are then compared whole. The run also takes the
// screenshots of the README.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/xsession.h"
#include "tests/support/e2e_support.h"

#ifdef TRK_TEST_DESKTOP_BACKEND
#include "platform/ui/desktop/desktop.h"
#include "platform/ui/desktop/widgets.h"
#endif

using namespace desktop_test;
using e2e::Installation;
using Forms = std::vector<std::string>;

namespace {

using e2e::kCommence;
using e2e::kCommenceCancelled;
using e2e::kComplete;
using e2e::kEmptyField;

#ifdef TRK_TEST_DESKTOP_BACKEND

// The program running in its windows, as a child process.
class GuiRun {
public:
    GuiRun(const Installation& inst, const std::vector<std::string>& extra = {})
        : transcript_(inst.root / "transcript.jsonl"), errors_(inst.root / "stderr.txt") {
        std::vector<std::string> args = {e2e::ProgramPath().string(), "--drive",
                                         "C=" + inst.driveC.string(), "--drive",
                                         "A=" + inst.driveA.string(), "--ui", "gui",
                                         "--transcript", transcript_.string()};
        for (const auto& a : extra) args.push_back(a);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
            int err = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int out = open("/dev/null", O_WRONLY);
            if (err >= 0) dup2(err, 2);
            if (out >= 0) dup2(out, 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~GuiRun() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or -1 when the program is still running after timeoutMs.
    int wait(int timeoutMs = 60000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (status_ < 0) {
            int raw = 0;
            pid_t done = waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status_;
    }

    Forms forms() const {
        std::string error;
        auto events = e2e::ReadTranscript(transcript_, error);
        return e2e::Forms(events);
    }
    std::vector<e2e::Event> events() const {
        std::string error;
        return e2e::ReadTranscript(transcript_, error);
    }
    std::string errors() const { return testkit::ReadHostFile(errors_); }

private:
    std::filesystem::path transcript_, errors_;
    pid_t pid_ = -1;
    int status_ = -1;
};

class DesktopProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!EnsureDisplay(why)) GTEST_SKIP() << why;
        if (!std::filesystem::exists(e2e::ProgramPath())) GTEST_SKIP() << "no program built";
        // The metrics of the windows: this process chooses the font as the program does.
        static std::unique_ptr<ui::Backend> measure;
        if (!measure) {
            std::string error;
            measure.reset(ui::CreateDesktopBackend(error));
            if (!measure) GTEST_SKIP() << error;
        }
        alarm(150);  // a window that never comes fails the run instead of hanging it
    }
    void TearDown() override { alarm(0); }

    // A point of a dialog given in its dialog units, on the screen.
    static void At(const Geometry& g, int xdu, int ydu, int& x, int& y) {
        using ui::desktop::FramedWindow;
        x = g.x + FramedWindow::FrameWidth() + ui::desktop::DuToPxX(xdu);
        y = g.y + FramedWindow::FrameWidth() + FramedWindow::CaptionHeight() +
            ui::desktop::DuToPxY(ydu);
    }
    static void ClickDu(const Geometry& g, int xdu, int ydu) {
        int x, y;
        At(g, xdu, ydu, x, y);
        ClickAt(x, y);
    }
    // Close from the system menu: the box at the left of the caption opens the menu,
    // whose one item is Close. False when the menu did not come or did not go.
    static bool SystemMenuClose(const Geometry& g) {
        using ui::desktop::FramedWindow;
        int f = FramedWindow::FrameWidth(), box = FramedWindow::CaptionHeight() - 1;
        auto menu = ClickForNewWindow(g.x + f + box / 2, g.y + f + box / 2);
        if (!menu) return false;
        Geometry m = WindowGeometry(*menu);
        ClickAt(m.x + m.w / 2, m.y + m.h / 2);
        return WaitGone(*menu);
    }
    // The centre of the single button of a message box.
    static void ClickLoneButton(const Geometry& g) {
        const auto& m = ui::desktop::Metrics();
        int bh = ui::desktop::DuToPxY(14);
        int bottom = g.y + g.h - ui::desktop::FramedWindow::FrameWidth() - (m.baseY / 2 + 2);
        ClickAt(g.x + g.w / 2, bottom - bh / 2);
    }
};

TEST_F(DesktopProgramTest, APersonInstallsWithKeyboardAndMouse) {
    Installation inst;
    const std::string systemIni = inst.read("c/WINDOWS/SYSTEM.INI");
    GuiRun run(inst);

    auto options = WaitWindow("^TRKSETUP$", "^Trosk Manager Install$");
    ASSERT_TRUE(options) << run.errors();
    ASSERT_TRUE(WaitFocus(*options)) << run.errors();
    Geometry g = WindowGeometry(*options);
    Screenshot(*options, ScreenshotDir() + "/options.png");
    Screenshot("root", ScreenshotDir() + "/screen.png");

    // The default text is selected: Backspace empties the field; Enter is refused.
    Key("BackSpace");
    Key("Return");
    auto refusal = WaitWindow("^MessageBox$", "^Error$");
    ASSERT_TRUE(refusal) << "the empty field is refused in a box with the default caption";
    ASSERT_TRUE(WaitFocus(*refusal));
    Screenshot(*refusal, ScreenshotDir() + "/messagebox-error.png");
    Key("Return");
    ASSERT_TRUE(WaitGone(*refusal));
    // The keyboard is back with the dialog, and the program puts the focus into the field
    // before it reads what is typed next.
    ASSERT_TRUE(WaitFocus(*options));

    // The focus is back in the field: type the directory, clear "Install as Windows
    // shell." with the mouse, and press Enter.
    Type("C:\\TROSK");
    ClickDu(g, 7 + 4, 79 + 6);
    Key("Return");

    auto start = WaitWindow("^MessageBox$", "^Install Start$");
    ASSERT_TRUE(start) << run.errors();
    ASSERT_TRUE(WaitFocus(*start));
    Screenshot(*start, ScreenshotDir() + "/messagebox.png");
    Key("Return");

    auto complete = WaitWindow("^MessageBox$", "^Install Complete$");
    ASSERT_TRUE(complete) << run.errors();
    ClickLoneButton(WindowGeometry(*complete));

    ASSERT_EQ(run.wait(), 0) << run.errors();
    // With windows too the run ends with its summary line (a leak checker's report of the
    // toolkit's caches may follow it).
    const std::string summary =
        "trksetup: summary: data directory C:\\TROSK; 1 folder and 0 items written; no program "
        "missing; nothing failed\n";
    EXPECT_EQ(run.errors().substr(0, summary.size()), summary);
    EXPECT_EQ(run.forms(), (Forms{"dialog name=TRKSETUP", "beep type=0", kEmptyField,
                                  "enddialog name=TRKSETUP result=1", kCommence, "busy on=true",
                                  "busy on=false", kComplete, "exit code=0"}));
    auto events = run.events();
    const e2e::Json* shown = e2e::FindDialog(events, "TRKSETUP");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ((*shown)["controls"]["116"]["text"].text, "c:\\windows\\zezizedo");

    // The files: the data directory with the two copies, the profile entries, and no
    // shell entry.
    EXPECT_EQ(inst.read("c/TROSK/ZEZIZEDO.FL1"), testkit::ReadHostFile(inst.driveA / "zezizedo.fl1"));
    EXPECT_EQ(inst.read("c/TROSK/ZEZIZEDO.ICL"), testkit::ReadHostFile(inst.driveA / "zezizedo.icl"));
    EXPECT_EQ(e2e::ProfileValue(inst.read("c/WINDOWS/ZEZIZEDO.INI"), "Tumbrel Directory", "path"),
              "C:\\TROSK\\");
    EXPECT_EQ(e2e::ProfileValue(inst.read("c/WINDOWS/WIN.INI"), "Extensions", "fl1"),
              "zezizedo.exe ^.fl1");
    EXPECT_EQ(inst.read("c/WINDOWS/SYSTEM.INI"), systemIni);
}

TEST_F(DesktopProgramTest, HelpIgnoresEscAndCloseWhileVersionsTakesCloseAsCancel) {
    Installation inst;
    // A Tumbrel installation whose version is not recorded: the version dialog asks.
    inst.write("c/WINDOWS/TUMBREL.INI", "[Tumbrel Directory]\r\npath=C:\\TUMBREL\r\n");
    GuiRun run(inst);

    auto options = WaitWindow("^TRKSETUP$", "^Trosk Manager Install$");
    ASSERT_TRUE(options) << run.errors();
    ASSERT_TRUE(WaitFocus(*options)) << run.errors();
    Geometry g = WindowGeometry(*options);
    ClickDu(g, 165 + 38, 69 + 7);  // Help

    auto help = WaitWindow("^INSTALLHELP$", "^Install Help$");
    ASSERT_TRUE(help) << run.errors();
    ASSERT_TRUE(WaitFocus(*help));
    Geometry h = WindowGeometry(*help);
    Screenshot(*help, ScreenshotDir() + "/help.png");
    ClickDu(g, 235, 93 + 7);  // Cancel of the options dialog, beside the help dialog
    EXPECT_TRUE(StillShown("^INSTALLHELP$", "")) << "the owner takes no click meanwhile";
    ASSERT_TRUE(WaitFocus(*help));
    Key("Escape");
    EXPECT_TRUE(StillShown("^INSTALLHELP$", "")) << "Esc does not end the help dialog";
    Key("alt+F4");
    EXPECT_TRUE(StillShown("^INSTALLHELP$", "")) << "Alt+F4 does not end it";
    ASSERT_TRUE(SystemMenuClose(h));
    EXPECT_TRUE(StillShown("^INSTALLHELP$", "")) << "nor does Close of the system menu";
    ASSERT_TRUE(WaitFocus(*help));
    Key("Return");  // OK
    ASSERT_TRUE(WaitGone(*help));

    ClickDu(g, 165 + 38, 45 + 7);  // Install, with the default directory
    auto versions = WaitWindow("^VERSIONS$", "^$");
    ASSERT_TRUE(versions) << run.errors();
    ASSERT_TRUE(WaitFocus(*versions));
    Geometry v = WindowGeometry(*versions);
    ClickDu(v, 6 + 4, 60 + 6);  // "Version 3.1, 3.2, 3.2a"
    Screenshot(*versions, ScreenshotDir() + "/versions.png");
    ASSERT_TRUE(SystemMenuClose(v));  // Close: the Cancel command

    auto start = WaitWindow("^MessageBox$", "^Install Start$");
    ASSERT_TRUE(start) << run.errors();
    ASSERT_TRUE(WaitFocus(*start));
    Key("Escape");  // Cancel

    ASSERT_EQ(run.wait(), 0) << run.errors();
    EXPECT_EQ(run.forms(),
              (Forms{"dialog name=TRKSETUP", "dialog name=INSTALLHELP",
                     "enddialog name=INSTALLHELP result=1", "dialog name=VERSIONS",
                     "enddialog name=VERSIONS result=0", "enddialog name=TRKSETUP result=1",
                     kCommenceCancelled, "exit code=0"}));
    EXPECT_TRUE(inst.exists("c/WINDOWS/ZEZIZEDO"));
    EXPECT_FALSE(inst.exists("c/WINDOWS/ZEZIZEDO/ZEZIZEDO.FL1"));
}

struct CancelCase {
    const char* name;
    int how;  // 0 Esc, 1 Alt+F4, 2 Close of the system menu
};

class OptionsCancel : public DesktopProgramTest,
                      public ::testing::WithParamInterface<CancelCase> {};

TEST_P(OptionsCancel, EndsTheSetupWithNothingWritten) {
    Installation inst;
    const std::string winIni = inst.read("c/WINDOWS/WIN.INI");
    const std::string zezizedoIni = inst.read("c/WINDOWS/ZEZIZEDO.INI");
    GuiRun run(inst);
    auto options = WaitWindow("^TRKSETUP$", "^Trosk Manager Install$");
    ASSERT_TRUE(options) << run.errors();
    ASSERT_TRUE(WaitFocus(*options)) << run.errors();
    switch (GetParam().how) {
    case 0: Key("Escape"); break;
    case 1: Key("alt+F4"); break;
    default: ASSERT_TRUE(SystemMenuClose(WindowGeometry(*options))); break;
    }
    ASSERT_EQ(run.wait(), 0) << run.errors();
    EXPECT_EQ(run.forms(), (Forms{"dialog name=TRKSETUP", "enddialog name=TRKSETUP result=0",
                                  "exit code=0"}));
    EXPECT_EQ(inst.read("c/WINDOWS/WIN.INI"), winIni);
    EXPECT_EQ(inst.read("c/WINDOWS/ZEZIZEDO.INI"), zezizedoIni);
}

INSTANTIATE_TEST_SUITE_P(Ways, OptionsCancel,
                         ::testing::Values(CancelCase{"Escape", 0}, CancelCase{"AltF4", 1},
                                           CancelCase{"SystemMenuClose", 2}),
                         [](const ::testing::TestParamInfo<CancelCase>& p) {
                             return std::string(p.param.name);
                         });

#endif

// Without a display the program says so in one line and ends with status 64, whether no
// display is named or the one named cannot be opened.
TEST(DesktopProgramNoDisplay, SaysSoInOneLineWithStatus64) {
    for (const char* display : {"", ":987654"}) {
        Installation inst;
        std::string command = "env -u WAYLAND_DISPLAY DISPLAY='" + std::string(display) + "' '" +
                              e2e::ProgramPath().string() + "' --drive C='" + inst.driveC.string() +
                              "' 2>&1 >/dev/null; echo status=$?";
        int status = 0;
        std::string out = Shell(command, &status);
        auto mark = out.rfind("status=");
        ASSERT_NE(mark, std::string::npos);
        EXPECT_EQ(out.substr(mark), "status=64\n") << display;
        std::string message = out.substr(0, mark);
        EXPECT_FALSE(message.empty()) << display;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_NE(message.find("--script"), std::string::npos) << message;
    }
}

// The windows are a module beside the program: a program without it says so in one
// line with status 64, before it opens anything.
TEST(DesktopProgramNoModule, SaysSoInOneLineWithStatus64) {
    Installation inst;
    const std::filesystem::path alone = inst.root / "alone";
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(e2e::ProgramPath(), alone / "trksetup");
    std::string command = "env DISPLAY=:0 '" + (alone / "trksetup").string() + "' --drive C='" +
                          inst.driveC.string() + "' --drive A='" + inst.driveA.string() +
                          "' --ui gui 2>&1 >/dev/null; echo status=$?";
    int status = 0;
    std::string out = Shell(command, &status);
    auto mark = out.rfind("status=");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(out.substr(mark), "status=64\n");
    std::string message = out.substr(0, mark);
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find("trksetup-desktop.so"), std::string::npos) << message;
    EXPECT_NE(message.find("--script"), std::string::npos) << message;
}

}  // namespace
