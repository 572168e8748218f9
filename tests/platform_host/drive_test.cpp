// The drive table: each mapped letter's drive as Configure makes it, the staged drive a
// staged run lays over it and takes off again, and drives whose folders nest seeing one
// staged run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/host/drive.h"
#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::DriveSnapshot;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;
using testkit::TempInstall;

namespace {

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool Create(const char* dos, const std::string& bytes) {
    OFSTRUCT record;
    HFILE file = OpenFile(dos, &record, OF_CREATE | OF_WRITE);
    if (file == HFILE_ERROR) return false;
    const bool written = _lwrite(file, bytes.data(), static_cast<UINT>(bytes.size())) == bytes.size();
    return _lclose(file) == 0 && written;
}

}  // namespace

TEST(DriveTable, EachMappedLetterHasItsDriveAndAStagedRunLaysOneOverIt) {
    TempInstall install;
    const fs::path cd = install.addDrive('D');
    install.config.readOnlyDrives.insert('D');
    install.apply();

    host::Drive* c = host::DriveOf('C');
    host::Drive* d = host::DriveOf('D');
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(c->Letter(), 'C');
    EXPECT_EQ(c->Root(), fs::canonical(install.driveC).string());
    EXPECT_EQ(d->Root(), fs::canonical(cd).string());
    EXPECT_FALSE(c->ReadOnly());
    EXPECT_TRUE(d->ReadOnly());
    EXPECT_FALSE(c->Stages());
    for (char unmapped : {'B', 'E', 'Z', 'c', '@', '\0'}) EXPECT_EQ(host::DriveOf(unmapped), nullptr) << unmapped;
    EXPECT_EQ(host::DriveOfHost((fs::canonical(install.windows) / "WIN.INI").string()), c);
    EXPECT_EQ(host::DriveOfHost(fs::canonical(install.root).string()), nullptr);

    // A staged run: a staged drive over each, with the letter, folder and refusal of the
    // drive below; the drives below are the ones of the configuration.
    host::BeginStaging();
    for (auto [letter, below] : {std::pair{'C', c}, std::pair{'D', d}}) {
        auto* staged = dynamic_cast<host::StagedDrive*>(host::DriveOf(letter));
        ASSERT_NE(staged, nullptr) << letter;
        EXPECT_TRUE(staged->Stages());
        EXPECT_EQ(&staged->Below(), below);
        EXPECT_EQ(staged->Letter(), letter);
        EXPECT_EQ(staged->Root(), below->Root());
        EXPECT_EQ(staged->ReadOnly(), below->ReadOnly());
    }
    // A run discarded, and one committed, leave the drives as they were.
    host::DiscardStaged();
    EXPECT_EQ(host::DriveOf('C'), c);
    EXPECT_EQ(host::DriveOf('D'), d);
    host::BeginStaging();
    ASSERT_TRUE(Create("C:\\NEW.TXT", "new"));
    EXPECT_TRUE(host::DriveOf('C')->Stages());
    const host::RunOutcome committed = host::CommitStaged();
    EXPECT_EQ(committed.status, 0) << committed.message;
    EXPECT_EQ(host::DriveOf('C'), c);
    EXPECT_EQ(install.read("c/NEW.TXT"), "new");
    // A configuration installed anew makes its own drives.
    install.config.drives.erase('D');
    install.apply();
    EXPECT_EQ(host::DriveOf('D'), nullptr);
    ASSERT_NE(host::DriveOf('C'), nullptr);
    EXPECT_FALSE(host::DriveOf('C')->Stages());
}

// Drive D: is C:\WINDOWS. What the run stages through one letter is what the other sees:
// the two drives share one staged run, and the commit puts each file in place once.
TEST(DriveTable, DrivesWhoseFoldersNestSeeOneStagedRun) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=\r\n");
    install.config.drives['D'] = install.windows;
    install.apply();
    const DriveSnapshot before = SnapshotDrive(install.driveC);
    host::BeginStaging();

    ASSERT_TRUE(Create("D:\\NEW.TXT", "through d"));
    EXPECT_EQ(Text(testkit::ReadDosFile("C:\\WINDOWS\\NEW.TXT")), "through d");
    EXPECT_EQ(DosCreateDirectory("C:\\WINDOWS\\SUB"), 0);
    EXPECT_EQ(DosCreateDirectory("D:\\SUB"), 5);  // made already, in the run's view
    ASSERT_TRUE(Create("D:\\SUB\\IN.TXT", "in sub"));
    EXPECT_EQ(Text(testkit::ReadDosFile("C:\\WINDOWS\\SUB\\IN.TXT")), "in sub");
    // Written through C: again, the one staged copy changes.
    ASSERT_TRUE(Create("C:\\WINDOWS\\NEW.TXT", "through c"));
    EXPECT_EQ(Text(testkit::ReadDosFile("D:\\NEW.TXT")), "through c");
    EXPECT_TRUE(WritePrivateProfileString("windows", "load", "x", "D:\\WIN.INI"));
    char value[32];
    GetProfileString("windows", "load", "", value, sizeof value);
    EXPECT_STREQ(value, "x");
    // A search of either letter lists the staged entries.
    for (const char* pattern : {"C:\\WINDOWS\\*.*", "D:\\*.*"}) {
        find_t found;
        std::string names;
        for (unsigned status = _dos_findfirst(pattern, _A_SUBDIR, &found); status == 0;
             status = _dos_findnext(&found))
            names += std::string(found.name) + " ";
        EXPECT_EQ(names, "NEW.TXT SUB WIN.INI ") << pattern;
    }
    EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(install.driveC)), "");

    const host::RunOutcome committed = host::CommitStaged();
    EXPECT_EQ(committed.status, 0) << committed.message;
    EXPECT_EQ(install.read("c/WINDOWS/NEW.TXT"), "through c");
    EXPECT_EQ(install.read("c/WINDOWS/SUB/IN.TXT"), "in sub");
    EXPECT_EQ(install.read("c/WINDOWS/WIN.INI"), "[windows]\r\nload=x\r\n");
}
