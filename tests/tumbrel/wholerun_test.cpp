// The built program with all three options chosen on an installation that has both a
// Tumbrel system and Program Manager groups: the Tumbrel conversion runs first, and a
// group titled like a Tumbrel key replaces that key's [Folder List] entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_support.h"
#include "tools/grpfile/grpfile.h"
#include "tools/nemodule/nemodule.h"
#include "tools/tumbrelfiles/tumbrelfiles.h"

namespace {

namespace tf = tumbrelfiles;

TEST(WholeRun, TumbrelBeforeGroupsAndGroupsReplaceKeys) {
    e2e::Installation install;
    tf::WriteDemoInstallation(install.windows, install.driveC / "OLD", "C:\\OLD\\", "3.3");
    // The demo's list, and a folder whose file is missing.
    tf::Ini ini;
    ini.path = "C:\\OLD\\";
    ini.version = "3.3";
    ini.folders = {{"Main", "MAIN.FL0"}, {"Work", "WORK.FL0"}, {"Gone", "GONE.FL0"}};
    tf::SetIconNames(ini, {"dos", "xdos", "xfolder", "xfolder", "dos", "dos", "dos", "dos",
                           "xnotepad", "xcalc", "xwrite", "xreadme"});
    ini.extensions = {{"txt", "11"}, {"wri", "10"}};
    install.write("c/WINDOWS/TUMBREL.INI", tf::IniText(ini));

    grpfile::Group group;
    group.title = "Main";
    group.items = {grpfile::MakeItem("Gone", "C:\\APPS\\GONE.EXE")};
    ASSERT_TRUE(nemodule::WriteBytes((install.windows / "MAIN.GRP").string(),
                                    grpfile::BuildGroupFile(group)));
    install.write("c/WINDOWS/PROGMAN.INI", "[Groups]\r\nGroup1=C:\\WINDOWS\\MAIN.GRP\r\n");

    const e2e::RunResult result = install.run({
        "set 116 C:\\TROSK",
        "key enter",
        "answer ok",      // commencing
        "answer cancel",  // the prompt for the missing Tumbrel folder
        "answer ok",      // Unable to open GONE.FL0.
        "answer cancel",  // the prompt for the group item's missing program
        "answer ok",      // Unable to find c:\apps\gone.exe
        "answer ok",      // complete
    });
    ASSERT_EQ(result.status, 0) << result.stderrText;
    const std::vector<std::string> forms = e2e::Forms(result.events);

    // The Tumbrel branch under its own busy cursor, then the groups under theirs.
    const std::vector<std::string> expected = {
        "dialog name=TRKSETUP",
        "enddialog name=TRKSETUP result=2",
        "messagebox owner=main caption=\"Install Start\" flags=49 answer=1 text=\"Commencing "
        "installation.  Depending on options selected, this process may take several minutes.\"",
        "busy on=true",
        "prompt file=\"C:\\OLD\\GONE.FL0\" answer=cancel",
        "messagebox owner=main caption=\"Open Error\" flags=48 answer=1 text=\"Unable to open "
        "GONE.FL0.\"",
        "busy on=false",
        "busy on=true",
        "prompt file=\"c:\\apps\\gone.exe\" answer=cancel",
        "busy on=false",
        "messagebox owner=main caption=\"Get EXE Icon Error\" flags=48 answer=1 text=\"Unable to "
        "find c:\\apps\\gone.exe\"",
        "busy on=false",  // the driver's restore after the groups repeats the restore
        "messagebox owner=main caption=\"Install Complete\" flags=64 answer=1 text=\"Trosk Manager "
        "install process complete.  If installed as shell, restart Windows.  If not, then start "
        "Trosk Manager like any other program.\"",
        "exit code=0",
    };
    EXPECT_EQ(forms, expected);

    const std::string zezizedo = install.read("c/WINDOWS/ZEZIZEDO.INI");
    EXPECT_EQ(e2e::ProfileValue(zezizedo, "Folder List", "Main"), "fld0000.fl1");
    EXPECT_EQ(e2e::ProfileValue(zezizedo, "Folder List", "Work"), "work.fl1");
    EXPECT_EQ(e2e::ProfileValue(zezizedo, "Folder List", "Gone"), "gone.fl1");
    // The Tumbrel folders were converted into the data directory all the same.
    EXPECT_EQ(install.read("c/TROSK/MAIN.FL1").size(), 308u + 3 * 1148);
    EXPECT_EQ(install.read("c/TROSK/WORK.FL1").size(), 308u + 2 * 1148);
    EXPECT_EQ(install.read("c/TROSK/FLD0000.FL1").size(), 308u + 1148);
    EXPECT_FALSE(install.exists("c/TROSK/GONE.FL1"));
    EXPECT_EQ(e2e::ProfileValue(install.read("c/WINDOWS/SYSTEM.INI"), "Boot", "shell"),
              "zezizedo.exe");
}

}  // namespace
