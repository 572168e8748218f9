/*
 * Makes one quick pass through the profile calls: a value written to a file that does not exist
 * yet is read back under other letter case, for a named file and for WIN.INI.
 */
#include <gtest/gtest.h>

#include "platform/winapi.h"
#include "tests/support/fixture.h"

using testing_support::TempInstall;

TEST(ProfileSmoke, WriteThenRead) {
    TempInstall install;
    EXPECT_TRUE(WritePrivateProfileString("Folder List", "Main", "fld0000.fl1", "zezizedo.ini"));
    EXPECT_EQ(install.read("c/WINDOWS/ZEZIZEDO.INI"), "[Folder List]\r\nMain=fld0000.fl1\r\n");
    char buffer[64];
    // The count leaves out the final zero: "fld0000.fl1" has 11 characters.
    EXPECT_EQ(GetPrivateProfileString("folder list", "MAIN", "", buffer, 64, "zezizedo.INI"), 11);
    EXPECT_STREQ(buffer, "fld0000.fl1");
    EXPECT_TRUE(WriteProfileString("Extensions", "fl1", "zezizedo.exe ^.fl1"));
    EXPECT_EQ(GetProfileString("Extensions", "FL1", "", buffer, 64), 18);
    EXPECT_EQ(install.read("c/WINDOWS/WIN.INI"), "[Extensions]\r\nfl1=zezizedo.exe ^.fl1\r\n");
}
