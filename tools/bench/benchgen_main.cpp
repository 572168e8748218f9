// benchgen: writes one synthetic installation of the benchmarks, for runs by hand
// (strace, perf) with the setup or the floor program.
//
//   benchgen OUTDIR [--groups N] [--items M] [--huge-icon-group] [--tumbrel-folders F]
//                   [--win-ini-bytes B]
//
// Then: trksetup --drive C=OUTDIR/c --drive A=OUTDIR/a --script OUTDIR/script.txt
//       trkfloor OUTDIR/floor.txt
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/bench/benchgen.h"

namespace {

const char* const Usage =
    "usage: benchgen OUTDIR [--groups N] [--items M] [--huge-icon-group] "
    "[--tumbrel-folders F] [--win-ini-bytes B]\n";

// Returns the exit status so that main can report and leave in one statement; 64 marks a bad
// command line, 73 a failed Generate.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "benchgen: %s\n%s", message.c_str(), Usage);
    return 64;
}

// The whole text must be a decimal number of zero or more: "12x", "" and "-1" fail. strtol clamps
// a number too large for long, and that passes.
bool Number(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchgen::Shape shape;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long value = 0;
        if (arg == "--huge-icon-group") {
            shape.hugeIconGroup = true;
        } else if (arg == "--groups" || arg == "--items" || arg == "--tumbrel-folders" ||
                   arg == "--win-ini-bytes") {
            // The index moves past the number only once it has parsed, so the next round starts at
            // the following option.
            if (i + 1 >= argc || !Number(argv[i + 1], value))
                return UsageError(arg + " needs a number");
            ++i;
            if (arg == "--groups") shape.groups = static_cast<int>(value);
            if (arg == "--items") shape.itemsPerGroup = static_cast<int>(value);
            // Giving the option turns the desk on even with 0 folders. The items per folder have
            // no option and keep the default of Shape, 50.
            if (arg == "--tumbrel-folders") {
                shape.tumbrel = true;
                shape.tumbrelFolders = static_cast<int>(value);
            }
            if (arg == "--win-ini-bytes") shape.winIniBytes = static_cast<size_t>(value);
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg.empty() || arg[0] == '-' || !out.empty()) {
            // Also reached by a second directory, so exactly one OUTDIR is taken, before or after
            // the options; one beginning with a dash has to be written as ./-name.
            return UsageError("unexpected argument " + arg);
        } else {
            out = arg;
        }
    }
    if (out.empty()) return UsageError("no OUTDIR given");
    benchgen::Installation install;
    std::string error;
    // The distribution folder is fixed at build time by the macro TRK_DIST_DIR.
    if (!benchgen::Generate(out, shape, TRK_DIST_DIR, install, error)) {
        std::fprintf(stderr, "benchgen: %s\n", error.c_str());
        return 73;
    }
    return 0;
}
