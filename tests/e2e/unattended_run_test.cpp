// Unattended runs of the built program on the demo installation: the options answer the
// dialogs, the run equals the scripted user's, a question they leave open stops the run
// with 65 and changes nothing, a run that installs nothing ends with 66, and every run
// ends with its summary line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/demo_fixture.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"

namespace fs = std::filesystem;
using e2e::Ran;
using e2e::Start;
using testkit::DriveSnapshot;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;

namespace {

const std::string kDemoSummary =
    "trksetup: summary: data directory C:\\TROSK; 10 folders and 43 items written; not found: "
    "C:\\APPS\\PLANNER.EXE; nothing failed";

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class Unattended : public e2e::DemoFixture {
protected:
    void SetUp() override {
        DemoFixture::SetUp();
        pristine = work / "pristine";
        testkit::CopyTree(demoC, pristine);
        before = SnapshotDrive(demoC);
    }
    void Restore() {
        fs::remove_all(demoC);
        testkit::CopyTree(pristine, demoC);
    }
    // The program on the demo's C: drive with the distribution folder as A:.
    Ran Run(const std::vector<std::string>& options, const fs::path& transcript = {}) {
        std::vector<std::string> args = {"--drive", "C=" + demoC.string()};
        if (!transcript.empty()) {
            args.push_back("--transcript");
            args.push_back(transcript.string());
        }
        args.insert(args.end(), options.begin(), options.end());
        return Start(work, args).Wait();
    }
    Ran RunUnattended(std::vector<std::string> options, const fs::path& transcript = {}) {
        options.insert(options.begin(), "--unattended");
        return Run(options, transcript);
    }

    fs::path pristine;
    DriveSnapshot before;
};

// The demo with --unattended is the scripted run, byte for byte: the drive (the state
// area of the undo history aside, which holds times and inodes), the transcript, the
// summary line, and the list of a dry run.
TEST_F(Unattended, TheDemoRunIsTheScriptedRunByteForByte) {
    const fs::path scripted = work / "scripted.jsonl", unattended = work / "unattended.jsonl";
    Ran script = Run({"--script", demoScript}, scripted);
    ASSERT_EQ(script.status, 0) << script.err;
    const DriveSnapshot afterScript = SnapshotDrive(demoC);
    Restore();
    Ran answers = RunUnattended({"--data-dir", "C:\\TROSK", "--tumbrel-version", "3.2"}, unattended);
    ASSERT_EQ(answers.status, 0) << answers.err;
    EXPECT_EQ(SnapshotDifference(afterScript, SnapshotDrive(demoC)), "");
    EXPECT_EQ(testkit::ReadHostFile(unattended), testkit::ReadHostFile(scripted));
    EXPECT_FALSE(testkit::ReadHostFile(unattended).empty());
    EXPECT_EQ(script.err, kDemoSummary + "\n");
    EXPECT_EQ(answers.err, kDemoSummary + "\n");

    Restore();
    Ran dryScript = Run({"--script", demoScript, "--dry-run"});
    Ran dryAnswers = RunUnattended({"--data-dir", "C:\\TROSK", "--tumbrel-version", "3.2", "--dry-run"});
    EXPECT_EQ(dryAnswers.status, 0) << dryAnswers.err;
    EXPECT_EQ(dryAnswers.out, dryScript.out);
    EXPECT_NE(dryAnswers.out.find("new C:\\TROSK\\FLD0000.FL1 "), std::string::npos) << dryAnswers.out;
    EXPECT_EQ(dryAnswers.err, kDemoSummary + " (a dry run: nothing was changed)\n");
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(demoC)), "");
}

// A question that the options leave open ends the run with 65, names it and the option
// that answers it, and commits nothing, in a dry run too; the transcript shows what
// waited, a message box with no answer included.
TEST_F(Unattended, AQuestionTheOptionsLeaveOpenEndsWith65AndChangesNothing) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string named;      // in the message on standard error
        std::string lastEvent;  // the transcript's last event
    } cases[] = {
        {"the version dialog without --tumbrel-version",
         {"--data-dir", "C:\\TROSK"},
         "the Tumbrel version dialog \"VERSIONS\": give --tumbrel-version",
         "dialog name=VERSIONS"},
        {"a version that the dialog does not offer",
         {"--data-dir", "C:\\TROSK", "--tumbrel-version", "3.3"},
         "--tumbrel-version 3.3 does not answer it",
         "dialog name=VERSIONS"},
        // Typing stops at the field's 127 characters: a directory cut short is not asked for.
        {"a data directory longer than its field",
         {"--data-dir", "C:\\" + std::string(125, 'D'), "--tumbrel-version", "3.2"},
         "--data-dir is 128 characters long; the data directory field takes at most 127",
         "dialog name=TRKSETUP"},
        {"an existing data directory without --yes",
         {"--data-dir", "C:\\WINDOWS", "--tumbrel-version", "3.2"},
         "give --yes",
         "messagebox owner=main caption=\"Install\" flags=36 answer=null text=\"Directory "
         "'C:\\WINDOWS' either already exists or is an invalid path name.  Continue?\""},
    };
    for (const auto& c : cases) {
        for (bool dry : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (dry ? ", a dry run" : ""));
            std::vector<std::string> options = c.options;
            if (dry) options.push_back("--dry-run");
            const fs::path transcript = work / "t.jsonl";
            Ran ran = RunUnattended(options, transcript);
            EXPECT_EQ(ran.status, 65) << ran.err;
            const std::vector<std::string> lines = Lines(ran.err);
            ASSERT_EQ(lines.size(), 2u) << ran.err;
            EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
            EXPECT_EQ(lines[1].rfind("trksetup: summary: ", 0), 0u) << lines[1];
            EXPECT_NE(lines[1].find("(stopped: nothing was changed)"), std::string::npos) << lines[1];
            EXPECT_EQ(ran.out, "");
            EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(demoC)), "");
            EXPECT_FALSE(fs::exists(demoC / ".trksetup"));
            std::string error;
            std::vector<e2e::Event> events = e2e::ReadTranscript(transcript, error);
            ASSERT_EQ(error, "");
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().form, c.lastEvent);
        }
    }
}

// Each answer does what the same choice in the dialog does.
TEST_F(Unattended, TheAnswersChooseWhatTheRunDoes) {
    const std::string systemIni = testkit::ReadHostFile(demoC / "WINDOWS" / "SYSTEM.INI");
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> made, notMade;  // host paths under C:
        bool shell;                              // system.ini names the shell
    } cases[] = {
        {"the dialog's data directory", {"--tumbrel-version", "3.2"},
         {"WINDOWS/ZEZIZEDO/ZEZIZEDO.FL1", "WINDOWS/ZEZIZEDO/FLD0000.FL1", "WINDOWS/ZEZIZEDO/MAIN.FL1"},
         {"TROSK"}, true},
        {"no groups", {"--data-dir", "C:\\TROSK", "--tumbrel-version", "3.2", "--no-groups"},
         {"TROSK/MAIN.FL1"}, {"TROSK/FLD0000.FL1"}, true},
        {"no shell", {"--data-dir", "C:\\TROSK", "--tumbrel-version", "3.2", "--no-shell"},
         {"TROSK/MAIN.FL1", "TROSK/FLD0000.FL1"}, {}, false},
        // Without the Tumbrel conversion the version is never asked for.
        {"no Tumbrel", {"--data-dir", "C:\\TROSK", "--no-tumbrel"}, {"TROSK/FLD0000.FL1"},
         {"TROSK/MAIN.FL1"}, true},
        {"nothing but the files", {"--data-dir", "C:\\TROSK", "--no-tumbrel", "--no-groups", "--no-shell"},
         {"TROSK/ZEZIZEDO.FL1", "TROSK/ZEZIZEDO.ICL"}, {"TROSK/MAIN.FL1", "TROSK/FLD0000.FL1"}, false},
        {"Yes to an existing directory",
         {"--data-dir", "C:\\WINDOWS", "--tumbrel-version", "3.2", "--yes", "--no-groups"},
         {"WINDOWS/ZEZIZEDO.FL1", "WINDOWS/MAIN.FL1"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restore();
        Ran ran = RunUnattended(c.options);
        EXPECT_EQ(ran.status, 0) << ran.err;
        for (const std::string& path : c.made) EXPECT_TRUE(fs::exists(demoC / path)) << path;
        for (const std::string& path : c.notMade) EXPECT_FALSE(fs::exists(demoC / path)) << path;
        const std::string now = testkit::ReadHostFile(demoC / "WINDOWS" / "SYSTEM.INI");
        EXPECT_EQ(now.find("shell=zezizedo.exe") != std::string::npos, c.shell) << now;
        if (!c.shell) {
            EXPECT_EQ(now, systemIni);
        }
        ASSERT_EQ(Lines(ran.err).size(), 1u) << ran.err;
        EXPECT_EQ(ran.err.rfind("trksetup: summary: data directory ", 0), 0u) << ran.err;
    }
}

// A run that installs nothing ends with 66 unattended (the scripted user's run of the
// same ends with the setup's own 0), and its summary says what failed.
TEST_F(Unattended, ARunThatInstallsNothingEndsWith66) {
    const fs::path distA = work / "a";
    testkit::CopyTree(e2e::DistDir(), distA);
    fs::remove(distA / "zezizedo.icl");
    const struct {
        const char* name;
        std::string remove;  // under C:
        std::vector<std::string> drives;
        std::string failed;
        std::string written;
        std::vector<std::string> script;
    } cases[] = {
        {"the shell's files are not in the Windows directory", "WINDOWS/ZEZIZEDO.HLP", {},
         "failed: The files ZEZIZEDO.EXE, ZEZIZEDO.INI and ZEZIZEDO.HLP must be copied",
         "summary: no data directory; 0 folders and 0 items written;", {"answer ok"}},
        // The root folder was copied before the icon library was found missing.
        {"a distribution file is missing: its copy is cancelled", "", {"--drive", "A=" + distA.string()},
         "failed: Unable to copy zezizedo.icl to Trosk Manager data directory.",
         "summary: data directory C:\\TROSK; 1 folder and 0 items written;",
         {"set 116 C:\\TROSK", "key enter", "click 102", "key enter", "answer ok", "answer cancel",
          "answer ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restore();
        if (!c.remove.empty()) fs::remove(demoC / c.remove);
        std::vector<std::string> options = c.drives;
        for (const char* o : {"--data-dir", "C:\\TROSK", "--tumbrel-version", "3.2"}) options.push_back(o);
        Ran ran = RunUnattended(options);
        EXPECT_EQ(ran.status, 66) << ran.err;
        ASSERT_EQ(Lines(ran.err).size(), 1u) << ran.err;
        EXPECT_NE(ran.err.find(c.failed), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find(c.written), std::string::npos) << ran.err;

        // The scripted user's run of the same: the setup's own status.
        Restore();
        if (!c.remove.empty()) fs::remove(demoC / c.remove);
        std::string script;
        for (const std::string& line : c.script) script += line + "\n";
        testkit::WriteHostFile(work / "nothing.txt", script);
        std::vector<std::string> scripted = c.drives;
        scripted.push_back("--script");
        scripted.push_back((work / "nothing.txt").string());
        Ran byScript = Run(scripted);
        EXPECT_EQ(byScript.status, 0) << byScript.err;
        EXPECT_NE(byScript.err.find(c.failed), std::string::npos) << byScript.err;
    }
}

// The answer options without --unattended, and --unattended with a script, windows or
// an action that runs no setup, are usage errors: one line, status 64, the drive as it was.
TEST_F(Unattended, OptionsThatDoNotGoTogetherAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--data-dir", "C:\\TROSK"},
        {"--no-groups"},
        {"--no-shell"},
        {"--no-tumbrel"},
        {"--tumbrel-version", "3.2"},
        {"--yes"},
        {"--unattended", "--script", "script.txt"},
        {"--unattended", "--ui", "gui"},
        {"--unattended", "--ui", "script"},
        {"--unattended", "--undo"},
        {"--unattended", "--history"},
        {"--unattended", "--recover"},
        {"--unattended", "--tumbrel-version", "3.1"},
        {"--unattended", "--data-dir", ""},
    };
    for (const std::vector<std::string>& options : cases) {
        std::string shown;
        for (const std::string& o : options) shown += o + " ";
        SCOPED_TRACE(shown);
        Ran ran = Run(options);
        EXPECT_EQ(ran.status, 64) << ran.err;
        EXPECT_EQ(Lines(ran.err).size(), 1u) << ran.err;
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(demoC)), "");
    }
}

}  // namespace
