// The host configuration: its refusals, its defaults, and the PATH of AUTOEXEC.BAT.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host/host.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::TempInstall;

// Checks how a host configuration is accepted, normalised or refused, and how a search path is
// read from AUTOEXEC.BAT. Each test builds a TempInstall, changes a HostConfig or writes files,
// and reads the outcome back through host::Config(), OpenFile or a returned list. The active
// configuration is shared state, replaced only when Configure succeeds. PathFromAutoexec just
// returns entries; the caller must store them in searchPath before applying the configuration.
TEST(HostConfigure, RefusalsAreOneLineAndChangeNothing) {
    TempInstall install;
    install.write("c/AFILE", "x");
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture; the install is passed in for
        // the cases that need its folders.
        void (*change)(host::HostConfig&, const TempInstall&);
    } cases[] = {
        {"missing drive folder",
         [](host::HostConfig& c, const TempInstall& i) { c.drives['D'] = i.root / "nothing"; }},
        {"drive folder is a file",
         [](host::HostConfig& c, const TempInstall& i) { c.drives['D'] = i.driveC / "AFILE"; }},
        {"Windows directory on an unmapped drive",
         [](host::HostConfig& c, const TempInstall&) { c.windowsDir = "E:\\WINDOWS"; }},
        {"Windows directory without a drive",
         [](host::HostConfig& c, const TempInstall&) { c.windowsDir = "\\WINDOWS"; }},
        {"Windows directory not a DOS path",
         [](host::HostConfig& c, const TempInstall&) { c.windowsDir = "C:\\WIN DOWS"; }},
        {"system directory on an unmapped drive",
         [](host::HostConfig& c, const TempInstall&) { c.systemDir = "F:\\SYSTEM"; }},
        {"program directory on an unmapped drive",
         [](host::HostConfig& c, const TempInstall&) { c.programDir = "B:\\"; }},
        {"current directory on an unmapped drive",
         [](host::HostConfig& c, const TempInstall&) { c.currentDir = "B:\\X"; }},
        {"a drive that is not a letter",
         [](host::HostConfig& c, const TempInstall& i) { c.drives['1'] = i.driveC; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so the refusal can only come from that case's one change.
        host::HostConfig config = install.config;
        c.change(config, install);
        std::string error = host::Configure(config);
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
        // The earlier configuration must survive whole: neither E:\WINDOWS nor the added drive D
        // may show through after a refusal.
        EXPECT_EQ(host::Config().windowsDir, "C:\\WINDOWS") << c.name;
        EXPECT_EQ(host::Config().drives.count('D'), 0u) << c.name;
    }
    EXPECT_NE(host::Configure(host::HostConfig{}), "");  // no drive at all
}

TEST(HostConfigure, DefaultsAndNormalForms) {
    TempInstall install;
    // Starts from an empty configuration, not install.config, so the fields left unset show their
    // defaults.
    host::HostConfig config;
    config.drives['c'] = install.driveC;
    config.drives['A'] = install.driveA;
    config.windowsDir = "c:/windows/";
    // Four entries go in and two come out: the unmapped Q: and the name with a space are dropped
    // without an error, though either would be refused in windowsDir.
    config.searchPath = {"C:\\DOS", "Q:\\UNMAPPED", "C:\\BAD NAME", "c:\\utils\\"};
    ASSERT_EQ(host::Configure(config), "");
    const host::HostConfig& now = host::Config();
    EXPECT_EQ(now.windowsDir, "C:\\WINDOWS");
    EXPECT_EQ(now.systemDir, "C:\\WINDOWS\\SYSTEM");
    EXPECT_EQ(now.programDir, "A:\\");
    EXPECT_EQ(now.currentDir, "A:\\");
    EXPECT_EQ(now.searchPath, (std::vector<std::string>{"C:\\DOS", "C:\\UTILS"}));
    EXPECT_EQ(now.drives.count('C'), 1u);
    // The stored folder has its links resolved, so the expected path must be resolved too.
    EXPECT_EQ(now.drives.at('C'), fs::canonical(install.driveC));
}

TEST(HostConfigure, ClosesOpenFiles) {
    TempInstall install;
    install.write("c/F.BIN", "x");
    OFSTRUCT record;
    HFILE held = OpenFile("C:\\F.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(held, HFILE_ERROR);
    install.apply();
    // The stale handle is tried before the file is reopened, since a new open could reuse its
    // number and make this close succeed.
    EXPECT_EQ(_lclose(held), HFILE_ERROR);
    HFILE again = OpenFile("C:\\F.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    EXPECT_NE(again, HFILE_ERROR);
    _lclose(again);
}

TEST(HostConfigure, PathFromAutoexec) {
    struct Case {
        const char* name;
        const char* autoexec;  // nullptr: no file
        // Entries keep the case they were written in; upper-casing is left to Configure.
        std::vector<std::string> path;
    } cases[] = {
        {"no file", nullptr, {}},
        {"no PATH line", "@ECHO OFF\r\nPROMPT $P$G\r\n", {}},
        {"PATH=", "PATH=C:\\DOS;C:\\WINDOWS\r\n", {"C:\\DOS", "C:\\WINDOWS"}},
        {"PATH blank", "path c:\\dos;c:\\windows", {"c:\\dos", "c:\\windows"}},
        {"SET PATH=", "set path=C:\\A\r\n", {"C:\\A"}},
        {"the last wins", "PATH C:\\A\r\nSET PATH=C:\\B;C:\\C\r\nREM PATH=C:\\X\r\n",
         {"C:\\B", "C:\\C"}},
        {"empty entries", "PATH=;C:\\A;;  C:\\B ;\r\n", {"C:\\A", "C:\\B"}},
        {"%PATH% extends", "PATH C:\\A\r\nSET PATH=%path%;C:\\Z\r\n", {"C:\\A", "C:\\Z"}},
        {"@ prefix and LF", "@PATH=C:\\A\n", {"C:\\A"}},
        {"cleared", "PATH=C:\\A\r\nPATH ;\r\n", {}},
        {"not PATH", "PATHS=C:\\A\r\nSET PATHX=C:\\B\r\n", {}},
    };
    for (const Case& c : cases) {
        TempInstall install;
        if (c.autoexec != nullptr) install.write("c/autoexec.bat", c.autoexec);
        // For "PATH=;C:\A;;  C:\B ;" the text is split at semicolons, blanks are trimmed and empty
        // pieces dropped, leaving C:\A and C:\B.
        EXPECT_EQ(host::PathFromAutoexec(install.config), c.path) << c.name;
    }
}

TEST(HostConfigure, PathIsSearched) {
    TempInstall install;
    install.write("c/AUTOEXEC.BAT", "PATH=C:\\DOS\r\n");
    install.write("c/DOS/EDIT.COM", "x");
    install.config.searchPath = host::PathFromAutoexec(install.config);
    install.apply();
    OFSTRUCT record;
    // OF_EXIST closes the file again, so there is no handle to release.
    EXPECT_NE(OpenFile("edit.com", &record, OF_EXIST), HFILE_ERROR);
    EXPECT_STREQ(record.szPathName, "C:\\DOS\\EDIT.COM");
}
