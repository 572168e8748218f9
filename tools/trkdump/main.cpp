// trkdump: shows what folder files hold.
//
//   trkdump [--json] [--png DIR] FILE...
//       the header and items of each folder file, as text or as JSON; with --png each
//       item's icon is written to DIR as <file>-item<n>.png
//   trkdump --html DATADIR OUT.html [--heading TEXT] [--text FILE]... [--transcript FILE]
//       one HTML page of every folder in DATADIR, the root zezizedo.fl1 first
//   trkdump --drive L=DIR... [--windows PATH] --profile FILE SECTION KEY
//       the value of KEY in [SECTION] of a profile, as the setup reads it
//
// With --drive L=DIR (repeatable) FILE and DATADIR are DOS paths on those drives, found
// as the setup finds them, and given to the page and the output as the host path under
// the drive folder as written (under its cache beside the image for a disk image); the
// current directory is the Windows directory. --dosbox CONF and --wine-prefix DIR take
// the drives of a DOSBox configuration or a Wine prefix, as the setup takes them.
//
// Exit status: 0 when everything read cleanly, 1 when a problem was found (the output
// shows it), 64 for a usage error, 73 when an output file cannot be written.
#include <CLI/CLI.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/commandline.h"
#include "platform/host/drives.h"
#include "platform/host/host.h"
#include "platform/winapi.h"
#include "tools/trkdump/folderdump.h"
#include "tools/trkdump/png.h"
#include "tools/trkdump/report.h"

namespace {

namespace fs = std::filesystem;

const char* const Usage =
    "Usage: trkdump [--json] [--png DIR] FILE...\n"
    "  or:  trkdump --html DATADIR OUT.html [--heading TEXT] [--text FILE]... "
    "[--transcript FILE]\n"
    "  or:  trkdump --drive L=DIR... [--windows PATH] --profile FILE SECTION KEY\n";

// --help: the usage and every option, one line or more each.
const char* const Help =
    "Shows what Trosk Manager folder files hold: the header and items of each FILE as\n"
    "text or JSON, one HTML page of a whole data directory, or a profile value as the\n"
    "setup reads it.\n"
    "\n"
    "  --json               print each folder file as JSON instead of text\n"
    "  --png DIR            write each item's icon as DIR/<file>-item<n>.png\n"
    "  --html DATADIR OUT.html\n"
    "                       write one HTML page of every folder in DATADIR, the root\n"
    "                       zezizedo.fl1 first, icons in a grid, folder links to\n"
    "                       their folders\n"
    "  --heading TEXT       with --html: the page's heading\n"
    "  --text FILE          with --html: show FILE (a profile) after the folders\n"
    "                       (repeatable)\n"
    "  --transcript FILE    with --html: show the messages of the setup's transcript\n"
    "  --drive L=DIR        DOS drive L: is the host folder DIR, or the FAT disk\n"
    "                       image DIR (DIR@N for partition N) (repeatable); FILE,\n"
    "                       DATADIR and the profile are then DOS paths on the drives\n"
    "  --dosbox CONF        the drives that a DOSBox configuration mounts\n"
    "  --wine-prefix DIR    the drives of a Wine prefix\n"
    "  --windows PATH       the Windows directory, where a bare profile name lies\n"
    "                       (default C:\\WINDOWS)\n"
    "  --profile FILE SECTION KEY\n"
    "                       print the value of KEY in [SECTION] of the profile FILE\n"
    "  -h, --help           show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Every drive is only read.\n"
    "\n"
    "Exit status: 0 when everything read cleanly, 1 when a problem was found (the\n"
    "output shows it), 64 for a usage error, 73 when an output file cannot be written.\n";

int UsageError(const std::string& message) {
    std::cerr << "trkdump: " << message << "\n" << Usage;
    return cmdline::kUsageStatus;
}

struct Command {
    bool help = false;
    bool version = false;
    bool json = false;
    std::string pngDir;
    std::vector<std::string> files;
    std::vector<std::string> html;     // DATADIR OUT.html
    std::vector<std::string> texts;
    std::vector<std::string> profile;  // FILE SECTION KEY
    host::HostConfig drives;           // the drive folders as written
    host::DriveOptions sources;        // --dosbox, --wine-prefix
    trkdump::ReportOptions report;
};

void DefineOptions(CLI::App& app, Command& command) {
    cmdline::UseConventions(app);
    app.add_flag("-h,--help", command.help);
    app.add_flag("--version", command.version);
    app.add_flag("--json", command.json);
    app.add_option("--png", command.pngDir);
    app.add_option("--html", command.html)
        ->expected(2)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--heading", command.report.heading);
    app.add_option("--text", command.texts);
    app.add_option("--transcript", command.report.transcript);
    cmdline::AddDriveOption(app, command.drives);
    cmdline::AddDriveSourceOptions(app, command.sources);
    app.add_option("--windows", command.drives.windowsDir);
    app.add_option("--profile", command.profile)
        ->expected(3)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("FILE", command.files);
}

// The host path of a command-line path: without drives the path itself; with drives the
// DOS path resolved through them, under the drive folder as written. Empty when the DOS
// path names no file.
fs::path HostPath(const std::string& path, const host::HostConfig& written) {
    if (written.drives.empty()) return path;
    fs::path resolved;
    if (!host::ResolveDosPath(path, resolved)) return {};
    const bool hasDrive = path.size() >= 2 && path[1] == ':';
    const char letter = static_cast<char>(
        std::toupper(static_cast<unsigned char>(hasDrive ? path[0] : host::Config().currentDir[0])));
    const fs::path below = resolved.lexically_relative(host::Config().drives.at(letter));
    const fs::path folder = written.drives.at(letter);
    return below == "." ? folder : folder / below;
}

int PrintProfileValue(const std::vector<std::string>& profile) {
    std::vector<char> value(64 * 1024);
    GetPrivateProfileString(profile[1].c_str(), profile[2].c_str(), "", value.data(),
                            static_cast<int>(value.size()), profile[0].c_str());
    std::cout << value.data() << "\n";
    return 0;
}

int WriteReport(const Command& command) {
    trkdump::ReportOptions report = command.report;
    report.dataDir = HostPath(command.html[0], command.drives);
    for (const std::string& text : command.texts) report.textFiles.emplace_back(text);
    const std::string& htmlOut = command.html[1];
    std::error_code ec;
    if (report.dataDir.empty() || !fs::is_directory(report.dataDir, ec))
        return UsageError("not a directory: " + command.html[0]);
    trkdump::ReportSummary summary;
    const std::string page = trkdump::BuildReport(report, &summary);
    std::ofstream out(htmlOut, std::ios::binary | std::ios::trunc);
    out << page;
    out.close();
    if (!out) {
        std::cerr << "trkdump: cannot write " << htmlOut << "\n";
        return 73;
    }
    std::cout << htmlOut << ": " << summary.folders << " folders, " << summary.items
              << " items, " << summary.problems << " with problems\n";
    return summary.problems || !summary.rootFound ? 1 : 0;
}

int DumpFolders(const Command& command) {
    const std::string& pngDir = command.pngDir;
    if (!pngDir.empty()) {
        std::error_code ec;
        fs::create_directories(pngDir, ec);
        if (!fs::is_directory(pngDir, ec)) {
            std::cerr << "trkdump: cannot make " << pngDir << "\n";
            return 73;
        }
    }
    std::vector<fs::path> files;
    for (const std::string& file : command.files) {
        files.push_back(HostPath(file, command.drives));
        if (files.back().empty()) return UsageError("names no file on the drives: " + file);
    }
    bool clean = true;
    int status = 0;
    std::string out;
    if (command.json && files.size() > 1) out += "[";
    for (size_t n = 0; n < files.size(); ++n) {
        const trkdump::FolderDump f = trkdump::ReadFolder(files[n]);
        clean = clean && f.clean();
        if (!pngDir.empty())
            for (const auto& item : f.items)
                if (item.icon.drawable &&
                    !trkdump::WritePng(fs::path(pngDir) / trkdump::PngFileName(f, item.index),
                                       item.icon.pixels))
                    status = 73;
        if (command.json) {
            if (n) out += ",\n";
            out += trkdump::FormatJson(f, pngDir);
        } else {
            out += trkdump::FormatText(f, pngDir);
        }
    }
    if (command.json && files.size() > 1) out += "]";
    if (command.json) out += "\n";
    std::cout << out;
    if (status) {
        std::cerr << "trkdump: cannot write the PNG files in " << pngDir << "\n";
        return status;
    }
    return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Command command;
    CLI::App app;
    DefineOptions(app, command);
    const std::string usageError = cmdline::Parse(app, argc, argv);
    if (!usageError.empty()) return UsageError(usageError);
    if (command.help) {
        std::cout << Usage << "\n" << Help;
        return 0;
    }
    if (command.version) {
        std::cout << "trkdump " << TRK_VERSION << "\n";
        return 0;
    }
    if (!command.drives.drives.empty() || command.sources.dosbox || command.sources.winePrefix) {
        // Every drive is only read: an image is shared with other readers.
        std::set<char> onlyRead;
        for (char letter = 'A'; letter <= 'Z'; ++letter) onlyRead.insert(letter);
        std::vector<std::string> warnings;
        host::RunOutcome mapped =
            host::MapDrives(command.sources, onlyRead, command.drives, warnings);
        if (mapped.status == 0) mapped = host::SettleImageDrives(host::MappedImages());
        for (const std::string& warning : warnings)
            std::cerr << "trkdump: warning: " << warning << "\n";
        if (mapped.status != 0) {
            std::cerr << "trkdump: " << mapped.message << "\n";
            return mapped.status;
        }
        host::HostConfig config = command.drives;
        config.programDir = config.currentDir = config.windowsDir;
        const std::string error = host::Configure(config);
        if (!error.empty()) return UsageError(error);
    }
    if (!command.profile.empty()) {
        if (command.drives.drives.empty()) return UsageError("--profile needs --drive");
        if (!command.files.empty() || !command.html.empty())
            return UsageError("--profile takes no folder files and no --html");
        return PrintProfileValue(command.profile);
    }
    if (!command.html.empty()) {
        if (!command.files.empty()) return UsageError("--html takes no folder files");
        return WriteReport(command);
    }
    if (command.files.empty()) return UsageError("no folder file given");
    return DumpFolders(command);
}
