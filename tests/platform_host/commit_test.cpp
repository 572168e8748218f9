// The commit of a staged run under kills and failures, its recovery, and the undo of
// committed runs: after each, a whole snapshot of the drive is compared with what was
// there before and with what a completed run leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/host/journal.h"
#include "platform/host/runs.h"
#include "platform/host/sys/confined.h"
#include "platform/winapi.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::DriveSnapshot;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;
using testkit::TempInstall;

namespace {

// A run of every kind of change: directories, new files, a drive's file appended to,
// new and changed profiles. `tag` makes each run's changes its own.
void StageRun(const std::string& tag) {
    // Staging has to begin before the first change, so that the calls below leave the drive as it
    // is until a commit. The assertions return from this helper only, not from the test that
    // called it.
    host::BeginStaging();
    std::string dir = "C:\\" + tag;
    ASSERT_EQ(DosCreateDirectory(dir.c_str()), 0);
    ASSERT_EQ(DosCreateDirectory((dir + "\\SUB").c_str()), 0);
    for (int i = 0; i < 4; ++i) {
        // The last file goes one folder deeper: with the tag ONE the names are C:\ONE\F0.DAT to
        // C:\ONE\F2.DAT and then C:\ONE\SUB\F3.DAT, so the commit also has to fill a folder inside
        // a folder that it makes.
        std::string name = dir + (i == 3 ? "\\SUB\\F" : "\\F") + std::to_string(i) + ".DAT";
        OFSTRUCT record;
        HFILE file = OpenFile(name.c_str(), &record, OF_CREATE | OF_WRITE);
        ASSERT_NE(file, HFILE_ERROR);
        // Each file has a length and a letter of its own, from 1000 times 'a' in F0 to 4000 times
        // 'd' in F3, so a file cut short or swapped with another shows up in a snapshot.
        std::string bytes(static_cast<size_t>(1000 * (i + 1)), static_cast<char>('a' + i));
        _lwrite(file, bytes.data(), static_cast<UINT>(bytes.size()));
        _lclose(file);
    }
    OFSTRUCT record;
    HFILE data = OpenFile("C:\\DATA.BIN", &record, OF_WRITE);
    ASSERT_NE(data, HFILE_ERROR);
    // OF_WRITE opens at the start and keeps the old bytes, so the seek is what makes this an
    // append: "data" becomes "dataONE", and "dataONETWO" after a second run. Without it the tag
    // would overwrite the start and leave "ONEa".
    _llseek(data, 0, FILE_END);
    _lwrite(data, tag.data(), static_cast<UINT>(tag.size()));
    _lclose(data);
    // SetUp writes no zezizedo.ini, so the first run makes this profile new, while the two below
    // change profiles that exist. The tag is the key here, so a later run adds a line to the
    // section instead of replacing the earlier run's.
    ASSERT_TRUE(WritePrivateProfileString("Folder List", tag.c_str(), "fld0000.fl1", "zezizedo.ini"));
    ASSERT_TRUE(WriteProfileString("windows", "load", tag.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("boot", "shell", (tag + ".exe").c_str(), "system.ini"));
}

// Gives each test the same small drive, and the means to put it back between the rounds of a loop.
// Tests judge a commit, a recovery or an undo by comparing whole snapshots with the one taken in
// SetUp, not by looking at single files.
class Commit : public ::testing::Test {
protected:
    void SetUp() override {
        install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=\r\nrun=\r\n");
        install.write("c/WINDOWS/SYSTEM.INI", "[boot]\r\nshell=progman.exe\r\n");
        install.write("c/DATA.BIN", "data");
        // The copy lies beside the drive's folder and not in it, because Restore deletes that
        // folder whole and then needs the copy.
        pristine = install.root / "pristine";
        testkit::CopyTree(install.driveC, pristine);
        before = SnapshotDrive(install.driveC);
    }

    // The drive as it was at the start, with no area.
    void Restore() {
        // The folder is emptied before the copy, since copying over it would leave the files a
        // committed run had added. The area .trksetup goes with it, so no journal or history of
        // one round reaches the next.
        fs::remove_all(install.driveC);
        testkit::CopyTree(pristine, install.driveC);
        install.apply();
    }

    // Runs `body` in a child process with the seam set; true when the seam killed it.
    static bool KilledInChild(const char* seam, int step, void (*body)()) {
        // The kill has to end a process without ending the test, so the body runs in a fork that
        // works on the same host folders. The parent then plays the next start of the program.
        // Only the wait status comes back: an assertion that fails in the child is not counted in
        // the parent.
        pid_t child = fork();
        if (child == 0) {
            // Set after the fork, so the seam exists in the child's environment alone and the
            // parent's own recovery is not stopped by it.
            setenv(seam, std::to_string(step).c_str(), 1);
            body();
            // _exit keeps the child from returning into the test body and from running exit
            // handlers or flushing output buffers it copied from the parent.
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A normal exit means that the step number lies past the last stop, which is how the loops
        // below find their end. Another signal, such as a crash, also gives false, so the loops
        // check a least number of kills as well.
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    TempInstall install;
    fs::path pristine;
    // Maps a path relative to the drive's folder to the file's bytes, or to "<dir>" for a folder.
    // What lies in .trksetup does not count: a drive with a journal set aside there still compares
    // equal to this.
    DriveSnapshot before;
};

// Takes no arguments and drops the outcome, because KilledInChild wants a plain function and the
// process may die inside the commit. The drive afterwards is what gets judged.
void StageAndCommit() {
    StageRun("ONE");
    host::CommitStaged();
}

void UndoOnce() { host::UndoLastRun(false); }

}  // namespace

// An uninterrupted run first gives the completed state. Then the same run is killed at step 1, 2,
// 3 and so on, each time from a restored drive, until a run gets through unkilled; no number of
// steps is written down here, so the commit may gain or lose steps.
TEST_F(Commit, AKillAtAnyStepLeavesTheDriveAsBeforeOrCompletedByTheNextStart) {
    StageAndCommit();
    const DriveSnapshot completed = SnapshotDrive(install.driveC);
    // If the run changed nothing, before and completed would be equal and the comparisons below
    // would hold whatever recovery did.
    ASSERT_NE(SnapshotDifference(before, completed), "");
    int kills = 0;
    for (int step = 1;; ++step) {
        Restore();
        if (!KilledInChild("TRK_TEST_COMMIT_STOP_AT", step, StageAndCommit)) break;
        ++kills;
        DriveSnapshot killed = SnapshotDrive(install.driveC);
        // Has to be worked out before RecoverDrives, which may itself change the drive. It tells a
        // kill before the first change from a kill in the middle.
        bool untouched = SnapshotDifference(before, killed).empty();
        host::RunOutcome recovered = host::RecoverDrives();
        EXPECT_EQ(recovered.status, 0) << recovered.message;
        DriveSnapshot after = SnapshotDrive(install.driveC);
        // Once one change has reached the drive, only going forward is accepted: the else branch
        // wants the completed state, and a recovery that rolled back to the start would fail
        // there.
        if (untouched) {
            // Killed before the journal, or before its first change: the run is lost
            // whole, or completed whole.
            std::string asBefore = SnapshotDifference(before, after);
            std::string asCompleted = SnapshotDifference(completed, after);
            EXPECT_TRUE(asBefore.empty() || asCompleted.empty()) << "step " << step << ": " << asBefore;
        } else {
            EXPECT_EQ(SnapshotDifference(completed, after), "") << "step " << step;
        }
        // Nothing staged is left behind, and a second recovery finds nothing to do.
        EXPECT_EQ(host::RecoverDrives().message, "");
        // A kill early enough may come before the area exists. With the error code the iterator is
        // then simply at its end and the loop has no rounds, where the plain constructor would
        // throw.
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(install.driveC / ".trksetup", none))
            EXPECT_NE(entry.path().filename().string().rfind("stage-", 0), 0u) << "step " << step;
    }
    // Guards against a seam that does not fire: the loop would break at step 1 and the test would
    // pass without a single kill. The run makes 10 changes, so more than 15 stops means that some
    // lie within or between changes.
    EXPECT_GT(kills, 15);
}

// Here the step fails instead of killing, so the commit runs in this process and reports an
// outcome. Each round restores the drive, stages afresh and fails one step later, until a commit
// gets past the last step and returns 0.
TEST_F(Commit, AStepThatFailsRollsTheCommitBack) {
    int failures = 0;
    for (int step = 1;; ++step) {
        Restore();
        StageRun("ONE");
        setenv("TRK_TEST_COMMIT_FAIL_AT", std::to_string(step).c_str(), 1);
        host::RunOutcome outcome = host::CommitStaged();
        // Cleared at once, also before the break, because the environment belongs to the whole
        // process: the undo below and later tests would otherwise meet the same failure.
        unsetenv("TRK_TEST_COMMIT_FAIL_AT");
        if (outcome.status == 0) break;
        ++failures;
        EXPECT_EQ(outcome.status, host::kCommitFailedStatus);
        EXPECT_NE(outcome.message.find("No space left on device"), std::string::npos) << outcome.message;
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "") << "step " << step;
        // A journal left behind would make the next start act on a run that has already been
        // rolled back.
        EXPECT_FALSE(fs::exists(install.driveC / ".trksetup" / "journal")) << "step " << step;
        // The undo is refused because a rolled back run enters no history, and Restore has removed
        // any earlier one.
        EXPECT_EQ(host::UndoLastRun(false).status, host::kUndoRefusedStatus) << "step " << step;
    }
    EXPECT_GT(failures, 15);
}

TEST_F(Commit, AFolderMadeReadOnlyBeforeTheCommitRollsItBackNamingTheFile) {
    StageRun("ONE");
    // The change of rights comes after the staging, so it is the commit that meets it. Without the
    // write right the folder's files can still be read, but no entry can be made or replaced in
    // it. These bits do not bind root, so the test needs an ordinary user.
    fs::permissions(install.windows, fs::perms::owner_read | fs::perms::owner_exec);
    host::RunOutcome outcome = host::CommitStaged();
    // Given back before the checks, so that a failed expectation cannot leave a folder that later
    // cleaning up is unable to empty.
    fs::permissions(install.windows, fs::perms::owner_all);
    EXPECT_EQ(outcome.status, host::kCommitFailedStatus);
    // Only the folder is matched, since the run changes three profiles in it and any of them may
    // be the first to fail.
    EXPECT_NE(outcome.message.find("C:\\WINDOWS\\"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("Permission denied"), std::string::npos) << outcome.message;
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
}

// Two runs touch the same files, so each undo has to bring back the bytes of the run before and
// not those of the start: DATA.BIN goes from "dataONETWO" to "dataONE" and then to "data". A third
// undo finds the history empty and is refused.
TEST_F(Commit, UndoPutsTheDriveBackRunByRun) {
    StageRun("ONE");
    ASSERT_EQ(host::CommitStaged().status, 0);
    const DriveSnapshot one = SnapshotDrive(install.driveC);
    StageRun("TWO");
    ASSERT_EQ(host::CommitStaged().status, 0);
    host::RunOutcome outcome = host::UndoLastRun(false);
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(SnapshotDifference(one, SnapshotDrive(install.driveC)), "");
    outcome = host::UndoLastRun(false);
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
    outcome = host::UndoLastRun(false);
    EXPECT_EQ(outcome.status, host::kUndoRefusedStatus);
    EXPECT_NE(outcome.message.find("nothing to undo"), std::string::npos) << outcome.message;
}

// Each case changes one thing the run left behind, in a different way. The plain undo has to
// refuse whole and name the path; the forced undo then goes through. The lambdas capture nothing,
// which is what lets them be plain function pointers.
TEST_F(Commit, UndoRefusesAfterAnOutsideChangeUnlessForced) {
    struct Case {
        const char* name;
        void (*change)(const TempInstall&);
        const char* named;  // the DOS path the refusal names
    };
    const Case cases[] = {
        {"a changed profile",
         [](const TempInstall& i) { i.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=mine\r\n"); },
         "C:\\WINDOWS\\WIN.INI"},
        {"a new file changed", [](const TempInstall& i) { i.write("c/ONE/F0.DAT", "mine"); },
         "C:\\ONE\\F0.DAT"},
        {"a replaced file removed", [](const TempInstall& i) { fs::remove(i.driveC / "DATA.BIN"); },
         "C:\\DATA.BIN"},
        {"a file made in its folder", [](const TempInstall& i) { i.write("c/ONE/SUB/MINE.TXT", "m"); },
         "C:\\ONE\\SUB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore();
        StageRun("ONE");
        ASSERT_EQ(host::CommitStaged().status, 0);
        c.change(install);
        // Taken after the outside change, so the comparison after the refusal covers both the
        // user's bytes and the run's: a refused undo may not take back even the files that were
        // still as the run left them.
        const DriveSnapshot changed = SnapshotDrive(install.driveC);
        host::RunOutcome outcome = host::UndoLastRun(false);
        EXPECT_EQ(outcome.status, host::kUndoRefusedStatus);
        EXPECT_NE(outcome.message.find(c.named), std::string::npos) << outcome.message;
        EXPECT_EQ(SnapshotDifference(changed, SnapshotDrive(install.driveC)), "");
        outcome = host::UndoLastRun(true);
        EXPECT_EQ(outcome.status, 0) << outcome.message;
        // Forcing gives up the user's edits to files of the run: WIN.INI loses load=mine, F0.DAT
        // goes although it was changed, and DATA.BIN comes back as "data". A file the run did not
        // make is the exception handled below.
        DriveSnapshot expected = before;
        if (std::string(c.named) == "C:\\ONE\\SUB") {
            // The user's file stays, in the folders that hold it.
            expected["ONE"] = expected["ONE/SUB"] = "<dir>";
            expected["ONE/SUB/MINE.TXT"] = "m";
        }
        EXPECT_EQ(SnapshotDifference(expected, SnapshotDrive(install.driveC)), "");
    }
}

// Every round commits a new run first, since the round before has taken its own back. The child
// does only the undo, so the steps count the undo's stops and not the commit's.
TEST_F(Commit, AKillDuringAnUndoIsCompletedByTheNextStart) {
    int kills = 0;
    for (int step = 1;; ++step) {
        Restore();
        StageRun("ONE");
        ASSERT_EQ(host::CommitStaged().status, 0);
        const DriveSnapshot one = SnapshotDrive(install.driveC);
        if (!KilledInChild("TRK_TEST_COMMIT_STOP_AT", step, UndoOnce)) break;
        ++kills;
        bool untouched = SnapshotDifference(one, SnapshotDrive(install.driveC)).empty();
        EXPECT_EQ(host::RecoverDrives().status, 0);
        DriveSnapshot after = SnapshotDrive(install.driveC);
        // If the undo had changed nothing when it was killed, both ends are right: the run still
        // in place or wholly undone. The condition skips the second, so the line below checks for
        // the first. Once a change was made, only the state before the run will do.
        if (!untouched || !SnapshotDifference(before, after).empty()) {
            EXPECT_EQ(SnapshotDifference(untouched ? one : before, after), "") << "step " << step;
        }
    }
    EXPECT_GT(kills, 3);
    // The last round was not killed, so its child finished the undo, and the drive has to be back
    // at the start without any recovery.
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
}

TEST_F(Commit, TheHistoryKeepsTheLastRuns) {
    DriveSnapshot kept;
    // Two runs more than the history holds. With a limit of 10 the runs are R0 to R11; ten undos
    // take back R11 down to R2, and the drive stands as it did after R1, which is the snapshot
    // kept at run 1.
    for (int run = 0; run < host::kHistoryRuns + 2; ++run) {
        StageRun("R" + std::to_string(run));
        ASSERT_EQ(host::CommitStaged().status, 0);
        if (run == 1) kept = SnapshotDrive(install.driveC);
    }
    int undone = 0;
    while (host::UndoLastRun(false).status == 0) ++undone;
    EXPECT_EQ(undone, host::kHistoryRuns);
    EXPECT_EQ(SnapshotDifference(kept, SnapshotDrive(install.driveC)), "");
}

namespace {

void StageOverTwoDrives() {
    StageRun("ONE");
    ASSERT_EQ(DosCreateDirectory("D:\\TROSK"), 0);
    OFSTRUCT record;
    // One file in the new folder and one that replaces D:\OLD.DAT. "old" and "new" are equally
    // long, so only the bytes tell whether the replacement took place.
    for (const char* name : {"D:\\TROSK\\F.DAT", "D:\\OLD.DAT"}) {
        HFILE file = OpenFile(name, &record, OF_CREATE | OF_WRITE);
        ASSERT_NE(file, HFILE_ERROR);
        _lwrite(file, "new", 3);
        _lclose(file);
    }
    // Goes into the section StageRun has already written, so one profile on C: now holds two
    // staged changes, one of which names a file on D:.
    ASSERT_TRUE(WritePrivateProfileString("Folder List", "D", "D:\\TROSK\\F.DAT", "zezizedo.ini"));
}

void StageOverTwoDrivesAndCommit() {
    StageOverTwoDrives();
    host::CommitStaged();
}

}  // namespace

// The journal and the history lie with the Windows directory's drive and cover them all.
TEST_F(Commit, ARunOverTwoDrivesIsCommittedAndTakenBackWhole) {
    const fs::path d = install.addDrive('D');
    // Both drives are rebuilt for each round: Restore knows only C:, and OLD.DAT has to hold its
    // old bytes again before the next run replaces it.
    auto restoreBoth = [&]() {
        Restore();
        fs::remove_all(d);
        install.write("d/OLD.DAT", "old");
        install.addDrive('D');
    };
    restoreBoth();
    // Taken only after restoreBoth, which is what writes OLD.DAT. For C: the snapshot from SetUp
    // serves.
    const DriveSnapshot beforeD = SnapshotDrive(d);
    StageOverTwoDrivesAndCommit();
    const DriveSnapshot completedC = SnapshotDrive(install.driveC), completedD = SnapshotDrive(d);
    EXPECT_EQ(completedD.at("OLD.DAT"), "new");
    EXPECT_EQ(host::UndoLastRun(false).status, 0);
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
    EXPECT_EQ(SnapshotDifference(beforeD, SnapshotDrive(d)), "");
    for (int step = 1;; ++step) {
        restoreBoth();
        if (!KilledInChild("TRK_TEST_COMMIT_STOP_AT", step, StageOverTwoDrivesAndCommit)) break;
        EXPECT_EQ(host::RecoverDrives().status, 0);
        // The two drives are judged together: C: completed while D: is as before makes both flags
        // false. That is the half-done run this test is there to catch.
        bool asBefore = SnapshotDifference(before, SnapshotDrive(install.driveC)).empty() &&
                        SnapshotDifference(beforeD, SnapshotDrive(d)).empty();
        bool asCompleted = SnapshotDifference(completedC, SnapshotDrive(install.driveC)).empty() &&
                           SnapshotDifference(completedD, SnapshotDrive(d)).empty();
        EXPECT_TRUE(asBefore || asCompleted) << "step " << step;
    }
}

namespace {

// A run over the drive of the Windows directory and drive B:, whose folder the start
// clears first: the journal in C's area names B's stage folder.
void StageOverBAndCommit() {
    // StageRun begins the staging, so the file made on B: below joins the same run. Beginning
    // again here would not add to that run.
    StageRun("ONE");
    OFSTRUCT record;
    HFILE file = OpenFile("B:\\NEW.DAT", &record, OF_CREATE | OF_WRITE);
    ASSERT_NE(file, HFILE_ERROR);
    _lwrite(file, "new", 3);
    _lclose(file);
    host::CommitStaged();
}

}  // namespace

// The run is killed at each of its steps, as in the test for one drive, but with changes on B: and
// C:. Recovery has to read the journal in C:'s area before the staged files it names on B: are
// cleared, or a run already begun could not be completed.
TEST_F(Commit, AKillOverTwoDrivesIsCompletedWhicheverDriveTheStartClearsFirst) {
    const fs::path b = install.addDrive('B');
    auto restoreBoth = [&]() {
        Restore();
        fs::remove_all(b);
        install.addDrive('B');
    };
    restoreBoth();
    const DriveSnapshot beforeB = SnapshotDrive(b);
    StageOverBAndCommit();
    const DriveSnapshot completedC = SnapshotDrive(install.driveC), completedB = SnapshotDrive(b);
    // Shows that the uninterrupted run did reach B:, without which completedB would equal beforeB
    // and the check on that drive would mean nothing.
    ASSERT_EQ(completedB.count("NEW.DAT"), 1u);
    int kills = 0;
    for (int step = 1;; ++step) {
        restoreBoth();
        if (!KilledInChild("TRK_TEST_COMMIT_STOP_AT", step, StageOverBAndCommit)) break;
        ++kills;
        EXPECT_EQ(host::RecoverDrives().status, 0);
        const bool asBefore = SnapshotDifference(before, SnapshotDrive(install.driveC)).empty() &&
                              SnapshotDifference(beforeB, SnapshotDrive(b)).empty();
        const bool asCompleted = SnapshotDifference(completedC, SnapshotDrive(install.driveC)).empty() &&
                                 SnapshotDifference(completedB, SnapshotDrive(b)).empty();
        EXPECT_TRUE(asBefore || asCompleted) << "step " << step << ": " << SnapshotDifference(completedB, SnapshotDrive(b));
    }
    EXPECT_GT(kills, 10);
}

// A journal is read from the drive: one that would reach out of its folders is refused
// whole, and nothing outside them is touched.
TEST_F(Commit, AJournalThatLeadsOutOfItsFoldersIsRefused) {
    const std::string folder = fs::canonical(install.driveC).string();
    // A sound beginning in the first version of the format, which has no checksum, so the cases
    // can be written out by hand. Each case adds lines that break one rule, and the refusal can
    // then be laid to that rule.
    const std::string head = "TRKSETUP JOURNAL 1\nid 1\nkind run\nstate commit\ntime -\nhome C\nfolder C " +
                             folder + "\nstage C stage\n";
    // Lies beside C:'s folder, where the ways up lead: from .trksetup/stage the path
    // ../../../outside climbs through .trksetup and the drive's folder to the root. No case may
    // make it exist.
    const std::string outside = (install.root / "outside").string();
    // A journal that names a way out was never one the program wrote: it is set aside and
    // nothing runs (status 0); one that changes a folder not mapped now waits for it (74).
    struct Case {
        const char* name;
        std::string text;
        int status;
    } cases[] = {
        {"a way up", head + "step mkdir C ../outside - - - - - old\nend\n", 0},
        {"an absolute path", head + "step mkdir C " + outside + " - - - - - old\nend\n", 0},
        {"a staged file up", head + "step put C X.DAT - ../../../outside - o1 - fresh\nend\n", 0},
        {"a kept file up", head + "step put C X.DAT - X.DAT - ../o1 - fresh\nend\n", 0},
        {"the area", head + "step mkdir C .trksetup/x - - - - - old\nend\n", 0},
        {"an id that is a way up", "TRKSETUP JOURNAL 1\nid ..\nhome C\nfolder C " + folder + "\nend\n", 0},
        {"a folder not mapped", "TRKSETUP JOURNAL 1\nid 1\nhome C\nfolder C " + folder + "\nfolder D " +
                                    outside + "\nstep mkdir D X - - - - - old\nend\n", host::kCommitFailedStatus},
        {"cut short", head + "step mkdir C X - - - - - old\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The staged file is really there, so a put is refused for its path and not because its
        // source is missing.
        fs::create_directories(install.driveC / ".trksetup" / "stage");
        install.write("c/.trksetup/stage/X.DAT", "x");
        install.write("c/.trksetup/journal", c.text);
        host::RunOutcome outcome = host::RecoverDrives();
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_FALSE(fs::exists(install.root / "outside"));
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
        if (c.status == 0) {
            EXPECT_FALSE(fs::exists(install.driveC / ".trksetup" / "journal"));
            // A refused journal is renamed and not deleted, so what it held can still be looked
            // at, while the next start no longer finds it under its own name.
            int setAside = 0;
            for (const auto& entry : fs::directory_iterator(install.driveC / ".trksetup"))
                if (entry.path().filename().string().rfind("journal.broken-", 0) == 0) ++setAside;
            EXPECT_EQ(setAside, 1);
        }
        // Removes the journal set aside by this case, which the next one would otherwise count as
        // a second.
        fs::remove_all(install.driveC / ".trksetup");
    }
}

namespace {

std::string DosOf(const std::string& relative) {
    std::string dos = "C:\\";
    for (char ch : relative) dos += ch == '/' ? '\\' : ch;
    return dos;
}

// The head lines an undo from `now` back to `target` lists, from the two snapshots.
std::string UndoHeadLines(const DriveSnapshot& now, const DriveSnapshot& target) {
    // Keyed by the DOS path, so the lines come out sorted by path and not by the kind of change. A
    // path only in `now` was made by a run and goes: "rmdir" for a folder, "deleted" for a file.
    // One that is in both with other bytes is "changed".
    std::map<std::string, std::string> lines;
    for (const auto& [path, bytes] : now) {
        auto it = target.find(path);
        if (it == target.end())
            lines[DosOf(path)] = (bytes == "<dir>" ? "rmdir " : "deleted ") + DosOf(path);
        else if (it->second != bytes)
            lines[DosOf(path)] = "changed " + DosOf(path);
    }
    // What the undo brings back from nothing is "new" and carries its size: DATA.BIN with the
    // bytes "data" would give "new C:\DATA.BIN 4".
    for (const auto& [path, bytes] : target)
        if (now.count(path) == 0) lines[DosOf(path)] = "new " + DosOf(path) + " " + std::to_string(bytes.size());
    std::string out;
    for (const auto& [dos, line] : lines) out += line + "\n";
    return out;
}

std::string WithoutDiffs(const std::string& list) {
    std::string out;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        // The lines of a diff are indented by two spaces and the head lines are not, so this is
        // enough to tell them apart. A last line without a line break is still taken, and gets
        // one.
        if (list.compare(start, 2, "  ") != 0) out += list.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

// The ids of a --history list, in its order.
std::vector<std::string> ListedIds(const std::string& list) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        // The id runs up to the first space of its line. The second argument of substr is a
        // length, hence the start taken off.
        ids.push_back(list.substr(start, list.find(' ', start) - start));
        start = end + 1;
    }
    return ids;
}

}  // namespace

// Runs in one second (here: after a run whose clock stood later, as after the clock was
// set back) get ids of their own, counted on from the newest, in the order of the runs
// also past nine; the list names each run once, newest first, with its changes.
TEST_F(Commit, RunsInOneSecondGetIdsOfTheirOwnAndTheHistoryListsThemNewestFirst) {
    // An undo folder of this name stands for a run later than any the clock can give now. New ids
    // are counted on from it: the first run gets the suffix -2, and run number k, from 0, gets -(k
    // + 2).
    const std::string later = "99991231-235959";
    fs::create_directories(install.driveC / ".trksetup" / "undo" / later);
    std::vector<DriveSnapshot> after;
    for (int run = 0; run < host::kHistoryRuns; ++run) {
        StageRun("R" + std::to_string(run));
        ASSERT_EQ(host::CommitStaged().status, 0);
        after.push_back(SnapshotDrive(install.driveC));
    }
    std::string list;
    ASSERT_EQ(host::ListHistory(list).status, 0);
    std::vector<std::string> expected;
    // With ten runs the suffixes go from -11 down to -2. Sorted as text, -10 and -11 would come
    // before -2, so this order holds only if the suffix is compared as a number.
    for (int run = host::kHistoryRuns; run >= 1; --run) expected.push_back(later + "-" + std::to_string(run + 1));
    EXPECT_EQ(ListedIds(list), expected) << list;
    // Each line: the id, the date and time, the drives, the number of changes.
    const std::string first = list.substr(0, list.find('\n'));
    EXPECT_EQ(first.substr(0, later.size() + 5), later + "-11  ") << first;
    // The id takes 15 + 3 characters, two spaces follow, and a date and time such as "2020-01-01
    // 00:00:00" takes 19, so the drives start at 39.
    EXPECT_EQ(first.find("  C:  "), later.size() + 3 + 2 + 19) << first;
    // The 11 characters include the space in front, so that a count such as 110 would not pass for
    // 10.
    EXPECT_EQ(first.substr(first.size() - 11), " 10 changes") << first;  // 2 folders, 5 files, 3 profiles

    // --undo ID: that run and every later one, newest first.
    host::RunOutcome undone = host::UndoRuns(later + "-5", false);
    // The id with -5 belongs to run 3, so seven runs go, -11 down to -5. What is left is the drive
    // after run 2, after[2], whose id ends in -4.
    EXPECT_EQ(undone.status, 0) << undone.message;
    EXPECT_NE(undone.message.find("run " + later + "-11 of "), std::string::npos) << undone.message;
    EXPECT_EQ(SnapshotDifference(after[2], SnapshotDrive(install.driveC)), "");
    ASSERT_EQ(host::ListHistory(list).status, 0);
    EXPECT_EQ(ListedIds(list), (std::vector<std::string>{later + "-4", later + "-3", later + "-2"}));

    // An id that is not in the history: a refusal, and nothing changes.
    const DriveSnapshot now = SnapshotDrive(install.driveC);
    // One id that was in the history until the undo above, one of the right form that was not
    // there, and one that has not even the form.
    for (const std::string& id : {later + "-5", std::string("20260101-000000"), std::string("x")}) {
        undone = host::UndoRuns(id, false);
        EXPECT_EQ(undone.status, host::kUndoRefusedStatus) << id;
        EXPECT_NE(undone.message.find("no run " + id), std::string::npos) << undone.message;
        EXPECT_EQ(SnapshotDifference(now, SnapshotDrive(install.driveC)), "") << id;
    }
}

// --undo --dry-run lists what the undo changes, in the change list's format, and
// changes nothing; the undo then does just that. Its refusals are the undo's own.
TEST_F(Commit, AnUndoDryRunListsWhatTheUndoChanges) {
    StageRun("ONE");
    ASSERT_EQ(host::CommitStaged().status, 0);
    const DriveSnapshot one = SnapshotDrive(install.driveC);
    std::string list;
    ASSERT_EQ(host::ListHistory(list).status, 0);
    // Read while the history holds one run, so the front entry is that run's id. Once the second
    // run is committed the newest stands in front.
    const std::string firstId = ListedIds(list).front();
    StageRun("TWO");
    ASSERT_EQ(host::CommitStaged().status, 0);
    const DriveSnapshot two = SnapshotDrive(install.driveC);

    // The last run, then both.
    const struct {
        std::string id;
        const DriveSnapshot* target;
    } cases[] = {{"", &one}, {firstId, &before}};
    // An empty id means the last run alone and leads back to `one`; the first run's id takes both
    // runs back and leads to `before`. Each list is checked against one worked out from the
    // snapshots, so it has to show the sum of the runs and not each in turn.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::string changes;
        host::RunOutcome planned = host::UndoChangeList(c.id, false, changes);
        ASSERT_EQ(planned.status, 0) << planned.message;
        EXPECT_EQ(WithoutDiffs(changes), UndoHeadLines(two, *c.target)) << changes;
        EXPECT_EQ(SnapshotDifference(two, SnapshotDrive(install.driveC)), "");
    }
    std::string changes;
    ASSERT_EQ(host::UndoChangeList("", false, changes).status, 0);
    // The diff reads in the direction of the undo: the minus line is what the drive holds now,
    // from the second run, and the plus line is what comes back. Both sides of the hunk have two
    // lines, [boot] and shell.
    EXPECT_NE(changes.find("changed C:\\WINDOWS\\SYSTEM.INI\n  @@ -1,2 +1,2 @@\n   [boot]\n"
                           "  -shell=TWO.exe\n  +shell=ONE.exe\n"),
              std::string::npos)
        << changes;
    EXPECT_NE(changes.find("changed C:\\DATA.BIN\n  @@"), std::string::npos) << changes;

    // A file of the run changed since: the dry run refuses as the undo does.
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=mine\r\n");
    const DriveSnapshot changed = SnapshotDrive(install.driveC);
    host::RunOutcome refused = host::UndoChangeList("", false, changes);
    EXPECT_EQ(refused.status, host::kUndoRefusedStatus);
    // This calls the real undo, which has to refuse with the same words. The snapshot compared
    // next therefore covers the dry run and the undo alike.
    EXPECT_EQ(refused.message, host::UndoLastRun(false).message);
    EXPECT_EQ(SnapshotDifference(changed, SnapshotDrive(install.driveC)), "");
    // Forced, it lists the profile's restore against the user's bytes, and the undo of
    // both runs leaves the drive as the list says.
    ASSERT_EQ(host::UndoChangeList(firstId, true, changes).status, 0);
    // Starts from `changed` and not from `two`: the list has to describe the drive with load=mine
    // in it, as that is what a forced undo would overwrite.
    EXPECT_EQ(WithoutDiffs(changes), UndoHeadLines(changed, before)) << changes;
    EXPECT_EQ(host::UndoRuns(firstId, true).status, 0);
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
    // Both runs have been taken back, so the history is empty and a dry run is refused as well.
    EXPECT_EQ(host::UndoChangeList("", false, changes).status, host::kUndoRefusedStatus);
}

// The history is input from someone else: a line break in an entry's time stays out of
// the list, which keeps one line per run; an entry that cannot be read is named.
TEST_F(Commit, TheHistoryListKeepsOneLinePerRunWhateverAnEntryHolds) {
    StageRun("ONE");
    ASSERT_EQ(host::CommitStaged().status, 0);
    StageRun("TWO");
    ASSERT_EQ(host::CommitStaged().status, 0);
    std::string list;
    ASSERT_EQ(host::ListHistory(list).status, 0);
    const std::vector<std::string> ids = ListedIds(list);
    // The list is newest first, so ids[0] is the second run and ids[1] the first. The ids are also
    // the names of the files in the history folder.
    ASSERT_EQ(ids.size(), 2u);
    const fs::path newest = install.driveC / ".trksetup" / "history" / ids[0];
    // A whole entry (its checksum right) whose time holds a line break.
    host::History history;
    ASSERT_TRUE(host::ParseHistory(testkit::ReadHostFile(newest), history));
    history.time = "then\nnew line";
    // Writing the entry through FormatHistory gives it a fresh checksum. Otherwise it would be
    // turned down as damaged and its time would not get as far as the list.
    testkit::WriteHostFile(newest, host::FormatHistory(history));
    testkit::WriteHostFile(install.driveC / ".trksetup" / "history" / ids[1], "damaged\n");
    ASSERT_EQ(host::ListHistory(list).status, 0);
    // The line break shows as a question mark. The damaged entry still gets its line, under the id
    // its file name gives, with the reason it could not be read; one bad entry does not make the
    // whole list fail.
    EXPECT_EQ(list, ids[0] + "  then?new line  C:  10 changes\n" + ids[1] +
                        "  (its history entry is not whole: no header line)\n");
}
TEST_F(Commit, LinksPlantedInTheAreaAreNeverFollowedByTheOpenat2OrTheWalk) {
    const std::string folder = fs::canonical(install.driveC).string();
    const fs::path area = install.driveC / ".trksetup", outside = install.root / "outside";
    const std::string id = "00000000000000000001";
    auto sentinel = [&] { return testkit::SnapshotSentinel(outside); };
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "openat2");
        // Chooses which of the two ways of opening paths inside the area is used, so that both are
        // held to the same results.
        host::sys::UseWalk(walk);
        for (const char* link : {"undo", "stage", "stage/WINDOWS"}) {
            SCOPED_TRACE(link);
            Restore();
            fs::remove_all(outside);
            // The files lie where the journal's paths would land if a link were followed: with
            // stage/WINDOWS as the link, the staged WINDOWS/WIN.INI would be outside/WIN.INI. A
            // read, move or overwrite through a link would then find something to work on.
            testkit::WriteHostFile(outside / "o000001", "precious");
            testkit::WriteHostFile(outside / id / "o000001", "kept outside");
            testkit::WriteHostFile(outside / "WIN.INI", "[outside]");
            host::Journal journal;
            journal.id = id;
            journal.home = 'C';
            journal.folders['C'] = folder;
            journal.stages['C'] = "stage";
            host::JournalStep step;
            step.kind = host::JournalStep::PutFile;
            step.drive = 'C';
            step.path = "WINDOWS/WIN.INI";
            step.dos = "C:\\WINDOWS\\WIN.INI";
            step.staged = "WINDOWS/WIN.INI";
            step.keep = "o000001";
            journal.steps = {step};
            install.write("c/.trksetup/journal", host::FormatJournal(journal));
            // Only the case with the undo link gets a real staged file. In the other two the way
            // to it is itself the link, so it cannot be laid down there.
            if (std::string(link) == "undo") install.write("c/.trksetup/stage/WINDOWS/WIN.INI", "[staged]");
            fs::create_directories((area / link).parent_path());
            fs::create_directory_symlink(outside, area / link);
            const auto was = sentinel();
            host::RunOutcome outcome = host::RecoverDrives();
            EXPECT_EQ(outcome.status, host::kCommitFailedStatus) << outcome.message;
            EXPECT_EQ(sentinel(), was);
            EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
            // The refusal is not repeated at every start: the second recovery ends with status 0,
            // and it too leaves the outside alone.
            EXPECT_EQ(host::RecoverDrives().status, 0);
            EXPECT_EQ(sentinel(), was);
        }
        // A history whose undo folder is a relative link out: --undo refuses, and nothing
        // outside moves.
        Restore();
        // The entry gets the inode, size and time that WIN.INI really has, so the file counts as
        // unchanged since the run and the link is the one thing left to refuse for.
        struct stat st {};
        ASSERT_EQ(stat((install.windows / "WIN.INI").c_str(), &st), 0);
        host::History history;
        history.id = id;
        history.folders['C'] = folder;
        host::HistoryEntry entry;
        entry.kind = host::HistoryEntry::ChangedFile;
        entry.drive = 'C';
        entry.path = "WINDOWS/WIN.INI";
        entry.dos = "C:\\WINDOWS\\WIN.INI";
        entry.keep = "o000001";
        entry.ino = st.st_ino;
        entry.size = static_cast<unsigned long long>(st.st_size);
        // Whole nanoseconds since 1970: 5 seconds and 7 nanoseconds give 5000000007. The cast
        // comes before the multiplication, so that it is done in 64 bits.
        entry.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        history.entries = {entry};
        install.write("c/.trksetup/history/" + id, host::FormatHistory(history));
        // A relative link is resolved from the folder it lies in, here .trksetup: one step up is
        // the drive's folder, two are the root that holds `outside`.
        fs::create_directory_symlink("../../outside", area / "undo");
        const auto was = sentinel();
        // Forced on purpose: force overrides a changed file, but it does not allow a way out of
        // the area.
        EXPECT_EQ(host::UndoLastRun(true).status, host::kUndoRefusedStatus);
        EXPECT_EQ(sentinel(), was);
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
    }
    // The choice holds for the whole process, so it is put back for the tests that follow.
    host::sys::UseWalk(false);
}

namespace {

TEST(StateAreaFormats, OnlyPlainRelativePathsAreSafe) {
    for (const char* path : {"WINDOWS/WIN.INI", "A", "A B/%X.DAT", "stage-1/x", ".e000001", "\xe9T\xe9.TXT"})
        EXPECT_TRUE(host::SafeRelative(path)) << path;
    // The length is given because a string built from the literal alone would end at the zero byte
    // and be just "A", which is a good path.
    const std::string withNul("A\0B", 3);
    // Besides ways up and absolute paths, this covers empty parts, as in A//B and A/, control
    // bytes, and the area's own name in either case.
    for (const std::string& path :
         {std::string(), std::string("."), std::string(".."), std::string("/etc/x"), std::string("A//B"),
          std::string("A/"), std::string("A/./B"), std::string("A/../B"), std::string("../A"), withNul,
          std::string("A\nB"), std::string("A\x7f"), std::string(".trksetup/journal"), std::string(".TRKSETUP"),
          std::string("X/\x01")})
        EXPECT_FALSE(host::SafeRelative(path)) << path;
}

TEST(StateAreaFormats, AJournalIsTakenOnlyWholeAndTheParserNeverThrows) {
    host::Journal journal;
    journal.id = "7";
    journal.time = "2020-01-01 00:00:00";
    journal.home = 'C';
    journal.folders = {{'C', "/x/c"}, {'D', "/x/d"}};
    // D: has a folder but no stage, which is allowed as long as no put step needs one. The step's
    // name has a space and a percent sign, which the format has to escape to keep its fields
    // apart.
    journal.stages = {{'C', "stage"}};
    host::JournalStep step;
    step.kind = host::JournalStep::PutFile;
    step.drive = 'C';
    step.path = "A B/%.DAT";
    step.dos = "C:\\A B\\%.DAT";
    step.staged = "A B/%.DAT";
    step.keep = "o000001";
    journal.steps = {step};
    const std::string text = host::FormatJournal(journal);
    host::Journal read;
    ASSERT_TRUE(host::ParseJournal(text, read));
    EXPECT_EQ(host::FormatJournal(read), text);
    const std::string body = text.substr(0, text.find("sum "));
    // Adds the right checksum to hand-written lines, so a case gets past that check and is refused
    // for the fault it is named after.
    auto sealed = [](const std::string& lines) { return lines + "sum " + host::LineSum(lines) + "\nend\n"; };
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"empty", "", "empty"},
        {"no end line", text.substr(0, text.size() - 4), "no end line"},
        {"no checksum", body + "end\n", "no checksum line"},
        {"a byte changed", [&] {
             // Turns o000001 into o100001, which is just as good a name, and leaves the old
             // checksum. Nothing but the sum can tell the difference.
             std::string changed = text;
             changed[changed.find("o000001") + 1] = '1';
             return changed;
         }(), "checksum"},
        {"a stage of a drive without its folder",
         sealed("TRKSETUP JOURNAL 2\nid 7\nhome C\nfolder C /x/c\nstage D stage\n"), "folder line"},
        {"a step of a drive without its folder",
         sealed("TRKSETUP JOURNAL 2\nid 7\nhome C\nfolder C /x/c\nstep mkdir D X - - - - - old\n"),
         "folder line"},
        {"a put without its stage", sealed("TRKSETUP JOURNAL 2\nid 7\nhome C\nfolder C /x/c\n"
                                            "step put C X - X - o1 - fresh\n"),
         "stage line"},
        {"a home without its folder", sealed("TRKSETUP JOURNAL 2\nid 7\nhome D\nfolder C /x/c\n"), "folder line"},
        {"a broken escape", sealed(body + "step mkdir C A%4 - - - - - old\n"), "does not parse"},
        {"an escape to a control byte", sealed(body + "step mkdir C A%0AB - - - - - old\n"), "no plain path"},
        {"a way up", sealed(body + "step mkdir C ../x - - - - - old\n"), "no plain path"},
        {"a short step line", sealed(body + "step put C\n"), "does not parse"},
        {"a lone word", sealed(body + "step\n"), "does not parse"},
        {"an empty line", sealed(body + "\n"), "does not parse"},
        {"an unknown state", sealed("TRKSETUP JOURNAL 2\nid 7\nstate later\n"), "does not parse"},
        {"a relative folder", sealed("TRKSETUP JOURNAL 2\nid 7\nhome C\nfolder C x/c\n"), "does not parse"},
        {"random bytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "header"},
        // 4 is the version with image steps.
        {"a later version", "TRKSETUP JOURNAL 5\nend\n", "header"},
        {"an image step in a version without them",
         sealed("TRKSETUP JOURNAL 3\nid 7\nhome C\nfolder C /x/c\nstep image C - - - - - - old\n"),
         "does not parse"},
        {"an image step that names a path",
         sealed("TRKSETUP JOURNAL 4\nid 7\nhome C\nfolder C /x/c\nstep image C X - - - - - old\n"),
         "does not parse"},
        {"an image step of a drive without its folder",
         sealed("TRKSETUP JOURNAL 4\nid 7\nhome C\nfolder C /x/c\nstep image D - - - - - - old\n"),
         "folder line"},
        {"two image steps of one drive",
         sealed("TRKSETUP JOURNAL 4\nid 7\nhome C\nfolder C /x/c\nstep image C - - - - - - old\n"
                "step image C - - - - - - old\n"),
         "does not parse"},
        {"a step after the image steps",
         sealed("TRKSETUP JOURNAL 4\nid 7\nhome C\nfolder C /x/c\nstep image C - - - - - - old\n"
                "step mkdir C X - - - - - old\n"),
         "after the image steps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(host::ParseJournal(c.text, read, &why));
        // Checks the reason as well as the refusal, so a case that is turned down by some other
        // rule than its own does not pass.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // An image step after the steps of its drive: version 4, read back as written; the
    // same journal without it keeps the version before.
    host::JournalStep image;
    image.kind = host::JournalStep::WriteImage;
    image.drive = 'C';
    image.dos = "C:";
    journal.steps = {step, image};
    const std::string withImage = host::FormatJournal(journal);
    // The version follows from what the journal holds: 2 for plain steps, 3 with mount points, 4
    // with an image step.
    EXPECT_EQ(withImage.rfind("TRKSETUP JOURNAL 4\n", 0), 0u) << withImage;
    ASSERT_TRUE(host::ParseJournal(withImage, read));
    ASSERT_EQ(read.steps.size(), 2u);
    EXPECT_EQ(read.steps[1].kind, host::JournalStep::WriteImage);
    EXPECT_EQ(read.steps[1].drive, 'C');
    EXPECT_EQ(host::FormatJournal(read), withImage);
    EXPECT_EQ(text.rfind("TRKSETUP JOURNAL 2\n", 0), 0u);
    // The checksum covers the image step: a drive changed in it is refused.
    std::string moved = withImage;
    // Offset 11 is the drive letter at the end of "step image C". D: has its folder line in this
    // journal, so the altered step names a known drive and the checksum has to catch it.
    moved[moved.find("step image C") + 11] = 'D';
    EXPECT_FALSE(host::ParseJournal(moved, read));
    // The first version, without a checksum, is read as it was written.
    EXPECT_TRUE(host::ParseJournal("TRKSETUP JOURNAL 1\nid 7\nhome C\nfolder C /x/c\n"
                                   "step mkdir C X - - - - - old\nend\n",
                                   read));
}

TEST(StateAreaFormats, AHistoryEntryIsTakenOnlyWhole) {
    host::History history;
    history.id = "7";
    history.folders = {{'C', "/x/c"}};
    host::HistoryEntry entry;
    entry.kind = host::HistoryEntry::ChangedFile;
    entry.drive = 'C';
    entry.path = "WINDOWS/WIN.INI";
    entry.keep = "o000001";
    // A time before 1970 is negative, and the sign has to survive being written and read.
    entry.mtimeNs = -5;
    history.entries = {entry};
    const std::string text = host::FormatHistory(history);
    host::History read;
    ASSERT_TRUE(host::ParseHistory(text, read));
    EXPECT_EQ(host::FormatHistory(read), text);
    for (const std::string& broken :
         {std::string(), text.substr(0, text.size() - 4), text.substr(0, text.find("sum ")) + "end\n",
          std::string("TRKSETUP RUN 1\nid 7\nfolder C /x/c\nchanged C X - - 1 2 3\nend\n"),  // no kept file
          std::string("TRKSETUP RUN 1\nid 7\nfolder C /x/c\nnew C X - - 1x 2 3\nend\n"),     // not a number
          std::string("TRKSETUP RUN 1\nid 7\nnew C X - - 1 2 3\nend\n")}) {                     // no folder
        std::string why;
        EXPECT_FALSE(host::ParseHistory(broken, read, &why)) << broken;
        EXPECT_FALSE(why.empty());
    }
}

// A mount point inside a drive folder is a place of its own: the journal and the history
// name it, and a step belongs to the innermost one that holds its path.
TEST(StateAreaFormats, MountPointsAreNamedWholeAndEachStepFindsItsOwn) {
    // Each mount point maps to the stage folder in its own area, or to an empty string where
    // nothing is staged.
    const std::map<std::string, std::string> mounts = {{"DATA", "stage"}, {"DATA/SUB", ""}, {"WIN", "stage-2"}};
    const struct {
        const char* path;
        const char* mount;
    } places[] = {{"DATA/X.FL1", "DATA"}, {"DATA/SUB/X", "DATA/SUB"}, {"DATA/SUBX/Y", "DATA"},
                  {"DATA", ""},           {"DATAX/Y", ""},            {"WIN/A/B.INI", "WIN"},
                  {"X.TXT", ""}};
    // Names are matched by whole parts: DATA/SUBX/Y is in DATA and not in DATA/SUB, and DATAX/Y is
    // in neither. The mount point DATA itself belongs to what lies around it, so it gives an empty
    // name.
    for (const auto& place : places) EXPECT_EQ(host::MountHolding(mounts, place.path), place.mount) << place.path;
    // An area lies at every mount point: no path of a step may lead into one.
    for (const char* path : {"DATA/.trksetup/journal", "A/B/.TRKSETUP", "A/.Trksetup/x"})
        EXPECT_FALSE(host::SafeRelative(path)) << path;

    host::Journal journal;
    journal.id = "7";
    journal.home = 'C';
    journal.folders = {{'C', "/x/c"}};
    journal.stages = {{'C', "stage"}};
    journal.mounts = {{'C', mounts}};
    host::JournalStep step;
    step.kind = host::JournalStep::PutFile;
    step.drive = 'C';
    step.path = "DATA/X.FL1";
    step.dos = "C:\\DATA\\X.FL1";
    // The path counts from the drive's folder, the staged name from the mount point: DATA/X.FL1 is
    // staged as X.FL1.
    step.staged = "X.FL1";
    step.keep = "o000001";
    journal.steps = {step};
    const std::string text = host::FormatJournal(journal);
    EXPECT_EQ(text.rfind("TRKSETUP JOURNAL 3\n", 0), 0u);
    // An empty stage is written as a dash, since an empty field would leave the line one word
    // short when it is read back.
    EXPECT_NE(text.find("\nmount C DATA/SUB -\n"), std::string::npos) << text;
    host::Journal read;
    ASSERT_TRUE(host::ParseJournal(text, read));
    EXPECT_EQ(read.mounts, journal.mounts);
    EXPECT_EQ(host::FormatJournal(read), text);
    // Without mount points the journal is the version before.
    journal.mounts.clear();
    EXPECT_EQ(host::FormatJournal(journal).rfind("TRKSETUP JOURNAL 2\n", 0), 0u);

    auto sealed = [](const std::string& lines) { return lines + "sum " + host::LineSum(lines) + "\nend\n"; };
    const std::string head = "TRKSETUP JOURNAL 3\nid 7\nhome C\nfolder C /x/c\nstage C stage\n";
    const std::string put = "step put C DATA/X - X - o1 - fresh\n";
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"a mount line in the version before", sealed("TRKSETUP JOURNAL 2\nid 7\nhome C\nfolder C /x/c\nmount C DATA stage\n"),
         "does not parse"},
        {"a mount point of a drive without its folder", sealed(head + "mount D DATA stage\n"), "folder line"},
        {"a mount point that is a way up", sealed(head + "mount C ../x stage\n"), "no plain path"},
        {"a mount point at the root", sealed(head + "mount C /x stage\n"), "no plain path"},
        {"a mount point in an area", sealed(head + "mount C A/.trksetup stage\n"), "no plain path"},
        {"a stage that is no stage folder", sealed(head + "mount C DATA undo\n"), "does not parse"},
        {"a stage that leads elsewhere", sealed(head + "mount C DATA stage/../x\n"), "does not parse"},
        {"a mount point named twice", sealed(head + "mount C DATA stage\nmount C DATA stage-2\n"), "does not parse"},
        {"a short mount line", sealed(head + "mount C DATA\n"), "does not parse"},
        {"a put on a mount point without its stage", sealed(head + "mount C DATA -\n" + put), "without its stage"},
        {"a put on a mount point named after it", sealed(head + put + "mount C DATA -\n"), "without its stage"},
    };
    // The last case puts the mount line after the step that needs it and still expects the
    // refusal, so a step cannot be settled by the lines above it alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(host::ParseJournal(c.text, read, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // The same put is accepted once its mount point has a stage, which shows that the refusals
    // above come from the mount lines. A numbered stage folder is a good name too.
    EXPECT_TRUE(host::ParseJournal(sealed(head + "mount C DATA stage-9\n" + put), read));

    // The history names the mount points whose areas keep the replaced files.
    host::History history;
    history.id = "7";
    history.folders = {{'C', "/x/c"}};
    history.mounts = {{'C', {"DATA", "WIN"}}};
    const std::string entry = host::FormatHistory(history);
    EXPECT_EQ(entry.rfind("TRKSETUP RUN 3\n", 0), 0u);
    host::History again;
    ASSERT_TRUE(host::ParseHistory(entry, again));
    EXPECT_EQ(again.mounts, history.mounts);
    // In turn: a mount line in a version that has none, one for a drive without its folder, a way
    // up, and a mount point named twice. All four carry a right checksum, so it is not the sum
    // that turns them down.
    for (const std::string& broken :
         {sealed("TRKSETUP RUN 2\nid 7\nfolder C /x/c\nmount C DATA\n"), sealed("TRKSETUP RUN 3\nid 7\nmount C DATA\n"),
          sealed("TRKSETUP RUN 3\nid 7\nfolder C /x/c\nmount C ../DATA\n"),
          sealed("TRKSETUP RUN 3\nid 7\nfolder C /x/c\nmount C DATA\nmount C DATA\n")}) {
        std::string why;
        EXPECT_FALSE(host::ParseHistory(broken, again, &why)) << broken;
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
