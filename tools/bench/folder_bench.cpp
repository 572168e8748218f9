// Cost of the folder store's file operations against the size of the data directory:
// the search for a free folder name, an existence test and an append, each with 10 and
// with 10 000 other files in the directory. The costs should not grow with the count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "folderfile/folderfile.h"
#include "platform/winapi.h"
#include "task/task.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;

// The test kit's installation whose data directory C:\DATA holds `files` files that are
// not folder files.
class Installation : public testkit::TempInstall {
public:
    explicit Installation(int files) {
        fs::create_directories(data());
        for (int i = 0; i < files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%07d.DAT", i);
            std::ofstream(data() / name) << "x";
        }
        std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "C:\\DATA\\");
        std::snprintf(Task.WorkHeader.Title, sizeof Task.WorkHeader.Title, "Bench");
    }
    fs::path data() const { return driveC / "DATA"; }
};

// Removes the folder files behind the host layer's back (it has no delete call), then
// lets the directory's index settle outside the measured time: a change made by
// another process counts as unsure for 50 ms and is rescanned, so wait, then look once.
void RemoveFolderFiles(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("FLD", 0) == 0 || name.rfind("fld", 0) == 0) fs::remove(entry.path());
    }
    usleep(60000);
    OFSTRUCT record;
    OpenFile("C:\\DATA\\F0000000.DAT", &record, OF_EXIST);
}

// One CreateFolderFile: the search from 0000 (free at once), the creation, the header
// and the [Folder List] entry. The file made is removed between iterations.
void BM_CreateFolderFile(benchmark::State& state) {
    Installation install(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(CreateFolderFile());
        state.PauseTiming();
        RemoveFolderFiles(install.data());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateFolderFile)->Arg(10)->Arg(10000)->Iterations(40);

// The existence test of the name search, for a name present and a name absent.
void BM_ExistenceTest(benchmark::State& state) {
    Installation install(static_cast<int>(state.range(0)));
    OFSTRUCT record;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OpenFile("C:\\DATA\\F0000005.DAT", &record, OF_EXIST));
        benchmark::DoNotOptimize(OpenFile("C:\\DATA\\fld0000.fl1", &record, OF_EXIST));
    }
}
BENCHMARK(BM_ExistenceTest)->Arg(10)->Arg(10000);

// One AppendFolderItem to a folder file of the data directory.
void BM_AppendFolderItem(benchmark::State& state) {
    Installation install(static_cast<int>(state.range(0)));
    CreateFolderFile();
    const std::string path = Task.NewFolderPath;
    int appended = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(AppendFolderItem(path.c_str()));
        if (++appended == 20000) {  // keep the file from growing without end
            state.PauseTiming();
            RemoveFolderFiles(install.data());
            CreateFolderFile();
            appended = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_AppendFolderItem)->Arg(10)->Arg(10000);

}  // namespace
