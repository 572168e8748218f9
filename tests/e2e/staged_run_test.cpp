// Staged runs of the built program on the demo installation: a dry run and its preview,
// undo, a second setup on one installation, a commit that cannot complete, kills at the
// steps of a commit and at random moments of a run, and two installations sharing one
// distribution folder. The drive is compared as whole snapshots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/demo_fixture.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"

namespace fs = std::filesystem;
using testkit::DriveSnapshot;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;
using e2e::Ran;
using e2e::Start;
using e2e::Started;

namespace {

// The demo installation, and the scripts of a first run and of a run again on it.
class Staged : public e2e::DemoFixture {
protected:
    // The demo drive is copied to `pristine` and snapshotted before any run, so `before` and
    // `pristine` describe the same untouched state. Tests compare with the first and rebuild from
    // the second, which makes it essential that nothing writes into `pristine`.
    void SetUp() override {
        DemoFixture::SetUp();
        c = demoC;
        pristine = work / "pristine";
        testkit::CopyTree(c, pristine);
        before = SnapshotDrive(c);
        first = demoScript;
        again = (work / "again.txt").string();
        // The second run meets a data directory that already exists, hence the "answer yes".
        // "click 102" and the Enter after it belong to the version dialog, which opens before the
        // options dialog ends, so the lines must stay in this order.
        testkit::WriteHostFile(again,
                               "set 116 C:\\TROSK\nkey enter\nclick 102\nkey enter\nanswer yes\n"
                               "answer ok\nanswer cancel\nanswer ok\nanswer ok\n");
    }

    // The whole folder is deleted first, because a copy laid over it would leave files that an
    // earlier run added. Loops call this at the top of each round so that no round sees the
    // results of the one before.
    void Restore() {
        fs::remove_all(c);
        testkit::CopyTree(pristine, c);
    }
    // Blocks until the program has ended. `extra` goes after the script argument, and
    // `environment` carries the TRK_TEST_COMMIT_* settings that make a commit fail or stop at a
    // numbered step.
    Ran Run(const std::string& script, std::vector<std::string> extra = {},
            const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> args = {"--drive", "C=" + c.string(), "--script", script};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(work, args, environment).Wait();
    }
    // Runs an action that takes no script. `extra` follows the action directly, so Host("--undo",
    // {id}) passes the id as the argument right after --undo.
    Ran Host(const std::string& action, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--drive", "C=" + c.string(), action};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(work, args).Wait();
    }
    // A completed first run's drive.
    DriveSnapshot Completed() {
        // Restores on both sides of the run: the result does not depend on what the caller did to
        // the drive, and the caller gets an untouched drive back. The status is checked with
        // EXPECT because gtest's ASSERT macros need a function returning void.
        Restore();
        Ran ran = Run(first);
        EXPECT_EQ(ran.status, 0) << ran.err;
        DriveSnapshot completed = SnapshotDrive(c);
        Restore();
        return completed;
    }

    // `c` is read at each call of Run, Host and Restore, so a test that assigns it a new path
    // redirects all of them.
    fs::path c, pristine;
    std::string first, again;
    DriveSnapshot before;
};

// Turns a snapshot's relative path into the form the program prints: "WINDOWS/WIN.INI" becomes
// "C:\WINDOWS\WIN.INI". The drive letter is fixed, so this suits snapshots of C: alone.
std::string DosPath(const std::string& relative) {
    std::string dos = "C:\\";
    for (char ch : relative) dos += ch == '/' ? '\\' : ch;
    return dos;
}

// The change list's head lines as two snapshots show them.
std::string HeadLines(const DriveSnapshot& from, const DriveSnapshot& to) {
    // Keyed by the DOS path so that the lines come out in its order, which can differ from the
    // snapshot's: "A/B" sorts before "A0", but "A\B" sorts after it. Only paths in `to` are
    // visited, so a path that has disappeared gives no line.
    std::map<std::string, std::string> lines;
    for (const auto& [path, bytes] : to) {
        auto it = from.find(path);
        if (bytes == "<dir>") {
            if (it == from.end()) lines[DosPath(path)] = "mkdir " + DosPath(path);
        } else if (it == from.end()) {
            // A new file is listed with its size in bytes; a changed file, below, with its path
            // alone. A directory present in both snapshots gives nothing.
            lines[DosPath(path)] = "new " + DosPath(path) + " " + std::to_string(bytes.size());
        } else if (it->second != bytes) {
            lines[DosPath(path)] = "changed " + DosPath(path);
        }
    }
    std::string out;
    for (const auto& [dos, line] : lines) out += line + "\n";
    return out;
}

// Drops the diff text, whose lines are indented by two spaces, and keeps the head lines. Searching
// backwards from position 0 can match only at the start of a line, so double spaces further in do
// no harm.
std::string WithoutDiffs(const std::string& list) {
    std::istringstream in(list);
    std::string out, line;
    while (std::getline(in, line))
        if (line.rfind("  ", 0) != 0) out += line + "\n";
    return out;
}

}  // namespace

// The dry run comes first, on the untouched drive, and the real run then shows what the list
// should have said. The expected list is built from snapshots, independently of the program's own
// account.
TEST_F(Staged, ADryRunChangesNothingAndListsWhatTheRunChanges) {
    const fs::path preview = work / "preview";
    Ran dry = Run(first, {"--dry-run", "--preview", preview.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
    EXPECT_FALSE(fs::exists(c / ".trksetup"));

    // A real run prints nothing on standard output; the change list belongs to the dry run.
    Ran real = Run(first);
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, "");
    const DriveSnapshot after = SnapshotDrive(c);
    EXPECT_EQ(WithoutDiffs(dry.out), HeadLines(before, after));
    EXPECT_NE(dry.out.find("changed C:\\WINDOWS\\SYSTEM.INI\n  @@ -1,5 +1,5 @@\n   [boot]\n"
                           "  -shell=progman.exe\n  +shell=zezizedo.exe\n"),
              std::string::npos)
        << dry.out;
    // The preview holds every new and changed file as the run left it.
    for (const auto& [path, bytes] : after) {
        auto old = before.find(path);
        // Files with the same bytes before and after are passed over, so the preview is not
        // required to hold them. New directories are checked too, below a folder named after the
        // drive letter in lower case.
        if (old != before.end() && old->second == bytes) continue;
        if (bytes == "<dir>") {
            EXPECT_TRUE(fs::is_directory(preview / "c" / path)) << path;
        } else {
            EXPECT_EQ(testkit::ReadHostFile(preview / "c" / path), bytes) << path;
        }
    }
    // The next dry run lists what a run again would change.
    Ran dryAgain = Run(again, {"--dry-run"});
    EXPECT_EQ(dryAgain.status, 0) << dryAgain.err;
    // Compared with `after`, not `before`: the drive now holds the first installation, and this
    // dry run must leave that as it is.
    EXPECT_EQ(SnapshotDifference(after, SnapshotDrive(c)), "");
    Ran realAgain = Run(again);
    EXPECT_EQ(WithoutDiffs(dryAgain.out), HeadLines(after, SnapshotDrive(c)));
}

TEST_F(Staged, UndoTakesBackOneRunAfterTheOther) {
    ASSERT_EQ(Run(first).status, 0);
    const DriveSnapshot one = SnapshotDrive(c);
    ASSERT_EQ(Run(again).status, 0);
    // If the second run changed nothing, the first undo could do nothing and still pass, so a
    // difference is required before going on.
    ASSERT_NE(SnapshotDifference(one, SnapshotDrive(c)), "");
    Ran undo = Host("--undo");
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(one, SnapshotDrive(c)), "");
    undo = Host("--undo");
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
    // With both runs taken back there is nothing left, and a further undo ends with 1 instead of
    // quietly succeeding.
    undo = Host("--undo");
    EXPECT_EQ(undo.status, 1);
    EXPECT_NE(undo.err.find("nothing to undo"), std::string::npos) << undo.err;
}

namespace {

// The head lines an undo from `now` back to `target` lists.
std::string UndoHeadLines(const DriveSnapshot& now, const DriveSnapshot& target) {
    // The counterpart of HeadLines for going backwards: it walks the present state, so what
    // `target` lacks is listed as deleted, or as rmdir for a directory. Something to be brought
    // back that is absent from `now` would give no line.
    std::map<std::string, std::string> lines;
    for (const auto& [path, bytes] : now) {
        auto it = target.find(path);
        if (it == target.end())
            lines[DosPath(path)] = (bytes == "<dir>" ? "rmdir " : "deleted ") + DosPath(path);
        else if (it->second != bytes)
            lines[DosPath(path)] = "changed " + DosPath(path);
    }
    std::string out;
    for (const auto& [dos, line] : lines) out += line + "\n";
    return out;
}

// A closing newline does not add an empty last element, and empty text gives an empty list, so the
// size is the number of lines printed.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

// --history lists the runs newest first, each with an id of its own; --undo ID takes back
// that run and the later ones, and --undo --dry-run lists first what that changes.
TEST_F(Staged, TheHistoryListsTheRunsAndUndoTakesThemBackDownToOne) {
    ASSERT_EQ(Run(first).status, 0);
    const DriveSnapshot one = SnapshotDrive(c);
    ASSERT_EQ(Run(again).status, 0);
    ASSERT_EQ(Run(again).status, 0);
    const DriveSnapshot three = SnapshotDrive(c);

    Ran history = Host("--history");
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_EQ(history.err, "");
    const std::vector<std::string> lines = LinesOf(history.out);
    // Fatal on a mismatch, because ids[1] and lines[2] are used further down.
    ASSERT_EQ(lines.size(), 3u) << history.out;
    std::vector<std::string> ids;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string id, date, time, drives, count, changes;
        fields >> id >> date >> time >> drives >> count >> changes;
        // An id has at least 15 characters with a hyphen at index 8, the shape of
        // "20000101-000000"; a longer one is accepted. The size is tested first, so the index is
        // never out of range.
        EXPECT_EQ(id.size() >= 15 && id[8] == '-', true) << line;
        EXPECT_EQ(date.size(), 10u) << line;
        EXPECT_EQ(time.size(), 8u) << line;
        EXPECT_EQ(drives, "C:") << line;
        EXPECT_GT(std::stoi(count), 0) << line;
        EXPECT_EQ(changes, "changes") << line;
        ids.push_back(id);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);

    // Newest first, ids[0] is the third run, ids[1] the second and ids[2] the first. Undoing down
    // to ids[1] therefore takes back two runs and ends at `one`, the state after the first.
    Ran dry = Host("--undo", {ids[1], "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(WithoutDiffs(dry.out), UndoHeadLines(three, one));
    EXPECT_EQ(SnapshotDifference(three, SnapshotDrive(c)), "");

    Ran unknown = Host("--undo", {"20000101-000000"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no run 20000101-000000"), std::string::npos) << unknown.err;
    // An id that is not in the history is refused without falling back to undoing the latest run.
    EXPECT_EQ(SnapshotDifference(three, SnapshotDrive(c)), "");

    Ran undo = Host("--undo", {ids[1]});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(one, SnapshotDrive(c)), "");
    history = Host("--history");
    // The remaining entry must be the same text as before, so undoing later runs does not rewrite
    // the record of an earlier one.
    EXPECT_EQ(history.out, lines[2] + "\n");

    // The last run: the dry run lists what the undo then does.
    dry = Host("--undo", {"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(WithoutDiffs(dry.out), UndoHeadLines(one, before));
    EXPECT_NE(dry.out.find("changed C:\\WINDOWS\\SYSTEM.INI\n  @@ -1,5 +1,5 @@\n   [boot]\n"
                           "  -shell=zezizedo.exe\n  +shell=progman.exe\n"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(Host("--undo").status, 0);
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
    history = Host("--history");
    // An empty history is no error: status 0, nothing on standard output, and the remark goes to
    // standard error. An undo with nothing to take back ends with 1.
    EXPECT_EQ(history.status, 0);
    EXPECT_EQ(history.out, "");
    EXPECT_NE(history.err.find("no run to take back"), std::string::npos) << history.err;
}

TEST_F(Staged, UndoFollowsTheDriveFolderWhenItIsMoved) {
    ASSERT_EQ(Run(first).status, 0);
    const fs::path moved = work / "moved";
    fs::rename(c, moved);
    // Host passes the new path from here on, so the undo has to work on a folder whose location
    // differs from the one the run was given.
    c = moved;
    Ran undo = Host("--undo");
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
}

TEST_F(Staged, UndoRefusesAfterAnOutsideChangeUnlessForced) {
    ASSERT_EQ(Run(first).status, 0);
    testkit::WriteHostFile(c / "WINDOWS" / "WIN.INI", "[windows]\r\nrun=mine.exe\r\n");
    // Taken after the outside edit, so the refused undo is shown to have kept that edit as well as
    // the installed files.
    const DriveSnapshot changed = SnapshotDrive(c);
    Ran undo = Host("--undo");
    EXPECT_EQ(undo.status, 1);
    EXPECT_NE(undo.err.find("C:\\WINDOWS\\WIN.INI"), std::string::npos) << undo.err;
    // One newline means one line of message, naming the file that was changed.
    EXPECT_EQ(std::count(undo.err.begin(), undo.err.end(), '\n'), 1) << undo.err;
    EXPECT_EQ(SnapshotDifference(changed, SnapshotDrive(c)), "");
    undo = Host("--undo", {"--force"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    // The forced undo brings back the original WIN.INI, so the outside edit is lost. Without
    // --undo, --force is a usage error, status 64.
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
    EXPECT_EQ(Host("--force").status, 64);
}

TEST_F(Staged, ASecondSetupOnTheSameInstallationRefusesAtOnce) {
    // The first setup holds the installation and then waits to open its transcript.
    const fs::path fifo = work / "transcript.fifo";
    // Opening a FIFO for writing blocks until someone opens it for reading. That keeps the first
    // setup waiting, with the installation held, for as long as this test needs.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Started running = Start(work, {"--drive", "C=" + c.string(), "--script", first, "--transcript",
                                   fifo.string()});
    int probe = open(c.c_str(), O_RDONLY | O_DIRECTORY);
    // While the probe still gets the lock, the setup has not taken it yet. The probe lets go at
    // once so as not to shut the setup out, then sleeps 10 ms; 500 tries give about five seconds.
    // A refused lock ends the loop.
    for (int i = 0; i < 500 && flock(probe, LOCK_EX | LOCK_NB) == 0; ++i) {
        flock(probe, LOCK_UN);
        usleep(10000);
    }
    close(probe);
    for (const char* action : {"--dry-run", "--undo", "--recover"}) {
        std::vector<std::string> args = {"--drive", "C=" + c.string(), action};
        if (std::string(action) == "--dry-run") args.insert(args.end(), {"--script", first});
        auto start = std::chrono::steady_clock::now();
        Ran second = Start(work, args).Wait();
        // The limit of two seconds shows that the second start refuses instead of waiting for the
        // lock. Its status is 75, with a single line naming the drive folder.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(second.status, 75) << action << ": " << second.err;
        EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
        EXPECT_NE(second.err.find(c.string()), std::string::npos) << second.err;
    }
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "");
    // Another installation from the same distribution folder is no conflict.
    const fs::path other = work / "other";
    testkit::CopyTree(pristine, other);
    Ran beside = Start(work, {"--drive", "C=" + other.string(), "--script", first}).Wait();
    EXPECT_EQ(beside.status, 0) << beside.err;
    // Opening the reading end releases the first setup. The transcript is read until the writer
    // closes, since a full pipe would block the setup and an early close would break its writes.
    int reader = open(fifo.c_str(), O_RDONLY);
    char buffer[4096];
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
    close(reader);
    EXPECT_EQ(running.Wait().status, 0);
}

TEST_F(Staged, TwoInstallationsFromOneDistributionFolderBothComplete) {
    const DriveSnapshot completed = Completed();
    const fs::path second = work / "second";
    // Both programs are started before either is waited for, so they overlap; the rounds are
    // repeated because the overlap differs with timing.
    for (int round = 0; round < 4; ++round) {
        Restore();
        fs::remove_all(second);
        testkit::CopyTree(pristine, second);
        Started one = Start(work, {"--drive", "C=" + c.string(), "--script", first});
        Started two = Start(work, {"--drive", "C=" + second.string(), "--script", first});
        Ran a = one.Wait(), b = two.Wait();
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(SnapshotDifference(completed, SnapshotDrive(c)), "") << "round " << round;
        EXPECT_EQ(SnapshotDifference(completed, SnapshotDrive(second)), "") << "round " << round;
    }
}

TEST_F(Staged, ACommitThatCannotCompleteLeavesTheDriveAsBefore) {
    // The steps lie at different depths of the commit, so the rollback has different amounts of
    // work to take back.
    for (int step : {3, 20, 28}) {
        Restore();
        const fs::path transcript = work / "failed.jsonl";
        Ran ran = Run(first, {"--transcript", transcript.string()},
                      {{"TRK_TEST_COMMIT_FAIL_AT", std::to_string(step)}});
        EXPECT_EQ(ran.status, 74) << "step " << step << ": " << ran.err;
        EXPECT_NE(ran.err.find("No space left on device"), std::string::npos) << ran.err;
        // The summary line comes last and says that the run changed nothing.
        const std::string last = ran.err.substr(ran.err.rfind('\n', ran.err.size() - 2) + 1);
        // `last` was found by searching from size - 2, which passes over the closing newline: in
        // "a\nb\n" the search starts at index 2, finds the newline at 1 and yields "b\n".
        EXPECT_EQ(last.rfind("trksetup: summary: data directory C:\\TROSK; ", 0), 0u) << last;
        EXPECT_NE(last.find(" (the commit failed: nothing was changed)\n"), std::string::npos) << last;
        // WinMain returned: its exit event is written, whatever the commit did after it.
        std::string events = testkit::ReadHostFile(transcript);
        while (!events.empty() && events.back() == '\n') events.pop_back();
        // If the transcript has a single line, rfind returns npos, npos + 1 wraps to 0, and the
        // whole text is compared.
        EXPECT_EQ(events.substr(events.rfind('\n') + 1), "{\"event\":\"exit\",\"code\":0}")
            << "step " << step;
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "") << "step " << step;
        // A failed commit leaves no entry behind that an undo could take back.
        EXPECT_EQ(Host("--undo").status, 1);
    }
}

TEST_F(Staged, ARollbackThatAKillInterruptedIsCompletedByRecover) {
    // The commit fails at step 20 and is killed in its rollback; --recover completes the
    // rollback, says so and ends with 0.
    int kills = 0;
    for (int stop : {22, 23, 26}) {
        Restore();
        Ran ran = Run(first, {}, {{"TRK_TEST_COMMIT_FAIL_AT", "20"},
                                  {"TRK_TEST_COMMIT_STOP_AT", std::to_string(stop)}});
        // A stop step that the rollback does not reach leaves the run unkilled, and there is
        // nothing to recover. Such rounds are skipped, and the count after the loop makes sure
        // that at least one was a real kill.
        if (ran.status != 128 + SIGKILL) continue;
        ++kills;
        Ran recovered = Host("--recover");
        EXPECT_EQ(recovered.status, 0) << "stop " << stop << ": " << recovered.err;
        EXPECT_NE(recovered.err.find("rolled back"), std::string::npos) << recovered.err;
        // The goal is the state before the run, not the completed one: the commit had already
        // failed when the kill came.
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "") << "stop " << stop;
        EXPECT_EQ(Host("--undo").status, 1);
    }
    EXPECT_GT(kills, 0);
}

TEST_F(Staged, AKillDuringTheCommitIsCompletedByTheNextStart) {
    const DriveSnapshot completed = Completed();
    int kills = 0;
    for (int step = 1;; ++step) {
        Restore();
        Ran ran = Run(first, {}, {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}});
        // The loop has no fixed end. It raises the step until a run finishes unkilled, meaning the
        // commit has fewer steps than that, and this last run must succeed.
        if (ran.status != 128 + SIGKILL) {
            EXPECT_EQ(ran.status, 0) << ran.err;
            break;
        }
        ++kills;
        DriveSnapshot killed = SnapshotDrive(c);
        // Tells a kill before any visible change from one in the middle of the commit; the two
        // allow different outcomes below.
        bool untouched = SnapshotDifference(before, killed).empty();
        // The next start completes it, whatever it was started for.
        if (step % 2) {
            Ran next = Host("--recover");
            EXPECT_EQ(next.status, 0) << next.err;
        } else {
            Ran next = Run(first, {"--dry-run"});
            // Only 74, the status of a failed commit, is ruled out. The script was written for a
            // first run and may not fit a drive whose installation has just been completed.
            EXPECT_NE(next.status, 74) << next.err;
        }
        DriveSnapshot after = SnapshotDrive(c);
        // The original state is accepted only if the kill left the drive untouched and the next
        // start did too. Once anything has changed, the drive must match a completed run exactly.
        if (!untouched || !SnapshotDifference(before, after).empty()) {
            EXPECT_EQ(SnapshotDifference(completed, after), "") << "step " << step;
        }
    }
    // Guards against the loop ending early, for instance if the stop setting had no effect and the
    // first run simply finished.
    EXPECT_GT(kills, 20);
}

TEST_F(Staged, ARunKilledAtAnyMomentLeavesNoHalfMadeInstallation) {
    const DriveSnapshot completed = Completed();
    // The fixed seed gives the same delays each time, from 0 to 39,999 microseconds, though where
    // a kill lands still depends on the machine's speed.
    std::mt19937 random(12);
    int kills = 0;
    for (int round = 0; round < 12; ++round) {
        Restore();
        Started run = Start(work, {"--drive", "C=" + c.string(), "--script", first});
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(run.pid, SIGKILL);
        // A run that ended before the signal keeps its own exit status and is not counted.
        // Recovery is run in either case and must succeed even when there is nothing to complete.
        if (run.Wait().status == 128 + SIGKILL) ++kills;
        EXPECT_EQ(Host("--recover").status, 0);
        DriveSnapshot after = SnapshotDrive(c);
        // Either outcome is right, since the kill may come before or after the commit begins; a
        // mixture of the two is not.
        EXPECT_TRUE(SnapshotDifference(before, after).empty() || SnapshotDifference(completed, after).empty())
            << "round " << round << ": " << SnapshotDifference(completed, after);
    }
    EXPECT_GT(kills, 0);
}

TEST_F(Staged, AFifoInTheInstallationDoesNotHoldTheRunUp) {
    // A FIFO named as a group file of progman.ini: the run goes on without it.
    std::string progman = testkit::ReadHostFile(c / "WINDOWS" / "PROGMAN.INI");
    size_t at = progman.find("[Groups]\r\n");
    ASSERT_NE(at, std::string::npos);
    // "[Groups]\r\n" is 10 characters long, so the entry lands right after the section header,
    // ahead of the existing groups.
    progman.insert(at + 10, "Group9=C:\\WINDOWS\\PIPE.GRP\r\n");
    testkit::WriteHostFile(c / "WINDOWS" / "PROGMAN.INI", progman);
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would wait for
    // ever.
    ASSERT_EQ(mkfifo((c / "WINDOWS" / "PIPE.GRP").c_str(), 0666), 0);
    Ran ran = Run(first);
    EXPECT_LT(ran.status, 128) << ran.err;  // ended on its own, not killed as hung
    // The run must also leave the FIFO in place, not replace it with an ordinary file.
    EXPECT_TRUE(fs::is_fifo(c / "WINDOWS" / "PIPE.GRP"));
}
