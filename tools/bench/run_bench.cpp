// Benchmarks of whole setup runs: the built trksetup run as a child process with the
// scripted user on synthetic installations (benchgen.h), and the floor program
// (floor.cpp) on the same files in the same run. Each iteration puts the installation
// back as generated (outside the measured time), then measures the child's wall time
// and its peak memory (wait4). At the end one table sets the figures beside their goals.
//
//   trk_run_bench [--quick] [--table-only] [--keep] [benchmark options]
//
// --quick runs the group-count benchmark at 2,000 groups instead of 10,000 (which takes
// minutes today); --table-only reports each benchmark in one line on stderr instead of
// Google Benchmark's table on stdout, which then holds the figures' table alone; --keep
// leaves the installations in the work folder (TRK_BENCH_DIR, or a new folder under the
// temporary directory) for strace or perf.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/bench/benchgen.h"
#include "tools/bench/figuretable.h"

namespace {

namespace fs = std::filesystem;

constexpr double MiB = 1024.0 * 1024.0;
constexpr int ItemsPerGroup = 40;
constexpr int TumbrelItems = 50;
constexpr size_t BigWinIni = 50u * 1024 * 1024;

// What the iterations of one benchmark measured.
struct Measure {
    double best = 0;   // the fastest iteration, seconds
    double cpu = 0;    // the child's user and system time in that iteration, seconds
    long maxRssKb = 0; // the largest peak memory of an iteration
    int runs = 0;
};
std::map<std::string, Measure> Results;

fs::path WorkRoot;
std::map<std::string, std::unique_ptr<benchgen::Installation>> Installations;

// The installation of that name, generated on first use.
const benchgen::Installation* Prepared(const std::string& name, const benchgen::Shape& shape,
                                       std::string& error) {
    auto& slot = Installations[name];
    if (!slot) {
        auto made = std::make_unique<benchgen::Installation>();
        if (!benchgen::Generate(WorkRoot / name, shape, TRK_DIST_DIR, *made, error)) return nullptr;
        slot = std::move(made);
    }
    return slot.get();
}

struct ChildRun {
    double seconds = 0;
    double cpu = 0;  // user and system time
    long maxRssKb = 0;
    int status = -1;  // exit status, or 128 + signal
};

ChildRun RunChild(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (child < 0) return run;
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.maxRssKb = usage.ru_maxrss;
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string ReadLog(const fs::path& log) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().substr(0, 400);
}

// Folder files (*.fl1 but the root) in a folder and their total size.
void CountFolders(const fs::path& dir, size_t& count, size_t& bytes) {
    count = bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name.size() < 4 || name.substr(name.size() - 4) != ".fl1" || name == "zezizedo.fl1")
            continue;
        ++count;
        bytes += entry.file_size();
    }
}

enum class Program { Setup, Floor };

std::vector<std::string> ArgsFor(const benchgen::Installation& install, Program program) {
    if (program == Program::Setup)
        return {TRK_SETUP_PROGRAM, "--drive", "C=" + install.c().string(), "--drive",
                "A=" + install.a().string(), "--script", install.script().string()};
    return {TRK_FLOOR_PROGRAM, install.manifest().string()};
}

void Note(Measure& measure, const ChildRun& run) {
    if (measure.runs == 0 || run.seconds < measure.best) {
        measure.best = run.seconds;
        measure.cpu = run.cpu;
    }
    if (run.maxRssKb > measure.maxRssKb) measure.maxRssKb = run.maxRssKb;
    ++measure.runs;
}

// The installation a per-unit figure is taken against, run before each iteration of the
// benchmark it belongs to: the two fastest runs then come from the same moments of a
// machine whose load changes, and from as many tries each. Its figures are kept under
// the benchmark's name followed by "@base".
struct Base {
    std::string installName;
    benchgen::Shape shape;
};

// Puts the installation back and runs the program on it; false with `why` when either fails.
bool RunOnce(const benchgen::Installation& install, Program program, ChildRun& run, std::string& why) {
    if (!benchgen::Reset(install, why)) return false;
    const fs::path log = install.root / "run.log";
    const std::vector<std::string> args = ArgsFor(install, program);
    run = RunChild(args, log);
    if (run.status == 0) return true;
    why = args[0] + " ended with status " + std::to_string(run.status) + ": " + ReadLog(log);
    return false;
}

// One benchmark: the program run on the named installation once per iteration (after
// its base, where it has one). Once the iterations are done, the output of the last one
// is checked, so that a run that did not convert everything (a dialog the script did not
// expect) is not taken for a fast one.
void RunOn(benchmark::State& state, const std::string& name, const std::string& installName,
           benchgen::Shape shape, Program program, const Base* base) {
    std::string error;
    const benchgen::Installation* install = Prepared(installName, shape, error);
    const benchgen::Installation* baseInstall =
        base == nullptr || install == nullptr ? nullptr : Prepared(base->installName, base->shape, error);
    if (install == nullptr || (base != nullptr && baseInstall == nullptr)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Measure& measure = Results[name];
    for (auto _ : state) {
        ChildRun run;
        if (baseInstall != nullptr) {
            if (!RunOnce(*baseInstall, program, run, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            Note(Results[name + "@base"], run);
        }
        if (!RunOnce(*install, program, run, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        Note(measure, run);
    }
    size_t count = 0, bytes = 0;
    CountFolders(program == Program::Setup ? install->dataDir() : install->floorOut(), count, bytes);
    const bool complete = shape.tumbrel
                              ? count == static_cast<size_t>(shape.tumbrelFolders)
                              : count == static_cast<size_t>(shape.groups) &&
                                    bytes == benchgen::ExpectedGroupFolderBytes(*install);
    if (!complete) {
        const std::string why = "incomplete conversion: " + std::to_string(count) +
                                " folder files of " + std::to_string(bytes) + " bytes";
        state.SkipWithError(why.c_str());
        Results.erase(name);
        return;
    }
    state.counters["peak_MiB"] = static_cast<double>(measure.maxRssKb) / 1024.0;
    state.counters["best_ms"] = measure.best * 1e3;
    state.counters["best_cpu_ms"] = measure.cpu * 1e3;
}

void Register(const std::string& name, const std::string& installName, benchgen::Shape shape,
              Program program, int iterations, std::optional<Base> base = std::nullopt) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) {
                                     RunOn(state, name, installName, shape, program,
                                           base ? &*base : nullptr);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
}

benchgen::Shape Groups(int groups, int items) {
    benchgen::Shape shape;
    shape.groups = groups;
    shape.itemsPerGroup = items;
    return shape;
}

// Reports each benchmark in one line on stderr while the run goes on, so that stdout
// holds the table alone.
class ProgressReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred)
                std::fprintf(stderr, "%s: FAILED: %s\n", run.benchmark_name().c_str(),
                             run.error_message.c_str());
            else
                std::fprintf(stderr, "%s: %.1f ms a run\n", run.benchmark_name().c_str(),
                             run.GetAdjustedRealTime());
        }
    }
};

// ---- the table ------------------------------------------------------------------------

const Measure* Find(const std::string& name) {
    const auto it = Results.find(name);
    return it == Results.end() || it->second.runs == 0 ? nullptr : &it->second;
}

// The cost of one unit of `name` beyond the run of `base`, in seconds; < 0 when either
// is missing. The base's runs made between the benchmark's own serve where there are
// any. A run measured faster than its base (a cost below the machine's noise) counts as
// costing nothing.
double Marginal(const std::string& name, const std::string& base, double units) {
    const Measure* m = Find(name);
    const Measure* b = Find(name + "@base");
    if (b == nullptr) b = Find(base);
    if (m == nullptr || b == nullptr || units <= 0) return -1;
    return std::max(0.0, (m->best - b->best) / units);
}

std::string Format(const char* format, double value) {
    if (value < 0) return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

using bench::Row;

// ratio/limit: the measured ratio against the largest allowed one.
Row Make(std::string figure, std::string measured, std::string goal, double ratio, double limit,
         const char* ratioFormat = "%.2f") {
    Row row{std::move(figure), std::move(measured), std::move(goal), Format(ratioFormat, ratio), "-"};
    if (ratio >= 0) row.met = ratio <= limit ? "yes" : "no";
    return row;
}

void PrintTable(bool quick, int bigGroups) {
    std::vector<Row> rows;
    const std::string empty = "setup/items:0";
    for (int items : {1000, 8000}) {
        const std::string n = std::to_string(items);
        const double setup = Marginal("setup/items:" + n, empty, items);
        const double floor = Marginal("floor/items:" + n, "floor/items:0", items);
        rows.push_back(Make("per item, " + n + " items (floor)",
                            Format("%.1f us", setup * 1e6) + " (" + Format("%.2f us", floor * 1e6) + ")",
                            "<= 3x floor", setup >= 0 && floor > 0 ? setup / floor : -1, 3.0,
                            "%.1fx"));
    }
    const double small = Marginal("setup/groups:500", empty, 500);
    const std::string big = std::to_string(bigGroups);
    const double large = Marginal("setup/groups:" + big, empty, bigGroups);
    rows.push_back(Make("per group, 500 / " + big + " groups of 1 item",
                        Format("%.2f ms", small * 1e3) + " / " + Format("%.2f ms", large * 1e3),
                        "<= 1.3x", small > 0 && large >= 0 ? large / small : -1, 1.3, "%.2fx"));
    const double huge = Marginal("setup/huge_icon_group", "setup/one_item", 1);
    rows.push_back(Make("item whose icon group claims 65,535 entries", Format("%.2f ms", huge * 1e3),
                        "<= 10 ms", huge >= 0 ? huge * 1e3 / 10 : -1, 1.0, "%.2fx"));
    if (const Measure* m = Find("setup/win_ini_50MiB")) {
        const double limit = 2.0 * BigWinIni / MiB + 8;
        const double peak = static_cast<double>(m->maxRssKb) / 1024;
        rows.push_back(Make("peak memory, 50 MiB win.ini", Format("%.1f MiB", peak),
                            Format("<= %.0f MiB", limit), peak / limit, 1.0, "%.2fx"));
    } else {
        rows.push_back({"peak memory, 50 MiB win.ini", "-", "<= 108 MiB", "-", "-"});
    }
    if (const Measure* m = Find("setup/items:8000")) {
        const double peak = static_cast<double>(m->maxRssKb) / 1024;
        rows.push_back(Make("peak memory, 8,000 items", Format("%.1f MiB", peak), "<= 8 MiB",
                            peak / 8, 1.0, "%.2fx"));
    } else {
        rows.push_back({"peak memory, 8,000 items", "-", "<= 8 MiB", "-", "-"});
    }
    const double t10 = Marginal("tumbrel/folders:10", "tumbrel/folders:0", 10 * TumbrelItems);
    const double t100 = Marginal("tumbrel/folders:100", "tumbrel/folders:0", 100 * TumbrelItems);
    rows.push_back(Make("Tumbrel per item, 10 / 100 folders of 50",
                        Format("%.1f us", t10 * 1e6) + " / " + Format("%.1f us", t100 * 1e6),
                        "flat (<= 1.3x)", t10 > 0 && t100 >= 0 ? t100 / t10 : -1, 1.3, "%.2fx"));

    std::printf("\n%s run, %ld processors; per-unit figures are (run - empty run) / units, "
                "best of the iterations\n\n",
                quick ? "Quick" : "Full", sysconf(_SC_NPROCESSORS_ONLN));
    bench::PrintTable(rows);
    const Measure* e = Find(empty);
    const Measure* fe = Find("floor/items:0");
    std::printf("\nempty run (no groups): setup %s, floor %s\n",
                e ? Format("%.1f ms", e->best * 1e3).c_str() : "-",
                fe ? Format("%.2f ms", fe->best * 1e3).c_str() : "-");
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    bool keep = false;
    bool tableOnly = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--table-only") == 0)
            tableOnly = true;
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 64;

    bool madeRoot = false;
    if (const char* dir = std::getenv("TRK_BENCH_DIR")) {
        WorkRoot = dir;
    } else {
        std::string pattern = (fs::temp_directory_path() / "trk-run-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        WorkRoot = pattern;
        madeRoot = true;
    }

    const int bigGroups = quick ? 2000 : 10000;
    for (int items : {0, 1000, 8000}) {
        const std::string install = "items" + std::to_string(items);
        const benchgen::Shape shape = Groups(items / ItemsPerGroup, ItemsPerGroup);
        // A per-item figure is the difference of two fastest runs, each iteration running
        // the empty installation first: at 1,000 items, where the difference is not far
        // above the machine's noise, 40 pairs.
        const int iterations = items == 0 ? 20 : items == 1000 ? 40 : 5;
        const std::optional<Base> base =
            items == 0 ? std::nullopt : std::optional<Base>(Base{"items0", Groups(0, ItemsPerGroup)});
        Register("setup/items:" + std::to_string(items), install, shape, Program::Setup, iterations, base);
        Register("floor/items:" + std::to_string(items), install, shape, Program::Floor, iterations * 3,
                 base);
    }
    for (int groups : {500, bigGroups})
        Register("setup/groups:" + std::to_string(groups), "groups" + std::to_string(groups),
                 Groups(groups, 1), Program::Setup, groups > 500 ? 1 : 2);
    Register("setup/one_item", "one", Groups(1, 1), Program::Setup, 10);
    benchgen::Shape huge = Groups(1, 1);
    huge.hugeIconGroup = true;
    // As many runs as the item it is set against: each figure the fastest of ten, so
    // that one slow run on a shared machine does not decide it.
    Register("setup/huge_icon_group", "huge", huge, Program::Setup, 10);
    benchgen::Shape winIni = Groups(1, 1);
    winIni.winIniBytes = BigWinIni;
    Register("setup/win_ini_50MiB", "winini", winIni, Program::Setup, 1);
    auto tumbrelDesk = [](int folders) {
        benchgen::Shape shape;
        shape.tumbrel = true;
        shape.tumbrelFolders = folders;
        shape.tumbrelItems = TumbrelItems;
        return shape;
    };
    for (int folders : {0, 10, 100}) {
        // The per-item figures as at the item counts: the desk without folders before
        // each iteration, 20 pairs at 10 folders.
        const std::optional<Base> base =
            folders == 0 ? std::nullopt : std::optional<Base>(Base{"tumbrel0", tumbrelDesk(0)});
        Register("tumbrel/folders:" + std::to_string(folders), "tumbrel" + std::to_string(folders),
                 tumbrelDesk(folders), Program::Setup, folders == 100 ? 4 : 20, base);
    }

    if (tableOnly) {
        ProgressReporter progress;
        benchmark::RunSpecifiedBenchmarks(&progress);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    PrintTable(quick, bigGroups);
    if (!keep) {
        std::error_code ignored;
        for (const auto& [name, install] : Installations) fs::remove_all(WorkRoot / name, ignored);
        if (madeRoot) fs::remove(WorkRoot, ignored);
    } else {
        std::printf("installations kept in %s\n", WorkRoot.c_str());
    }
    return 0;
}
