// The demo from end to end: the generated installation, the setup run by the demo's
// scripted user, and the report of what the setup made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/demogen/demogen.h"
#include "tools/trkdump/folderdump.h"
#include "tools/trkdump/report.h"

namespace {

std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DemoRun, TheSetupConvertsTheWholeDemo) {
    const char* build = std::getenv("TRK_BUILD_DIR");
    if (build == nullptr || !std::filesystem::exists(std::filesystem::path(build) / "trksetup"))
        GTEST_SKIP() << "no trksetup in the build directory";
    const std::filesystem::path trksetup = std::filesystem::path(build) / "trksetup";

    for (const char* version : {"3.2", "3.3", "3.4"}) {
        SCOPED_TRACE(version);
        const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                          ("demorun-" + std::to_string(getpid()) + "-" + version);
        std::filesystem::remove_all(out);
        demogen::Options options;
        options.out = out;
        ASSERT_TRUE(demogen::ParseTumbrelVersion(version, options.tumbrel));
        std::string error;
        ASSERT_TRUE(demogen::Generate(options, error)) << error;

        const std::string command = "'" + trksetup.string() + "' --drive 'C=" +
                                    (out / "c").string() + "' --script '" +
                                    (out / "script.txt").string() + "' --transcript '" +
                                    (out / "t.jsonl").string() + "' 2>'" +
                                    (out / "stderr.txt").string() + "'";
        const int status = std::system(command.c_str());
        EXPECT_EQ(status, 0) << Read(out / "stderr.txt");
        // The script fits the run exactly: no line was left unread; the summary line
        // tells what the run did.
        EXPECT_EQ(Read(out / "stderr.txt"),
                  "trksetup: summary: data directory C:\\TROSK; 10 folders and 43 items written; not found: "
                  "C:\\APPS\\PLANNER.EXE; nothing failed\n");
        const std::string transcript = Read(out / "t.jsonl");
        EXPECT_NE(transcript.find("\"text\":\"Unable to find c:\\\\apps\\\\planner.exe\""),
                  std::string::npos);
        EXPECT_NE(transcript.find("{\"event\":\"exit\",\"code\":0}"), std::string::npos);

        // The root, one folder per group and the three Tumbrel folders, all linked and
        // every item with an icon.
        trkdump::ReportOptions report;
        report.dataDir = out / "c" / "TROSK";
        trkdump::ReportSummary summary;
        const std::string page = trkdump::BuildReport(report, &summary);
        EXPECT_TRUE(summary.rootFound);
        EXPECT_EQ(summary.folders, 1 + static_cast<int>(demogen::Groups().size()) + 3);
        EXPECT_EQ(summary.problems, 0);
        EXPECT_EQ(page.find("class=\"noicon\""), std::string::npos);
        const std::string ini = Read(out / "c" / "WINDOWS" / "ZEZIZEDO.INI");
        EXPECT_NE(ini.find("Desk=main.fl1\r\nWork=work.fl1\r\nFun=fun.fl1\r\nMain=fld0000.fl1\r\n"),
                  std::string::npos);
        std::filesystem::remove_all(out);
    }
}

}  // namespace
