// trkdump: shows what folder files hold.
//
//   trkdump [--json] [--png DIR] FILE...
//       the header and items of each folder file, as text or as JSON; with --png each
//       item's icon is written to DIR as <file>-item<n>.png
//   trkdump --html DATADIR OUT.html [--heading TEXT] [--text FILE]... [--transcript FILE]
//       one HTML page of every folder in DATADIR, the root zezizedo.fl1 first
//
// Exit status: 0 when everything read cleanly, 1 when a problem was found (the output
// shows it), 64 for a usage error, 73 when an output file cannot be written.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/trkdump/folderdump.h"
#include "tools/trkdump/png.h"
#include "tools/trkdump/report.h"

namespace {

const char* const Usage =
    "usage: trkdump [--json] [--png DIR] FILE...\n"
    "       trkdump --html DATADIR OUT.html [--heading TEXT] [--text FILE]... "
    "[--transcript FILE]\n";

int UsageError(const std::string& message) {
    std::cerr << "trkdump: " << message << "\n" << Usage;
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string pngDir;
    std::vector<std::string> files;
    bool html = false;
    trkdump::ReportOptions report;
    std::string htmlOut;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--png") {
            if (!value(pngDir)) return UsageError("--png needs a directory");
        } else if (arg == "--html") {
            std::string dir;
            if (!value(dir) || !value(htmlOut)) return UsageError("--html needs DATADIR and OUT.html");
            report.dataDir = dir;
            html = true;
        } else if (arg == "--heading") {
            if (!value(report.heading)) return UsageError("--heading needs a text");
        } else if (arg == "--text") {
            std::string f;
            if (!value(f)) return UsageError("--text needs a file");
            report.textFiles.emplace_back(f);
        } else if (arg == "--transcript") {
            std::string f;
            if (!value(f)) return UsageError("--transcript needs a file");
            report.transcript = f;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            return UsageError("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }

    if (html) {
        if (!files.empty()) return UsageError("--html takes no folder files");
        std::error_code ec;
        if (!std::filesystem::is_directory(report.dataDir, ec))
            return UsageError("not a directory: " + report.dataDir.string());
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

    if (files.empty()) return UsageError("no folder file given");
    if (!pngDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(pngDir, ec);
        if (!std::filesystem::is_directory(pngDir, ec)) {
            std::cerr << "trkdump: cannot make " << pngDir << "\n";
            return 73;
        }
    }
    bool clean = true;
    int status = 0;
    std::string out;
    if (json && files.size() > 1) out += "[";
    for (size_t n = 0; n < files.size(); ++n) {
        const trkdump::FolderDump f = trkdump::ReadFolder(files[n]);
        clean = clean && f.clean();
        if (!pngDir.empty())
            for (const auto& item : f.items)
                if (item.icon.drawable &&
                    !trkdump::WritePng(std::filesystem::path(pngDir) /
                                           trkdump::PngFileName(f, item.index),
                                       item.icon.pixels))
                    status = 73;
        if (json) {
            if (n) out += ",\n";
            out += trkdump::FormatJson(f, pngDir);
        } else {
            out += trkdump::FormatText(f, pngDir);
        }
    }
    if (json && files.size() > 1) out += "]";
    if (json) out += "\n";
    std::cout << out;
    if (status) {
        std::cerr << "trkdump: cannot write the PNG files in " << pngDir << "\n";
        return status;
    }
    return clean ? 0 : 1;
}
