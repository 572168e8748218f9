// Cost of the host layer's name lookups against the size of the directory: an existence
// test of a name present (in another case), one of a name absent, and an append to a
// file, with 10 and with 10 000 files in the directory. The cost should not grow with
// the count: the directory's name index is kept, not scanned at each lookup.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace {

void BM_LookupsAndAppend(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    testkit::TempInstall install;
    DosCreateDirectory("C:\\DATA");
    char name[64];
    OFSTRUCT record;
    for (int i = 0; i < files; ++i) {
        std::snprintf(name, sizeof name, "C:\\DATA\\FLD%04d.FL1", i);
        _lclose(OpenFile(name, &record, OF_CREATE));
    }
    int round = 0;
    for (auto _ : state) {
        std::snprintf(name, sizeof name, "c:\\data\\fld%04d.fl1", round % files);
        benchmark::DoNotOptimize(testkit::DosFileExists(name));
        std::snprintf(name, sizeof name, "C:\\DATA\\NONE%04d.FL1", round % 10000);
        benchmark::DoNotOptimize(testkit::DosFileExists(name));
        const HFILE file = OpenFile("C:\\DATA\\FLD0000.FL1", &record, OF_WRITE | OF_SHARE_EXCLUSIVE);
        _llseek(file, 0, FILE_END);
        _lwrite(file, "x", 1);
        _lclose(file);
        ++round;
    }
}
BENCHMARK(BM_LookupsAndAppend)->Arg(10)->Arg(10000);

}  // namespace
