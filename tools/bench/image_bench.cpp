// Image drives against folder drives: the built trksetup run (a child process, the demo's
// scripted user) on the demo installation's C: drive as a folder copy and as partition 1
// of an MBR disk image. Each iteration starts from a fresh copy or image (not timed) and
// times the run from fork to wait. On an image the first run reads the volume into its
// cache; a run whose cache is ready (a dry run before it, not timed) does not. The goal:
// a run on an image takes at most twice its time on a folder plus one second.
//
//   trk_image_bench [--files N] [benchmark options]
//
// --files N adds N files of 4 KiB to C:\WINDOWS\SYSTEM (default 0), to see the cost of
// reading a larger volume. At the end one table sets the figures beside the goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/demogen/demogen.h"
#include "tools/mkimage/mkimage.h"

namespace {

namespace fs = std::filesystem;

fs::path Work;
fs::path Pristine;  // the demo's C: drive
std::string Script;
std::map<std::string, double> Best;  // benchmark -> fastest iteration, seconds

// Runs the built program to its end; its wall time in seconds, or a negative number when
// it did not end with status 0.
double Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {TRK_SETUP_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const int log = open((Work / "run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 1);
        dup2(log, 2);
        unsetenv("DISPLAY");
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

std::vector<std::string> SetupOn(const std::string& drive) {
    return {"--drive", "C=" + drive, "--drive", "A=" TRK_DIST_DIR, "--script", Script};
}

enum class Drive { Folder, ImageFirstRun, ImageCacheReady };

void Measure(benchmark::State& state, const std::string& name, Drive kind) {
    const fs::path folder = Work / "folder";
    const fs::path image = Work / "disk.img";
    double best = 1e9;
    for (auto _ : state) {
        std::error_code ignored;
        std::string drive, error;
        if (kind == Drive::Folder) {
            fs::remove_all(folder, ignored);
            fs::copy(Pristine, folder, fs::copy_options::recursive);
            drive = folder.string();
        } else {
            fs::remove_all(Work / ".disk.img.trksetup", ignored);
            mkimage::Options options;
            options.out = image;
            options.volumes = {mkimage::Volume{16, 65536, Pristine}};
            options.partitioned = true;
            if (!mkimage::Make(options, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            drive = image.string();
            if (kind == Drive::ImageCacheReady) {
                std::vector<std::string> dry = SetupOn(drive);
                dry.push_back("--dry-run");
                if (Run(dry) < 0) {
                    state.SkipWithError("the dry run before the run failed");
                    return;
                }
            }
        }
        const double seconds = Run(SetupOn(drive));
        if (seconds < 0) {
            state.SkipWithError("the setup did not end with status 0 (see run.log)");
            return;
        }
        state.SetIterationTime(seconds);
        best = std::min(best, seconds);
    }
    // The run made the data directory on the drive, as on a folder.
    const fs::path made = kind == Drive::Folder ? folder / "TROSK" / "ZEZIZEDO.FL1"
                                                : Work / ".disk.img.trksetup" / "p1" / "drive" /
                                                      "TROSK" / "ZEZIZEDO.FL1";
    if (!fs::exists(made)) {
        state.SkipWithError("the run left no C:\\TROSK\\ZEZIZEDO.FL1");
        return;
    }
    Best[name] = best;
}

void Register(const std::string& name, Drive kind) {
    benchmark::RegisterBenchmark(
        name.c_str(), [name, kind](benchmark::State& state) { Measure(state, name, kind); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
}

}  // namespace

int main(int argc, char** argv) {
    int files = 0;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc)
            files = std::atoi(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 64;

    std::string pattern = (fs::temp_directory_path() / "trk-image-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    Work = pattern;
    demogen::Options demo;
    demo.out = Work / "demo";
    std::string error;
    if (!demogen::Generate(demo, error)) {
        std::fprintf(stderr, "trk_image_bench: %s\n", error.c_str());
        return 1;
    }
    Pristine = demo.out / "c";
    Script = (demo.out / "script.txt").string();
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%07d.DAT", i);
        FILE* out = std::fopen((Pristine / "WINDOWS" / "SYSTEM" / name).c_str(), "wb");
        if (out == nullptr) return 1;
        std::fputs(std::string(4096, 'x').c_str(), out);
        std::fclose(out);
    }

    Register("folder", Drive::Folder);
    Register("image/first-run", Drive::ImageFirstRun);
    Register("image/cache-ready", Drive::ImageCacheReady);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (Best.count("folder") != 0) {
        const double folder = Best["folder"];
        const double goal = 2 * folder + 1;
        std::printf("\n%-20s %10s %10s %8s\n", "demo installation", "fastest", "goal", "met");
        std::printf("%-20s %8.0fms %10s %8s\n", "folder", folder * 1000, "", "");
        for (const char* name : {"image/first-run", "image/cache-ready"}) {
            if (Best.count(name) == 0) continue;
            std::printf("%-20s %8.0fms %8.0fms %8s\n", name, Best[name] * 1000, goal * 1000,
                        Best[name] <= goal ? "yes" : "NO");
        }
        std::printf("(%d extra files of 4 KiB; goal: twice the folder's time plus one second)\n",
                    files);
    }
    std::error_code ignored;
    fs::remove_all(Work, ignored);
    return 0;
}
