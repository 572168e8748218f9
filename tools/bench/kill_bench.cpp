// trk_kill_bench: kills the built trksetup at many moments of a large run and checks
// what each kill leaves. Every round starts from the installation as generated, runs
// the setup, kills it with SIGKILL (at a random moment of the run's time, or through
// the commit seam at a random step of its commit), starts it again with --recover, and
// compares the whole drive with the drive before the run and with a completed run's.
//
//   trk_kill_bench [--rounds N] [--groups G] [--items I] [--seed S] [--keep]
//
// It prints: kills, how many left the drive as before and as completed, mixed states
// (a drive that is neither, after the next start: must be 0) and torn files (files whose
// bytes are those of neither drive: must be 0). Exit status 1 when either is not 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/drive_snapshot.h"
#include "tools/bench/benchgen.h"

namespace fs = std::filesystem;

namespace {

struct Child {
    pid_t pid = -1;
    int Wait() const {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

Child Start(const std::vector<std::string>& arguments, const std::string& stopAt = {}) {
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        unsetenv("DISPLAY");
        if (!stopAt.empty()) setenv("TRK_TEST_COMMIT_STOP_AT", stopAt.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// The installation as generated again: what a run changes is put back.
void Restore(const benchgen::Installation& install) {
    std::string error;
    fs::remove_all(install.c() / ".trksetup");
    if (!benchgen::Reset(install, error)) {
        std::fprintf(stderr, "trk_kill_bench: %s\n", error.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 356, groups = 200, items = 40;
    unsigned seed = 2024;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto number = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--rounds") rounds = number();
        else if (arg == "--groups") groups = number();
        else if (arg == "--items") items = number();
        else if (arg == "--seed") seed = static_cast<unsigned>(number());
        else if (arg == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: trk_kill_bench [--rounds N] [--groups G] [--items I] [--seed S] [--keep]\n");
            return 64;
        }
    }
    char pattern[] = "/tmp/trk-kill-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path work = pattern;
    benchgen::Shape shape;
    shape.groups = groups;
    shape.itemsPerGroup = items;
    benchgen::Installation install;
    std::string error;
    if (!benchgen::Generate(work / "install", shape, TRK_DIST_DIR, install, error)) {
        std::fprintf(stderr, "trk_kill_bench: %s\n", error.c_str());
        return 1;
    }
    const std::vector<std::string> run = {TRK_SETUP_PROGRAM, "--drive", "C=" + install.c().string(),
                                          "--drive", "A=" + install.a().string(), "--script",
                                          install.script().string()};
    const std::vector<std::string> recover = {TRK_SETUP_PROGRAM, "--drive", "C=" + install.c().string(),
                                              "--drive", "A=" + install.a().string(), "--recover"};

    const testkit::DriveSnapshot before = testkit::SnapshotDrive(install.c());
    auto start = std::chrono::steady_clock::now();
    int status = Start(run).Wait();
    const auto duration = std::chrono::steady_clock::now() - start;
    if (status != 0) {
        std::fprintf(stderr, "trk_kill_bench: the run without a kill ended with %d\n", status);
        return 1;
    }
    const testkit::DriveSnapshot completed = testkit::SnapshotDrive(install.c());
    // The commit's steps: a run stopped past the last ends on its own.
    auto killedAt = [&](int step) {
        Restore(install);
        return Start(run, std::to_string(step)).Wait() == 128 + SIGKILL;
    };
    int low = 1, high = 2;
    while (killedAt(high)) low = high, high *= 2;
    while (high - low > 1) {
        int middle = (low + high) / 2;
        (killedAt(middle) ? low : high) = middle;
    }
    const int steps = low;

    std::mt19937 random(seed);
    const long long runNs = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    int kills = 0, asBefore = 0, asCompleted = 0, midCommit = 0, mixed = 0, torn = 0;
    for (int round = 0; round < rounds; ++round) {
        Restore(install);
        bool seam = round % 4 == 3;  // one round in four kills inside the commit
        Child child;
        if (seam) {
            child = Start(run, std::to_string(1 + random() % static_cast<unsigned>(steps)));
        } else {
            child = Start(run);
            long long at = static_cast<long long>(random() % static_cast<unsigned long long>(runNs + runNs / 10));
            struct timespec pause {static_cast<time_t>(at / 1000000000LL), static_cast<long>(at % 1000000000LL)};
            nanosleep(&pause, nullptr);
            kill(child.pid, SIGKILL);
        }
        if (child.Wait() != 128 + SIGKILL) continue;  // it had ended before the kill
        ++kills;
        testkit::DriveSnapshot killed = testkit::SnapshotDrive(install.c());
        bool untouched = testkit::SnapshotDifference(before, killed).empty();
        if (!untouched && !testkit::SnapshotDifference(completed, killed).empty()) ++midCommit;
        Start(recover).Wait();
        testkit::DriveSnapshot after = testkit::SnapshotDrive(install.c());
        if (testkit::SnapshotDifference(before, after).empty()) ++asBefore;
        else if (testkit::SnapshotDifference(completed, after).empty()) ++asCompleted;
        else ++mixed;
        torn += testkit::MixedFiles(before, completed, after);
    }
    std::printf("kill benchmark: %d groups x %d items, a run of %.0f ms, %d commit steps\n", groups,
                items, static_cast<double>(runNs) / 1e6, steps);
    std::printf("  kills                 %d (of %d rounds)\n", kills, rounds);
    std::printf("  as before             %d\n", asBefore);
    std::printf("  as completed          %d (%d killed during the commit)\n", asCompleted, midCommit);
    std::printf("  mixed states          %d (must be 0)\n", mixed);
    std::printf("  torn files            %d (must be 0)\n", torn);
    if (!keep) fs::remove_all(work);
    else std::printf("  kept in %s\n", work.c_str());
    return mixed == 0 && torn == 0 ? 0 : 1;
}
