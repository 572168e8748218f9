// DOSBox configurations: the drives their [autoexec] sections mount.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/dosboxconf.h"
#include "tests/support/fixture.h"

namespace {

// The drives of a configuration in one line each: "C /conf/dos", "D /conf/cd.iso ro cdrom".
std::vector<std::string> Mounted(const std::string& text,
                                 std::vector<std::string>* warnings = nullptr,
                                 std::string* why = nullptr) {
    host::DriveSources drives;
    std::vector<std::string> found;
    // Every path is there but those named "missing".
    auto exists = [](const std::string& path) { return path.find("missing") == std::string::npos; };
    std::string reason = host::ParseDosboxConfig(text, "/conf", "/home/me", exists, drives, found);
    if (warnings != nullptr) *warnings = found;
    if (why != nullptr) *why = reason;
    std::vector<std::string> lines;
    for (const auto& [letter, source] : drives)
        lines.push_back(std::string(1, letter) + " " + source.path +
                        (source.readOnly ? " ro" : "") + (source.cdrom ? " cdrom" : ""));
    return lines;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(DosboxConfig, MountsOfTheAutoexecSection) {
    struct Case {
        const char* name;
        std::string text;
        Lines drives;
    } cases[] = {
        {"a folder", "[autoexec]\nmount c /home/me/dos\nc:\n", {"C /home/me/dos"}},
        {"a relative folder from the configuration's folder",
         "[autoexec]\nmount c dos\n",
         {"C /conf/dos"}},
        {"the home folder",
         "[autoexec]\nmount c ~/dos\nmount d ~\n",
         {"C /home/me/dos", "D /home/me"}},
        {"quotes keep blanks",
         "[autoexec]\nmount c \"/home/me/my dos\" -t dir\n",
         {"C /home/me/my dos"}},
        {"a disk image",
         "[autoexec]\nimgmount c win31.img -t hdd -fs fat\n",
         {"C /conf/win31.img"}},
        {"a partition named as the option takes it",
         "[autoexec]\nimgmount c disk.img@2\n",
         {"C /conf/disk.img@2"}},
        {"geometry options",
         "[autoexec]\nimgmount c hd.img -size 512,63,16,520 -t hdd\n",
         {"C /conf/hd.img"}},
        {"the first of several floppy images",
         "[autoexec]\nimgmount a d1.img d2.img -t floppy\n",
         {"A /conf/d1.img"}},
        {"a CD-ROM folder",
         "[autoexec]\nmount d /media/cd -t cdrom -label GAME -ioctl\n",
         {"D /media/cd ro cdrom"}},
        {"an ISO image", "[autoexec]\nimgmount d game.iso -t iso\n", {"D /conf/game.iso ro cdrom"}},
        {"imgmount -t cdrom",
         "[autoexec]\nimgmount e cd.cue -t cdrom\n",
         {"E /conf/cd.cue ro cdrom"}},
        {"a read-only mount", "[autoexec]\nmount c /dos -ro\n", {"C /dos ro"}},
        {"commands and options ignore case, '@' and the drive's colon",
         "[AutoExec]\n@MOUNT C: /dos -T DIR\nIMGMOUNT D cd.iso -T ISO\n",
         {"C /dos", "D /conf/cd.iso ro cdrom"}},
        {"the command named by its path", "[autoexec]\nz:\\mount.com c /dos\n", {"C /dos"}},
        {"the first mount of a letter stays",
         "[autoexec]\nmount c /first\nmount c /second\n",
         {"C /first"}},
        {"an unmount frees the letter",
         "[autoexec]\nmount c /first\nmount -u c\nmount c /second\n",
         {"C /second"}},
        {"an unmount after the letter",
         "[autoexec]\nmount c /dos\nmount d /cd\nmount d -u\n",
         {"C /dos"}},
        {"other sections and comments are not read",
         "[dosbox]\nmachine=svga_s3\n# mount x /nowhere\n[autoexec]\n# mount y /nowhere\nmount c "
         "/dos\n"
         "[serial]\nmount z /nowhere\n",
         {"C /dos"}},
        {"two autoexec sections in turn",
         "[autoexec]\nmount c /dos\n[sdl]\n[autoexec]\nmount d /more\n",
         {"C /dos", "D /more"}},
        {"nothing after exit runs", "[autoexec]\nmount c /dos\nexit\nmount d /never\n", {"C /dos"}},
        {"CR LF line ends", "[autoexec]\r\nmount c /dos\r\n", {"C /dos"}},
        {"an ide slot of DOSBox-X",
         "[autoexec]\nimgmount d cd.iso -t iso -ide 2m\n",
         {"D /conf/cd.iso ro cdrom"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Mounted(c.text), c.drives) << c.name;
}

TEST(DosboxConfig, LinesThatMountNoDriveArePassedOverWithAWarning) {
    struct Case {
        const char* name;
        std::string text;
        Lines drives;
        const char* warning;
    } cases[] = {
        {"a BIOS disk number",
         "[autoexec]\nmount c /dos\nimgmount 2 hd.img -fs none\n",
         {"C /dos"},
         "mounts no drive letter"},
        {"an overlay",
         "[autoexec]\nmount c /dos\nmount c /saves -t overlay\n",
         {"C /dos"},
         "mounted already"},
        {"an overlay of a free letter",
         "[autoexec]\nmount c /dos\nmount d /saves -t overlay\n",
         {"C /dos"},
         "overlay"},
        {"no file system",
         "[autoexec]\nmount c /dos\nimgmount d raw.img -fs none\n",
         {"C /dos"},
         "without a file system"},
        {"a folder that is not there leaves its letter free",
         "[autoexec]\nmount c /missing\nimgmount c disk.img\n",
         {"C /conf/disk.img"},
         "does not exist"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(Mounted(c.text, &warnings), c.drives) << c.name;
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << c.name << ": " << warnings[0];
        EXPECT_EQ(warnings[0].rfind("line ", 0), 0u) << c.name;
    }
}

TEST(DosboxConfig, AConfigurationWithoutDrivesIsRefused) {
    const char* texts[] = {
        "",
        "[dosbox]\nmachine=svga_s3\n",
        "[autoexec]\nc:\ncd windows\nwin\n",
        "[autoexec]\nmount\nmount c\n",
        "[autoexec]\nexit\nmount c /dos\n",
        "[autoexec]\nmount c /dos\nmount -u c\n",
    };
    for (const char* text : texts) {
        std::string why;
        EXPECT_TRUE(Mounted(text, nullptr, &why).empty()) << text;
        EXPECT_EQ(why, "it mounts no drive in its [autoexec] section") << text;
    }
}

TEST(DosboxConfig, ReadFromItsFile) {
    testkit::TempInstall install;
    install.write("emu/dosbox.conf",
                  "[autoexec]\nmount c dos\nimgmount d \"my disk.img\"\nmount e gone\n");
    install.write("emu/dos/AUTOEXEC.BAT", "");
    install.write("emu/my disk.img", "");
    host::DriveSources drives;
    std::vector<std::string> warnings;
    const std::string conf = (install.root / "emu" / "dosbox.conf").string();
    EXPECT_EQ(host::ReadDosboxConfig(conf, drives, warnings), "");
    EXPECT_EQ(drives['C'].path, (install.root / "emu" / "dos").string());
    EXPECT_EQ(drives['D'].path, (install.root / "emu" / "my disk.img").string());
    EXPECT_EQ(drives.count('E'), 0u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              conf + ": line 4: " + (install.root / "emu" / "gone").string() +
                  " does not exist; drive E: is passed over, as DOSBox passes it over");

    install.write("emu/empty.conf", "[autoexec]\n");
    std::string why =
        host::ReadDosboxConfig((install.root / "emu" / "empty.conf").string(), drives, warnings);
    EXPECT_NE(why.find("empty.conf: it mounts no drive"), std::string::npos) << why;
    why = host::ReadDosboxConfig((install.root / "emu" / "none.conf").string(), drives, warnings);
    EXPECT_NE(why.find("cannot read the DOSBox configuration"), std::string::npos) << why;
    why = host::ReadDosboxConfig((install.root / "emu").string(), drives, warnings);
    EXPECT_NE(why.find("cannot read the DOSBox configuration"), std::string::npos) << why;
}
