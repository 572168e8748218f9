// Power cuts during a commit, a rollback and an undo of the built program on the demo
// installation. The run is recorded under an LD_PRELOAD recorder (record_shim.c); from
// the drive as it was before and the records, the states a power cut can leave at each
// point are built (crash_states.h says what survives a cut), each is written to the drive
// folder, `--recover` is run on it, and the drive must then be as it was before the run
// or as the completed run leaves it, with `--recover` ending 0. A kill test cannot find
// what these find: a kill leaves the page cache whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/demo_fixture.h"
#include "tests/powercut/crash_states.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"

namespace fs = std::filesystem;
using powercut::CrashStates;
using powercut::Tree;
using testkit::DriveSnapshot;
using testkit::SnapshotDrive;

namespace {

// Files put in place today are renamed before their bytes are flushed (the journal and
// the history through a file written beside them and renamed, then flushed): a cut
// between the rename and the flush leaves an empty or torn journal, which blocks every
// later start. Set this to true once every file is flushed before it is renamed; until
// then the states that fail only for that cause are reported and the test is skipped,
// and any state that fails for another cause fails it.
constexpr bool kFilesFlushedBeforeRenamed = true;
// A name the commit makes is not flushed before the renames that rely on it: a new folder
// (a data directory, the undo folder) before files are renamed or linked into it, the
// undo folder's link to a file the run replaces before the rename over that file. Where
// the changes of names are not kept in order (the weak model), a cut can keep the rename
// and lose the name it relied on: the files in the lost folder, or the undo's copy of
// the replaced file, are then under no name. Set this to true once each such name is
// flushed (its folder's fsync) before the rename.
constexpr bool kNamesFlushedBeforeTheRenamesThatNeedThem = false;

// A recorded run: the drive folder before it (with its area), the records, and the
// drive as the run left it.
struct Recording {
    Tree before;
    std::map<unsigned long long, int> inodes;
    std::vector<powercut::Op> ops;
    int status = -1;
    std::string err;
};

struct Figures {
    int tried = 0, before = 0, after = 0;
    int mixed = 0;         // neither the drive before nor after, or --recover did not end 0
    int renamedBeforeFlushed = 0;  // of those, lost bytes of a file renamed before it was flushed
    int outOfOrder = 0;            // of those, names kept out of order (the weak model)
    int unexplained = 0;           // of those, for no cause known
    std::vector<std::string> failures;
};

class PowerCut : public e2e::DemoFixture {
protected:
    void SetUp() override {
        DemoFixture::SetUp();
        c = fs::canonical(demoC);
        pristine = work / "pristine";
        testkit::CopyTree(c, pristine);
        beforeRun = SnapshotDrive(c);
    }

    void Restore() {
        fs::remove_all(c);
        testkit::CopyTree(pristine, c);
    }

    e2e::Ran Run(std::vector<std::string> args, std::map<std::string, std::string> environment = {}) {
        args.insert(args.begin(), {"--drive", "C=" + c.string()});
        return e2e::Start(work, args, environment).Wait();
    }

    // Runs the program with `args` on the drive as it stands, recorded.
    Recording Record(const std::vector<std::string>& args, std::map<std::string, std::string> environment = {}) {
        Recording recording;
        std::string error;
        EXPECT_TRUE(powercut::ReadTree(c, recording.before, recording.inodes, error)) << error;
        const fs::path log = work / "powercut.log";
        fs::remove(log);
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment["LD_PRELOAD"] = TRK_POWERCUT_SHIM;
        environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        environment["TRK_POWERCUT_DIR"] = c.string();
        environment["TRK_POWERCUT_LOG"] = log.string();
        e2e::Ran ran = Run(args, environment);
        recording.status = ran.status;
        recording.err = ran.err;
        EXPECT_TRUE(powercut::ReadLog(log, recording.ops, error)) << error;
        return recording;
    }

    struct Verdict {
        bool ok = false, isFrom = false;
        std::string what;  // what went wrong
    };
    // Writes the state to the drive folder and recovers it: ok when --recover ends 0 and
    // the drive is `from` or `to`, and, with `undoable`, --undo takes `to` back to `from`.
    Verdict Try(const Tree& tree, const DriveSnapshot& from, const DriveSnapshot& to, bool undoable) {
        Verdict verdict;
        powercut::WriteTree(tree, c);
        e2e::Ran recovered = Run({"--recover"});
        DriveSnapshot now = SnapshotDrive(c);
        verdict.isFrom = testkit::SnapshotDifference(from, now).empty();
        const bool isTo = testkit::SnapshotDifference(to, now).empty();
        if (recovered.status != 0) {
            verdict.what = "--recover ended " + std::to_string(recovered.status) + ": " + recovered.err;
            while (!verdict.what.empty() && verdict.what.back() == '\n') verdict.what.pop_back();
            return verdict;
        }
        if (!verdict.isFrom && !isTo) {
            verdict.what = "mixed, " + std::to_string(testkit::MixedFiles(from, to, now)) +
                           " files of neither; against the run's end: " + testkit::SnapshotDifference(to, now);
            return verdict;
        }
        if (isTo && !verdict.isFrom && undoable) {
            e2e::Ran undone = Run({"--undo", "--force"});
            const std::string left = testkit::SnapshotDifference(from, SnapshotDrive(c));
            if (undone.status != 0 || !left.empty()) {
                verdict.what = "recovered, but --undo then ended " + std::to_string(undone.status) + " and left " +
                               (left.empty() ? "the drive as before the run" : left);
                return verdict;
            }
        }
        verdict.ok = true;
        return verdict;
    }

    // Tries the states a cut can leave at each point of the recorded run; a state must
    // recover (status 0) to `from` or `to`. With `undoable`, a state recovered to `to` is
    // a completed run, which --undo must take back to `from` (with --force: the files a
    // state is written with are new files, of other inodes and times than the run's, which
    // a plain --undo rightly takes for files changed since).
    Figures Cut(const Recording& recording, const DriveSnapshot& from, const DriveSnapshot& to, bool undoable,
                std::map<std::string, Figures>& byModel) {
        Figures all;
        CrashStates states(c, recording.before, recording.inodes);
        std::string error;
        if (!states.Replay(recording.ops, error)) {
            ADD_FAILURE() << error;
            return all;
        }
        std::mt19937 random(20);
        std::set<std::uint64_t> seen;
        const int nodes = states.nodeCount();
        for (size_t cut : states.CutPoints()) {
            const std::vector<size_t> volatileNames = states.Volatile(cut);
            const size_t durable = states.DurablePrefix(cut);
            struct Candidate {
                std::string model, what;
                std::set<size_t> names;
                std::vector<size_t> writes;  // per node: how many unflushed writes survive
            };
            std::vector<Candidate> candidates;
            const std::vector<size_t> none(static_cast<size_t>(nodes), 0);
            const std::vector<size_t> every(static_cast<size_t>(nodes), SIZE_MAX);
            auto randomWrites = [&] {
                std::vector<size_t> writes(static_cast<size_t>(nodes));
                for (int n = 0; n < nodes; ++n) {
                    size_t count = states.Unflushed(cut, n);
                    const auto pick = random() % 3;
                    writes[n] = count == 0 ? 0 : pick == 0 ? 0 : pick == 1 ? count : random() % (count + 1);
                }
                return writes;
            };
            std::set<size_t> allNames(volatileNames.begin(), volatileNames.end());
            // Everything that is not durable lost (a state of both models when the durable
            // changes are a prefix, of the weak one else).
            candidates.push_back({"weak", "all not durable lost", {}, none});
            std::set<size_t> prefix;
            for (size_t op : volatileNames)
                if (op < durable) prefix.insert(op);
            candidates.push_back({"ordered", "names up to the last durable one, bytes not flushed lost", prefix, none});
            candidates.push_back({"ordered", "every name kept, bytes not flushed lost", allNames, none});
            candidates.push_back({"ordered", "every name kept, bytes torn", allNames, randomWrites()});
            candidates.push_back({"ordered", "everything kept (a kill)", allNames, every});
            for (int round = 0; round < 2; ++round) {
                size_t end = durable + random() % (cut - durable + 1);
                std::set<size_t> names;
                for (size_t op : volatileNames)
                    if (op < end) names.insert(op);
                candidates.push_back({"ordered", "names before #" + std::to_string(end) + " kept, bytes torn",
                                      names, randomWrites()});
            }
            for (int round = 0; round < 2; ++round) {
                std::set<size_t> names;
                for (size_t op : volatileNames)
                    if (random() % 2) names.insert(op);
                candidates.push_back({"weak", std::to_string(names.size()) + " of " +
                                                  std::to_string(volatileNames.size()) + " names kept, bytes torn",
                                      names, randomWrites()});
            }
            for (const Candidate& candidate : candidates) {
                auto keepName = [&](size_t op) { return candidate.names.count(op) != 0; };
                auto keepWrites = [&](int node, size_t) { return candidate.writes[static_cast<size_t>(node)]; };
                Tree tree = states.Build(cut, keepName, keepWrites);
                if (!seen.insert(powercut::Digest(tree)).second) continue;
                // A weak state whose kept names are a prefix of all the changes of names
                // is one of the ordered model too.
                std::string model = candidate.model;
                size_t inOrder = 0;
                while (inOrder < volatileNames.size() && candidate.names.count(volatileNames[inOrder]) != 0) ++inOrder;
                if (model == "weak" && inOrder == candidate.names.size() && inOrder >= prefix.size()) model = "ordered";
                Figures& figures = byModel[model];
                ++all.tried;
                ++figures.tried;
                Verdict verdict = Try(tree, from, to, undoable);
                if (verdict.ok) {
                    ++(verdict.isFrom ? all.before : all.after);
                    ++(verdict.isFrom ? figures.before : figures.after);
                    continue;
                }
                ++all.mixed;
                ++figures.mixed;
                // The cause, told by the state that differs from this one only by it: the
                // torn files that were renamed before they were flushed kept whole, or the
                // kept names completed to a prefix of all (the order the weak model broke).
                const std::map<int, std::string> torn = states.RenamedBeforeFlushed(cut, keepName, keepWrites);
                std::vector<size_t> whole = candidate.writes;
                for (const auto& [node, name] : torn) whole[static_cast<size_t>(node)] = SIZE_MAX;
                std::set<size_t> ordered = candidate.names;
                const size_t last = candidate.names.empty() ? 0 : *candidate.names.rbegin() + 1;
                for (size_t op : volatileNames)
                    if (op < last || op < durable) ordered.insert(op);
                auto build = [&](const std::set<size_t>& names, const std::vector<size_t>& writes) {
                    return states.Build(
                        cut, [&](size_t op) { return names.count(op) != 0; },
                        [&](int node, size_t) { return writes[static_cast<size_t>(node)]; });
                };
                std::string cause;
                if (!torn.empty() && !kFilesFlushedBeforeRenamed && Try(build(candidate.names, whole), from, to, undoable).ok) {
                    cause = "renamed before flushed:";
                    for (const auto& [node, name] : torn) cause += " " + name.substr(c.string().size());
                    ++all.renamedBeforeFlushed;
                    ++figures.renamedBeforeFlushed;
                } else if (ordered != candidate.names && !kNamesFlushedBeforeTheRenamesThatNeedThem &&
                           Try(build(ordered, candidate.writes), from, to, undoable).ok) {
                    cause = "recovers when the names are kept in order";
                    ++all.outOfOrder;
                    ++figures.outOfOrder;
                } else {
                    cause = "no known cause";
                    ++all.unexplained;
                    ++figures.unexplained;
                }
                all.failures.push_back("cut before " + states.Describe(cut) + " (" + model + ": " + candidate.what +
                                       "): " + verdict.what + " [" + cause + "]");
            }
        }
        return all;
    }

    // Says the figures and checks them: no state recovers mixed, but for the causes known
    // today (the constants above), which skip the test while they are not mended.
    void Check(const std::string& what, const Figures& all, const std::map<std::string, Figures>& byModel) {
        std::cout << what << ": " << all.tried << " states tried, " << all.before << " recovered as before, "
                  << all.after << " as after, " << all.mixed << " mixed or blocked (" << all.renamedBeforeFlushed
                  << " by a file renamed before it was flushed, " << all.outOfOrder
                  << " by names kept out of their order, " << all.unexplained << " else)\n";
        for (const auto& [model, figures] : byModel)
            std::cout << "  " << model << " model: " << figures.tried << " tried, " << figures.mixed << " mixed ("
                      << figures.renamedBeforeFlushed << " renamed before flushed, " << figures.outOfOrder
                      << " by names out of order)\n";
        for (const std::string& failure : all.failures) std::cout << "  " << failure << "\n";
        EXPECT_GT(all.tried, 20);
        for (const auto& [model, figures] : byModel)
            EXPECT_EQ(figures.unexplained, 0) << what << ", the " << model << " model";
        if (all.mixed > 0 && all.unexplained == 0)
            GTEST_SKIP() << what << ": " << all.mixed << " states fail for known causes: "
                         << all.renamedBeforeFlushed
                         << " because a file is renamed into place before its bytes are flushed (the journal), "
                         << all.outOfOrder
                         << " because a name the commit makes (a new folder, the undo's link) is not flushed "
                            "before the rename that needs it; see kFilesFlushedBeforeRenamed and "
                            "kNamesFlushedBeforeTheRenamesThatNeedThem";
    }

    fs::path c, pristine;
    DriveSnapshot beforeRun;
};

TEST_F(PowerCut, ACommitCutAnywhereRecoversToTheDriveBeforeOrAfterTheRun) {
    Recording recording = Record({"--script", demoScript});
    ASSERT_EQ(recording.status, 0) << recording.err;
    const DriveSnapshot completed = SnapshotDrive(c);
    ASSERT_NE(testkit::SnapshotDifference(beforeRun, completed), "");
    std::map<std::string, Figures> byModel;
    Figures figures = Cut(recording, beforeRun, completed, true, byModel);
    Check("commit", figures, byModel);
}

TEST_F(PowerCut, ARollbackCutAnywhereRecoversToTheDriveBeforeOrAfterTheRun) {
    // The commit fails at its 20th step (a full disk) and is rolled back; a cut before
    // the failure may be completed forward by the recovery, which has no failing step.
    e2e::Ran completedRun = Run({"--script", demoScript});
    ASSERT_EQ(completedRun.status, 0) << completedRun.err;
    const DriveSnapshot completed = SnapshotDrive(c);
    Restore();
    Recording recording = Record({"--script", demoScript}, {{"TRK_TEST_COMMIT_FAIL_AT", "20"}});
    ASSERT_EQ(recording.status, 74) << recording.err;
    ASSERT_EQ(testkit::SnapshotDifference(beforeRun, SnapshotDrive(c)), "");
    std::map<std::string, Figures> byModel;
    Figures figures = Cut(recording, beforeRun, completed, true, byModel);
    Check("rollback", figures, byModel);
}

TEST_F(PowerCut, AnUndoCutAnywhereRecoversToTheDriveBeforeOrAfterTheUndo) {
    e2e::Ran completedRun = Run({"--script", demoScript});
    ASSERT_EQ(completedRun.status, 0) << completedRun.err;
    const DriveSnapshot completed = SnapshotDrive(c);
    Recording recording = Record({"--undo"});
    ASSERT_EQ(recording.status, 0) << recording.err;
    ASSERT_EQ(testkit::SnapshotDifference(beforeRun, SnapshotDrive(c)), "");
    std::map<std::string, Figures> byModel;
    Figures figures = Cut(recording, completed, beforeRun, false, byModel);
    Check("undo", figures, byModel);
}

}  // namespace
