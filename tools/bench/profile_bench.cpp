// Cost of the profile calls against the size of the profile: reads served from the
// cached file and atomic writes, for a profile of 10 and one of 5000 keys.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace {

// BIG.INI in the Windows directory with `keys` keys in its section [Big], read once and
// left until it is older than the window in which a fresh file is read again.
void WriteBigProfile(const testkit::TempInstall& install, int keys) {
    std::string bytes = "[Big]\r\n";
    for (int i = 0; i < keys; ++i) {
        bytes += "key" + std::to_string(i) + "=value " + std::to_string(i) + "\r\n";
    }
    install.write("c/WINDOWS/BIG.INI", bytes);
    char buffer[64];
    GetPrivateProfileString("Big", "key0", "", buffer, sizeof buffer, "big.ini");
    usleep(100000);
}

void BM_ProfileRead(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    testkit::TempInstall install;
    WriteBigProfile(install, keys);
    char buffer[64];
    int round = 0;
    for (auto _ : state) {
        const std::string key = "key" + std::to_string(round++ % keys);
        benchmark::DoNotOptimize(
            GetPrivateProfileString("Big", key.c_str(), "", buffer, sizeof buffer, "big.ini"));
    }
}
BENCHMARK(BM_ProfileRead)->Arg(10)->Arg(5000);

void BM_ProfileWrite(benchmark::State& state) {
    testkit::TempInstall install;
    WriteBigProfile(install, static_cast<int>(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(WritePrivateProfileString(
            "Big", "key1", std::to_string(round++).c_str(), "big.ini"));
    }
}
BENCHMARK(BM_ProfileWrite)->Arg(10)->Arg(5000);

}  // namespace
