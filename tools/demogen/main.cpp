// demogen: writes the demo installation.
//
//   demogen OUTDIR [--tumbrel-version 3.2|3.3|3.4]
//
// OUTDIR/c is the C: drive (C:\WINDOWS holds the profiles, the groups and the shell's
// files; C:\TUMBREL the Tumbrel folders), OUTDIR/script.txt the scripted user who keeps
// all three options of the setup. OUTDIR must be absent or empty.
#include <iostream>
#include <string>

#include "tools/demogen/demogen.h"

namespace {

const char* const Usage = "usage: demogen OUTDIR [--tumbrel-version 3.2|3.3|3.4]\n";

int UsageError(const std::string& message) {
    std::cerr << "demogen: " << message << "\n" << Usage;
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    demogen::Options options;
    bool haveOut = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        } else if (arg == "--tumbrel-version") {
            if (i + 1 >= argc) return UsageError("--tumbrel-version needs 3.2, 3.3 or 3.4");
            if (!demogen::ParseTumbrelVersion(argv[++i], options.tumbrel))
                return UsageError(std::string("unknown Tumbrel version ") + argv[i]);
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else if (haveOut) {
            return UsageError("only one OUTDIR");
        } else {
            options.out = arg;
            haveOut = true;
        }
    }
    if (!haveOut) return UsageError("no OUTDIR given");
    std::string error;
    if (!demogen::Generate(options, error)) {
        std::cerr << "demogen: " << error << "\n";
        return 73;
    }
    std::cout << "demo installation in " << options.out.string() << " (C: drive "
              << (options.out / "c").string() << ", script "
              << (options.out / "script.txt").string() << ")\n";
    return 0;
}
