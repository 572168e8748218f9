// The demo's report as a user sees it: opened by headless Chromium, with a script in the
// page (report_check.js) that reports what the browser made of it. Every icon decodes to
// its 32x32 picture (the very pixels of the folder file's icon) and is drawn at twice
// that; every folder link leads to the anchor of its folder; nothing is fetched: the page
// is loaded under a Content-Security-Policy that allows only data: images and the page's
// own style and script, every refused fetch is counted, and no src or href may name
// anything but a data: URI or an anchor of the page. Skipped without chromium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/demo_fixture.h"
#include "tests/support/e2e_support.h"
#include "tests/support/fixture.h"
#include "tools/trkdump/folderdump.h"

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The DOS path's last name.
std::string BaseName(const std::string& dosPath) {
    return dosPath.substr(dosPath.find_last_of("\\:/") + 1);
}

// The hash report_check.js takes of a decoded icon: FNV-1a over each pixel as
// 0xAARRGGBB (0 where transparent), lowest byte first.
uint32_t PixelHash(const trkdump::IconPixels& pixels) {
    uint32_t hash = 0x811c9dc5u;
    for (uint32_t pixel : pixels) {
        const uint32_t p = (pixel >> 24) == 0 ? 0 : pixel;
        for (int b = 0; b < 4; ++b) hash = (hash ^ ((p >> (8 * b)) & 0xFFu)) * 0x01000193u;
    }
    return hash;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ReportInBrowser : public e2e::DemoFixture {
protected:
    void SetUp() override {
        const std::optional<fs::path> found = FindOnPath("chromium");
        if (!found) GTEST_SKIP() << "chromium is not installed (the Debian package chromium)";
        chromium = *found;
        DemoFixture::SetUp();
    }

    // The page with the checker in front of everything it holds; the checker's findings.
    e2e::Json Check(const std::string& page, const std::string& name) {
        const std::string script = testkit::ReadHostFile(TRK_REPORT_CHECK_JS);
        EXPECT_FALSE(script.empty());
        const std::string guard =
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n<script>\n" +
            script + "</script>\n";
        const size_t head = page.find("<head>");
        EXPECT_NE(head, std::string::npos);
        std::string checked = page;
        checked.insert(head == std::string::npos ? 0 : head + 6, guard);
        const fs::path file = work / name;
        testkit::WriteHostFile(file, checked);

        const fs::path profile = work / ("profile-" + name);
        fs::create_directories(profile);
        std::vector<std::string> command = {chromium.string(),
                                            "--headless",
                                            "--disable-gpu",
                                            "--no-first-run",
                                            "--disable-background-networking",
                                            "--disable-component-update",
                                            "--disable-sync",
                                            "--disable-dev-shm-usage",
                                            "--user-data-dir=" + profile.string(),
                                            "--virtual-time-budget=10000",
                                            "--dump-dom",
                                            "file://" + file.string()};
        if (geteuid() == 0) command.insert(command.begin() + 1, "--no-sandbox");
        const e2e::Ran ran = e2e::StartCommand(work, command).Wait(120);
        EXPECT_EQ(ran.status, 0) << ran.err;
        const std::string open = "<pre id=\"trk-check\">";
        const size_t from = ran.out.rfind(open);
        const size_t to = ran.out.find("</pre>", from);
        e2e::Json findings;
        if (from == std::string::npos || to == std::string::npos) {
            ADD_FAILURE() << "the checker wrote nothing; chromium said: " << ran.err;
            return findings;
        }
        std::string json = ran.out.substr(from + open.size(), to - from - open.size());
        json = Replace(Replace(Replace(json, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
        std::string error;
        EXPECT_TRUE(e2e::ParseJson(json, findings, error)) << error << "\n" << json;
        return findings;
    }

    fs::path chromium;
};

TEST_F(ReportInBrowser, TheDemosReportShowsEveryIconAndLinkWithoutTheNetwork) {
    // The demo as scripts/run-demo.sh runs it: the built setup on the demo's C: drive,
    // then the built trkdump's page of the data directory it recorded.
    const e2e::Ran setup =
        e2e::StartCommand(work, {e2e::ProgramPath().string(), "--drive", "C=" + demoC.string(),
                                 "--script", demoScript, "--transcript",
                                 (work / "transcript.jsonl").string()})
            .Wait(60);
    ASSERT_EQ(setup.status, 0) << setup.err;
    const fs::path report = work / "report.html";
    const e2e::Ran dump =
        e2e::StartCommand(work, {(e2e::BuildDir() / "trkdump").string(), "--drive",
                                 "C=" + demoC.string(), "--html", "C:\\TROSK", report.string(),
                                 "--transcript", (work / "transcript.jsonl").string(), "--text",
                                 (demoC / "WINDOWS" / "ZEZIZEDO.INI").string()})
            .Wait(60);
    ASSERT_EQ(dump.status, 0) << dump.err << dump.out;

    // What the folder files hold: per folder anchor the hashes of its icons in item order,
    // and the folder files that the items link to.
    std::map<std::string, std::vector<uint32_t>> icons;
    std::vector<std::string> linked;
    std::map<std::string, fs::path> files;  // by lower-case name
    for (const auto& entry : fs::directory_iterator(demoC / "TROSK"))
        if (Lower(entry.path().extension().string()) == ".fl1")
            files[Lower(entry.path().filename().string())] = entry.path();
    ASSERT_EQ(files.size(), 10u);
    for (const auto& [name, file] : files) {
        const trkdump::FolderDump folder = trkdump::ReadFolder(file);
        std::vector<uint32_t>& hashes = icons["folder-" + name];
        for (const trkdump::ItemDump& item : folder.items) {
            if (item.icon.drawable) hashes.push_back(PixelHash(item.icon.pixels));
            const std::string target = Lower(BaseName(item.path.text));
            if (files.count(target) != 0) linked.push_back(target);
        }
    }

    const e2e::Json findings = Check(testkit::ReadHostFile(report), "report.html");
    EXPECT_TRUE(findings["violations"].array.empty()) << findings["violations"].array.size();
    for (const e2e::Json& v : findings["violations"].array) ADD_FAILURE() << "fetched: " << v.text;
    for (const e2e::Json& url : findings["urls"].array) ADD_FAILURE() << "names a URL: " << url.text;

    std::map<std::string, std::vector<uint32_t>> shown;
    for (const e2e::Json& image : findings["images"].array) {
        SCOPED_TRACE(image["folder"].text);
        EXPECT_TRUE(image["decoded"].boolean);
        EXPECT_EQ(image["width"].asInt(), 32);
        EXPECT_EQ(image["height"].asInt(), 32);
        EXPECT_EQ(image["drawnWidth"].asInt(), 2 * image["width"].asInt());
        EXPECT_EQ(image["drawnHeight"].asInt(), 2 * image["height"].asInt());
        shown[image["folder"].text].push_back(static_cast<uint32_t>(image["hash"].number));
    }
    // Every icon of every folder, and only those, in the order of the folder's items.
    for (auto& [anchor, hashes] : icons)
        if (hashes.empty()) shown.emplace(anchor, std::vector<uint32_t>());
    EXPECT_EQ(shown, icons);

    std::vector<std::string> followed;
    for (const e2e::Json& link : findings["links"].array) {
        SCOPED_TRACE(link["href"].text + " " + link["path"].text);
        EXPECT_TRUE(link["found"].boolean);
        EXPECT_TRUE(link["folder"].boolean);
        if (link["path"].text.empty()) continue;
        const std::string target = Lower(BaseName(link["path"].text));
        // The folder it leads to is the file the item names.
        EXPECT_EQ(Lower(link["file"].text).rfind(target + ", ", 0), 0u) << link["file"].text;
        followed.push_back(target);
    }
    std::sort(linked.begin(), linked.end());
    std::sort(followed.begin(), followed.end());
    EXPECT_EQ(followed, linked);
    EXPECT_GE(followed.size(), 9u);  // the six groups and the three Tumbrel folders
}

// The checker itself sees what it must: a fetch from the network, a URL, an icon that
// does not decode, a link that leads nowhere.
TEST_F(ReportInBrowser, TheCheckerSeesFetchesBrokenIconsAndDeadLinks) {
    const std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>t</title></head><body>\n"
        "<div class=\"folder\" id=\"folder-a.fl1\"><div class=\"titlebar\"><span class=\"file\">"
        "A.FL1, 1 bytes</span></div>\n"
        "<img src=\"http://example.invalid/icon.png\">\n"
        "<img src=\"data:image/png;base64,AAAA\">\n"
        "<a href=\"#folder-b.fl1\"><div class=\"path\">C:\\D\\B.FL1</div></a>\n"
        "</div></body></html>\n";
    const e2e::Json findings = Check(page, "control.html");
    EXPECT_EQ(findings["violations"].array.size(), 1u);
    ASSERT_EQ(findings["urls"].array.size(), 1u);
    EXPECT_EQ(findings["urls"].array[0].text, "http://example.invalid/icon.png");
    ASSERT_EQ(findings["images"].array.size(), 2u);
    for (const e2e::Json& image : findings["images"].array) EXPECT_FALSE(image["decoded"].boolean);
    ASSERT_EQ(findings["links"].array.size(), 1u);
    EXPECT_FALSE(findings["links"].array[0]["found"].boolean);
}

}  // namespace
