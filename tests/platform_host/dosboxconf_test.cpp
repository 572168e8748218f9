// DOSBox configurations: the drives their [autoexec] sections mount, relative paths as
// DOSBox takes them, and what is refused or left out; whole runs of the built program on
// configurations that are no file, on portable layouts and on the whole host.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/host/dosboxconf.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;

namespace {

// Places for the parser: run from `current`, the configuration in `folder`, the home
// folder /home/me; every path is there but those named "missing" (or, with `there`, the
// paths it lists and the folders above them); links resolved lexically.
host::DosboxPlaces Places(const std::string& current = "/conf", const std::string& folder = "/conf",
                          const std::set<std::string>* there = nullptr) {
    // The `exists` callback keeps the pointer `there`, not a copy of the set, so the caller's set
    // must live as long as the places are used.
    host::DosboxPlaces places;
    places.current = current;
    places.folder = folder;
    places.home = "/home/me";
    places.exists = [there](const std::string& path) {
        if (there == nullptr) return path.find("missing") == std::string::npos;
        // The slash put after `path` makes the match end at a whole name: with /repo/dos listed,
        // /repo is there too, but /rep is not.
        for (const std::string& p : *there)
            if (p == path || p.rfind(path + "/", 0) == 0) return true;
        return false;
    };
    places.canonical = [](const std::string& path) {
        std::string normal = fs::path(path).lexically_normal().string();
        while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
        return normal;
    };
    return places;
}

// The drives of a configuration in one line each: "C /conf/dos", "D /conf/cd.iso ro cdrom".
std::vector<std::string> Mounted(const std::string& text,
                                 std::vector<std::string>* warnings = nullptr,
                                 std::string* why = nullptr,
                                 const host::DosboxPlaces& places = Places()) {
    host::DriveSources drives;
    std::vector<std::string> found;
    // The parser hands back its reason as a string, empty when the configuration gives a drive,
    // and fills the drives and the warnings through its arguments. The optional pointers let a
    // test look at only what it needs.
    std::string reason = host::ParseDosboxConfig(text, places, drives, found);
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

// The current directory and the configuration's folder are both /conf here, so these cases do not
// tell which of the two a relative path is taken from; a later test does that. Warnings are not
// looked at.
TEST(DosboxConfig, MountsOfTheAutoexecSection) {
    struct Case {
        const char* name;
        std::string text;
        // What Mounted gives, in letter order. A CD-ROM is read-only as well: "imgmount e cd.cue
        // -t cdrom" becomes "E /conf/cd.cue ro cdrom", while "mount c /dos -ro" becomes "C /dos
        // ro" without the cdrom mark.
        Lines drives;
    } cases[] = {
        {"a folder", "[autoexec]\nmount c /home/me/dos\nc:\n", {"C /home/me/dos"}},
        {"a relative folder from the current directory (the configuration's own here)",
         "[autoexec]\nmount c dos\n",
         {"C /conf/dos"}},
        {"folders in the home folder",
         "[autoexec]\nmount c ~/dos\nmount d ~\\games\\cd\n",
         {"C /home/me/dos", "D /home/me/games/cd"}},
        {"a backslash separates names, dot names dropped",
         "[autoexec]\nmount c .\\eXoWin3x\\Game\\C\nimgmount d \"Game Disks\\disk 1.img\"\n",
         {"C /conf/eXoWin3x/Game/C", "D /conf/Game Disks/disk 1.img"}},
        {"doubled separators and a trailing one",
         "[autoexec]\nmount c /dos//win/\nmount d \\cd\\\n",
         {"C /dos/win", "D /cd"}},
        {"a folder that holds the home folder is a folder as any",
         "[autoexec]\nmount c /home\n",
         {"C /home"}},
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
    // The case's name goes into the failure message, since all cases fail on this same line.
    // Comparing the whole list also catches a drive too many, such as one from a line after exit
    // or from another section.
    for (const Case& c : cases) EXPECT_EQ(Mounted(c.text), c.drives) << c.name;
}

// Each text has one mount that works beside the one passed over, so a bad line must cost only
// itself. In the last case the letter itself is at stake: /missing is not there, so C: is still
// free for the disk image on the next line.
TEST(DosboxConfig, LinesThatMountNoDriveArePassedOverWithAWarning) {
    struct Case {
        const char* name;
        std::string text;
        Lines drives;
        // A part of the one warning expected; the line number before it is checked by its form
        // only.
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
        {"an empty path", "[autoexec]\nmount c \"\"\nmount d /dos\n", {"D /dos"},
         "names an empty path"},
        {"a folder that is not there leaves its letter free",
         "[autoexec]\nmount c /missing\nimgmount c disk.img\n",
         {"C /conf/disk.img"},
         "does not exist"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(Mounted(c.text, &warnings), c.drives) << c.name;
        // Stops the test unless there is exactly one warning, because the next lines read the
        // first element.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << c.name << ": " << warnings[0];
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the warning begins with "line ".
        EXPECT_EQ(warnings[0].rfind("line ", 0), 0u) << c.name;
    }
}

// The texts reach "no drive" by different ways: no text, no autoexec section, a section without
// mounts, mounts lacking a letter or a path, a mount after exit, and a mount undone by an unmount.
// All must end in the same reason.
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
        // The reason is written out here, so a change of its wording shows up; the later tests
        // compare with host::kNoDrives and would follow such a change.
        EXPECT_EQ(why, "it mounts no drive in its [autoexec] section") << text;
    }
}

// DOSBox takes a relative path from its current directory; a configuration written for
// its own folder still finds what lies only there, with a warning.
TEST(DosboxConfig, RelativePathsFromTheCurrentDirectoryAsDosboxTakesThem) {
    struct Case {
        const char* name;
        std::string text;
        // The only paths that exist in the case, with the folders above them. They are compared as
        // text, so the case with a parent folder must list /repo/../dos just as the parser builds
        // it, not the shorter /dos.
        std::set<std::string> there;
        Lines drives;
        const char* warning;  // "" for none
    } cases[] = {
        {"from the current directory", "[autoexec]\nmount c Data/drive_c\n",
         {"/repo/Data/drive_c"}, {"C /repo/Data/drive_c"}, ""},
        {"there from both: the current directory's", "[autoexec]\nmount c dos\n",
         {"/repo/dos", "/repo/Data/settings/dos"}, {"C /repo/dos"}, ""},
        {"only from the configuration's folder: from there", "[autoexec]\nmount c dos\n",
         {"/repo/Data/settings/dos"}, {"C /repo/Data/settings/dos"},
         "line 2: dos is not in the current directory /repo; taken from the configuration's "
         "folder: /repo/Data/settings/dos"},
        {"from neither: passed over", "[autoexec]\nmount c dos\nmount d /cd\n", {"/cd"},
         {"D /cd"},
         "line 2: /repo/dos does not exist (nor /repo/Data/settings/dos); drive C: is passed "
         "over"},
        {"a collection's backslashes", "[autoexec]\nmount c .\\eXoWin3x\\Game\\C\n",
         {"/repo/eXoWin3x/Game/C"}, {"C /repo/eXoWin3x/Game/C"}, ""},
        {"an image with backslashes and its partition",
         "[autoexec]\nimgmount c \"Data\\drives\\win 311.img@2\" -t hdd\n",
         {"/repo/Data/drives/win 311.img@2"}, {"C /repo/Data/drives/win 311.img@2"}, ""},
        {"a parent folder named from the current directory", "[autoexec]\nmount c ..\\dos\n",
         {"/repo/../dos"}, {"C /repo/../dos"}, ""},
        {"an absolute path is not looked for elsewhere", "[autoexec]\nmount c /dos\nmount d /cd\n",
         {"/cd", "/repo/Data/settings/dos"}, {"D /cd"}, "line 2: /dos does not exist; drive C:"},
    };
    // With /repo as the current directory and /repo/Data/settings as the configuration's folder,
    // the path in the result tells which of them was used. For "mount c dos", /repo/dos wins when
    // both are there, and /repo/Data/settings/dos is taken only when /repo/dos is missing.
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        // The address of the case's own set is passed on; `cases` outlives the places, so the
        // callback can read it during the parse.
        const host::DosboxPlaces places = Places("/repo", "/repo/Data/settings", &c.there);
        EXPECT_EQ(Mounted(c.text, &warnings, nullptr, places), c.drives) << c.name;
        if (c.warning[0] == '\0') {
            // The message reads the first warning only if the check fails, which means there is
            // one; with an empty list the expression after << is not evaluated.
            EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings[0];
        } else {
            ASSERT_EQ(warnings.size(), 1u) << c.name;
            // The warning must start with the expected text, so the line number is checked too;
            // what follows it is left open.
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << c.name << ": " << warnings[0];
        }
    }
}

// The host's root folder and the home folder itself are no drive a configuration gives:
// each is left out with a warning, and its letter stays taken as DOSBox mounted it.
TEST(DosboxConfig, TheRootAndTheHomeFolderAreLeftOut) {
    // Both texts name the folder after its path is resolved, not as the mount line wrote it:
    // "mount c /home/me/dos/.." is reported as /home/me, and "mount c ..\..\.." from /conf as /,
    // since going up from the root stays at the root.
    const char* root = "would be the host's root folder /; left out (--drive C=/ gives it)";
    const char* home = "would be the home folder /home/me; left out (--drive C=/home/me gives it)";
    struct Case {
        const char* text;
        Lines drives;
        // One part of text for each warning, in the order of the lines that cause them.
        std::vector<const char*> warnings;
    } cases[] = {
        {"mount c /", {}, {root}},
        {"mount c \\", {}, {root}},
        {"mount c //.", {}, {root}},
        {"mount c ..\\..\\..", {}, {root}},
        {"mount c ~", {}, {home}},
        {"mount c ~/", {}, {home}},
        {"mount c /home/me/.", {}, {home}},
        {"mount c /home/me/dos/..", {}, {home}},
        {"mount c \"/home/me\" -t dir", {}, {home}},
        {"mount c /\nmount c /dos", {}, {root, "drive C: is mounted already"}},
        {"mount c ~\nmount -u c\nmount c /dos", {"C /dos"}, {home}},
        {"mount c /\nmount d /cd", {"D /cd"}, {root}},
    };
    // The last three cases show what happens to the letter. After "mount c /" a second mount of C:
    // is refused as mounted already, so no drive is left; after an unmount the letter can be used
    // again and C: becomes /dos; another letter is not touched at all.
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        std::string why;
        EXPECT_EQ(Mounted(std::string("[autoexec]\n") + c.text + "\n", &warnings, &why), c.drives)
            << c.text;
        // A folder left out is no error in itself. The reason appears just when no drive remains,
        // so "mount c /" with "mount d /cd" gives a warning and an empty reason.
        EXPECT_EQ(why, c.drives.empty() ? host::kNoDrives : "") << c.text;
        // The counts must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << c.text;
        for (size_t i = 0; i < warnings.size(); ++i)
            EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << c.text << ": " << warnings[i];
    }
}

// Reads real files, so the paths are looked up on the host and not through the callbacks of
// Places. The texts checked here also carry the configuration's path in front, which the parser
// alone does not add.
TEST(DosboxConfig, ReadFromItsFile) {
    testkit::TempInstall install;
    install.write("emu/dosbox.conf",
                  "[autoexec]\nmount c dos\nimgmount d \"my disk.img\"\nmount e gone\n");
    // Gives the first two mount lines something to find; an empty file is enough for the image, as
    // only its path is checked. Nothing is made for "gone", so drive E: must be passed over.
    install.write("emu/dos/AUTOEXEC.BAT", "");
    install.write("emu/my disk.img", "");
    host::DriveSources drives;
    std::vector<std::string> warnings;
    const std::string conf = (install.root / "emu" / "dosbox.conf").string();
    // Run from the configuration's folder.
    EXPECT_EQ(host::ReadDosboxConfig(conf, drives, warnings, (install.root / "emu").string()), "");
    EXPECT_EQ(drives['C'].path, (install.root / "emu" / "dos").string());
    EXPECT_EQ(drives['D'].path, (install.root / "emu" / "my disk.img").string());
    // Asks with count, since the brackets used above would add an entry for E: by the asking.
    EXPECT_EQ(drives.count('E'), 0u);
    ASSERT_EQ(warnings.size(), 1u);
    // The whole warning is compared. The file is run from its own folder, so there is no second
    // place to look in and no "(nor ...)" as in the case where both folders lack the path.
    EXPECT_EQ(warnings[0],
              conf + ": line 4: " + (install.root / "emu" / "gone").string() +
                  " does not exist; drive E: is passed over, as DOSBox passes it over");

    // Three failures that must stay apart or fall together: a file that is read but gives no drive
    // has its own reason, while a file that is not there and a folder in its place both count as
    // not readable.
    install.write("emu/empty.conf", "[autoexec]\n");
    std::string why =
        host::ReadDosboxConfig((install.root / "emu" / "empty.conf").string(), drives, warnings);
    EXPECT_NE(why.find("empty.conf: it mounts no drive"), std::string::npos) << why;
    why = host::ReadDosboxConfig((install.root / "emu" / "none.conf").string(), drives, warnings);
    EXPECT_NE(why.find("cannot read the DOSBox configuration"), std::string::npos) << why;
    why = host::ReadDosboxConfig((install.root / "emu").string(), drives, warnings);
    EXPECT_NE(why.find("cannot read the DOSBox configuration"), std::string::npos) << why;
}

// The text of a configuration padded with comment lines to exactly `size` bytes.
std::string Padded(std::string text, size_t size) {
    while (text.size() + 80 < size) text += "# " + std::string(77, '-') + "\n";
    // Fills what the 80-byte lines left open, counting the "#" and the line end; the size must
    // leave at least 2 bytes for it. For a text of 23 bytes and a size of 200, the loop adds two
    // lines and reaches 183, and this line adds the last 17: "#", 15 dots and the line end.
    text += "#" + std::string(size - text.size() - 2, '.') + "\n";
    return text;
}

// The two files differ by one byte around the limit: a file of exactly the limit is read, one more
// byte is refused. Both hold the same valid mount line at the top, so nothing but the size can
// make the difference.
TEST(DosboxConfig, AFileOfAtMostOneMebibyteIsRead) {
    testkit::TempInstall install;
    install.write("emu/dos/AUTOEXEC.BAT", "");
    const std::string text = "[autoexec]\nmount c dos\n";
    const size_t limit = static_cast<size_t>(host::kDosboxConfigLimit);
    install.write("emu/limit.conf", Padded(text, limit));
    install.write("emu/over.conf", Padded(text, limit + 1));
    // Makes sure that the file on disk really is one byte over, as the refusal below would
    // otherwise prove nothing about the limit.
    ASSERT_EQ(testkit::ReadHostFile(install.root / "emu" / "over.conf").size(), limit + 1);
    host::DriveSources drives;
    std::vector<std::string> warnings;
    const std::string emu = (install.root / "emu").string();
    EXPECT_EQ(host::ReadDosboxConfig(emu + "/limit.conf", drives, warnings, emu), "");
    EXPECT_EQ(drives['C'].path, emu + "/dos");
    EXPECT_EQ(host::ReadDosboxConfig(emu + "/over.conf", drives, warnings, emu),
              "the DOSBox configuration " + emu +
                  "/over.conf is larger than 1 MiB; no DOSBox configuration is, it is not read");
    // The earlier read had put C: into the same map, so this shows that a refused file clears the
    // results of the call before and does not leave its drives standing.
    EXPECT_TRUE(drives.empty());
    EXPECT_TRUE(warnings.empty());
}

// A portable installation: the configuration in Data/settings, its mount lines relative
// to the repository's root, from where it is run. Run from elsewhere, its drives are not
// found, as DOSBox would not find them.
TEST(DosboxConfig, APortableLayoutFromItsRoot) {
    testkit::TempInstall install;
    const fs::path repo = install.root / "win311";
    // The three lines write the same kind of path in three ways: quoted with slashes, with a
    // leading dot and backslashes, and with plain backslashes. All start at the repository's root,
    // not at the Data/settings folder where this file lies.
    install.write("win311/Data/settings/dosbox.conf",
                  "[sdl]\nfullscreen=false\n[autoexec]\n@echo off\n"
                  "mount c \"Data/drives/C\"\n"
                  "imgmount d .\\Data\\drives\\cdrom.iso -t iso\n"
                  "mount e Data\\drives\\E -t floppy\n"
                  "c:\ncd \\WINDOWS\nwin\nexit\n");
    install.write("win311/Data/drives/C/WINDOWS/WIN.INI", "");
    install.write("win311/Data/drives/cdrom.iso", "");
    install.write("win311/Data/drives/E/README.TXT", "");
    fs::create_directories(install.root / "elsewhere");
    const std::string conf = (repo / "Data" / "settings" / "dosbox.conf").string();
    host::DriveSources drives;
    std::vector<std::string> warnings;
    EXPECT_EQ(host::ReadDosboxConfig(conf, drives, warnings, repo.string()), "");
    // No warning may appear: all three paths are found from the current directory, without falling
    // back to the configuration's folder.
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives['C'].path, (repo / "Data" / "drives" / "C").string());
    EXPECT_EQ(drives['D'].path, (repo / "Data" / "drives" / "cdrom.iso").string());
    EXPECT_TRUE(drives['D'].cdrom);
    EXPECT_EQ(drives['E'].path, (repo / "Data" / "drives" / "E").string());

    // From here neither place has the folders: not elsewhere/Data/drives/C, nor
    // Data/settings/Data/drives/C below the configuration. So each of the three mounts gives a
    // warning, no drive is left, and the first warning must name the second place that was tried.
    std::string why =
        host::ReadDosboxConfig(conf, drives, warnings, (install.root / "elsewhere").string());
    EXPECT_EQ(why, "the DOSBox configuration " + conf + ": " + host::kNoDrives);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("does not exist (nor " + (repo / "Data" / "settings").string() +
                               "/Data/drives/C)"),
              std::string::npos)
        << warnings[0];
}

// ---- Whole runs of the built program --------------------------------------------------

namespace {

// The script of a run that installs into C:\TROSK, without groups or shell.
const std::vector<std::string> kInstallScript = {"set 116 C:\\TROSK", "click 113", "click 108",
                                                 "key enter", "answer ok", "answer ok"};

// Runs the built program from `directory` (its current directory), with the install
// script; standard output and error are kept in `logs`.
e2e::Ran RunFrom(const fs::path& directory, const fs::path& logs, std::vector<std::string> args,
                 const std::map<std::string, std::string>& environment = {}) {
    // Each step of the script goes on a line of its own. The file is written before the change of
    // directory below, and the program opens it after that change, so `logs` has to be an absolute
    // path for both to mean the same file.
    std::string script;
    for (const std::string& line : kInstallScript) script += line + "\n";
    fs::create_directories(logs);
    testkit::WriteHostFile(logs / "install.script", script);
    args.insert(args.end(), {"--script", (logs / "install.script").string()});
    // The started program inherits the current directory of the test process, so that is changed
    // for the start and put back right after it. It belongs to the whole process: a relative path
    // used by the test in between would lead elsewhere.
    const fs::path before = fs::current_path();
    fs::current_path(directory);
    const e2e::Started started = e2e::Start(logs, args, environment);
    fs::current_path(before);
    return started.Wait();  // a run that hangs is killed and fails the test
}

// Counts line ends, so a last line without one is not counted; a message of one complete line
// gives 1.
size_t LineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// A configuration that is no file is refused at once (a FIFO would wait for a writer for
// ever, /dev/zero never ends), and so is one larger than any DOSBox configuration.
TEST(DosboxRuns, AConfigurationThatIsNoFileIsRefusedAtOnce) {
    // The link shows that the kind of file is judged by what the link leads to. Each run also gets
    // a usable drive C: and the install script, so had it gone on past the bad configuration,
    // C:\TROSK would be there at the end.
    testkit::TempInstall install;
    const fs::path& root = install.root;
    ASSERT_EQ(mkfifo((root / "fifo.conf").c_str(), 0600), 0);
    fs::create_symlink(root / "fifo.conf", root / "link-to-fifo.conf");
    fs::create_directories(root / "folder.conf");
    install.write("big.conf", Padded("[autoexec]\nmount c c\n",
                                     static_cast<size_t>(host::kDosboxConfigLimit) + 4096));
    // A socket bound to a path.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root / "socket.conf").string();
    // The path must be shorter than the address field, because the copy below takes its closing
    // zero byte along.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct Case {
        const char* name;
        std::string conf;
        const char* reason;
    } cases[] = {
        {"a FIFO", (root / "fifo.conf").string(), "fifo.conf is a FIFO, not a file"},
        {"a link to a FIFO", (root / "link-to-fifo.conf").string(), "is a FIFO, not a file"},
        {"a device that never ends", "/dev/zero", "/dev/zero is a device, not a file"},
        {"a socket", socketPath, "socket.conf is a socket, not a file"},
        {"a folder", (root / "folder.conf").string(), "cannot read the DOSBox configuration"},
        {"larger than 1 MiB", (root / "big.conf").string(), "big.conf is larger than 1 MiB"},
        {"not there", (root / "none.conf").string(), "cannot read the DOSBox configuration"},
    };
    for (const Case& c : cases) {
        // The drive given beside it does not rescue a configuration that cannot be read, unlike
        // one that is read and merely mounts nothing: that run goes on with the given drive in the
        // next test.
        const e2e::Ran ran = RunFrom(root, root / "logs", {"--dosbox", c.conf, "--drive",
                                                            "C=" + install.driveC.string()});
        EXPECT_EQ(ran.status, 64) << c.name << ": " << ran.err;
        // The refusal must be the only thing printed, in one line, without further warnings after
        // it.
        EXPECT_EQ(LineCount(ran.err), 1u) << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find(c.reason), std::string::npos) << c.name << ": " << ran.err;
    }
    close(sock);
    EXPECT_FALSE(fs::exists(install.driveC / "TROSK"));
}

// Portable and collection layouts run as DOSBox runs them: from the folder their mount
// lines start in. --drive beside the configuration wins.
TEST(DosboxRuns, RelativeMountsFromTheCurrentDirectory) {
    struct Case {
        const char* name;
        const char* conf;       // from the current directory
        std::string text;
        // Where the TROSK folder must appear after the run, which shows which folder really served
        // as C:.
        const char* installed;  // the folder of C:, from the root
        const char* from;       // the current directory, from the root
        bool givenC;            // --drive C= the folder "given"
        const char* warning;    // on standard error; "" none
    } cases[] = {
        {"a portable repository run from its root", "Data/settings/dosbox.conf",
         "[autoexec]\n@echo off\nmount c \"Data/drives/C\"\nmount d .\\Data\\drives\\CD -t cdrom\n"
         "c:\nwin\n",
         "Data/drives/C", ".", false, ""},
        {"a collection's backslashes", "eXoWin3x/!win3x/Game/dosbox.conf",
         "[autoexec]\nmount c .\\eXoWin3x\\Game\\C\nc:\n", "eXoWin3x/Game/C", ".", false, ""},
        {"a configuration's own folder, run from elsewhere", "emu/dosbox.conf",
         "[autoexec]\nmount c drive_c\n", "emu/drive_c", ".", false,
         "taken from the configuration's folder"},
        {"the configuration named from a subfolder", "../Data/settings/dosbox.conf",
         "[autoexec]\nmount c ..\\Data\\drives\\C\n", "Data/drives/C", "Data", false, ""},
        {"--drive wins over the configuration's C:", "Data/settings/dosbox.conf",
         "[autoexec]\nmount c Data/drives/C\n", "given", ".", true, ""},
        {"--drive gives what a configuration without drives lacks", "Data/settings/dosbox.conf",
         "[autoexec]\nmount c Data/nothing-here\n", "given", ".", true,
         "the drives given with --drive are used"},
    };
    // Every folder that some case may use as C:. All are made in every case, so a wrong choice
    // finds a working installation and is caught by its changes, not by a failed start.
    const char* folders[] = {"Data/drives/C", "eXoWin3x/Game/C", "emu/drive_c", "given"};
    for (const Case& c : cases) {
        // A new installation for each case, so that neither a TROSK folder nor a configuration
        // from the case before can make this one pass.
        e2e::Installation install;
        const fs::path& root = install.root;
        // Each folder a copy of the installation; the run changes only the one it gives.
        for (const char* folder : folders) testkit::CopyTree(install.driveC, root / folder);
        fs::create_directories(root / "Data" / "drives" / "CD");
        const fs::path from = root / c.from;
        // The name is joined to the run's current directory just as the program will take it: from
        // Data, "../Data/settings/dosbox.conf" lands in the root's Data/settings.
        testkit::WriteHostFile(from / c.conf, c.text);
        std::vector<std::string> args = {"--dosbox", c.conf};
        if (c.givenC) args.insert(args.end(), {"--drive", "C=" + (root / "given").string()});
        const e2e::Ran ran = RunFrom(from, root / "logs", args);
        EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
        EXPECT_TRUE(fs::is_directory(root / c.installed / "TROSK")) << c.name << ": " << ran.err;
        // An empty `warning` asks for more than the absence of one known text: the configuration's
        // name may not occur in the error output at all. Other output there does not fail the
        // case.
        if (c.warning[0] == '\0')
            EXPECT_EQ(ran.err.find("dosbox.conf"), std::string::npos) << c.name << ": " << ran.err;
        else
            EXPECT_NE(ran.err.find(c.warning), std::string::npos) << c.name << ": " << ran.err;
        // The installation's own C: folder is given to no run here, so it still is what the copies
        // were made from. Every copy but the one that served as C: must equal it; with --drive
        // this includes Data/drives/C, which the configuration names.
        for (const char* folder : folders) {
            if (std::string(folder) == c.installed) continue;
            EXPECT_EQ(testkit::SnapshotDifference(testkit::SnapshotDrive(install.driveC),
                                                  testkit::SnapshotDrive(root / folder)),
                      "")
                << c.name << ": " << folder;
        }
    }
}

// A configuration from someone else does not get the whole host or the home folder; the
// user can still give either with --drive.
TEST(DosboxRuns, TheRootAndTheHomeFolderAreLeftOut) {
    struct Case {
        const char* name;
        bool givenC;     // --drive C= the installation's own C: folder
        bool givenHome;  // --drive C= the home folder
        int status;
        const char* message;
    } cases[] = {
        {"alone: no drive", false, false, 64, "mounts no drive"},
        {"beside --drive C:", true, false, 0, "the drives given with --drive are used"},
        {"the home folder given with --drive", false, true, 0, "would be the home folder"},
    };
    // The three warnings on left-out folders are expected in every case, also when the user gives
    // the home folder: --drive brings in its own drive and does not make the configuration's line
    // count.
    for (const Case& c : cases) {
        e2e::Installation install;
        const fs::path home = install.root / "home";
        // The home folder is a full copy of the C: drive, so a run that wrongly took it as C:
        // could install there, and the snapshot would show it.
        testkit::CopyTree(install.driveC, home);
        const testkit::DriveSnapshot before = testkit::SnapshotDrive(home);
        testkit::WriteHostFile(install.root / "dosbox.conf",
                               "[autoexec]\nmount c ~\nmount d /\nmount e ..\\..\\..\\..\\..\\..\n");
        std::vector<std::string> args = {"--dosbox", (install.root / "dosbox.conf").string()};
        if (c.givenC) args.insert(args.end(), {"--drive", "C=" + install.driveC.string()});
        if (c.givenHome) args.insert(args.end(), {"--drive", "C=" + home.string()});
        // HOME is set for the run, so "~" means the folder made above and not the home folder of
        // whoever runs the tests.
        const e2e::Ran ran =
            RunFrom(install.root, install.root / "logs", args, {{"HOME", home.string()}});
        EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.name << ": " << ran.err;
        // The warning names the folder with its links resolved, so the expected text is resolved
        // too; the two would differ where the temporary folder is reached through a link.
        EXPECT_NE(ran.err.find("line 2: drive C: would be the home folder " +
                               fs::canonical(home).string() + "; left out"),
                  std::string::npos)
            << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find("line 3: drive D: would be the host's root folder /; left out"),
                  std::string::npos)
            << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find("line 4: drive E: would be the host's root folder /; left out"),
                  std::string::npos)
            << c.name << ": " << ran.err;
        // The installation's folder must have TROSK when it was given and must not have it
        // otherwise; the home folder is checked the same way below, by its whole content when it
        // was not given.
        EXPECT_EQ(fs::exists(install.driveC / "TROSK"), c.givenC) << c.name;
        if (c.givenHome)
            EXPECT_TRUE(fs::is_directory(home / "TROSK")) << c.name;
        else
            EXPECT_EQ(testkit::SnapshotDifference(before, testkit::SnapshotDrive(home)), "") << c.name;
    }
}

// The names a configuration gives are paths and nothing else: a folder whose name a shell
// would run is mounted as it is named, and no command runs.
TEST(DosboxRuns, NamesOfTheConfigurationReachNoShell) {
    e2e::Installation install;
    // Four ways a shell could be made to run something: a substitution in $(), one in backquotes,
    // a pipe and &&. Each would create a marker of its own number, so a file left behind tells
    // which one ran.
    const std::string name = "c;$(touch marker1)`touch marker2`|touch marker3&&touch marker4";
    testkit::CopyTree(install.driveC, install.root / name);
    testkit::WriteHostFile(install.root / "dosbox.conf",
                           "[autoexec]\nmount c \"" + name + "\"\n");
    const e2e::Ran ran = RunFrom(install.root, install.root / "logs",
                                 {"--dosbox", (install.root / "dosbox.conf").string()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The installation must land in the folder of exactly this name, which shows that the name was
    // used whole and not cut at the first special character.
    EXPECT_TRUE(fs::is_directory(install.root / name / "TROSK")) << ran.err;
    // The run's current directory is install.root, where a touch would leave its file. Only names
    // that begin with "marker" count, so the mounted folder, whose name merely contains the word,
    // does not trip the check.
    for (const auto& entry : fs::recursive_directory_iterator(install.root))
        EXPECT_EQ(entry.path().filename().string().rfind("marker", 0), std::string::npos)
            << entry.path();
}
