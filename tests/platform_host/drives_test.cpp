// The drives of a run: --drive over a DOSBox configuration over a Wine prefix, image
// drives mapped to their caches, read-only CD-ROMs, and what is passed over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/host/drives.h"
#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"
#include "tools/mkimage/mkimage.h"

namespace fs = std::filesystem;

namespace {

// The drives of an emulator's folder, run from there (where DOSBox starts the relative
// paths of its configuration).
struct Drives {
    // Declared first because members are built in declaration order: emu is made from
    // install.root, so install must already stand by then.
    testkit::TempInstall install;
    fs::path emu;
    // Read while the members are built, before the constructor's body moves the process to emu, so
    // it still holds the folder to go back to.
    fs::path before = fs::current_path();
    Drives() : emu(install.root / "emu") {
        fs::create_directories(emu / "dos" / "WINDOWS");
        fs::create_directories(emu / "cd");
        fs::create_directories(emu / "other");
        mkimage::Options image;
        image.out = emu / "disk.img";
        // One empty FAT12 volume of 1440 KiB, put in a partition table. That is why the first test
        // finds this disk as partition 1, under a folder named p1.
        image.volumes = {mkimage::Volume{12, 1440, {}}};
        image.partitioned = true;
        std::string error;
        EXPECT_TRUE(mkimage::Make(image, error)) << error;
        // 64 KiB of zero bytes: the file exists but holds no FAT boot sector, so mounting it must
        // end in a warning and not in a drive.
        install.write("emu/game.iso", std::string(64 * 1024, '\0'));
        fs::current_path(emu);
    }
    ~Drives() {
        // Runs before the members are destroyed, so the images are released while the install they
        // lie in still stands. The working folder is put back after that, for the tests that
        // follow in this process.
        host::ReleaseMappedImages();
        fs::current_path(before);
    }
};

}  // namespace

TEST(MapDrives, AConfigurationsDrivesUnderTheGivenOnes) {
    Drives d;
    // Each mount stands for one case: C: a plain folder, D: a disk image, E: a CD-ROM folder, F: a
    // CD image, G: a folder that is not there, H: a letter the caller has mapped already.
    d.install.write("emu/dosbox.conf",
                    "[autoexec]\n"
                    "mount c dos\n"
                    "imgmount d disk.img -t hdd\n"
                    "mount e cd -t cdrom\n"
                    "imgmount f game.iso -t iso\n"
                    "mount g nowhere\n"
                    "mount h dos\n");
    host::HostConfig config;
    // Given before the mapping, as --drive would. The configuration mounts H: on dos, and the
    // folder given here has to win.
    config.drives['H'] = d.emu / "other";
    host::DriveOptions options;
    options.dosbox = (d.emu / "dosbox.conf").string();
    std::vector<std::string> warnings;
    host::RunOutcome mapped = host::MapDrives(options, {}, config, warnings);
    ASSERT_EQ(mapped.status, 0) << mapped.message;
    // C, D, E and H. F and G are passed over, and H counts once although two sources name it.
    ASSERT_EQ(config.drives.size(), 4u);
    EXPECT_EQ(config.drives['C'], d.emu / "dos");
    // An image is not mapped itself: its drive is a folder in a cache beside it, named after the
    // image file and then after the partition.
    EXPECT_EQ(config.drives['D'], d.emu / ".disk.img.trksetup" / "p1" / "drive");
    EXPECT_EQ(config.drives['E'], d.emu / "cd");
    EXPECT_EQ(config.drives['H'], d.emu / "other");
    // E: is read-only through its cdrom type alone. F: must leave no letter behind here, since it
    // never became a drive.
    EXPECT_EQ(config.readOnlyDrives, (std::set<char>{'E'}));
    ASSERT_EQ(host::MappedImages().size(), 1u);
    EXPECT_EQ(host::MappedImages()[0].volume.partition, 1);
    // G: is reported before F: although it stands later in the configuration, so the order of the
    // warnings is part of what is checked.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("nowhere does not exist; drive G: is passed over"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("drive F: (" + (d.emu / "game.iso").string() +
                               ") is no FAT image; a CD image is not read"),
              std::string::npos)
        << warnings[1];

    // Installed, the read-only drive stays read-only.
    config.windowsDir = "C:\\WINDOWS";
    config.programDir = "C:\\";
    // Configure answers with an error text, and an empty one means that the configuration is
    // installed.
    ASSERT_EQ(host::Configure(config), "");
    EXPECT_EQ(host::Config().readOnlyDrives, (std::set<char>{'E'}));
}

TEST(MapDrives, APrefixUnderAConfiguration) {
    Drives d;
    fs::path prefix = d.emu / "wine";
    fs::create_directories(prefix / "drive_c");
    fs::create_directories(prefix / "dosdevices");
    // A relative link is resolved from the folder it lies in, dosdevices, so this one leads to
    // drive_c beside it.
    fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_symlink(d.emu / "cd", prefix / "dosdevices" / "d:");
    // Mounts a letter the prefix has too, to show which source wins, and mounts no C:, so that C:
    // can come from the prefix alone.
    d.install.write("emu/dosbox.conf", "[autoexec]\nmount d other\n");
    host::HostConfig config;
    host::DriveOptions options;
    options.winePrefix = prefix.string();
    options.dosbox = (d.emu / "dosbox.conf").string();
    std::vector<std::string> warnings;
    ASSERT_EQ(host::MapDrives(options, {}, config, warnings).status, 0);
    // The prefix's drive is the folder its link leads to, as a canonical path, while a DOSBox
    // mount keeps the path made from the working folder.
    EXPECT_EQ(config.drives['C'], fs::canonical(prefix / "drive_c"));
    EXPECT_EQ(config.drives['D'], d.emu / "other");
    EXPECT_TRUE(warnings.empty());
}

TEST(MapDrives, BadInputIsAUsageError) {
    Drives d;
    d.install.write("emu/empty.conf", "[autoexec]\n");
    // Longer than a boot sector of 512 bytes, so the file is refused for what it holds and not for
    // being short.
    d.install.write("emu/notes.txt", std::string(2048, 'n'));
    // The options are filled by position: the DOSBox configuration first, then the Wine prefix. An
    // image can also be given as a drive's path, with "@3" after it to choose partition 3;
    // disk.img has only partition 1.
    struct Case {
        const char* name;
        host::DriveOptions options;
        std::map<char, fs::path> given;
        const char* reason;
    } cases[] = {
        {"a configuration without drives",
         {(d.emu / "empty.conf").string(), {}},
         {},
         "mounts no drive"},
        {"a configuration that is not there",
         {(d.emu / "none.conf").string(), {}},
         {},
         "cannot read"},
        {"a prefix without dosdevices", {{}, d.emu.string()}, {}, "no dosdevices"},
        {"a given file that is no image", {}, {{'C', d.emu / "notes.txt"}}, "drive C: "},
        {"a given partition the disk does not have",
         {},
         {{'C', d.emu / "disk.img@3"}},
         "no partition 3"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, since MapDrives changes the drives it is handed and one case's
        // letters would reach the next.
        host::HostConfig config;
        config.drives = c.given;
        std::vector<std::string> warnings;
        host::RunOutcome mapped = host::MapDrives(c.options, {}, config, warnings);
        // 64 is the exit status for wrong usage, told apart here from other failures.
        EXPECT_EQ(mapped.status, 64) << c.name;
        EXPECT_NE(mapped.message.find(c.reason), std::string::npos)
            << c.name << ": " << mapped.message;
        EXPECT_EQ(mapped.message.find('\n'), std::string::npos) << c.name;
    }
    // The refused file must leave no cache folder behind; the name is built as for disk.img, a dot
    // before and .trksetup after.
    EXPECT_FALSE(fs::exists(d.emu / ".notes.txt.trksetup"));
}

// A CD-ROM: every write fails at once with access denied, staged or not; reads work.
TEST(ReadOnlyDrive, WritesFailAtOnceWithAccessDenied) {
    // The same calls run straight on the folder and under a staged run. A refusal has to come from
    // the call itself, not later from the commit.
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        testkit::TempInstall install;
        install.addDrive('D');
        install.write("d/GAME.INI", "[game]\r\nlevel=1\r\n");
        install.write("d/DATA/FILE.DAT", "x");
        install.config.readOnlyDrives = {'D'};
        install.apply();
        if (staged) host::BeginStaging();
        OFSTRUCT record;
        // Opening for writing fails already, before a byte is written, and the record carries 5,
        // the DOS code for access denied. The next call checks the same for a file that would be
        // new.
        EXPECT_EQ(OpenFile("D:\\DATA\\FILE.DAT", &record, OF_WRITE), HFILE_ERROR);
        EXPECT_EQ(record.nErrCode, 5);
        EXPECT_EQ(OpenFile("D:\\DATA\\NEW.DAT", &record, OF_CREATE | OF_WRITE), HFILE_ERROR);
        EXPECT_EQ(record.nErrCode, 5);
        EXPECT_EQ(DosCreateDirectory("D:\\SUB"), 5);
        EXPECT_FALSE(WritePrivateProfileString("game", "level", "2", "D:\\GAME.INI"));
        EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", "D:\\NEW.INI"));
        // Reading goes on as on any drive; a write that changes nothing is no failure.
        HFILE read = OpenFile("D:\\DATA\\FILE.DAT", &record, OF_READ);
        EXPECT_NE(read, HFILE_ERROR);
        _lclose(read);
        char value[16] = {};
        GetPrivateProfileString("game", "level", "", value, sizeof value, "D:\\GAME.INI");
        EXPECT_STREQ(value, "1");
        // The value is 1 already, so nothing has to be written and the call succeeds even on a
        // read-only drive. The call above with "2" would change the file and fails.
        EXPECT_TRUE(WritePrivateProfileString("game", "level", "1", "D:\\GAME.INI"));
        if (staged) {
            // Neither the refused writes nor the one without a change may leave anything staged,
            // so the commit has nothing to put on the read-only drive and succeeds.
            EXPECT_EQ(host::StagedChangeList(), "");
            EXPECT_EQ(host::CommitStaged().status, 0);
        }
        EXPECT_EQ(install.read("d/GAME.INI"), "[game]\r\nlevel=1\r\n");
        EXPECT_FALSE(install.exists("d/DATA/NEW.DAT"));
        EXPECT_FALSE(install.exists("d/SUB"));
    }
}
