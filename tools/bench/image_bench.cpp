// Image drives against folder drives: the built trksetup run (a child process, the demo's
// scripted user) on the demo installation's C: drive as a folder copy and as partition 1
// of an MBR disk image. Each iteration starts from a fresh copy or image (not timed) and
// times the run from fork to its end. At the end one table sets the figures beside their
// goals.
//
//   trk_image_bench [--quick] [--table-only] [--files N] [benchmark options]
//
// The demo alone: a 64 MiB FAT16 image, first run and with its cache ready (a dry run
// before it, not timed), against the folder; goal: twice the folder's time plus one
// second. --files N adds N files of 4 KiB to its C:\WINDOWS\SYSTEM (default 0).
//
// The 1 GiB case (left out with --quick): a FAT32 disk image of 1 GiB holding the demo
// and 600 MiB in 1,200 other files (C:\DATA\D00 ... D11), made once, copied for each
// iteration (cp --reflink=auto --sparse=always, not timed). Each iteration runs the setup
// twice on the copy (first run, second run), a hard link to the image made elsewhere
// before; the same two runs on a folder holding the same files, and the first run on a
// 64 MiB FAT32 image holding the demo alone, are set against them. What is measured is
// what a user sees: the exit status, the image and its link read through mtools, the
// files beside the image, and what the kernel counted for the child.
//
// --table-only reports each benchmark in one line on stderr instead of Google Benchmark's
// table on stdout, which then holds the figures' table alone. TRK_BENCH_DIR chooses the
// folder the work folder is made in (default: the temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/bench/figuretable.h"
#include "tools/demogen/demogen.h"
#include "tools/mkimage/mkimage.h"

namespace {

namespace fs = std::filesystem;

constexpr double MiB = 1024.0 * 1024.0;
// The 1 GiB image: one partition at 1 MiB that fills the rest of the file.
constexpr unsigned long long BigVolumeKiB = 1024 * 1024 - 1024;
constexpr unsigned long long SmallVolumeKiB = 64 * 1024 - 1024;
constexpr int FillerFolders = 12;
constexpr int FillerFiles = 1200;  // 600 MiB: sizes 64 KiB apart around 512 KiB
constexpr double KeptGoal = 16 * MiB;
constexpr double WrittenGoal = 64 * MiB;

fs::path Work;
fs::path Pristine;      // the demo's C: drive
fs::path Filler;        // the 600 MiB of other files: Filler/DATA/Dnn/Fnnnn.DAT
fs::path BigPristine;   // the 1 GiB image as made
fs::path SmallPristine; // the 64 MiB FAT32 image holding the demo alone
std::string Script;       // the demo's scripted user
std::string SecondScript; // the same user on an installation set up before

// What the kernel counted for one run of the child (and the children it waited for).
struct ChildRun {
    double seconds = -1;  // fork to exit; < 0 when it did not end with status 0
    bool io = false;      // /proc/<pid>/io could be read
    double writeBytes = 0, wchar = 0, rchar = 0;
    double oublockBytes = 0;  // ru_oublock * 512, the same count as write_bytes
};

// Figures of one benchmark over its iterations.
struct Figures {
    int runs = 0;
    double best = 0;                    // the fastest first run
    double writeBytes = 0, wchar = 0, rchar = 0;  // the largest of the iterations
    int secondRuns = 0;
    double secondBest = 0;
    double secondWriteBytes = 0;
    double keptBlocks = 0, keptApparent = 0;  // beside the image after the first run
    double imageBlocksBefore = 0, imageBlocksAfter = 0;
    bool fromRusage = false;  // /proc/<pid>/io was unreadable: write_bytes from ru_oublock
    bool linkSaw = true;  // every iteration's hard link showed the run's result
    int linkChecks = 0;
};
std::map<std::string, Figures> Results;

std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string FirstLines(const fs::path& log) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str().substr(0, 300);
    std::replace(all.begin(), all.end(), '\n', ' ');
    return all;
}

bool ReadIo(pid_t pid, ChildRun& run) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long value = 0;
    int seen = 0;
    while (in >> key >> value) {
        if (key == "rchar:") run.rchar = static_cast<double>(value), ++seen;
        if (key == "wchar:") run.wchar = static_cast<double>(value), ++seen;
        if (key == "write_bytes:") run.writeBytes = static_cast<double>(value), ++seen;
    }
    return seen == 3;
}

// Runs the built program to its end. Its I/O counters are read from /proc/<pid>/io while
// it is a zombie (waitid with WNOWAIT): then they hold the whole process and the children
// it waited for (mtools), and nothing of the benchmark. wait4 then reaps it; its
// ru_oublock stands in where /proc cannot be read.
ChildRun Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {TRK_SETUP_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ChildRun run;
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
    if (child < 0) return run;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) return run;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.io = ReadIo(child, run);
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) return run;
    run.oublockBytes = static_cast<double>(usage.ru_oublock) * 512;
    if (!run.io) run.writeBytes = run.oublockBytes;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run.seconds = seconds;
    return run;
}

std::vector<std::string> SetupOn(const std::string& drive, const std::string& script) {
    return {"--drive", "C=" + drive, "--drive", "A=" TRK_DIST_DIR, "--script", script};
}

// A command of ours on paths of ours (the work folder).
bool Command(const std::vector<std::string>& argv, std::string& error) {
    std::string output;
    return mkimage::Run(argv, output, error);
}

// The bytes of a file of the image's volume at `offset`, read through mtools (the image
// handed over as a descriptor); false when mtools finds no such file.
bool ReadFromImage(const fs::path& image, unsigned long long offset, const std::string& dosPath,
                   std::string& bytes) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string error;
    const bool ok = mkimage::Run({"mtype", "-i", "/proc/self/fd/" + std::to_string(fd) + "@@" +
                                                     std::to_string(offset),
                                  "::" + dosPath},
                                 bytes, error, {fd});
    close(fd);
    return ok;
}

// Disk usage (st_blocks * 512) and apparent size of everything in `folder` but the entry
// `except`, links not followed, as du counts them.
void UsageOf(const fs::path& folder, const fs::path& except, double& blocks, double& apparent) {
    blocks = apparent = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path() == except) continue;
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        blocks += static_cast<double>(st.st_blocks) * 512;
        apparent += static_cast<double>(st.st_size);
    }
}

double BlocksOf(const fs::path& file) {
    struct stat st {};
    return lstat(file.c_str(), &st) == 0 ? static_cast<double>(st.st_blocks) * 512 : 0;
}

// ---- the installations ------------------------------------------------------------------

// 1,200 files of deterministic, incompressible bytes (xorshift, seeded by the file's
// number), 64 KiB to 960 KiB, 600 MiB in all, in twelve folders.
bool MakeFiller(const fs::path& root, std::string& error) {
    std::vector<uint64_t> words;
    for (int i = 0; i < FillerFiles; ++i) {
        const fs::path folder = root / "DATA" / Format("D%02d", i % FillerFolders);
        std::error_code ec;
        fs::create_directories(folder, ec);
        const size_t bytes = (512 + static_cast<size_t>(i % 15 - 7) * 64) * 1024;
        words.resize(bytes / 8);
        uint64_t x = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(i + 1);
        for (uint64_t& word : words) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const fs::path file = folder / Format("F%04d.DAT", i);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && write(fd, words.data(), bytes) == static_cast<ssize_t>(bytes);
        if (fd >= 0) close(fd);
        if (!ok) {
            error = "cannot write " + file.string();
            return false;
        }
    }
    return true;
}

// A folder holding the demo and, hard-linked, the other files (the run never writes them).
bool MakeBigFolder(const fs::path& folder, std::string& error) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::copy(Pristine, folder, fs::copy_options::recursive, ec);
    if (!ec) fs::copy(Filler, folder, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (ec) error = "cannot make " + folder.string() + ": " + ec.message();
    return !ec;
}

mkimage::Options ImageOptions(const fs::path& out, int fatBits, unsigned long long kib,
                              const fs::path& from) {
    mkimage::Options options;
    options.out = out;
    options.volumes = {mkimage::Volume{fatBits, kib, from}};
    options.partitioned = true;
    return options;
}

// A fresh copy of an image in a folder of its own (what lay there before removed).
bool FreshCopy(const fs::path& from, const fs::path& folder, fs::path& image, std::string& error) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    image = folder / "disk.img";
    if (!Command({"cp", "--reflink=auto", "--sparse=always", from.string(), image.string()}, error))
        return false;
    // Flushed here, so that the run's own flushes do not write the copy out in its time.
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) error = "cannot flush " + image.string();
    return ok;
}

// Flushes the file system of the work folder (what the benchmark itself wrote).
void FlushWork() {
    const int fd = open(Work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

// ---- the demo alone: folder, image first run, image with its cache ready ---------------

enum class Drive { Folder, ImageFirstRun, ImageCacheReady };

void MeasureDemo(benchmark::State& state, const std::string& name, Drive kind) {
    const fs::path folder = Work / "folder";
    const fs::path image = Work / "disk.img";
    Figures figures;
    for (auto _ : state) {
        std::error_code ignored;
        std::string drive, error;
        if (kind == Drive::Folder) {
            fs::remove_all(folder, ignored);
            fs::copy(Pristine, folder, fs::copy_options::recursive);
            drive = folder.string();
        } else {
            fs::remove_all(Work / ".disk.img.trksetup", ignored);
            if (!mkimage::Make(ImageOptions(image, 16, 65536, Pristine), error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            drive = image.string();
            if (kind == Drive::ImageCacheReady) {
                std::vector<std::string> dry = SetupOn(drive, Script);
                dry.push_back("--dry-run");
                if (Run(dry).seconds < 0) {
                    state.SkipWithError("the dry run before the run failed");
                    return;
                }
            }
        }
        const ChildRun run = Run(SetupOn(drive, Script));
        if (run.seconds < 0) {
            state.SkipWithError(("the setup did not end with status 0: " + FirstLines(Work / "run.log")).c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        figures.best = figures.runs == 0 ? run.seconds : std::min(figures.best, run.seconds);
        ++figures.runs;
    }
    // The run made the data directory on the drive.
    std::string bytes;
    const bool made =
        kind == Drive::Folder
            ? fs::exists(folder / "TROSK" / "ZEZIZEDO.FL1")
            : ReadFromImage(image, mkimage::PartitionOffset(ImageOptions(image, 16, 65536, {}), 1),
                            "/TROSK/ZEZIZEDO.FL1", bytes) && !bytes.empty();
    if (!made) {
        state.SkipWithError("the run left no C:\\TROSK\\ZEZIZEDO.FL1");
        return;
    }
    Results[name] = figures;
}

// ---- the 1 GiB case ----------------------------------------------------------------------

enum class Big { Folder, Image, SmallImage };

void MeasureBig(benchmark::State& state, const std::string& name, Big kind) {
    const fs::path folder =
        Work / (kind == Big::Folder ? "big-folder" : kind == Big::Image ? "image" : "image-64MiB");
    const fs::path linkFolder = Work / "link";
    const fs::path link = linkFolder / "disk.img";
    const unsigned long long offset =
        mkimage::PartitionOffset(ImageOptions({}, 32, BigVolumeKiB, {}), 1);
    Figures figures;
    fs::path image;
    for (auto _ : state) {
        std::string error;
        std::error_code ec;
        std::string drive;
        if (kind == Big::Folder) {
            if (!MakeBigFolder(folder, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            drive = folder.string();
        } else {
            if (!FreshCopy(kind == Big::Image ? BigPristine : SmallPristine, folder, image, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            if (kind == Big::Image) {
                fs::remove_all(linkFolder, ec);
                fs::create_directories(linkFolder, ec);
                fs::create_hard_link(image, link, ec);
                if (ec) {
                    state.SkipWithError(("cannot link the image: " + ec.message()).c_str());
                    return;
                }
                figures.imageBlocksBefore = BlocksOf(image);
            }
            drive = image.string();
        }
        const ChildRun first = Run(SetupOn(drive, Script));
        if (first.seconds < 0) {
            state.SkipWithError(("the first run did not end with status 0: " + FirstLines(Work / "run.log")).c_str());
            return;
        }
        state.SetIterationTime(first.seconds);
        figures.best = figures.runs == 0 ? first.seconds : std::min(figures.best, first.seconds);
        ++figures.runs;
        figures.writeBytes = std::max(figures.writeBytes, first.writeBytes);
        figures.wchar = std::max(figures.wchar, first.wchar);
        figures.rchar = std::max(figures.rchar, first.rchar);
        figures.fromRusage = figures.fromRusage || !first.io;
        std::string result;
        if (kind == Big::Folder) {
            if (!fs::exists(folder / "TROSK" / "ZEZIZEDO.FL1")) {
                state.SkipWithError("the first run left no C:\\TROSK\\ZEZIZEDO.FL1");
                return;
            }
        } else {
            if (!ReadFromImage(image, offset, "/TROSK/ZEZIZEDO.FL1", result) || result.empty()) {
                state.SkipWithError("the image holds no C:\\TROSK\\ZEZIZEDO.FL1 after the first run");
                return;
            }
        }
        if (kind == Big::SmallImage) continue;
        if (kind == Big::Image) {
            double blocks = 0, apparent = 0;
            UsageOf(folder, image, blocks, apparent);
            figures.keptBlocks = std::max(figures.keptBlocks, blocks);
            figures.keptApparent = std::max(figures.keptApparent, apparent);
            figures.imageBlocksAfter = BlocksOf(image);
            std::string seen;
            figures.linkSaw = figures.linkSaw && ReadFromImage(link, offset, "/TROSK/ZEZIZEDO.FL1", seen) &&
                              seen == result;
            ++figures.linkChecks;
        }
        const ChildRun second = Run(SetupOn(drive, SecondScript));
        if (second.seconds < 0) {
            state.SkipWithError(("the second run did not end with status 0: " + FirstLines(Work / "run.log")).c_str());
            return;
        }
        figures.secondBest =
            figures.secondRuns == 0 ? second.seconds : std::min(figures.secondBest, second.seconds);
        ++figures.secondRuns;
        figures.secondWriteBytes = std::max(figures.secondWriteBytes, second.writeBytes);
    }
    Results[name] = figures;
}

// fsck.fat -n of the last iteration's 1 GiB image, after its two runs.
std::string CheckBigImage() {
    const fs::path image = Work / "image" / "disk.img";
    if (Results.count("1GiB/image") == 0 || !fs::exists(image)) return "";
    const mkimage::Options options = ImageOptions(image, 32, BigVolumeKiB, {});
    std::string report;
    if (mkimage::CheckVolume(image, mkimage::PartitionOffset(options, 1), BigVolumeKiB * 1024, report))
        return "yes";
    return "no (" + report + ")";
}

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

// ---- the table --------------------------------------------------------------------------

using bench::Row;

const Figures* Find(const std::string& name) {
    const auto it = Results.find(name);
    return it == Results.end() || it->second.runs == 0 ? nullptr : &it->second;
}

std::string Ms(double seconds) { return Format("%.0f ms", seconds * 1e3); }
std::string Mb(double bytes) { return Format("%.1f MiB", bytes / MiB); }
std::string Met(bool met) { return met ? "yes" : "no"; }

void PrintTable(bool quick, int files, const std::string& fsck) {
    std::vector<Row> rows;
    const Figures* folder = Find("folder");
    for (const char* name : {"image/first-run", "image/cache-ready"}) {
        const Figures* image = Find(name);
        if (folder == nullptr || image == nullptr) continue;
        const double goal = 2 * folder->best + 1;
        rows.push_back({Format("demo, 64 MiB image, %s (folder %s)",
                               std::strcmp(name, "image/first-run") == 0 ? "first run" : "cache ready",
                               Ms(folder->best).c_str()),
                        Ms(image->best), "<= 2x folder + 1 s", Format("%.2fx", image->best / goal),
                        Met(image->best <= goal)});
    }
    const Figures* bigFolder = Find("1GiB/folder");
    const Figures* big = Find("1GiB/image");
    const Figures* small = Find("1GiB/image-64MiB");
    if (big != nullptr && bigFolder != nullptr) {
        const double r = big->best / bigFolder->best;
        rows.push_back({"1 GiB image / folder of its files, first run",
                        Ms(big->best) + " / " + Ms(bigFolder->best), "<= 3x", Format("%.2fx", r),
                        Met(r <= 3)});
    }
    if (big != nullptr && small != nullptr) {
        const double r = big->best / small->best;
        rows.push_back({"1 GiB image / 64 MiB image of the demo, first run",
                        Ms(big->best) + " / " + Ms(small->best), "<= 1.5x", Format("%.2fx", r),
                        Met(r <= 1.5)});
    }
    if (big != nullptr) {
        // Judged on the blocks it takes: the cache's files are sparse stubs of the
        // volume's sizes, so their apparent size holds no data (shown in brackets).
        rows.push_back({"kept beside the 1 GiB image after the run, allocated (apparent)",
                        Mb(big->keptBlocks) + " (" + Mb(big->keptApparent) + ")", "<= 16 MiB",
                        Format("%.2fx", big->keptBlocks / KeptGoal), Met(big->keptBlocks <= KeptGoal)});
        rows.push_back({"written by the first run, write_bytes (wchar)",
                        Mb(big->writeBytes) + " (" + Mb(big->wchar) + ")", "<= 64 MiB",
                        Format("%.2fx", big->writeBytes / WrittenGoal),
                        Met(big->writeBytes <= WrittenGoal)});
        rows.push_back({"read by the first run, rchar", Mb(big->rchar), "-", "-", "-"});
    }
    if (big != nullptr && bigFolder != nullptr && big->secondRuns > 0 && bigFolder->secondRuns > 0) {
        const double r = big->secondBest / bigFolder->secondBest;
        rows.push_back({"second run, 1 GiB image / folder (written)",
                        Ms(big->secondBest) + " / " + Ms(bigFolder->secondBest) + " (" +
                            Mb(big->secondWriteBytes) + ")",
                        "<= 3x", Format("%.2fx", r), Met(r <= 3)});
    }
    if (big != nullptr && big->linkChecks > 0)
        rows.push_back({"a hard link to the image sees the result", big->linkSaw ? "yes" : "no",
                        "yes", "-", Met(big->linkSaw)});
    if (!fsck.empty())
        rows.push_back({"the 1 GiB image passes fsck.fat -n after both runs", fsck, "yes", "-",
                        Met(fsck == "yes")});

    std::printf("\nImage drives%s: fastest run of the iterations; bytes the largest of them\n\n",
                quick ? " (quick: without the 1 GiB case)" : "");
    bench::PrintTable(rows);
    if (files > 0) std::printf("\n(the demo with %d extra files of 4 KiB)\n", files);
    if (big != nullptr && big->fromRusage)
        std::printf("\n/proc/<pid>/io could not be read: write_bytes is ru_oublock x 512, "
                    "wchar and rchar are 0\n");
    if (big != nullptr)
        std::printf("\nthe 1 GiB image file: %s allocated before the run, %s after\n",
                    Mb(big->imageBlocksBefore).c_str(), Mb(big->imageBlocksAfter).c_str());
}

template <typename Measure, typename Kind>
void Register(const std::string& name, Measure measure, Kind kind, int iterations) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [name, measure, kind](benchmark::State& state) {
                                     measure(state, name, kind);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
}

// The demo's user on an installation set up before: the setup first asks whether to
// continue into the data directory that exists; the user answers yes.
std::string SecondRunScript(const std::string& script) {
    std::istringstream in(script);
    std::string out, line;
    bool asked = false;
    while (std::getline(in, line)) {
        if (!asked && line.rfind("answer ok", 0) == 0) {
            out += "answer yes\n";
            asked = true;
        }
        out += line + "\n";
    }
    return out;
}

bool WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    int files = 0;
    bool quick = false, tableOnly = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc)
            files = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--table-only") == 0)
            tableOnly = true;
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 64;

    const char* dir = std::getenv("TRK_BENCH_DIR");
    std::string pattern =
        ((dir != nullptr ? fs::path(dir) : fs::temp_directory_path()) / "trk-image-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    Work = pattern;
    auto fail = [](const std::string& error) {
        std::fprintf(stderr, "trk_image_bench: %s\n", error.c_str());
        std::error_code ignored;
        fs::remove_all(Work, ignored);
        return 1;
    };
    demogen::Options demo;
    demo.out = Work / "demo";
    std::string error;
    if (!demogen::Generate(demo, error)) return fail(error);
    Pristine = demo.out / "c";
    Script = (demo.out / "script.txt").string();
    {
        std::ifstream in(Script, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        SecondScript = (Work / "second-run.txt").string();
        if (!WriteText(SecondScript, SecondRunScript(text.str())))
            return fail("cannot write " + SecondScript);
    }
    for (int i = 0; i < files; ++i) {
        const fs::path file = Pristine / "WINDOWS" / "SYSTEM" / Format("F%07d.DAT", i);
        if (!WriteText(file, std::string(4096, 'x'))) return fail("cannot write " + file.string());
    }

    Register("folder", MeasureDemo, Drive::Folder, 10);
    Register("image/first-run", MeasureDemo, Drive::ImageFirstRun, 10);
    Register("image/cache-ready", MeasureDemo, Drive::ImageCacheReady, 10);
    if (!quick) {
        // Made once: the other files, the demo with them in a 1 GiB image, the demo alone
        // in a 64 MiB one.
        Filler = Work / "filler";
        const fs::path both = Work / "big-pristine";
        BigPristine = Work / "big.img";
        SmallPristine = Work / "small.img";
        std::error_code ec;
        if (!MakeFiller(Filler, error) || !MakeBigFolder(both, error) ||
            !mkimage::Make(ImageOptions(BigPristine, 32, BigVolumeKiB, both), error) ||
            !mkimage::Make(ImageOptions(SmallPristine, 32, SmallVolumeKiB, Pristine), error))
            return fail(error);
        fs::remove_all(both, ec);
        FlushWork();
        Register("1GiB/folder", MeasureBig, Big::Folder, 5);
        Register("1GiB/image-64MiB", MeasureBig, Big::SmallImage, 5);
        Register("1GiB/image", MeasureBig, Big::Image, 5);
    }
    if (tableOnly) {
        ProgressReporter progress;
        benchmark::RunSpecifiedBenchmarks(&progress);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    const std::string fsck = quick ? "" : CheckBigImage();
    PrintTable(quick, files, fsck);
    std::error_code ignored;
    fs::remove_all(Work, ignored);
    return 0;
}
