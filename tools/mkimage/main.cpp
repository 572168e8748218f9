// mkimage: writes a FAT disk image filled from a host folder.
//
//   mkimage OUT [--fat 12|16|32] [--size KIB] [--from DIR] [--mbr] [--vhd]
//
// One volume of KIB KiB (default 16384) that fills OUT, or with --mbr a disk whose one
// partition holds it (at 1 MiB); --vhd appends a fixed VHD's footer.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "platform/commandline.h"
#include "tools/mkimage/mkimage.h"

int main(int argc, char** argv) {
    mkimage::Options options;
    mkimage::Volume volume;
    std::string out, from;
    bool help = false;
    CLI::App app;
    cmdline::UseConventions(app);
    app.add_flag("-h,--help", help);
    app.add_option("OUT", out);
    app.add_option("--fat", volume.fatBits)->check(CLI::IsMember({12, 16, 32}));
    app.add_option("--size", volume.sizeKiB)->check(CLI::Range(64ULL, 4ULL << 20));
    app.add_option("--from", from);
    app.add_flag("--mbr", options.partitioned);
    app.add_flag("--vhd", options.vhd);
    const char* usage = "usage: mkimage OUT [--fat 12|16|32] [--size KIB] [--from DIR] [--mbr] [--vhd]\n";
    std::string error = cmdline::Parse(app, argc, argv);
    if (error.empty() && !help && out.empty()) error = "no OUT given";
    if (!error.empty()) {
        std::cerr << "mkimage: " << error << "\n" << usage;
        return cmdline::kUsageStatus;
    }
    if (help) {
        std::cout << usage;
        return 0;
    }
    options.out = out;
    volume.from = from;
    options.volumes = {volume};
    if (!mkimage::Make(options, error)) {
        std::cerr << "mkimage: " << error << "\n";
        return 73;
    }
    return 0;
}
