// Whole runs that reach the conversions: the setup's own distribution files in use by the
// group conversion (the folder icon read out of A:\trksetup.exe, the root folder grown).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup/setup.h"
#include "task/records.h"
#include "tests/support/e2e_support.h"
#include "tools/grpfile/grpfile.h"
#include "tools/nemodule/nemodule.h"
#include "tools/tumbrelfiles/tumbrelfiles.h"

namespace {

using e2e::kCommence;
using e2e::kComplete;

std::string Bytes(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void WriteGroupInstallation(const e2e::Installation& install) {
    nemodule::IconGroup group;
    group.name = "NOTEPAD";
    group.images.push_back(nemodule::Make16ColorImage(9));
    install.write("c/WINDOWS/NOTEPAD.EXE", Bytes(nemodule::BuildNeModule({group})));
    grpfile::Group accessories;
    accessories.title = "Accessories";
    accessories.items.push_back(grpfile::MakeItem("Notepad", "NOTEPAD.EXE"));
    install.write("c/WINDOWS/ACCESSOR.GRP", Bytes(grpfile::BuildGroupFile(accessories)));
    install.write("c/WINDOWS/PROGMAN.INI", "[Groups]\r\nGroup1=C:\\WINDOWS\\ACCESSOR.GRP\r\n");
}

TEST(FullRun, GroupConversionLinksFromTheCopiedRootFolder) {
    e2e::Installation install;
    WriteGroupInstallation(install);

    e2e::RunResult result = install.run(
        {"set 116 C:\\TROSK", "key enter", "answer ok", "answer ok"});
    EXPECT_EQ(result.status, 0) << result.stderrText;
    std::vector<std::string> forms = e2e::Forms(result.events);
    ASSERT_GE(forms.size(), 5u);
    EXPECT_EQ(forms[forms.size() - 4], "busy on=true");
    EXPECT_EQ(forms[forms.size() - 3], "busy on=false");
    EXPECT_EQ(forms[forms.size() - 2], kComplete);
    EXPECT_EQ(forms.back(), "exit code=0");

    // The copied root folder with one link item after its header.
    const std::string root = install.read("c/TROSK/ZEZIZEDO.FL1");
    const std::string original = install.read("a/zezizedo.fl1");
    ASSERT_EQ(root.size(), FolderHeaderSize + FolderItemRecordSize);
    EXPECT_EQ(root.substr(0, FolderHeaderSize), original);
    FolderItem link{};
    DecodeFolderItem(reinterpret_cast<const uint8_t*>(root.data()) + FolderHeaderSize, link);
    EXPECT_STREQ(link.Title, "Accessories");
    EXPECT_STREQ(link.Third, "NIL");

    // Its icon is the setup's own number 2, the folder, as drawn.
    IconBlock icon{};
    DecodeIconBlock(
        reinterpret_cast<const uint8_t*>(root.data()) + FolderHeaderSize + FolderItemSize, icon);
    EXPECT_EQ(icon.BitCount, 4);
    EXPECT_EQ(icon.ImageSize, 744);
    const nemodule::IconImage folder =
        nemodule::IconFromPixelArt(TrksetupResources.icons[2].pixels, 4);
    ASSERT_GE(folder.bytes.size(), 616u);
    EXPECT_EQ(std::memcmp(icon.Image, folder.bytes.data(), 616), 0);

    EXPECT_EQ(install.read("c/WINDOWS/SYSTEM.INI").find("shell=zezizedo.exe") !=
                  std::string::npos,
              true);
    EXPECT_TRUE(install.exists("c/TROSK/FLD0000.FL1"));
}

// A group item whose program is missing: the extractor restores the cursor before its
// message, the conversion goes on without it, and the driver's restore after the groups
// is shown again.
TEST(FullRun, MissingProgramRestoresTheCursorAndTheDriverRestoresAgain) {
    e2e::Installation install;
    grpfile::Group tools;
    tools.title = "Tools";
    tools.items.push_back(grpfile::MakeItem("Planner", "C:\\APPS\\PLANNER.EXE"));
    install.write("c/WINDOWS/TOOLS.GRP", Bytes(grpfile::BuildGroupFile(tools)));
    install.write("c/WINDOWS/PROGMAN.INI", "[Groups]\r\nGroup1=C:\\WINDOWS\\TOOLS.GRP\r\n");

    e2e::ExpectRun(install,
                   {"set 116 C:\\TROSK", "click 108", "key enter", "answer ok", "answer cancel",
                    "answer ok", "answer ok"},
                   0,
                   {"dialog name=TRKSETUP", "enddialog name=TRKSETUP result=1", kCommence,
                    "busy on=true", "prompt file=\"c:\\apps\\planner.exe\" answer=cancel",
                    "busy on=false",
                    "messagebox owner=main caption=\"Get EXE Icon Error\" flags=48 answer=1 "
                    "text=\"Unable to find c:\\apps\\planner.exe\"",
                    "busy on=false", kComplete, "exit code=0"});
    EXPECT_TRUE(install.exists("c/TROSK/FLD0000.FL1"));
}

// All three options: the Tumbrel conversion runs first, then the groups, then the shell
// entry; the folder list shows the order of the first two.
TEST(FullRun, AllThreeOptionsInTheirOrder) {
    e2e::Installation install;
    WriteGroupInstallation(install);
    tumbrelfiles::WriteDemoInstallation(install.windows, install.driveC / "TUMBREL", "C:\\TUMBREL\\",
                                        "3.4");
    const std::string systemIni = install.read("c/WINDOWS/SYSTEM.INI");

    e2e::ExpectRun(install, {"set 116 C:\\TROSK", "key enter", "answer ok", "answer ok"}, 0,
                   {"dialog name=TRKSETUP", "enddialog name=TRKSETUP result=2", kCommence,
                    "busy on=true", "busy on=false",  // Tumbrel
                    "busy on=true", "busy on=false",  // groups
                    kComplete, "exit code=0"});

    // [Folder List]: the Tumbrel folders carried over before the group's folder.
    const std::string ini = install.read("c/WINDOWS/ZEZIZEDO.INI");
    const size_t tumbrel = ini.find("main.fl1");
    const size_t group = ini.find("fld0000.fl1");
    ASSERT_NE(tumbrel, std::string::npos) << ini;
    ASSERT_NE(group, std::string::npos) << ini;
    EXPECT_LT(tumbrel, group);
    EXPECT_TRUE(install.exists("c/TROSK/MAIN.FL1"));

    std::string shell = systemIni;
    shell.replace(shell.find("shell=progman.exe"), 17, "shell=zezizedo.exe");
    EXPECT_EQ(install.read("c/WINDOWS/SYSTEM.INI"), shell);
}

}  // namespace
