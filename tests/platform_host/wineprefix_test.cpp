// Wine prefixes: the drives of their dosdevices links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/host/wineprefix.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;

// Builds small Wine prefixes in a temporary folder and checks which dosdevices links
// host::ReadWinePrefix takes as drives. The call fills a map from upper-case drive letter to host
// path, adds a warning for a drive link it cannot use, and returns an empty string or the reason
// for refusing the prefix. The first test mixes usable links with ones to pass over; the second
// goes through the refusals.
TEST(WinePrefix, TheDriveLinksOfDosdevices) {
    testkit::TempInstall install;
    const fs::path prefix = install.root / "wine";
    fs::create_directories(prefix / "drive_c" / "windows");
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(install.root / "games");
    // A relative target counts from the dosdevices folder that holds the link, so this one leads
    // to drive_c beside it.
    fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_symlink(install.root / "games", prefix / "dosdevices" / "G:");
    // A link to the host's root is passed over without a warning, as are the device links below.
    fs::create_symlink("/", prefix / "dosdevices" / "z:");
    fs::create_symlink("/dev/null", prefix / "dosdevices" / "d::");
    fs::create_symlink("/dev/ttyS0", prefix / "dosdevices" / "com1");
    fs::create_symlink(install.root / "unplugged", prefix / "dosdevices" / "e:");
    fs::create_symlink("../drive_c/windows/win.ini", prefix / "dosdevices" / "f:");
    install.write("wine/drive_c/windows/win.ini", "[windows]\n");

    host::DriveSources drives;
    std::vector<std::string> warnings;
    ASSERT_EQ(host::ReadWinePrefix(prefix.string(), drives, warnings), "");
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives['C'].path, fs::canonical(prefix / "drive_c").string());
    EXPECT_EQ(drives['G'].path, fs::canonical(install.root / "games").string());
    EXPECT_FALSE(drives['C'].readOnly);
    ASSERT_EQ(warnings.size(), 2u);  // e: leads nowhere, f: to a file
    EXPECT_NE(warnings[0].find("drive E: is left out"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("drive F: is left out"), std::string::npos) << warnings[1];
}

TEST(WinePrefix, APrefixWithoutDrivesIsRefused) {
    testkit::TempInstall install;
    const fs::path prefix = install.root / "wine";
    fs::create_directories(prefix);
    host::DriveSources drives;
    std::vector<std::string> warnings;
    std::string why = host::ReadWinePrefix(prefix.string(), drives, warnings);
    EXPECT_NE(why.find("is no Wine prefix: it has no dosdevices folder"), std::string::npos) << why;
    // A prefix folder that does not exist gets the same reason as one without dosdevices.
    why = host::ReadWinePrefix((install.root / "missing").string(), drives, warnings);
    EXPECT_NE(why.find("no dosdevices folder"), std::string::npos) << why;
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink("/", prefix / "dosdevices" / "z:");
    // With z: as its only link, the prefix offers no drive.
    why = host::ReadWinePrefix(prefix.string(), drives, warnings);
    EXPECT_NE(why.find("has no drive in its dosdevices folder"), std::string::npos) << why;
    EXPECT_TRUE(drives.empty());
}
