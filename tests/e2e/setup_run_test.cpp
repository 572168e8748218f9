// The built program run end to end on temporary installations, driven by the scripted
// user; the transcript and the files it wrote are compared whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"

namespace {

using e2e::kRequired;
using e2e::kCommence;
using e2e::kCommenceCancelled;
using e2e::kComplete;
using e2e::kEmptyField;

using e2e::ExpectRun;
using e2e::Installation;
using e2e::Json;
using e2e::RunResult;
using Forms = std::vector<std::string>;

// ---- What the program shows, as the transcript gives it ----------------------------------

std::string DirectoryQuestion(const std::string& typed, int answer) {
    return "messagebox owner=main caption=\"Install\" flags=36 answer=" +
           std::to_string(answer) + " text=\"Directory '" + typed +
           "' either already exists or is an invalid path name.  Continue?\"";
}

std::string CopyFailed(const std::string& name) {
    return "messagebox owner=main caption=\"Install Error\" flags=48 answer=1 text=\"Unable "
           "to copy " + name + " to Trosk Manager data directory.  Insure " + name +
           " is present in same directory as TRKSETUP.\"";
}

std::string Prompt(const std::string& file, const std::string& answer) {
    return "prompt file=\"" + file + "\" answer=" + answer;
}

const std::string kShowOptions = "dialog name=TRKSETUP";
const std::string kShowVersions = "dialog name=VERSIONS";
const std::string kShowHelp = "dialog name=INSTALLHELP";
std::string End(const std::string& name, int result) {
    return "enddialog name=" + name + " result=" + std::to_string(result);
}
std::string Exit(int code) { return "exit code=" + std::to_string(code); }

// The options dialog answered with a data directory and only the given boxes left on.
std::vector<std::string> Options(const std::string& directory, bool groups, bool shell) {
    std::vector<std::string> lines = {"set 116 " + directory};
    if (!groups) lines.push_back("click 113");
    if (!shell) lines.push_back("click 108");
    lines.push_back("key enter");
    return lines;
}

// A row of a table of runs: what the case is, and the script's lines.
struct NamedScript {
    const char* name;
    std::vector<std::string> script;
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SetupRun : public ::testing::Test {
protected:
    static std::string Profile(const Installation& install, const std::string& file,
                               const std::string& section, const std::string& key) {
        return e2e::ProfileValue(install.read(file), section, key).value_or("<absent>");
    }
};

void ExpectControl(const Json& dialog, int id, const std::string& text, bool enabled,
                   int checked = -1) {
    const Json& control = dialog["controls"][std::to_string(id)];
    SCOPED_TRACE("control " + std::to_string(id));
    ASSERT_EQ(control.kind, Json::Kind::Object);
    EXPECT_EQ(control["text"].text, text);
    EXPECT_EQ(control["enabled"].boolean, enabled);
    if (checked >= 0) {
        EXPECT_EQ(control["checked"].asInt(), checked);
    } else {
        EXPECT_FALSE(control.has("checked"));
    }
}

// ---- A whole run with no option ------------------------------------------------------------

TEST_F(SetupRun, NoOptionCreatesRecordsAndCopies) {
    Installation install;
    const std::string systemIni = install.read("c/WINDOWS/SYSTEM.INI");
    // No A: drive given: the program runs from the build's distribution folder.
    RunResult result =
        ExpectRun(install, Join(Options("C:\\TROSK", false, false), {"answer ok", "answer ok"}),
                  0, {kShowOptions, End("TRKSETUP", 1), kCommence, kComplete, Exit(0)}, {}, true);

    EXPECT_TRUE(std::filesystem::is_directory(install.driveC / "TROSK"));
    EXPECT_EQ(Profile(install, "c/WINDOWS/ZEZIZEDO.INI", "Tumbrel Directory", "path"),
              "C:\\TROSK\\");
    // The association is added at the end of its section; every other byte stays.
    EXPECT_EQ(install.read("c/WINDOWS/WIN.INI"),
              "[windows]\r\nload=\r\nrun=\r\n\r\n[Extensions]\r\ntxt=notepad.exe ^.txt\r\n"
              "fl1=zezizedo.exe ^.fl1\r\n");
    for (const char* name : {"zezizedo.fl1", "zezizedo.icl"}) {
        const std::string source = testkit::ReadHostFile(e2e::DistDir() / name);
        ASSERT_FALSE(source.empty()) << name;
        std::string upper = name;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(install.read("c/TROSK/" + upper), source) << name;
    }
    EXPECT_EQ(install.read("c/WINDOWS/SYSTEM.INI"), systemIni);

    // The options dialog as WM_INITDIALOG left it: the default directory, no Tumbrel
    // installation, the two other options on.
    const Json* dialog = e2e::FindDialog(result.events, "TRKSETUP");
    ASSERT_NE(dialog, nullptr);
    ExpectControl(*dialog, 116, "c:\\windows\\zezizedo", true);
    ExpectControl(*dialog, 113, "Convert Program Manager groups.", true, 1);
    ExpectControl(*dialog, 108, "Install as Windows shell.", true, 1);
    ExpectControl(*dialog, 110, "Convert existing Tumbrel system.", false, 0);
    ExpectControl(*dialog, 1, "Install", true);
    ExpectControl(*dialog, 111, "Help", true);
    ExpectControl(*dialog, 2, "Cancel", true);
    ExpectControl(*dialog, 114, "Trosk Manager data directory:", true);
    ExpectControl(*dialog, 100,
                  "This install program will setup the necessary files to run Trosk Manager.",
                  true);
}

// ---- Refusals before the options ----------------------------------------------------------

TEST_F(SetupRun, EachMissingRequiredFileStopsBeforeTheDialog) {
    for (const char* name : {"ZEZIZEDO.EXE", "ZEZIZEDO.INI", "ZEZIZEDO.HLP"}) {
        SCOPED_TRACE(name);
        Installation install;
        const std::string winIni = install.read("c/WINDOWS/WIN.INI");
        install.remove(std::string("c/WINDOWS/") + name);
        ExpectRun(install, {"answer ok"}, 0, {kRequired, Exit(0)});
        EXPECT_EQ(install.read("c/WINDOWS/WIN.INI"), winIni);
    }
}

TEST_F(SetupRun, WindowsDirectoryAtTheDriveRoot) {
    Installation install;
    for (const char* name : {"ZEZIZEDO.EXE", "ZEZIZEDO.INI", "ZEZIZEDO.HLP", "WIN.INI"}) {
        install.write(std::string("c/") + name, install.read(std::string("c/WINDOWS/") + name));
    }
    // The default directory is accepted as it stands.
    RunResult result =
        ExpectRun(install, {"click 113", "click 108", "key enter", "answer ok", "answer ok"}, 0,
                  {kShowOptions, End("TRKSETUP", 1), kCommence, kComplete, Exit(0)},
                  {"--windows", "C:\\"});
    const Json* dialog = e2e::FindDialog(result.events, "TRKSETUP");
    ASSERT_NE(dialog, nullptr);
    ExpectControl(*dialog, 116, "c:\\zezizedo", true);
    EXPECT_TRUE(std::filesystem::is_directory(install.driveC / "ZEZIZEDO"));
    EXPECT_EQ(Profile(install, "c/ZEZIZEDO.INI", "Tumbrel Directory", "path"), "c:\\zezizedo\\");
    EXPECT_EQ(Profile(install, "c/WIN.INI", "Extensions", "fl1"), "zezizedo.exe ^.fl1");
    EXPECT_TRUE(install.exists("c/ZEZIZEDO/ZEZIZEDO.FL1"));
}

// ---- The options dialog ---------------------------------------------------------------------

TEST_F(SetupRun, EmptyDirectoryFieldIsRefusedAndTheDialogStays) {
    Installation install;
    ExpectRun(install, {"set 116 ", "key enter", "answer ok", "key esc"}, 0,
              {kShowOptions, "beep type=0", kEmptyField, End("TRKSETUP", 0), Exit(0)});
}

TEST_F(SetupRun, CancellingTheOptionsDialog) {
    const NamedScript cases[] = {
        {"Cancel button", {"click 2"}},
        {"Esc", {"key esc"}},
        {"Close", {"close"}},
        {"Esc after changes", {"set 116 C:\\TROSK", "click 113", "key esc"}},
    };
    for (const NamedScript& c : cases) {
        SCOPED_TRACE(c.name);
        Installation install;
        const std::string winIni = install.read("c/WINDOWS/WIN.INI");
        ExpectRun(install, c.script, 0, {kShowOptions, End("TRKSETUP", 0), Exit(0)});
        EXPECT_FALSE(install.exists("c/WINDOWS/ZEZIZEDO"));
        EXPECT_FALSE(install.exists("c/TROSK"));
        EXPECT_EQ(install.read("c/WINDOWS/WIN.INI"), winIni);
    }
}

TEST_F(SetupRun, HelpDialogEndsOnlyWithOk) {
    Installation install;
    // Esc and Close are passed over by the help dialog: the Enter that follows is still
    // the help dialog's, and the options dialog then takes the Esc.
    RunResult result = ExpectRun(
        install, {"click 111", "key esc", "close", "key enter", "click 111", "click 1", "key esc"},
        0,
        {kShowOptions, kShowHelp, End("INSTALLHELP", 1), kShowHelp, End("INSTALLHELP", 1),
         End("TRKSETUP", 0), Exit(0)});
    const Json* help = e2e::FindDialog(result.events, "INSTALLHELP");
    ASSERT_NE(help, nullptr);
    ExpectControl(*help, 201, "directory.  ", true);
    ExpectControl(*help, 111, "any folders created by Tumbrel into Trosk Manager.  This ", true);
    ExpectControl(*help, 1, "OK", true);
}

// ---- The data directory -------------------------------------------------------------------

TEST_F(SetupRun, ExistingDirectoryAnsweredNo) {
    // A typed "%" is text, never a placeholder of the message.
    for (const char* folder : {"TROSK", "%S%N%S"}) {
        SCOPED_TRACE(folder);
        Installation install;
        std::filesystem::create_directories(install.driveC / folder);
        const std::string typed = std::string("C:\\") + folder;
        ExpectRun(install, Join(Options(typed, false, false), {"answer no"}), 0,
                  {kShowOptions, End("TRKSETUP", 1), DirectoryQuestion(typed, 7), Exit(0)});
        EXPECT_EQ(Profile(install, "c/WINDOWS/ZEZIZEDO.INI", "Tumbrel Directory", "path"),
                  "<absent>");
        EXPECT_EQ(Profile(install, "c/WINDOWS/WIN.INI", "Extensions", "fl1"), "<absent>");
    }
}

TEST_F(SetupRun, ExistingDirectoryAnsweredYesOverwritesTheCopies) {
    Installation install;
    install.write("c/TROSK/ZEZIZEDO.FL1", "an older root folder");
    ExpectRun(install,
              Join(Options("c:\\trosk", false, false), {"answer yes", "answer ok", "answer ok"}),
              0,
              {kShowOptions, End("TRKSETUP", 1), DirectoryQuestion("c:\\trosk", 6), kCommence,
               kComplete, Exit(0)});
    EXPECT_EQ(install.read("c/TROSK/ZEZIZEDO.FL1"), install.read("a/zezizedo.fl1"));
    EXPECT_EQ(install.read("c/TROSK/ZEZIZEDO.ICL"), install.read("a/zezizedo.icl"));
    EXPECT_EQ(Profile(install, "c/WINDOWS/ZEZIZEDO.INI", "Tumbrel Directory", "path"),
              "c:\\trosk\\");
}

TEST_F(SetupRun, DirectoryThatCannotBeCreatedAnsweredYesFailsAtTheCopy) {
    Installation install;
    // The parent directory does not exist: one level is created, no more. The copy that
    // cannot be written is a loss: status 3.
    ExpectRun(install,
              Join(Options("C:\\NOPARENT\\TROSK", false, false),
                   {"answer yes", "answer ok", "answer ok"}),
              3,
              {kShowOptions, End("TRKSETUP", 1), DirectoryQuestion("C:\\NOPARENT\\TROSK", 6),
               kCommence, CopyFailed("zezizedo.fl1"), Exit(3)});
    EXPECT_FALSE(install.exists("c/NOPARENT"));
}

// The distribution folder, A: when no --drive A= is given, is a write-protected floppy:
// a data directory typed as a relative path lands in the current directory A:\ and
// cannot be made there, nor can anything else on A:, and the folder (the build's here,
// the installed package's tree once installed) stays byte for byte as it was. Given with
// --drive A=, the same folder is an ordinary writable drive.
TEST_F(SetupRun, TheDefaultDistributionDriveIsWriteProtected) {
    const std::filesystem::path dist = e2e::DistDir();
    const testkit::DriveSnapshot before = testkit::SnapshotDrive(dist);
    const bool hadArea = std::filesystem::exists(dist / ".trksetup");
    for (const char* typed : {"TROSK", "A:\\TROSK", "\\DATA", "A:DATA\\SUB"}) {
        SCOPED_TRACE(typed);
        Installation install;
        // As on a floppy with its tab set: the directory cannot be made, the copy into it
        // fails, the run ends with 3; the profiles on C: name the directory.
        ExpectRun(install,
                  Join(Options(typed, false, false), {"answer yes", "answer ok", "answer ok"}), 3,
                  {kShowOptions, End("TRKSETUP", 1), DirectoryQuestion(typed, 6), kCommence,
                   CopyFailed("zezizedo.fl1"), Exit(3)},
                  {}, true);
        EXPECT_EQ(testkit::SnapshotDifference(before, testkit::SnapshotDrive(dist)), "");
        EXPECT_EQ(std::filesystem::exists(dist / ".trksetup"), hadArea);
    }

    Installation install;
    ExpectRun(install, Join(Options("TROSK", false, false), {"answer ok", "answer ok"}), 0,
              {kShowOptions, End("TRKSETUP", 1), kCommence, kComplete, Exit(0)});
    EXPECT_TRUE(install.exists("a/TROSK/ZEZIZEDO.FL1"));
}

TEST_F(SetupRun, TrailingBackslashIsKeptAndDoubled) {
    Installation install;
    // The directory is made (the trailing backslash names no further level), and DataDir
    // is the typed text with a second backslash.
    ExpectRun(install, Join(Options("C:\\TROSK\\", false, false), {"answer ok", "answer ok"}), 0,
              {kShowOptions, End("TRKSETUP", 1), kCommence, kComplete, Exit(0)});
    EXPECT_EQ(Profile(install, "c/WINDOWS/ZEZIZEDO.INI", "Tumbrel Directory", "path"),
              "C:\\TROSK\\\\");
    // The doubled backslash is an empty component, passed over: the copies land inside.
    EXPECT_EQ(install.read("c/TROSK/ZEZIZEDO.FL1"), install.read("a/zezizedo.fl1"));
    EXPECT_EQ(install.read("c/TROSK/ZEZIZEDO.ICL"), install.read("a/zezizedo.icl"));
}

// ---- Confirmation and copies --------------------------------------------------------------

TEST_F(SetupRun, CancelAtTheConfirmationKeepsTheEntries) {
    Installation install;
    ExpectRun(install, Join(Options("C:\\TROSK", false, false), {"answer cancel"}), 0,
              {kShowOptions, End("TRKSETUP", 1), kCommenceCancelled, Exit(0)});
    EXPECT_TRUE(std::filesystem::is_directory(install.driveC / "TROSK"));
    EXPECT_EQ(Profile(install, "c/WINDOWS/ZEZIZEDO.INI", "Tumbrel Directory", "path"),
              "C:\\TROSK\\");
    EXPECT_EQ(Profile(install, "c/WINDOWS/WIN.INI", "Extensions", "fl1"), "zezizedo.exe ^.fl1");
    EXPECT_TRUE(std::filesystem::is_empty(install.driveC / "TROSK"));
}

TEST_F(SetupRun, MissingDistributionFile) {
    struct Case {
        const char* missing;
        std::vector<std::string> answers;  // to the file prompts
        Forms prompts;
        bool rootCopied;
    };
    const Case cases[] = {
        {"zezizedo.fl1", {"cancel"}, {Prompt("zezizedo.fl1", "cancel")}, false},
        {"zezizedo.icl", {"cancel"}, {Prompt("zezizedo.icl", "cancel")}, true},
        {"zezizedo.icl",
         {"retry", "cancel"},
         {Prompt("zezizedo.icl", "retry"), Prompt("zezizedo.icl", "cancel")},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.missing) + " " + std::to_string(c.answers.size()));
        Installation install;
        install.remove(std::string("a/") + c.missing);
        std::vector<std::string> script = Join(Options("C:\\TROSK", false, false), {"answer ok"});
        script = Join(script, c.answers);
        script.push_back("answer ok");
        Forms events = {kShowOptions, End("TRKSETUP", 1), kCommence};
        events.insert(events.end(), c.prompts.begin(), c.prompts.end());
        events.push_back(CopyFailed(c.missing));
        events.push_back(Exit(0));
        ExpectRun(install, script, 0, events);
        EXPECT_EQ(install.exists("c/TROSK/ZEZIZEDO.FL1"), c.rootCopied);
        if (c.rootCopied) {
            EXPECT_EQ(install.read("c/TROSK/ZEZIZEDO.FL1"), install.read("a/zezizedo.fl1"));
        }
        // A source that cannot be opened leaves no target behind.
        EXPECT_FALSE(install.exists("c/TROSK/ZEZIZEDO.ICL"));
    }
}

// A disk that fills up in the middle of a copy: the copy is reported as failed and the
// run ends with the status of a loss, instead of a cut file reported as a complete
// installation.
TEST_F(SetupRun, ShortWriteDuringACopyIsAFailedCopy) {
    Installation install;
    std::string library(40000, '\0');
    for (size_t i = 0; i < library.size(); ++i) library[i] = static_cast<char>(i * 7);
    install.write("a/zezizedo.icl", library);
    RunResult result = install.run(Join(Options("C:\\TROSK", false, false),
                                        {"answer ok", "answer ok"}),
                                   {}, false, 16000);
    EXPECT_EQ(result.status, 3) << result.stderrText;
    EXPECT_EQ(e2e::Forms(result.events),
              (Forms{kShowOptions, End("TRKSETUP", 1), kCommence, CopyFailed("zezizedo.icl"),
                     Exit(3)}));
    EXPECT_EQ(install.read("c/TROSK/ZEZIZEDO.FL1"), install.read("a/zezizedo.fl1"));
}

// ---- The shell entry ----------------------------------------------------------------------

TEST_F(SetupRun, ShellEntryOnlyWhenChosen) {
    for (bool shell : {true, false}) {
        SCOPED_TRACE(shell ? "chosen" : "not chosen");
        Installation install;
        const std::string before = install.read("c/WINDOWS/SYSTEM.INI");
        ExpectRun(install, Join(Options("C:\\TROSK", false, shell), {"answer ok", "answer ok"}), 0,
                  {kShowOptions, End("TRKSETUP", 1), kCommence, kComplete, Exit(0)});
        std::string expected = before;
        if (shell) {
            const std::string old = "shell=progman.exe";
            expected.replace(expected.find(old), old.size(), "shell=zezizedo.exe");
        }
        EXPECT_EQ(install.read("c/WINDOWS/SYSTEM.INI"), expected);
    }
}

TEST_F(SetupRun, GroupConversionRunsUnderTheBusyCursor) {
    Installation install;
    ExpectRun(install, Join(Options("C:\\TROSK", true, false), {"answer ok", "answer ok"}), 0,
              {kShowOptions, End("TRKSETUP", 1), kCommence, "busy on=true", "busy on=false",
               kComplete, Exit(0)});
}

// ---- Tumbrel ------------------------------------------------------------------------------

// With tumbrel.ini present the Tumbrel box starts checked; its "version" decides whether
// the version dialog is asked. The runs stop at the confirmation, before any conversion.
TEST_F(SetupRun, TumbrelVersionFromTheProfileOrTheVersionDialog) {
    struct Case {
        const char* name;
        const char* profile;  // tumbrel.ini, null for none
        std::vector<std::string> dialogActions;  // after the options dialog's Enter
        Forms dialogEvents;                      // between the two ends
        int result;
    };
    const Forms kNone;
    const Case cases[] = {
        {"3.3", "[Tumbrel Directory]\r\nversion=3.3\r\npath=c:\\tumbrel\r\n", {}, kNone, 2},
        {"3.4", "[Tumbrel Directory]\r\nversion=3.4\r\n", {}, kNone, 2},
        {"3.30 asks",
         "[Tumbrel Directory]\r\nversion=3.30\r\n",
         {"key enter"},
         {kShowVersions, End("VERSIONS", 1)},
         1},
        {"no version asks",
         "[Tumbrel Directory]\r\npath=c:\\tumbrel\r\n",
         {"click 1"},
         {kShowVersions, End("VERSIONS", 1)},
         1},
        {"lower-case key, version 3.4 spelt differently",
         "[tumbrel directory]\r\nVERSION=3.4a\r\n",
         {"click 1"},
         {kShowVersions, End("VERSIONS", 1)},
         1},
        {"radio then Cancel still ends with 1",
         "[Tumbrel Directory]\r\nversion=3.2a\r\n",
         {"click 102", "click 2"},
         {kShowVersions, End("VERSIONS", 0)},
         1},
        {"Esc in the version dialog",
         "[Tumbrel Directory]\r\n",
         {"key esc"},
         {kShowVersions, End("VERSIONS", 0)},
         1},
        {"Close in the version dialog",
         "",
         {"click 101", "close"},
         {kShowVersions, End("VERSIONS", 0)},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation install;
        install.write("c/WINDOWS/TUMBREL.INI", c.profile);
        std::vector<std::string> script =
            Join(Join(Options("C:\\TROSK", false, false), c.dialogActions), {"answer cancel"});
        Forms events = {kShowOptions};
        events.insert(events.end(), c.dialogEvents.begin(), c.dialogEvents.end());
        events.push_back(End("TRKSETUP", c.result));
        events.push_back(kCommenceCancelled);
        events.push_back(Exit(0));
        RunResult result = ExpectRun(install, script, 0, events);

        const Json* options = e2e::FindDialog(result.events, "TRKSETUP");
        ASSERT_NE(options, nullptr);
        ExpectControl(*options, 110, "Convert existing Tumbrel system.", true, 1);
        const Json* versions = e2e::FindDialog(result.events, "VERSIONS");
        if (versions != nullptr) {
            ExpectControl(*versions, 100, "Version 2.0, 2.1", true, 1);
            ExpectControl(*versions, 101, "Version 3.0. 3.0a, 3.0b", true, 0);
            ExpectControl(*versions, 102, "Version 3.1, 3.2, 3.2a", true, 0);
            ExpectControl(*versions, 105, "Choose one:", true);
        }
    }
}

// Box 110 cleared by the user: tumbrel.ini is not consulted and no version is asked.
TEST_F(SetupRun, TumbrelBoxClearedByTheUser) {
    Installation install;
    install.write("c/WINDOWS/TUMBREL.INI", "[Tumbrel Directory]\r\nversion=2.0\r\n");
    std::vector<std::string> script = {"set 116 C:\\TROSK", "click 113", "click 108",
                                       "click 110", "key enter", "answer cancel"};
    ExpectRun(install, script, 0,
              {kShowOptions, End("TRKSETUP", 1), kCommenceCancelled, Exit(0)});
}

// ---- The script itself --------------------------------------------------------------------

TEST_F(SetupRun, ScriptThatDoesNotFitStopsWith65) {
    const NamedScript cases[] = {
        {"runs out in the dialog", {"set 116 C:\\TROSK"}},
        {"answer while a dialog waits", {"answer ok"}},
        {"click on the disabled Tumbrel box", {"click 110"}},
        {"dialog action while a message box waits", {"set 116 ", "key enter", "key esc"}},
    };
    for (const NamedScript& c : cases) {
        SCOPED_TRACE(c.name);
        Installation install;
        RunResult result = install.run(c.script);
        EXPECT_EQ(result.status, 65) << result.stderrText;
        EXPECT_FALSE(result.stderrText.empty());
    }
}

}  // namespace

namespace {

// A run the script stops while a message box or a file prompt waits: the transcript
// ends with that box or prompt, unanswered.
TEST_F(SetupRun, AStopWhileABoxOrPromptWaitsLeavesItInTheTranscript) {
    const struct {
        const char* name;
        std::vector<std::string> script;
        const char* missing;  // a distribution file taken away
        std::string last;
    } cases[] = {
        {"a dialog action while a message box waits", {"set 116 ", "key enter", "key esc"}, nullptr,
         "messagebox owner=TRKSETUP caption=null flags=64 answer=null text=\"A required field has "
         "not been completed\""},
        {"a script that ends while a message box waits", Options("C:\\TROSK", false, false), nullptr,
         "messagebox owner=main caption=\"Install Start\" flags=49 answer=null text=\"Commencing "
         "installation.  Depending on options selected, this process may take several minutes.\""},
        {"a script that ends while a file prompt waits",
         Join(Options("C:\\TROSK", false, false), {"answer ok"}), "a/zezizedo.icl",
         "prompt file=\"zezizedo.icl\" answer=null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation install;
        if (c.missing != nullptr) install.remove(c.missing);
        RunResult result = install.run(c.script);
        EXPECT_EQ(result.status, 65) << result.stderrText;
        ASSERT_EQ(result.transcriptError, "");
        ASSERT_FALSE(result.events.empty());
        EXPECT_EQ(result.events.back().form, c.last);
    }
}

}  // namespace
