// mkimage: writes a FAT disk image filled from a host folder, or copies one out.
//
//   mkimage OUT [--fat 12|16|32] [--size KIB] [--from DIR] [--mbr] [--vhd]
//   mkimage --extract IMAGE[@N] DIR
//
// One volume of KIB KiB (default 16384) that fills OUT, or with --mbr a disk whose one
// partition holds it (at 1 MiB); --vhd appends a fixed VHD's footer. --extract copies the
// files of an image's volume (as trksetup finds it: IMAGE@N is partition N) into DIR.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "platform/commandline.h"
#include "platform/host/imagedrive.h"
#include "tools/mkimage/mkimage.h"

namespace {

// Finds the volume through a descriptor of its own, then lets CopyOut open the image again by
// name. The result is the exit status: 66 when the image cannot be opened, 65 when no volume is
// found or the copy fails.
int Extract(const std::string& imageArg, const std::string& folder) {
    std::string file;
    int partition = 0;
    host::SplitImageSpec(imageArg, file, partition);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The order matters: fstat is skipped when open failed. A negative partition number is turned
    // away here too, before it reaches the volume search.
    if (fd < 0 || fstat(fd, &st) != 0 || partition < 0) {
        std::cerr << "mkimage: cannot read the image " << imageArg << "\n";
        return 66;
    }
    host::ImageVolume volume;
    std::string why = host::FindImageVolume(
        [fd](unsigned long long offset, unsigned char* data, size_t size) {
            // A short read counts as a failure, so a request that runs past the end of the image
            // is refused and not half filled.
            return pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        },
        static_cast<unsigned long long>(st.st_size), partition, volume);
    close(fd);
    // CopyOut runs only when the search gave no reason against it, and it leaves its own reason in
    // why, which the next line prefixes.
    if (why.empty() && !mkimage::CopyOut(file, volume.offset, folder, why))
        why = "cannot copy it out: " + why;
    if (why.empty()) return 0;
    std::cerr << "mkimage: " << imageArg << ": " << why << "\n";
    return 65;
}

}  // namespace

// Parses into locals first and settles the cases in a fixed order: version, extraction, missing
// OUT, errors, help, and last the making of an image.
int main(int argc, char** argv) {
    mkimage::Options options;
    mkimage::Volume volume;
    std::string out, from;
    std::vector<std::string> extract;
    bool help = false, version = false;
    CLI::App app;
    cmdline::UseConventions(app);
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_option("OUT", out);
    app.add_option("--fat", volume.fatBits)->check(CLI::IsMember({12, 16, 32}));
    // Bounds in KiB: 64 KiB up to 4 << 20 = 4194304 KiB, which is 4 GiB.
    app.add_option("--size", volume.sizeKiB)->check(CLI::Range(64ULL, 4ULL << 20));
    app.add_option("--from", from);
    app.add_flag("--mbr", options.partitioned);
    app.add_flag("--vhd", options.vhd);
    // Exactly two values are required, so a non-empty extract has both the image and the folder at
    // indexes 0 and 1.
    app.add_option("--extract", extract)->expected(2)->type_name("IMAGE[@N] DIR");
    const char* usage =
        "Usage: mkimage OUT [--fat 12|16|32] [--size KIB] [--from DIR] [--mbr] [--vhd]\n"
        "  or:  mkimage --extract IMAGE[@N] DIR\n";
    const char* more =
        "Writes a FAT disk image as emulators keep it, filled from a host folder, or\n"
        "copies the files of an image's volume out (through mkfs.fat and mtools).\n"
        "\n"
        "  --fat 12|16|32       the FAT type (default 16)\n"
        "  --size KIB           the volume's size in KiB (default 16384)\n"
        "  --from DIR           copy the files and folders of DIR into the volume\n"
        "  --mbr                a disk with an MBR whose partition 1 (at 1 MiB) holds\n"
        "                       the volume, instead of a volume that fills OUT\n"
        "  --vhd                append a fixed VHD's footer\n"
        "  --extract IMAGE[@N] DIR\n"
        "                       copy the files of the volume of IMAGE (partition N) into\n"
        "                       DIR\n"
        "  -h, --help           show this help and exit\n"
        "  --version            show the version and exit\n"
        "\n"
        "Exit status: 0 when done, 64 for a usage error, 65 for an image whose volume\n"
        "cannot be read, 66 for an image that cannot be opened, 73 when the image cannot\n"
        "be written.\n";
    std::string error = cmdline::Parse(app, argc, argv);
    // Comes before the check for OUT, so that --version works alone; it also wins over --help.
    if (error.empty() && version) {
        std::cout << "mkimage " << TRK_VERSION << "\n";
        return 0;
    }
    // With --help the extraction is skipped and the usage is shown instead.
    if (error.empty() && !help && !extract.empty()) {
        if (!out.empty())
            error = "--extract takes no OUT";
        else
            return Extract(extract[0], extract[1]);
    }
    // A missing OUT is an error only without --help. An error set above by --extract is kept.
    if (error.empty() && !help && out.empty()) error = "no OUT given";
    if (!error.empty()) {
        std::cerr << "mkimage: " << error << "\n" << usage;
        return cmdline::kUsageStatus;
    }
    if (help) {
        std::cout << usage << "\n" << more;
        return 0;
    }
    // The volume is copied into the options, so this has to wait until parsing has filled in its
    // type and size. main makes a single volume; with --mbr it becomes partition 1.
    options.out = out;
    volume.from = from;
    options.volumes = {volume};
    // The error string is empty again by now, and Make fills it on failure. Its failures share
    // status 73, whichever step stopped.
    if (!mkimage::Make(options, error)) {
        std::cerr << "mkimage: " << error << "\n";
        return 73;
    }
    return 0;
}
