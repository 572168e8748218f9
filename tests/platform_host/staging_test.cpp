// Staged runs in the host layer: the merged view a staged run reads, the commit, the
// change list, the refusals that staging keeps, and what the DOS side never sees.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::DriveSnapshot;
using testkit::ReadDosFile;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;
using testkit::TempInstall;

namespace {

// Exercises staging through the calls a DOS-side program makes and compares the run's own view
// with the host disk. A typical test builds a TempInstall, calls host::BeginStaging, changes
// files, folders or profiles, and reads them back through the same DOS-style calls. It then looks
// at install or fs paths to see what the drive holds before and after CommitStaged or
// DiscardStaged. Staging is a mode of the host namespace rather than an object, so BeginStaging
// has to come before the changes it is to catch. The helpers here shorten the OpenFile and profile
// calls, which work the same whether staging is on or off.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// OF_EXIST opens the file and closes it again, so a hit leaves no handle for the caller to close.
bool Exists(const char* dos) {
    OFSTRUCT record;
    return OpenFile(dos, &record, OF_EXIST) != HFILE_ERROR;
}

// Makes a file with exactly these bytes, or empties and refills an existing one. The handle
// returned on success is already closed, so callers may only compare it with HFILE_ERROR.
HFILE Create(const char* dos, const std::string& bytes) {
    OFSTRUCT record;
    HFILE file = OpenFile(dos, &record, OF_CREATE | OF_WRITE | OF_SHARE_EXCLUSIVE);
    if (file == HFILE_ERROR) return file;
    // The length comes from the string object, so bytes after an embedded NUL are written too.
    _lwrite(file, bytes.data(), static_cast<UINT>(bytes.size()));
    _lclose(file);
    return file;
}

// The default "(none)" tells a missing key or file from a key whose value is empty. Values of more
// than 255 characters would be cut by the buffer.
std::string Profile(const char* section, const char* key, const char* file) {
    char value[256];
    GetPrivateProfileString(section, key, "(none)", value, sizeof value, file);
    return value;
}

}  // namespace

TEST(StagedRun, ItsReadsSeeItsChangesAndTheDriveNothingUntilTheCommit) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=\r\n");
    install.write("c/DATA.BIN", "abc");
    // Taken before staging begins, so that any write that slips through to the drive shows up in
    // the comparison just before the commit.
    const DriveSnapshot before = SnapshotDrive(install.driveC);
    host::BeginStaging();

    EXPECT_EQ(DosCreateDirectory("C:\\TROSK"), 0);
    // The result is 0 or a DOS error code; 5 is access denied. The other spelling shows that
    // staged names are matched without regard to case.
    EXPECT_EQ(DosCreateDirectory("C:\\trosk"), 5);  // made already, in the run's view
    EXPECT_EQ(DosCreateDirectory("C:\\TROSK\\SUB"), 0);
    // Asked before the file is made: the folder exists in the run's view, but a name in it does
    // not yet.
    EXPECT_FALSE(Exists("C:\\TROSK\\FLD0000.FL1"));
    ASSERT_NE(Create("C:\\TROSK\\FLD0000.FL1", "abc"), HFILE_ERROR);
    EXPECT_TRUE(Exists("C:\\TROSK\\fld0000.fl1"));
    ASSERT_NE(Create("C:\\TROSK\\SUB\\A.TXT", "z"), HFILE_ERROR);
    // Appending to a staged file and to a drive's file.
    for (const char* name : {"C:\\TROSK\\FLD0000.FL1", "C:\\DATA.BIN"}) {
        OFSTRUCT record;
        // Without OF_CREATE the contents stay and the position starts at 0, so the seek below is
        // what makes this an append. Without it "def" would replace "abc".
        HFILE file = OpenFile(name, &record, OF_WRITE | OF_SHARE_EXCLUSIVE);
        ASSERT_NE(file, HFILE_ERROR) << name;
        _llseek(file, 0, FILE_END);
        EXPECT_EQ(_lwrite(file, "def", 3), 3u);
        EXPECT_EQ(_lclose(file), 0);
    }
    // Both files read alike to the run, although one exists only in staging and the other still
    // holds "abc" on the drive.
    EXPECT_EQ(Text(ReadDosFile("C:\\TROSK\\FLD0000.FL1")), "abcdef");
    EXPECT_EQ(Text(ReadDosFile("C:\\DATA.BIN")), "abcdef");
    // The sharing rules hold on the merged view.
    OFSTRUCT record;
    // Held open with exclusive sharing, so the second open has to fail even though the file's
    // current bytes are staged ones.
    HFILE held = OpenFile("C:\\DATA.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(held, HFILE_ERROR);
    EXPECT_EQ(OpenFile("C:\\DATA.BIN", &record, OF_WRITE), HFILE_ERROR);
    // 32 is the DOS error for a sharing violation, as opposed to 5 for access denied.
    EXPECT_EQ(record.nErrCode, 32);
    _lclose(held);

    EXPECT_TRUE(WriteProfileString("windows", "load", "x"));
    EXPECT_EQ(Profile("windows", "load", "win.ini"), "x");
    // A profile name without a folder is looked up in the Windows folder, which the Exists check
    // below confirms.
    EXPECT_TRUE(WritePrivateProfileString("Folder List", "Main", "fld0000.fl1", "zezizedo.ini"));
    EXPECT_EQ(Profile("Folder List", "Main", "zezizedo.ini"), "fld0000.fl1");
    EXPECT_TRUE(Exists("C:\\WINDOWS\\ZEZIZEDO.INI"));

    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");
    // Entries come in path order, not in the order they were made: SUB was created before
    // FLD0000.FL1 but is listed after it. A folder precedes its contents. New files carry their
    // size in bytes: ZEZIZEDO.INI has 15 for "[Folder List]" and 18 for "Main=fld0000.fl1", line
    // ends included, which gives 33. Changed text files show a diff against the drive.
    EXPECT_EQ(host::StagedChangeList(),
              "changed C:\\DATA.BIN\n"
              "  @@ -1,1 +1,1 @@\n"
              "  -abc\n"
              "  +abcdef\n"
              "mkdir C:\\TROSK\n"
              "new C:\\TROSK\\FLD0000.FL1 6\n"
              "mkdir C:\\TROSK\\SUB\n"
              "new C:\\TROSK\\SUB\\A.TXT 1\n"
              "changed C:\\WINDOWS\\WIN.INI\n"
              "  @@ -1,2 +1,2 @@\n"
              "   [windows]\n"
              "  -load=\n"
              "  +load=x\n"
              "new C:\\WINDOWS\\ZEZIZEDO.INI 33\n");

    host::RunOutcome outcome = host::CommitStaged();
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(install.read("c/TROSK/FLD0000.FL1"), "abcdef");
    EXPECT_EQ(install.read("c/TROSK/SUB/A.TXT"), "z");
    EXPECT_EQ(install.read("c/DATA.BIN"), "abcdef");
    // The key is replaced on its own line and the CR LF line ends are kept.
    EXPECT_EQ(install.read("c/WINDOWS/WIN.INI"), "[windows]\r\nload=x\r\n");
    EXPECT_EQ(install.read("c/WINDOWS/ZEZIZEDO.INI"), "[Folder List]\r\nMain=fld0000.fl1\r\n");
    // Nothing staged is left; the area holds only the undo history.
    for (const auto& entry : fs::directory_iterator(install.driveC / ".trksetup"))
        EXPECT_TRUE(entry.path().filename() == "history" || entry.path().filename() == "undo")
            << entry.path();
}

// The commit must apply the run's profile changes key by key to the file as it is by then. Copying
// over a version made at the first write would lose run=clock.exe and the [other] section.
TEST(StagedRun, AProfileIsCommittedOverTheLinesAnotherProgramWroteMeanwhile) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=\r\n");
    host::BeginStaging();
    EXPECT_TRUE(WriteProfileString("windows", "load", "x"));
    // Another program rewrites the file during the run (by rename, as editors do).
    install.write("c/WINDOWS/WIN.NEW", "[windows]\r\nload=\r\nrun=clock.exe\r\n\r\n[other]\r\nk=v\r\n");
    // The rename puts a different file under the old name, so a view tied to the file opened
    // earlier would go on showing the old lines.
    fs::rename(install.windows / "WIN.NEW", install.windows / "WIN.INI");
    EXPECT_EQ(Profile("other", "k", "win.ini"), "v");  // the run sees it
    EXPECT_EQ(Profile("windows", "load", "win.ini"), "x");
    // A second change, made after the rewrite. The new key goes at the end of its section's lines,
    // after run=clock.exe and before the blank line that parts it from [other].
    EXPECT_TRUE(WriteProfileString("windows", "device", "none"));
    EXPECT_EQ(host::CommitStaged().status, 0);
    EXPECT_EQ(install.read("c/WINDOWS/WIN.INI"),
              "[windows]\r\nload=x\r\nrun=clock.exe\r\ndevice=none\r\n\r\n[other]\r\nk=v\r\n");
}

// A run that stages nothing commits nothing and leaves no area behind.
TEST(StagedRun, ARunThatChangesNothingLeavesNothing) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=x\r\n");
    host::BeginStaging();
    // The value equals the one on the drive, so the call succeeds without staging anything.
    EXPECT_TRUE(WriteProfileString("windows", "load", "x"));  // as it is
    EXPECT_EQ(host::StagedChangeList(), "");
    EXPECT_EQ(host::CommitStaged().status, 0);
    EXPECT_FALSE(fs::exists(install.driveC / ".trksetup"));
}

// What the drive would refuse, staging refuses too, and at once.
TEST(StagedRun, KeepsTheRefusalsOfTheDrive) {
    // Both passes run the same checks. The direct pass shows what the drive itself answers, and
    // the staged pass has to give the same answers.
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        TempInstall install;
        install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=\r\n");
        install.write("c/WINDOWS/SYSTEM.INI", "[boot]\r\n");
        install.write("c/RO/FILE.DAT", "x");
        fs::create_directories(install.driveC / "LOCKED");
        fs::permissions(install.windows / "SYSTEM.INI", fs::perms::owner_read | fs::perms::group_read);
        fs::permissions(install.driveC / "RO" / "FILE.DAT", fs::perms::owner_read);
        // The folder can be listed and entered but takes no new entries, so the refusals below
        // come from the folder and not from a missing path.
        fs::permissions(install.driveC / "LOCKED", fs::perms::owner_read | fs::perms::owner_exec);
        // The files and their permissions are set up first, so the two passes differ in nothing
        // but this call.
        if (staged) host::BeginStaging();
        OFSTRUCT record;
        EXPECT_EQ(OpenFile("C:\\RO\\FILE.DAT", &record, OF_WRITE), HFILE_ERROR);
        EXPECT_EQ(record.nErrCode, 5);
        // OF_CREATE would empty an existing file, so it needs the same write permission as a plain
        // open for writing.
        EXPECT_EQ(OpenFile("C:\\RO\\FILE.DAT", &record, OF_CREATE | OF_WRITE), HFILE_ERROR);
        EXPECT_EQ(OpenFile("C:\\LOCKED\\NEW.DAT", &record, OF_CREATE | OF_WRITE), HFILE_ERROR);
        EXPECT_EQ(record.nErrCode, 5);
        EXPECT_EQ(DosCreateDirectory("C:\\LOCKED\\SUB"), 5);
        // The section has no shell key yet, so this write would have to change the read-only file.
        EXPECT_FALSE(WritePrivateProfileString("boot", "shell", "x", "system.ini"));
        EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", "C:\\LOCKED\\NEW.INI"));
        // A write that changes nothing is no failure, on a read-only file too.
        EXPECT_TRUE(WritePrivateProfileString("boot", "shell", nullptr, "system.ini"));
        if (staged) {
            // A refused call must leave no trace in the list, or the commit would later try what
            // the drive has already refused.
            EXPECT_EQ(host::StagedChangeList(), "");
            EXPECT_EQ(host::CommitStaged().status, 0);
        }
        EXPECT_EQ(install.read("c/WINDOWS/SYSTEM.INI"), "[boot]\r\n");
        EXPECT_FALSE(install.exists("c/LOCKED/NEW.DAT"));
        // The folder alone gets its rights back. On a POSIX host, removing a file depends on the
        // mode of its folder and not on the file's own.
        fs::permissions(install.driveC / "LOCKED", fs::perms::owner_all);
    }
}

TEST(StagedRun, TheAreaIsNoPartOfTheDosSide) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\n");
    host::BeginStaging();
    EXPECT_TRUE(WriteProfileString("windows", "load", "x"));
    // A real commit comes first, because it leaves the history folder behind. Without an area on
    // the disk the checks below would hold for any name.
    ASSERT_EQ(host::CommitStaged().status, 0);
    ASSERT_TRUE(fs::exists(install.driveC / ".trksetup" / "history"));
    // These links have harmless names and lead into the area, so a check of the DOS name's
    // spelling alone would let them through.
    fs::create_directory_symlink(install.driveC / ".trksetup", install.driveC / "LINK");
    fs::create_directory_symlink(install.driveC / ".trksetup" / "history", install.driveC / "HIST");
    // The variable shares its name with the namespace. Lookup of a name before :: ignores
    // variables, so host::ResolveDosPath still means the function.
    fs::path host;
    for (const char* name : {"C:\\.TRKSETUP", "C:\\.trksetup\\HISTORY", "C:\\LINK", "C:\\LINK\\HISTORY",
                             "C:\\HIST"}) {
        // Resolving may refuse the name or yield a path that does not exist. The one outcome ruled
        // out is an existing path inside the area.
        EXPECT_FALSE(host::ResolveDosPath(name, host) && fs::exists(host) &&
                     host.string().find(".trksetup") != std::string::npos)
            << name;
        EXPECT_FALSE(Exists(name)) << name;
    }
    host::BeginStaging();
    // Any error code will do here. What counts is that no folder is made behind the link and, by
    // the next check, that none is staged.
    EXPECT_NE(DosCreateDirectory("C:\\LINK\\X"), 0);
    EXPECT_EQ(host::StagedChangeList(), "");
    host::DiscardStaged();
}

// A folder of the drive that is the mount point of another file system: its files are
// staged in its own area, on its own file system, and that area is no more part of the
// DOS side than the drive's own.
TEST(StagedRun, AMountPointIsStagedOnItsOwnFileSystemOutOfSight) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\n");
    const fs::path data = install.driveC / "DATA";
    fs::create_directories(data);
    // Mounting needs privileges that an ordinary test run may lack, so a failure skips the test
    // instead of failing it.
    if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    // Unmounts on every way out, including an early return from an ASSERT. It is declared after
    // install and data, so it is destroyed before them: the mount goes before the folder below it,
    // and the reference stays valid. MNT_DETACH works even while the mount is busy.
    struct Unmount {
        const fs::path& at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};
    // Gives the id of the file system a path lies on, or 0 if the path cannot be read.
    auto device = [](const fs::path& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
    };
    host::BeginStaging();
    ASSERT_NE(Create("C:\\DATA\\NEW.DAT", "abc"), HFILE_ERROR);
    EXPECT_EQ(DosCreateDirectory("C:\\DATA\\SUB"), 0);
    ASSERT_NE(Create("C:\\DATA\\SUB\\IN.DAT", "de"), HFILE_ERROR);
    EXPECT_EQ(install.read("c/DATA/.trksetup/stage/NEW.DAT"), "abc");
    EXPECT_EQ(install.read("c/DATA/.trksetup/stage/SUB/IN.DAT"), "de");
    // A rename cannot cross file systems, so a staged file can be moved into place only if it lies
    // on the same one as its target.
    EXPECT_EQ(device(data / ".trksetup" / "stage" / "NEW.DAT"), device(data));
    EXPECT_NE(device(data), device(install.driveC));
    EXPECT_FALSE(fs::exists(install.driveC / ".trksetup" / "stage" / "DATA"));
    // Neither by name nor through a link does a DOS path reach the mount point's area.
    fs::create_directory_symlink(data / ".trksetup", install.driveC / "LINK");
    // This link lies inside the mount, whereas LINK reaches the same area from the drive around
    // it.
    fs::create_directory_symlink(data / ".trksetup" / "stage", data / "INNER");
    for (const char* name : {"C:\\DATA\\.TRKSETUP", "C:\\LINK", "C:\\LINK\\STAGE\\NEW.DAT", "C:\\DATA\\INNER",
                             "C:\\DATA\\INNER\\NEW.DAT"})
        EXPECT_FALSE(Exists(name)) << name;
    // Both links were put straight on the host disk and are no part of the run's changes, so they
    // go before the commit.
    fs::remove(install.driveC / "LINK");
    fs::remove(data / "INNER");
    ASSERT_EQ(host::CommitStaged().status, 0);
    EXPECT_EQ(install.read("c/DATA/NEW.DAT"), "abc");
    EXPECT_EQ(install.read("c/DATA/SUB/IN.DAT"), "de");
    EXPECT_FALSE(fs::exists(data / ".trksetup" / "stage"));
}

TEST(StagedRun, APreviewHoldsEveryNewOrChangedFileUnderItsDosPath) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\n");
    host::BeginStaging();
    EXPECT_EQ(DosCreateDirectory("C:\\TROSK"), 0);
    // Nothing is put into this folder, so the preview has to make it for its own sake and not as
    // the parent of a file.
    EXPECT_EQ(DosCreateDirectory("C:\\EMPTY"), 0);
    // The explicit length keeps the NUL and the "b" after it; built from the literal alone, the
    // string would end at "a".
    ASSERT_NE(Create("C:\\TROSK\\FLD0000.FL1", std::string("a\0b", 3)), HFILE_ERROR);
    EXPECT_TRUE(WriteProfileString("windows", "load", "x"));
    // The target lies beside the drive, not in it. Below it each drive has a folder named by its
    // letter, here c, with the DOS path underneath.
    host::RunOutcome outcome = host::WriteStagedPreview((install.root / "preview").string());
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(install.read("preview/c/TROSK/FLD0000.FL1"), std::string("a\0b", 3));
    // A changed file is previewed whole, with its drive contents and the staged change merged, not
    // as a diff.
    EXPECT_EQ(install.read("preview/c/WINDOWS/WIN.INI"), "[windows]\r\nload=x\r\n");
    EXPECT_TRUE(fs::is_directory(install.root / "preview/c/EMPTY"));
    // Writing the preview does not end the staged run; the changes are dropped here, and the area
    // goes with them.
    host::DiscardStaged();
    EXPECT_FALSE(install.exists("c/TROSK"));
    EXPECT_FALSE(fs::exists(install.driveC / ".trksetup"));
}

// A file new to the drive, opened again and again through handles and also written as a
// profile: each handle and each profile read sees every write before it, whichever way
// it was made, and the commit puts the last bytes on the drive.
TEST(StagedRun, ANewFileWrittenByHandlesAndAsAProfileReadsAsLastWritten) {
    TempInstall install;
    host::BeginStaging();
    ASSERT_NE(Create("C:\\NEW.INI", "[a]\r\nk=1\r\n"), HFILE_ERROR);
    auto append = [](const std::string& bytes) {
        OFSTRUCT record;
        HFILE file = OpenFile("C:\\NEW.INI", &record, OF_WRITE);
        if (file == HFILE_ERROR || _llseek(file, 0, FILE_END) < 0) return false;
        // The result is kept until after the close, so a short write still releases the handle.
        bool ok = _lwrite(file, bytes.data(), static_cast<UINT>(bytes.size())) == bytes.size();
        return _lclose(file) == 0 && ok;
    };
    ASSERT_TRUE(append("[b]\r\nj=2\r\n"));
    EXPECT_EQ(Text(ReadDosFile("C:\\NEW.INI")), "[a]\r\nk=1\r\n[b]\r\nj=2\r\n");
    EXPECT_EQ(Profile("b", "j", "C:\\NEW.INI"), "2");
    // The new value is one character longer, so the file grows from 20 to 21 bytes and section [b]
    // moves.
    ASSERT_TRUE(WritePrivateProfileString("a", "k", "33", "C:\\NEW.INI"));
    EXPECT_EQ(Text(ReadDosFile("C:\\NEW.INI")), "[a]\r\nk=33\r\n[b]\r\nj=2\r\n");
    // The append has to find the end the profile write left, at 21. With the older length of 20 it
    // would overwrite the last line feed.
    ASSERT_TRUE(append("[c]\r\ni=4\r\n"));
    EXPECT_EQ(Profile("c", "i", "C:\\NEW.INI"), "4");
    EXPECT_EQ(Profile("a", "k", "C:\\NEW.INI"), "33");
    const std::string last = "[a]\r\nk=33\r\n[b]\r\nj=2\r\n[c]\r\ni=4\r\n";
    EXPECT_EQ(Text(ReadDosFile("C:\\NEW.INI")), last);
    EXPECT_FALSE(fs::exists(install.driveC / "NEW.INI"));
    EXPECT_EQ(host::CommitStaged().status, 0);
    EXPECT_EQ(install.read("c/NEW.INI"), last);
}

// Two handles of one new file, each closed after the other wrote: the next open finds the
// file's end where the last write left it, not where the first handle closed it.
TEST(StagedRun, ANewFileOpenedTwiceAtOnceEndsWhereTheLastWriteLeftIt) {
    TempInstall install;
    host::BeginStaging();
    ASSERT_NE(Create("C:\\TWO.BIN", "ab"), HFILE_ERROR);
    OFSTRUCT record;
    // Seeks to the end before each write, because another handle may have lengthened the file
    // since this one was opened. Takes strings of exactly two characters.
    auto appendThrough = [](HFILE file, const char* bytes) {
        return _llseek(file, 0, FILE_END) >= 0 && _lwrite(file, bytes, 2) == 2;
    };
    // Neither open asks for exclusive sharing, so both handles can be held at once.
    HFILE first = OpenFile("C:\\TWO.BIN", &record, OF_WRITE);
    HFILE second = OpenFile("C:\\TWO.BIN", &record, OF_READWRITE);
    ASSERT_NE(first, HFILE_ERROR);
    ASSERT_NE(second, HFILE_ERROR);
    ASSERT_TRUE(appendThrough(first, "cd"));
    EXPECT_EQ(_lclose(first), 0);
    ASSERT_TRUE(appendThrough(second, "ef"));
    EXPECT_EQ(_lclose(second), 0);
    // The file had 4 bytes when the first handle closed and 6 after the second one wrote. An end
    // remembered from the first close would put "gh" over "ef" and give "abcdgh".
    HFILE again = OpenFile("C:\\TWO.BIN", &record, OF_WRITE);
    ASSERT_NE(again, HFILE_ERROR);
    ASSERT_TRUE(appendThrough(again, "gh"));
    EXPECT_EQ(_lclose(again), 0);
    EXPECT_EQ(Text(ReadDosFile("C:\\TWO.BIN")), "abcdefgh");
}
