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

// A Tumbrel folder ZEZIZEDO.FL0 would be converted over the root folder the setup has
// just copied: it takes a free name, and the root folder keeps its bytes and gets the
// group links alone.
TEST(WholeRun, ATumbrelFolderNamedLikeTheRootFolderKeepsTheRoot) {
    for (const char* version : {"3.2", "3.3", "3.4"}) {
        SCOPED_TRACE(version);
        e2e::Installation install;
        tf::Ini ini;
        ini.path = "C:\\OLD\\";
        ini.version = version;
        ini.folders = {{"Main", "MAIN.FL0"}, {"Desk", "ZEZIZEDO.FL0"}};
        tf::SetIconNames(ini, {"dos"});
        install.write("c/WINDOWS/TUMBREL.INI", tf::IniText(ini));
        install.write("c/OLD/TUMBREL.ICF", tf::IconFile({tf::ColourRecord(1)}));
        const std::string link = "C:\\OLD\\ZEZIZEDO.FL0";
        const tf::Item item{"Desk", link};
        const tf::Item tool{"Tool", "c:\\tool.exe"};
        if (std::string(version) == "3.2") {
            install.write("c/OLD/MAIN.FL0", tf::TextFolder("Main", "G", 1, 2, {{link, "Desk", 8, "99"}}));
            install.write("c/OLD/ZEZIZEDO.FL0",
                          tf::TextFolder("Desk", "G", 1, 2, {{"c:\\tool.exe", "Tool", 8, "99"}}));
        } else if (std::string(version) == "3.3") {
            install.write("c/OLD/MAIN.FL0", tf::Folder33({.title = "Main"}, {item}));
            install.write("c/OLD/ZEZIZEDO.FL0", tf::Folder33({.title = "Desk"}, {tool}));
        } else {
            install.write("c/OLD/MAIN.FL0", tf::Folder34({.title = "Main"}, {{item, {}}}));
            install.write("c/OLD/ZEZIZEDO.FL0", tf::Folder34({.title = "Desk"}, {{tool, {}}}));
        }
        grpfile::Group group;
        group.title = "Apps";
        group.items = {grpfile::MakeItem("Gone", "C:\\APPS\\GONE.EXE")};
        ASSERT_TRUE(nemodule::WriteBytes((install.windows / "APPS.GRP").string(),
                                        grpfile::BuildGroupFile(group)));
        install.write("c/WINDOWS/PROGMAN.INI", "[Groups]\r\nGroup1=C:\\WINDOWS\\APPS.GRP\r\n");

        std::vector<std::string> script = {"set 116 C:\\TROSK", "key enter"};
        // Text folders: the version dialog comes, answered with 3.1, 3.2, 3.2a.
        if (std::string(version) == "3.2") script.insert(script.end(), {"click 102", "key enter"});
        script.insert(script.end(), {
            "answer ok",      // commencing
            "answer cancel",  // the prompt for the group item's missing program
            "answer ok",      // Unable to find c:\apps\gone.exe
            "answer ok",      // complete
        });
        const e2e::RunResult result = install.run(script);
        ASSERT_EQ(result.status, 0) << result.stderrText;
        // The root folder: the distribution's, with the one group link appended.
        const std::string root = testkit::ReadHostFile(e2e::DistDir() / "zezizedo.fl1");
        const std::string written = install.read("c/TROSK/ZEZIZEDO.FL1");
        ASSERT_EQ(written.size(), root.size() + 1148);
        EXPECT_TRUE(written.compare(0, root.size(), root) == 0);
        EXPECT_EQ(written.substr(root.size(), 4), "Apps");
        // The Tumbrel folder under its free name, linked from MAIN.FL1 and listed.
        EXPECT_EQ(install.read("c/TROSK/TUMB0000.FL1").substr(0, 4), "Desk");
        EXPECT_EQ(install.read("c/TROSK/TUMB0000.FL1").size(), 308u + 1148);
        const std::string main = install.read("c/TROSK/MAIN.FL1");
        EXPECT_NE(main.find("C:\\TROSK\\tumb0000.fl1"), std::string::npos);
        const std::string zezizedo = install.read("c/WINDOWS/ZEZIZEDO.INI");
        EXPECT_EQ(e2e::ProfileValue(zezizedo, "Folder List", "Desk"), "tumb0000.fl1");
        EXPECT_EQ(e2e::ProfileValue(zezizedo, "Folder List", "Main"), "main.fl1");
        EXPECT_EQ(e2e::ProfileValue(zezizedo, "Folder List", "Apps"), "fld0000.fl1");
    }
}

}  // namespace
