/*
 * Turns a directory of folder files into one HTML page. BuildReport reads the folders into a map
 * keyed by lower-cased name, orders them by following links from the root, and renders them one
 * after another. The render functions return HTML strings and count folders, items and problems in
 * one ReportSummary passed by reference, so the body must be finished before RenderPage writes the
 * summary line above it. Links and window ids agree because both run the same lower-cased key
 * through AnchorFor. Text taken from the data goes through HtmlEscape on its way into the page.
 */
#include "tools/trkdump/report.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/host/host.h"
#include "platform/ui/jsonbytes.h"
#include "tools/trkdump/folderdump.h"
#include "tools/trkdump/png.h"

namespace trkdump {

namespace {

// Must stay in lower case, since it is looked up among keys that ReadFolders has folded to lower
// case.
const char* const RootName = "zezizedo.fl1";

// Strips spaces at the end only; a text of nothing but spaces becomes empty.
std::string TrimBlanks(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Anchor ids from file names: letters, digits, '.', '-' and '_' only.
std::string AnchorFor(const std::string& lowerName) {
    std::string id = "folder-";
    for (char c : lowerName) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        // Each other byte becomes one underscore, so "my work.fl1" gives "folder-my_work.fl1".
        // Upper-case letters would be replaced too, which is why callers pass the lower-cased
        // name.
        id += ok ? c : '_';
    }
    return id;
}

// Reads in binary, so line ends reach the caller unchanged. ok tells whether the file could be
// opened, which lets callers tell an unreadable file from an empty one; both give an empty string.
std::string ReadText(const std::filesystem::path& file, bool& ok) {
    std::ifstream in(file, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream s;
    if (ok) s << in.rdbuf();
    return s.str();
}

// The class names have to match those the render functions write, such as "bad" for an item with
// problems or "noicon" for the box in place of a picture.
const char* const Style = R"(
body { background: #008080; font-family: "Segoe UI", Arial, sans-serif; margin: 0; padding: 12px; }
h1 { color: #fff; font-size: 20px; margin: 4px 8px 12px; }
.summary { color: #fff; margin: 0 8px 12px; font-size: 14px; }
.summary a { color: #ff0; }
.desk { display: flex; flex-wrap: wrap; align-items: flex-start; }
.window { background: #c0c0c0; border: 2px solid #000; margin: 0 8px 18px; max-width: 980px; box-shadow: 4px 4px 0 #004040; }
.desk .window { flex: 1 1 560px; }
.titlebar { background: #000080; color: #fff; font-weight: bold; padding: 3px 8px; display: flex; justify-content: space-between; font-size: 14px; }
.titlebar .file { font-weight: normal; opacity: .85; }
.client { background: #fff; margin: 3px; border: 1px solid #808080; }
.grid { display: flex; flex-wrap: wrap; padding: 8px; gap: 4px; }
.item { width: 104px; text-align: center; padding: 6px 2px; color: #000; text-decoration: none; border: 1px solid transparent; }
a.item:hover, .item:hover { border: 1px dotted #000080; background: #e8e8ff; }
.item img, .item .noicon { width: 64px; height: 64px; image-rendering: pixelated; display: block; margin: 0 auto 4px; }
.item .noicon { border: 1px dashed #808080; color: #808080; font-size: 11px; line-height: 64px; box-sizing: border-box; }
.item .caption { font-size: 13px; word-wrap: break-word; }
a.item .caption { color: #000080; text-decoration: underline; }
.item .path { font-size: 10px; color: #606060; word-break: break-all; margin-top: 2px; }
.item .third { font-size: 10px; color: #806000; word-break: break-all; }
.item.bad { background: #fff0f0; }
.empty { color: #808080; padding: 10px 12px; font-style: italic; }
.problem { color: #a00000; font-size: 12px; padding: 2px 12px; }
details { font-size: 12px; padding: 0 10px 8px; }
table { border-collapse: collapse; font-size: 11px; margin-top: 4px; }
td, th { border: 1px solid #c0c0c0; padding: 1px 5px; text-align: left; vertical-align: top; }
pre { background: #fff; margin: 3px; padding: 8px; font-size: 12px; overflow-x: auto; }
.msgs td.cap { font-weight: bold; }
)";

}  // namespace

std::string HtmlEscape(const std::string& bytes) {
    std::string out;
    // Taken as unsigned, because a plain char may be signed and bytes from 128 up would then be
    // negative and miss the test for them below.
    for (unsigned char c : bytes) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // Bytes from 128 up become numeric references (0xE9 refers to character 233), so
                // the output is plain ASCII and fits the page's utf-8 charset. Control bytes move
                // to Unicode's control pictures: byte 1 becomes 0x2401, which is 9217. Line ends
                // and tabs pass unchanged, as the pre blocks and the item tooltips need them.
                if (c >= 128 || (c < 32 && c != '\n' && c != '\r' && c != '\t')) {
                    out += "&#" + std::to_string(c < 32 ? 0x2400 + c : c) + ";";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

namespace {

// The folder files of a data directory by lower-cased name, each read.
using Folders = std::map<std::string, FolderDump>;

// Works in two passes: the first picks one path for each lower-cased name, the second reads only
// the picked files.
Folders ReadFolders(const std::filesystem::path& dataDir, std::vector<std::string>& problems) {
    std::map<std::string, std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(dataDir, ec), end;
    // When the directory cannot be opened the loop below does not run, and the result is an empty
    // map with the reason in problems.
    if (ec) problems.push_back("cannot list the data directory: " + ec.message());
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        const std::string name = it->path().filename().string();
        const std::string lower = host::FoldCase(name, host::DosCase::Lower);
        // The length test comes first because size() - 4 would wrap round for a shorter name.
        if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".fl1") != 0) continue;
        // Of several spellings of one name the first in byte order is taken.
        auto found = files.find(lower);
        // Directory order is unspecified, so the names decide: of Work.fl1 and WORK.fl1 the second
        // wins, whichever is met first.
        if (found == files.end() || name < found->second.filename().string())
            files[lower] = it->path();
    }
    Folders folders;
    for (const auto& [lower, path] : files) {
        FolderDump d = ReadFolder(path);
        // Keeps the file's own spelling for the title bar, while the map key holds the folded one.
        d.name = path.filename().string();
        folders.emplace(lower, std::move(d));
    }
    return folders;
}

// The lower-cased name of the folder file an item links to, when it is a link.
std::optional<std::string> LinkTarget(const ItemDump& item) {
    if (!item.complete || !item.link) return std::nullopt;
    // Gives the name in the form of the map's keys, so that callers can look it up directly. The
    // folder may not exist, so they must check before using at().
    return host::FoldCase(TrimBlanks(DosBaseName(item.path.text)), host::DosCase::Lower);
}

// The root, then the folders reached from it (breadth first, in item order), then every
// other folder by name.
std::vector<std::string> FolderOrder(const Folders& folders) {
    std::vector<std::string> order;
    std::set<std::string> seen;
    std::deque<std::string> queue;
    // Without a root the queue stays empty, and the last loop lists all folders by name.
    if (folders.count(RootName)) {
        queue.push_back(RootName);
        seen.insert(RootName);
    }
    while (!queue.empty()) {
        // A copy, because pop_front destroys the element.
        const std::string name = queue.front();
        queue.pop_front();
        order.push_back(name);
        for (const ItemDump& item : folders.at(name).items) {
            const std::optional<std::string> target = LinkTarget(item);
            // A folder is marked as seen when it is queued, so several links to it queue it once
            // and links in a circle come to an end. If the root links to b and a, and b links back
            // to the root, the order is root, b, a.
            if (target && folders.count(*target) && seen.insert(*target).second)
                queue.push_back(*target);
        }
    }
    for (const auto& [lower, d] : folders)
        if (!seen.count(lower)) order.push_back(lower);
    return order;
}

// One item in the folder's grid: its icon and caption, a link as an anchor, and its
// problems (a link to a folder that is not there among them).
std::string RenderItem(const ItemDump& item, const Folders& folders, ReportSummary& summary) {
    ++summary.items;
    // A copy, so that icon problems and a broken link can join the item's own problems without
    // changing the dump.
    std::vector<std::string> problems = item.problems;
    for (const std::string& p : item.icon.problems) problems.push_back("icon: " + p);
    std::string href;
    if (const std::optional<std::string> target = LinkTarget(item)) {
        if (folders.count(*target))
            href = "#" + AnchorFor(*target);
        else
            problems.push_back("link to " + DosBaseName(item.path.text) +
                               ", which is not in the data directory");
    }
    // Counts the item once however many problems it has: two icon problems and a broken link add
    // 1. This has to follow the link check, which may add a problem.
    if (!problems.empty()) ++summary.problems;
    // Gathered as raw text and escaped once as a whole below; escaping the parts here would double
    // it.
    std::string hover = "path: " + item.path.text;
    if (item.third.text != "NIL") hover += "\nthird text: " + item.third.text;
    for (const std::string& p : problems) hover += "\n! " + p;
    // Only a link whose folder is present becomes an anchor; a broken one is a div like a plain
    // item. The href needs no escaping, as AnchorFor leaves no character with a meaning in HTML.
    const std::string tag = href.empty() ? "div" : "a";
    std::string out = "<" + tag + " class=\"item" + (problems.empty() ? "" : " bad") + "\"" +
                      (href.empty() ? "" : " href=\"" + href + "\"") + " title=\"" +
                      HtmlEscape(hover) + "\">";
    if (item.icon.drawable)
        out += "<img alt=\"\" src=\"" + PngDataUri(item.icon.pixels) + "\">";
    else
        out += std::string("<span class=\"noicon\">") +
               (item.icon.empty ? "no icon" : "bad icon") + "</span>";
    out += "<div class=\"caption\">" +
           HtmlEscape(item.complete ? item.title.text : "(truncated item)") + "</div>";
    if (item.complete) {
        out += "<div class=\"path\">" + HtmlEscape(item.path.text) + "</div>";
        if (item.third.text != "NIL")
            out += "<div class=\"third\">" + HtmlEscape(item.third.text) + "</div>";
    }
    for (const std::string& p : problems)
        out += "<div class=\"problem\">" + HtmlEscape(p) + "</div>";
    return out + "</" + tag + ">\n";
}

// One item's row in the table of the folder's header and items.
std::string RenderItemRow(const ItemDump& item) {
    std::string row = "<tr><td>" + std::to_string(item.index) + "</td>";
    // The index cell and one cell over 5 columns fill the table's 6 columns.
    if (!item.complete) return row + "<td colspan=\"5\">truncated</td></tr>\n";
    row += "<td>" + HtmlEscape(item.title.text) + "</td><td>" + HtmlEscape(item.path.text) +
           "</td><td>" + HtmlEscape(item.third.text) + "</td><td>";
    for (int w = 0; w < 4; ++w) row += (w ? " " : "") + std::to_string(item.words[w]);
    row += "</td><td>";
    if (item.icon.present && !item.icon.empty)
        row += std::to_string(item.icon.bitCount) + " bpp, " +
               std::to_string(item.icon.imageSize);
    else
        row += item.icon.present ? "empty" : "missing";
    return row + "</td></tr>\n";
}

// The folded-away table of the folder's header and items.
std::string RenderDetails(const FolderDump& f) {
    // Header rows pair a label with a cell over 5 columns, to match the 6 columns of the item
    // rows. RenderFolder calls this only when the header is complete.
    std::string out = "<details><summary>Header and items</summary><table>\n";
    out += "<tr><th>code</th><td colspan=\"5\">" + HtmlEscape(f.code.text) +
           "</td></tr><tr><th>texts</th><td colspan=\"5\">" + HtmlEscape(f.text.text) +
           " / " + HtmlEscape(f.shortText.text) +
           "</td></tr><tr><th>numbers</th><td colspan=\"5\">" + std::to_string(f.firstNumber) +
           " " + std::to_string(f.secondNumber) + "; words";
    for (int w = 0; w < 10; ++w) out += " " + std::to_string(f.words[w]);
    out += "</td></tr>\n<tr><th>#</th><th>title</th><th>path</th><th>third "
           "text</th><th>words</th><th>icon</th></tr>\n";
    for (const ItemDump& item : f.items) out += RenderItemRow(item);
    return out + "</table></details>\n";
}

// One folder as a window: its title bar, its problems, the grid of its items, the table.
std::string RenderFolder(const std::string& lower, const Folders& folders,
                         ReportSummary& summary) {
    // at() throws for an unknown key; the names from FolderOrder all come from this map.
    const FolderDump& f = folders.at(lower);
    ++summary.folders;
    const std::string title = f.headerComplete ? f.title.text : std::string("(no header)");
    std::string out = "<div class=\"window folder\" id=\"" + AnchorFor(lower) + "\">\n";
    out += "<div class=\"titlebar\"><span class=\"title\">" + HtmlEscape(title) +
           "</span><span class=\"file\">" + HtmlEscape(f.name) + ", " +
           std::to_string(f.length) + " bytes</span></div>\n<div class=\"client\">\n";
    // Counts the folder once for its own problems, apart from its items: a folder with 2 problems
    // and 1 bad item adds 2 in all.
    if (!f.problems.empty()) ++summary.problems;
    for (const std::string& p : f.problems)
        out += "<div class=\"problem\">&#9888; " + HtmlEscape(p) + "</div>\n";
    if (f.items.empty()) out += "<div class=\"empty\">This folder holds no items.</div>\n";
    out += "<div class=\"grid\">\n";
    for (const ItemDump& item : f.items) out += RenderItem(item, folders, summary);
    out += "</div>\n";
    if (f.headerComplete) out += RenderDetails(f);
    return out + "</div></div>\n";
}

// A field of one transcript event as the page shows it: a string's bytes, a number or
// a literal as written; empty when absent or null.
std::string EventField(const nlohmann::json& event, const char* key) {
    const auto found = event.find(key);
    if (found == event.end() || found->is_null()) return {};
    // dump() would put quotes and JSON escapes on a string, so it serves only the other values:
    // the number 1 gives "1", true gives "true".
    return found->is_string() ? jsonbytes::Bytes(*found) : found->dump();
}

// One event of the transcript as a row of the messages' table: what it was and its
// detail; no row for the events the page leaves out, a marked row for a line that is not
// an event.
std::string RenderEvent(const std::string& line) {
    if (line.empty()) return {};
    // The false turns exceptions off: text that does not parse gives a discarded value, which is
    // no object and so gets the same marked row as an array or a bare number.
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object())
        return "<tr><td class=\"cap\">not an event</td><td class=\"problem\">" +
               HtmlEscape(line) + "</td></tr>\n";
    // A missing "event" gives an empty text, which matches no branch and ends in the empty return
    // below.
    const std::string event = EventField(json, "event");
    std::string what, detail;
    if (event == "dialog" || event == "enddialog") {
        what = event == "dialog" ? "dialog" : "dialog ended";
        detail = EventField(json, "name");
        // A name SETUP with the result 1 reads "SETUP with 1".
        if (event == "enddialog") detail += " with " + EventField(json, "result");
    } else if (event == "messagebox") {
        const std::string caption = EventField(json, "caption");
        what = "message";
        // A box without a caption shows its text alone, with no colon in front.
        detail = (caption.empty() ? std::string() : caption + ": ") + EventField(json, "text");
    } else if (event == "prompt") {
        what = "file prompt";
        detail = EventField(json, "file") + " (" + EventField(json, "answer") + ")";
    } else if (event == "exit") {
        what = "exit";
        detail = "code " + EventField(json, "code");
    } else {
        return {};
    }
    return "<tr><td class=\"cap\">" + HtmlEscape(what) + "</td><td>" + HtmlEscape(detail) +
           "</td></tr>\n";
}

// The setup's messages, from its transcript.
std::string RenderMessages(const std::filesystem::path& transcript) {
    bool ok = false;
    const std::string text = ReadText(transcript, ok);
    std::string out = "<div class=\"window\" id=\"transcript\"><div class=\"titlebar\"><span>"
                      "What the setup showed</span><span class=\"file\">" +
                      HtmlEscape(transcript.filename().string()) +
                      "</span></div><div class=\"client\"><table class=\"msgs\">\n";
    if (!ok) out += "<tr><td class=\"problem\">cannot read the transcript</td></tr>\n";
    std::istringstream lines(text);
    // Each line is parsed by itself, so a bad one costs only its own row. For an unreadable
    // transcript the text is empty and no rows follow.
    std::string line;
    while (std::getline(lines, line)) out += RenderEvent(line);
    return out + "</table></div></div>\n";
}

// A host text file under its name.
std::string RenderTextFile(const std::filesystem::path& file) {
    bool ok = false;
    const std::string text = ReadText(file, ok);
    return "<div class=\"window textfile\"><div class=\"titlebar\"><span>" +
           HtmlEscape(file.filename().string()) + "</span></div><pre>" +
           (ok ? HtmlEscape(text) : std::string("(cannot read the file)")) + "</pre></div>\n";
}

// The page around its body: the heading, the summary line and the data directory's
// problems.
std::string RenderPage(const ReportOptions& options, const ReportSummary& summary,
                       const std::vector<std::string>& dirProblems, const std::string& body) {
    // Expects the final counts in summary and finished HTML in body, which is appended without
    // escaping; the heading and the directory's problems are raw text and are escaped here.
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>" +
                       HtmlEscape(options.heading) + "</title>\n<style>" + Style +
                       "</style></head>\n<body>\n<h1>" + HtmlEscape(options.heading) +
                       "</h1>\n<div class=\"summary\">" + std::to_string(summary.folders) +
                       " folders, " + std::to_string(summary.items) + " items";
    page += summary.problems ? ", " + std::to_string(summary.problems) + " with problems"
                             : std::string(", no problems");
    page += " &mdash; data directory " + HtmlEscape(options.dataDir.string()) + "</div>\n";
    for (const std::string& p : dirProblems)
        page += "<div class=\"window\"><div class=\"problem\">&#9888; " + HtmlEscape(p) +
                "</div></div>\n";
    return page + body + "</body></html>\n";
}

}  // namespace

std::string BuildReport(const ReportOptions& options, ReportSummary* summaryOut) {
    ReportSummary summary;
    std::vector<std::string> dirProblems;
    const Folders folders = ReadFolders(options.dataDir, dirProblems);
    summary.rootFound = folders.count(RootName) != 0;
    // A missing root is a problem, yet the other folders are still shown. For a directory that
    // cannot be listed this is the second entry, and the page says "0 folders, 0 items, 2 with
    // problems".
    if (!summary.rootFound)
        dirProblems.push_back(std::string("the root folder ") + RootName +
                              " is not in the data directory");

    std::string body = "<div class=\"desk\">\n";
    for (const std::string& lower : FolderOrder(folders))
        body += RenderFolder(lower, folders, summary);
    body += "</div>\n";
    if (!options.transcript.empty()) body += RenderMessages(options.transcript);
    for (const auto& file : options.textFiles) body += RenderTextFile(file);

    // Has to come before the copy for the caller and before RenderPage, so that both give the same
    // total.
    summary.problems += static_cast<int>(dirProblems.size());
    if (summaryOut) *summaryOut = summary;
    return RenderPage(options, summary, dirProblems, body);
}

}  // namespace trkdump
