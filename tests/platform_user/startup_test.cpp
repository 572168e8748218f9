// The program's start: the command line, usage errors, the scripted user around a
// stand-in WinMain, the exit status and the transcript's exit event.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/startup.h"
#include "platform/ui/unattended_backend.h"
#include "platform/user.h"
#include "platform/winapi.h"
#include "tests/platform_user/user_fixture.h"

namespace {
// RunProgram is handed the plain function WinMain, which can't carry captures, so each test puts
// its program body here. Empty means a program that returns 0 at once.
std::function<int()> g_winMain;
}

// This test program's own WinMain: what each case runs inside RunProgram.
int PASCAL WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return g_winMain ? g_winMain() : 0; }

namespace user_test {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the comparison is byte for byte. A file that can't be opened gives an
// empty string, so a test that looks for missing text should also look for text that must be
// there.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets (or, without a value, unsets) an environment variable for the life of the object.
class Env {
public:
    Env(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* v = getenv(name)) saved_ = v;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env() {
        // An optional tells a variable that was unset from one that was set to an empty value;
        // each is put back as it was.
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would restore the variable a second time, at the end of its own life.
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// Runs the whole program start inside the test process. Each test has its own temporary root,
// whose folders c and a serve as drives C and A, and which also holds the script and the
// transcript.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "trksetup-start-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's writable buffer, and root is
        // taken from the changed string afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "c" / "WINDOWS");
        fs::create_directories(root / "a");
        g_winMain = nullptr;
    }
    void TearDown() override {
        // The stored function often refers to local variables of the test that has just ended, so
        // it must not stay behind.
        g_winMain = nullptr;
        std::error_code ignored;
        // The error_code form doesn't throw, so a folder that can't be removed doesn't fail the
        // test.
        fs::remove_all(root, ignored);
    }

    struct Result {
        int status;
        std::string err;
        std::string out;
    };
    Result Run(std::vector<std::string> args) {
        // The program name must go in before the pointers are collected: argv points into these
        // strings, and an insertion could move them.
        args.insert(args.begin(), "trksetup");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // argv ends with a null pointer, as in C's main; args.size() doesn't count it.
        argv.push_back(nullptr);
        // Both streams are captured for this one call. GoogleTest allows one capture per stream at
        // a time, so each must be fetched again before the next Run.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int status =
            RunProgram(static_cast<int>(args.size()), argv.data(), kTestResources, WinMain);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return Result{status, err, out};
    }
    // The drives, a script of these lines and a transcript.
    std::vector<std::string> Scripted(const std::string& script) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the program opens it. A later call in the same test replaces the script.
        std::ofstream(root / "run.script", std::ios::binary) << script;
        return {"--drive", "C=" + (root / "c").string(), "--drive", "A=" + (root / "a").string(),
                "--script", (root / "run.script").string(), "--transcript",
                (root / "run.jsonl").string()};
    }
    std::string TranscriptText() const { return Slurp(root / "run.jsonl"); }
    // WinMain shows "First" (caption "One", OK), then "Second" (caption "Two", with the
    // buttons given), and returns code.
    static void TwoMessageBoxes(UINT second, int code) {
        // Captured by value, since the function runs only after this one has returned.
        g_winMain = [second, code] {
            MessageBox(nullptr, "First", "One", MB_OK);
            MessageBox(nullptr, "Second", "Two", second);
            return code;
        };
    }

    fs::path root;
};

TEST_F(StartupTest, UsageErrorsAreOneLineAndStatus64) {
    std::string c = "C=" + (root / "c").string();
    std::string a = "A=" + (root / "a").string();
    std::string script = (root / "s").string();
    std::ofstream(script) << "key esc\n";
    // Among these are a drive without "=", a drive name that is no letter, a Windows directory on
    // a drive that isn't mapped, "--ui script" without a script, "--ui gui" together with one, a
    // folder given where a file is needed, and a value for an option that takes none.
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate"},
        {"stray"},
        {"--drive"},
        {"--drive", "C"},
        {"--drive", "1=" + root.string()},
        {"--drive", "C=" + (root / "missing").string(), "--drive", a, "--script", script},
        {"--drive", c, "--drive", a, "--windows", "Q:\\WINDOWS", "--script", script},
        {"--ui", "tty"},
        {"--ui", "script"},
        {"--ui", "gui", "--script", script},
        {"--drive", c, "--script", (root / "nosuchscript").string()},
        {"--drive", c, "--drive", a, "--script", root.string()},
        {"--drive", c, "--drive", a, "--script", script, "--transcript", root.string()},
        {"--help=yes"},
    };
    bool ran = false;
    g_winMain = [&] {
        ran = true;
        return 0;
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        Result r = Run(args);
        EXPECT_EQ(r.status, 64);
        // rfind with position 0 can match only at the very start, so this checks the prefix
        // without searching the rest.
        EXPECT_EQ(r.err.rfind("trksetup: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A usage error must be found before WinMain is called, whichever option is at fault.
    EXPECT_FALSE(ran);
}

// Each host option reaches the configuration the program runs with, in both spellings
// (--name VALUE and --name=VALUE); given twice, the last one counts.
TEST_F(StartupTest, HostOptionsConfigureTheRun) {
    // Source of the search path when --path isn't given, as the first case shows; the CR at the
    // line's end must not end up in the last folder.
    std::ofstream(root / "c" / "AUTOEXEC.BAT", std::ios::binary) << "PATH C:\\DOS;C:\\WINDOWS\r\n";
    const std::string c = (root / "c").string();
    struct Case {
        std::vector<std::string> args;
        std::string windows, system, program, current, path;
    };
    const std::vector<Case> cases = {
        {{}, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM", "A:\\", "A:\\", "C:\\DOS;C:\\WINDOWS"},
        {{"--windows", "C:\\WIN", "--system", "C:\\SYS", "--program-dir", "C:\\PROG", "--cwd",
          "C:\\WORK", "--path", "C:\\X;;C:\\Y"},
         "C:\\WIN", "C:\\SYS", "C:\\PROG", "C:\\WORK", "C:\\X;C:\\Y"},
        {{"--windows=C:\\A", "--windows", "C:\\WIN", "--path=C:\\X", "--program-dir=C:\\PROG"},
         "C:\\WIN", "C:\\WIN\\SYSTEM", "C:\\PROG", "C:\\PROG", "C:\\X"},
        {{"--path", ""}, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM", "A:\\", "A:\\", ""},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(testing::PrintToString(each.args));
        host::HostConfig seen;
        g_winMain = [&] {
            // The configuration is copied while the program runs, as WinMain would see it.
            seen = host::Config();
            return 0;
        };
        // Creates an empty script: the run needs one to have a user, but this WinMain never asks
        // for an answer.
        std::ofstream(root / "run.script");
        // "--drive=C=..." has two equals signs; the first ends the option's name and the second
        // belongs to the drive.
        std::vector<std::string> args = {"--drive=C=" + c, "--drive", "A=" + (root / "a").string(),
                                         "--script", (root / "run.script").string()};
        args.insert(args.end(), each.args.begin(), each.args.end());
        Result r = Run(args);
        // Must hold before the checks below: if WinMain didn't run, seen has no drives and at('C')
        // would throw.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(seen.drives.at('C'), fs::path(c));
        EXPECT_EQ(seen.windowsDir, each.windows);
        EXPECT_EQ(seen.systemDir, each.system);
        EXPECT_EQ(seen.programDir, each.program);
        EXPECT_EQ(seen.currentDir, each.current);
        std::string path;
        for (const std::string& dir : seen.searchPath) path += (path.empty() ? "" : ";") + dir;
        EXPECT_EQ(path, each.path);
    }
}

TEST_F(StartupTest, WithoutDisplayOrScriptTheErrorNamesScript) {
    // Both variables are removed so that the result doesn't depend on the desktop the tests are
    // run from; the destructors put them back.
    Env display("DISPLAY", nullptr);
    Env wayland("WAYLAND_DISPLAY", nullptr);
    Result r = Run({"--drive", "C=" + (root / "c").string()});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("--script"), std::string::npos) << r.err;
}

TEST_F(StartupTest, GuiWithoutADesktopBackendNamesScript) {
    // A display is named here, so the refusal can't come from a missing DISPLAY.
    Env display("DISPLAY", ":99");
    Result r = Run({"--ui", "gui", "--drive", "C=" + (root / "c").string(), "--drive",
                    "A=" + (root / "a").string()});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("--script"), std::string::npos) << r.err;
}

TEST_F(StartupTest, HelpAndVersion) {
    // Neither needs drives or a script, and both write to standard output, not to the error
    // stream.
    Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--transcript FILE"), std::string::npos);
    Result version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("trksetup ", 0), 0u);
}

TEST_F(StartupTest, WinMainsValueIsTheStatusAndTheExitEvent) {
    struct Case {
        int code;
        int status;
    };
    // A process status has eight bits, so -1 is returned as 255, while the exit event keeps the
    // -1.
    for (Case c : {Case{0, 0}, Case{2, 2}, Case{-1, 255}}) {
        g_winMain = [&] {
            MessageBox(nullptr, "Hello", nullptr, MB_OK);
            return c.code;
        };
        Result r = Run(Scripted("answer ok\n"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        // The whole file is compared in each of the three runs, so this also shows that a run
        // starts its transcript anew and doesn't append to the last one.
        EXPECT_EQ(TranscriptText(),
                  "{\"event\":\"messagebox\",\"owner\":null,\"caption\":null,\"text\":\"Hello\","
                  "\"flags\":0,\"answer\":1}\n{\"event\":\"exit\",\"code\":" +
                      std::to_string(c.code) + "}\n");
    }
}

TEST_F(StartupTest, ScriptMismatchStopsWith65AndNoExitEvent) {
    TwoMessageBoxes(MB_YESNO, 0);
    Result r = Run(Scripted("answer ok\n# then\nanswer ok\n"));
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.err.find("run.script:3: answer ok: the message box has no ok button"),
              std::string::npos)
        << r.err;
    // A stop is not an exit: no exit event is written. The check for the first box shows that the
    // transcript was written up to that point.
    EXPECT_EQ(TranscriptText().find("exit"), std::string::npos);
    EXPECT_NE(TranscriptText().find("\"text\":\"First\""), std::string::npos);

    // One answer for two boxes: the script runs out while the second one waits, which stops the
    // run with 65 as well.
    Result ended = Run(Scripted("answer ok\n"));
    EXPECT_EQ(ended.status, 65);
    EXPECT_NE(ended.err.find("the script ended while a message box waits"), std::string::npos)
        << ended.err;
}

// A line that is no action stops the run when it is read, as any line that does not fit
// what waits; never read, it is passed over with the other unread lines.
TEST_F(StartupTest, MalformedLineStopsWhenReadOnly) {
    TwoMessageBoxes(MB_OK, 2);
    // The first answer closes box "One", so the bad line is read while "Two" waits, and the
    // message names both the line's own error and that box.
    Result r = Run(Scripted("answer ok\nclick here\n"));
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.err.find("run.script:2: click here: 'click' needs a control id; a message box "
                         "waits (caption \"Two\", text \"Second\")"),
              std::string::npos)
        << r.err;
    EXPECT_NE(TranscriptText().find("\"text\":\"First\""), std::string::npos);
    EXPECT_EQ(TranscriptText().find("exit"), std::string::npos);

    Result unread = Run(Scripted("answer ok\nanswer ok\nclick here\n"));
    EXPECT_EQ(unread.status, 2) << unread.err;
    EXPECT_NE(unread.err.find("1 action not used when the program ended (line 3)"),
              std::string::npos)
        << unread.err;
}

TEST_F(StartupTest, UnreadLinesWarnButKeepTheStatus) {
    // Nothing is shown, so neither script line is read.
    g_winMain = [] { return 2; };
    Result r = Run(Scripted("answer ok\nkey esc\n"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("warning: "), std::string::npos);
    EXPECT_NE(r.err.find("2 actions not used"), std::string::npos) << r.err;
}

TEST_F(StartupTest, FilePromptIsAnsweredByTheScript) {
    int opened = 0;
    g_winMain = [&] {
        OFSTRUCT record{};
        // OF_PROMPT asks when the file isn't found. Retry makes OpenFile look again, which fails
        // again and asks a second time; cancel then gives HFILE_ERROR. That is why one call leaves
        // two prompt events.
        opened = OpenFile("C:\\MISSING.TXT", &record, OF_READ | OF_PROMPT | OF_CANCEL);
        return 0;
    };
    Result r = Run(Scripted("answer retry\nanswer cancel\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(opened, HFILE_ERROR);
    EXPECT_EQ(TranscriptText(),
              "{\"event\":\"prompt\",\"file\":\"C:\\\\MISSING.TXT\",\"answer\":\"retry\"}\n"
              "{\"event\":\"prompt\",\"file\":\"C:\\\\MISSING.TXT\",\"answer\":\"cancel\"}\n"
              "{\"event\":\"exit\",\"code\":0}\n");
}

}  // namespace
}  // namespace user_test

namespace user_test {
namespace {

// Passing this table is what makes RunProgram accept --unattended. The tests below open message
// boxes only, no dialogs.
const ui::UnattendedDialogs kNoDialogs = {"OPTIONS", 116, 113, 108, 110, "VERSIONS", 102, "HELP"};

// What the stand-in program says it did.
RunReport g_report;
// Hands over a copy of g_report. The report keeps its content from run to run, so a test sets what
// it needs before each RunWith.
RunReport ReportOfTest() { return g_report; }

// Adds the hooks to the start: with them a run can be unattended and ends with a summary line. The
// inherited Run passes none, which the help test uses to see --unattended refused.
class UnattendedStartup : public StartupTest {
protected:
    Result RunWith(std::vector<std::string> args) {
        // Drives and transcript are given for every run, so a test names only the options it is
        // about.
        args.insert(args.begin(), {"trksetup", "--drive", "C=" + (root / "c").string(), "--drive",
                                   "A=" + (root / "a").string(), "--transcript",
                                   (root / "run.jsonl").string()});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ProgramHooks hooks;
        hooks.unattended = &kNoDialogs;
        hooks.report = &ReportOfTest;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int status = RunProgram(static_cast<int>(args.size()), argv.data(), kTestResources, WinMain, hooks);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return Result{status, err, out};
    }
};

// Messages are acknowledged, a confirmation goes on, a yes/no question takes --yes or
// stops the run, naming it; the box that stopped it is in the transcript, unanswered.
TEST_F(UnattendedStartup, MessageBoxesAreAnsweredFromTheOptions) {
    g_report = RunReport{};
    // Without this an unattended run would end with 66, and the status 0 of the answered boxes
    // could not be seen.
    g_report.installed = true;
    // 1 is IDOK and 6 is IDYES. --yes only answers a yes/no question: Retry/Cancel stops the run
    // even with it, while OK/Cancel goes on without it.
    const struct {
        UINT flags;
        bool yes;
        int status;
        std::string answer;  // in the transcript
    } cases[] = {
        {MB_OK | MB_ICONINFORMATION, false, 0, "1"},
        {MB_OKCANCEL | MB_ICONEXCLAMATION, false, 0, "1"},
        {MB_YESNO | MB_ICONQUESTION, true, 0, "6"},
        {MB_YESNO | MB_ICONQUESTION, false, 65, "null"},
        {MB_RETRYCANCEL, true, 65, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + (c.yes ? " --yes" : ""));
        g_winMain = [&c] {
            MessageBox(nullptr, "Go on?", "Ask", c.flags);
            return 0;
        };
        std::vector<std::string> args = {"--unattended"};
        if (c.yes) args.push_back("--yes");
        Result r = RunWith(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The flags appear as a decimal number, for example 36 for MB_YESNO with MB_ICONQUESTION
        // (4 + 32).
        EXPECT_NE(TranscriptText().find("\"text\":\"Go on?\",\"flags\":" + std::to_string(c.flags) +
                                        ",\"answer\":" + c.answer + "}"),
                  std::string::npos)
            << TranscriptText();
        if (c.status == 65) {
            EXPECT_NE(r.err.find("the question \"Go on?\" (caption \"Ask\")"), std::string::npos) << r.err;
            EXPECT_EQ(TranscriptText().find("\"exit\""), std::string::npos);
        }
    }
}

// The summary line ends every run, with what the program reported; an unattended run
// that installed nothing ends with 66, a scripted one with the program's own status.
TEST_F(UnattendedStartup, TheSummaryLineAndARunThatInstalledNothing) {
    g_winMain = [] { return 0; };
    g_report = RunReport{};
    g_report.dataDir = "C:\\TROSK";
    g_report.folders = 1;
    g_report.items = 2;
    // Given in lower case to show that the summary prints program paths in upper case. Of the
    // three failures below only the first is quoted, and the other two are counted.
    g_report.notFound = {"c:\\apps\\a.exe", "c:\\b.exe"};
    g_report.failures = {"Unable to open x.grp.", "Unable to open y.grp.", "Unable to open z.grp."};
    Result r = RunWith({"--unattended"});
    // 66 although WinMain returned 0, because installed is still false.
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err,
              "trksetup: summary: data directory C:\\TROSK; 1 folder and 2 items written; not found: "
              "C:\\APPS\\A.EXE, C:\\B.EXE; failed: Unable to open x.grp. (and 2 more failures)\n");
    g_report.installed = true;
    g_report.notFound.clear();
    g_report.failures.clear();
    r = RunWith({"--unattended", "--dry-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "trksetup: summary: data directory C:\\TROSK; 1 folder and 2 items written; no program "
              "missing; nothing failed (a dry run: nothing was changed)\n");
    // The same report under a script: here the status stays WinMain's 0, since 66 is kept for
    // unattended runs.
    g_report.installed = false;
    std::ofstream(root / "run.script", std::ios::binary) << "";
    r = RunWith({"--script", (root / "run.script").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Eleven programs not found: ten are named.
    g_report.notFound.clear();
    // p0 to p10: the list stops after P9.EXE and the eleventh becomes "and 1 more".
    for (int i = 0; i < 11; ++i) g_report.notFound.push_back("p" + std::to_string(i) + ".exe");
    r = RunWith({"--unattended"});
    EXPECT_NE(r.err.find("P9.EXE and 1 more; nothing failed"), std::string::npos) << r.err;
}

TEST_F(UnattendedStartup, HelpListsTheOptionsAndWhereTheScriptIsDocumented) {
    Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"--unattended", "--data-dir PATH", "--no-groups", "--no-shell",
                             "--no-tumbrel", "--tumbrel-version V", "--yes", "--history", "--undo [ID]",
                             "\"The scripted user\" in the README", "man trksetup", "66 for an unattended"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // Without the program's answers --unattended is refused.
    EXPECT_EQ(Run({"--unattended", "--drive", "C=" + (root / "c").string()}).status, 64);
}

}  // namespace
}  // namespace user_test
