// demogen: writes the demo installation.
//
//   demogen OUTDIR [--tumbrel-version 3.2|3.3|3.4]
//
// OUTDIR/c is the C: drive (C:\WINDOWS holds the profiles, the groups and the shell's
// files; C:\TUMBREL the Tumbrel folders), OUTDIR/script.txt the scripted user who keeps
// all three options of the setup. OUTDIR must be absent or empty.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "platform/commandline.h"
#include "tools/demogen/demogen.h"

namespace {

const char* const Usage = "usage: demogen OUTDIR [--tumbrel-version 3.2|3.3|3.4]\n";

int UsageError(const std::string& message) {
    std::cerr << "demogen: " << message << "\n" << Usage;
    return cmdline::kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
    demogen::Options options;
    bool help = false;
    std::string out;
    CLI::App app;
    cmdline::UseConventions(app);
    app.add_flag("-h,--help", help);
    app.add_option("--tumbrel-version", [&options](const CLI::results_t& values) {
        if (!demogen::ParseTumbrelVersion(values.back(), options.tumbrel))
            throw CLI::ValidationError("unknown Tumbrel version " + values.back());
        return true;
    })->type_name("3.2|3.3|3.4");
    app.add_option("OUTDIR", out);
    const std::string usageError = cmdline::Parse(app, argc, argv);
    if (!usageError.empty()) return UsageError(usageError);
    if (help) {
        std::cout << Usage;
        return 0;
    }
    if (out.empty()) return UsageError("no OUTDIR given");
    options.out = out;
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
