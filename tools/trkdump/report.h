// One HTML page that shows the folders of a data directory as the shell would show
// them: each folder a window of icons with their titles, links between folders followed
// as anchors in the page, every icon inlined as a data: URI so that the page is one file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trkdump {

struct ReportOptions {
    std::filesystem::path dataDir;
    std::string heading = "Trosk Manager folders";
    // Host text files shown at the end of the page under their names (profiles, such as
    // zezizedo.ini), and a transcript of the setup's user interface (JSON Lines).
    std::vector<std::filesystem::path> textFiles;
    std::filesystem::path transcript;
};

struct ReportSummary {
    int folders = 0;
    int items = 0;
    int problems = 0;  // folders, items and icons with a problem, and broken links
    bool rootFound = false;
};

// The page; the summary tells what it shows.
std::string BuildReport(const ReportOptions& options, ReportSummary* summary = nullptr);

// Escapes program bytes for HTML text and attributes (bytes above 127 as Latin-1).
std::string HtmlEscape(const std::string& bytes);

}  // namespace trkdump
