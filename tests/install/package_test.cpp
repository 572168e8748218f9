// The installed programs and the Debian package: --version is the project's version, the
// man pages list the very options of --help, `cmake --install` lays the programs, the
// desktop module, the distribution, the man pages and the completion out as the programs
// find them, the installed setup does the demo's main job from a prefix moved elsewhere
// and never writes into its own distribution, and cpack's .deb names what it needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/demo_fixture.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const char* const kTools[] = {"trksetup", "trkdump", "mkimage"};

bool HaveManPages() { return std::string(TRK_MAN_DIR) != ""; }

#ifdef TRK_HAVE_DESKTOP
constexpr bool kDesktop = true;
#else
constexpr bool kDesktop = false;
#endif

// The files an installation holds, relative to its prefix.
Names InstalledLayout() {
    Names files = {"bin/trksetup",
                   "bin/trkdump",
                   "bin/mkimage",
                   "share/trksetup/dist/trksetup.exe",
                   "share/trksetup/dist/zezizedo.fl1",
                   "share/trksetup/dist/zezizedo.icl",
                   "share/bash-completion/completions/trksetup",
                   "share/bash-completion/completions/trkdump",
                   "share/bash-completion/completions/mkimage"};
    if (kDesktop) files.insert("lib/trksetup/trksetup-desktop.so");
    if (HaveManPages())
        for (const char* tool : kTools) files.insert("share/man/man1/" + std::string(tool) + ".1");
    return files;
}

Names FilesUnder(const fs::path& root) {
    Names files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(entry.path().lexically_relative(root).string());
    return files;
}

// The options an option line of --help names: "  -h, --help   ..." gives -h and --help.
Names HelpOptions(const std::string& help) {
    Names options;
    std::istringstream lines(help);
    std::string line;
    const std::regex optionLine(R"(^  (-[-a-z0-9]+(, -[-a-z0-9]+)*)( |=|$).*)");
    const std::regex option(R"(-[-a-z0-9]+)");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, optionLine)) continue;
        const std::string names = match[1];
        for (std::sregex_iterator it(names.begin(), names.end(), option), end; it != end; ++it)
            options.insert(it->str());
    }
    return options;
}

// The options of a man page's option entries: the line after ".TP" when it starts with a
// bold option ("\fB\-h\fR, \fB\-\-help\fR" gives -h and --help).
Names ManOptions(const std::string& page) {
    Names options;
    std::istringstream lines(page);
    std::string line;
    bool afterTP = false;
    const std::regex bold(R"(\\fB((\\-)+[a-z0-9][-a-z0-9\\]*)\\fR)");
    while (std::getline(lines, line)) {
        if (afterTP && line.rfind("\\fB\\-", 0) == 0) {
            for (std::sregex_iterator it(line.begin(), line.end(), bold), end; it != end; ++it) {
                std::string name = (*it)[1];
                for (size_t at = name.find("\\-"); at != std::string::npos; at = name.find("\\-", at))
                    name.replace(at, 2, "-");
                options.insert(name);
            }
        }
        afterTP = line == ".TP";
    }
    return options;
}

class Package : public e2e::DemoFixture {
protected:
    e2e::Ran Run(const std::vector<std::string>& command, int seconds = 60) {
        return e2e::StartCommand(work, command).Wait(seconds);
    }
    static fs::path Built(const char* tool) { return e2e::BuildDir() / tool; }
};

TEST_F(Package, VersionIsTheProjects) {
    for (const char* tool : kTools) {
        SCOPED_TRACE(tool);
        const e2e::Ran ran = Run({Built(tool).string(), "--version"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, std::string(tool) + " " + TRK_PROJECT_VERSION + "\n");
    }
}

// Both ways: every option --help lists has its entry in the man page, and the man page
// has no option entry that --help does not list.
TEST_F(Package, ManPagesListTheOptionsOfHelp) {
    if (!HaveManPages()) GTEST_SKIP() << "help2man was not found: the build made no man pages";
    for (const char* tool : kTools) {
        SCOPED_TRACE(tool);
        const e2e::Ran help = Run({Built(tool).string(), "--help"});
        ASSERT_EQ(help.status, 0) << help.err;
        const Names fromHelp = HelpOptions(help.out);
        EXPECT_GE(fromHelp.size(), 8u) << help.out;
        EXPECT_TRUE(fromHelp.count("--help") && fromHelp.count("--version")) << help.out;
        const std::string page =
            testkit::ReadHostFile(fs::path(TRK_MAN_DIR) / (std::string(tool) + ".1"));
        ASSERT_FALSE(page.empty());
        EXPECT_EQ(ManOptions(page), fromHelp);
        // The title names the program and the project's version.
        EXPECT_NE(page.find("\"" + std::string(tool) + " " + TRK_PROJECT_VERSION + "\""),
                  std::string::npos);
    }
    // What --help of trksetup leaves to the man page: the scripted user's language, the
    // exit statuses, the shell's own files that must be there first.
    const std::string page = testkit::ReadHostFile(fs::path(TRK_MAN_DIR) / "trksetup.1");
    for (const char* text :
         {".SH \"THE SCRIPTED USER\"", ".SH \"EXIT STATUS\"", ".BI set \" ID TEXT\"",
          ".BI click \" ID\"", ".B key enter", ".B key esc", ".B close", "answer ok",
          ".B 65", "zezizedo.hlp", ".B TRKSETUP", ".B VERSIONS", ".B INSTALLHELP"}) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
}

// The completion takes the options and what each takes from the command's --help.
TEST_F(Package, CompletionOffersOptionsDriveLettersAndFiles) {
    fs::create_directories(work / "folder");
    testkit::WriteHostFile(work / "file.txt", "x");
    const std::string w = work.string();
    struct Case {
        std::string line;
        std::string expected;  // the candidates, sorted, one a line
    };
    std::string letters;
    for (char c = 'A'; c <= 'Z'; ++c) letters += std::string(1, c) + "=\n";
    const std::vector<Case> cases = {
        {"trksetup --dr", "--drive\n--dry-run\n"},
        {"trksetup --tran", "--transcript\n"},
        {"trksetup --drive ", letters},
        {"trksetup --drive c", "C=\n"},
        {"trksetup --drive C=" + w + "/fo", w + "/folder/\n"},
        {"trksetup --drive=C=" + w + "/fi", w + "/file.txt\n"},
        {"trksetup --ui ", "gui\nscript\n"},
        {"trksetup --script " + w + "/fi", w + "/file.txt\n"},
        {"trksetup --preview " + w + "/f", w + "/folder/\n"},
        {"trksetup --windows C", ""},  // a DOS path
        {"trkdump --ver", "--version\n"},
        {"trkdump --png " + w + "/f", w + "/folder/\n"},
        {"trkdump " + w + "/fi", w + "/file.txt\n"},
        {"mkimage --fat ", "12\n16\n32\n"},
        {"mkimage --ex", "--extract\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const e2e::Ran ran = e2e::StartCommand(work, {"/bin/bash", TRK_COMPLETE_SH, TRK_COMPLETION, c.line},
                                               {{"PATH", e2e::BuildDir().string() + ":/usr/bin:/bin"}})
                                 .Wait(60);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, c.expected) << ran.err;
    }
}

TEST_F(Package, InstallLaysOutThePackageAndItRunsFromAnyPrefix) {
    const fs::path prefix = work / "prefix";
    const e2e::Ran install = Run({TRK_CMAKE_COMMAND, "--install", e2e::BuildDir().string(),
                                  "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.err << install.out;
    EXPECT_EQ(FilesUnder(prefix), InstalledLayout());
    for (const char* name : {"trksetup.exe", "zezizedo.fl1", "zezizedo.icl"}) {
        EXPECT_EQ(testkit::ReadHostFile(prefix / "share/trksetup/dist" / name),
                  testkit::ReadHostFile(e2e::DistDir() / name))
            << name;
    }
    for (const char* tool : kTools) {
        const e2e::Ran syntax =
            Run({"/bin/bash", "-n", (prefix / "share/bash-completion/completions" / tool).string()});
        EXPECT_EQ(syntax.status, 0) << syntax.err;
    }

    // The installed tree moved elsewhere: the programs find their own parts from their
    // own path.
    const fs::path moved = work / "elsewhere" / "usr";
    fs::create_directories(moved.parent_path());
    fs::rename(prefix, moved);
    const fs::path dist = moved / "share/trksetup/dist";
    const testkit::DriveSnapshot before = testkit::SnapshotDrive(dist);

    // The demo's main job, A: the installed distribution.
    const fs::path transcript = work / "transcript.jsonl";
    const e2e::Ran setup = Run({(moved / "bin/trksetup").string(), "--drive",
                                "C=" + demoC.string(), "--script", demoScript, "--transcript",
                                transcript.string()});
    EXPECT_EQ(setup.status, 0) << setup.err;
    EXPECT_NE(setup.err.find("10 folders and 43 items written"), std::string::npos) << setup.err;
    EXPECT_NE(testkit::ReadHostFile(transcript).find("{\"event\":\"exit\",\"code\":0}"),
              std::string::npos);
    const e2e::Ran report =
        Run({(moved / "bin/trkdump").string(), "--drive", "C=" + demoC.string(), "--html",
             "C:\\TROSK", (work / "report.html").string(), "--transcript", transcript.string()});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(report.out.find(": 10 folders, 43 items, 0 with problems"), std::string::npos)
        << report.out;
    const e2e::Ran image = Run({(moved / "bin/mkimage").string(), (work / "disk.img").string(),
                                "--from", demoC.string(), "--fat", "16", "--size", "32768"});
    EXPECT_EQ(image.status, 0) << image.err;

    // A data directory typed as a relative path lands on the installed distribution, A:,
    // which is write-protected: the run cannot make it, and the package stays as it was.
    testkit::WriteHostFile(work / "relative.txt",
                           "set 116 TROSK\nclick 113\nclick 108\nclick 110\nkey enter\nanswer yes\n"
                           "answer ok\nanswer ok\n");
    const e2e::Ran relative =
        Run({(moved / "bin/trksetup").string(), "--drive", "C=" + demoC.string(), "--script",
             (work / "relative.txt").string()});
    EXPECT_EQ(relative.status, 3) << relative.err;
    EXPECT_EQ(testkit::SnapshotDifference(before, testkit::SnapshotDrive(dist)), "");
    EXPECT_FALSE(fs::exists(dist / ".trksetup"));

    if (kDesktop) {
        // The windows come from lib/trksetup/: the module loads, and only the display
        // that is not there stops the run.
        const e2e::Ran gui =
            e2e::StartCommand(work, {(moved / "bin/trksetup").string(), "--drive",
                                     "C=" + demoC.string(), "--ui", "gui"},
                              {{"DISPLAY", ":65000"}})
                .Wait(60);
        EXPECT_EQ(gui.status, 64);
        EXPECT_NE(gui.err.find("cannot open display :65000"), std::string::npos) << gui.err;
    }
}

TEST_F(Package, DebianPackageNamesItsDependenciesAndHoldsTheLayout) {
    if (access("/usr/bin/dpkg-deb", X_OK) != 0 || access("/usr/bin/dpkg-shlibdeps", X_OK) != 0)
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is not installed";
    const fs::path out = work / "deb";
    const e2e::Ran pack =
        Run({TRK_CPACK_COMMAND, "--config", (e2e::BuildDir() / "CPackConfig.cmake").string(),
             "-B", out.string()},
            240);
    ASSERT_EQ(pack.status, 0) << pack.err << pack.out;
    const fs::path deb = out / ("trksetup_" + std::string(TRK_PROJECT_VERSION) + "_amd64.deb");
    ASSERT_TRUE(fs::exists(deb)) << pack.out;

    const e2e::Ran fields =
        Run({"/usr/bin/dpkg-deb", "-f", deb.string(), "Package", "Version", "Depends", "Recommends"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_NE(fields.out.find("Package: trksetup\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Version: " + std::string(TRK_PROJECT_VERSION) + "\n"),
              std::string::npos)
        << fields.out;
    EXPECT_NE(fields.out.find("Recommends: qemu-utils\n"), std::string::npos) << fields.out;
    const size_t depends = fields.out.find("Depends: ");
    ASSERT_NE(depends, std::string::npos) << fields.out;
    const std::string line = fields.out.substr(depends, fields.out.find('\n', depends) - depends);
    std::vector<std::string> needed = {"mtools", "dosfstools", "libc6", "libstdc++6", "libpng16-16"};
    if (kDesktop) needed.insert(needed.end(), {"libfltk1.3", "libx11-6"});
    for (const std::string& package : needed) {
        EXPECT_TRUE(std::regex_search(line, std::regex("(: |, )" + std::regex_replace(
                                                           package, std::regex(R"([.+])"), R"(\$&)") +
                                                       "( |,|$)")))
            << package << " in " << line;
    }

    const e2e::Ran contents = Run({"/usr/bin/dpkg-deb", "-c", deb.string()});
    ASSERT_EQ(contents.status, 0) << contents.err;
    Names files;
    std::istringstream lines(contents.out);
    std::string entry;
    while (std::getline(lines, entry)) {
        if (entry.empty() || entry[0] == 'd') continue;  // folders
        const size_t path = entry.find("./usr/");
        ASSERT_NE(path, std::string::npos) << entry;
        files.insert(entry.substr(path + 6));
    }
    EXPECT_EQ(files, InstalledLayout());
}

}  // namespace
