// Whole runs of the built program on a disk that fills up, a read-only disk and read-only
// profiles: every write that fails is reported, the run still ends as it would, and its
// exit status (and the transcript's exit event) is 3, never 0. The faults are real: the
// program runs under an LD_PRELOAD shim that makes write() to the files of one folder
// fail after a number of bytes, or with its profiles made read-only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/e2e_support.h"
#include "tools/grpfile/grpfile.h"
#include "tools/nemodule/nemodule.h"
#include "tools/tumbrelfiles/tumbrelfiles.h"

namespace {

using Forms = std::vector<std::string>;

std::string Bytes(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string Error(const std::string& caption, const std::string& text) {
    return "messagebox owner=main caption=\"" + caption + "\" flags=48 answer=1 text=\"" +
           text + "\"";
}
std::string WriteFailed(const std::string& file) {
    return Error("Install Error", "Unable to write " + file + ".");
}
std::string CopyFailed(const std::string& name) {
    return Error("Install Error", "Unable to copy " + name +
                                      " to Trosk Manager data directory.  Insure " + name +
                                      " is present in same directory as TRKSETUP.");
}
const std::string kNewFolderFailed = Error("Install Error", "Failure on new folder");
const std::string kItemFailed =
    Error("Install Error", "Unable to add group item, 'C:\\TROSK\\fld0000.fl1'");

// Sets the variables for the program's run and takes them back afterwards.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
            else unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// A run writes a drive's files into the drive's staging folder first, each at its own
// path below it (c/WINDOWS/WIN.INI as c/.trksetup/stage/WINDOWS/WIN.INI), and commits
// them when it ends: a full disk shows there.
std::string StagedFolder(const std::string& folder) {
    size_t slash = folder.find('/');
    return folder.substr(0, slash) + "/.trksetup/stage" + folder.substr(slash);
}

// The host folders a case makes fail: writes below `folder` (relative to the root) get
// `limit` bytes, then fail with `error`.
struct DiskFault {
    std::string folder;  // empty: none
    long long limit = 0;
    std::string error = "ENOSPC";
};

struct Case {
    const char* name;
    bool tumbrel;  // a Tumbrel 3.4 or 3.3 installation instead of the groups
    std::string version;
    // The fault, given the size of the two copied distribution files.
    std::function<DiskFault(long long copies)> disk;
    std::vector<std::string> readOnly;  // files made read-only, relative to the root
    Forms messages;                     // the program's reports, in order
    bool complete;                      // the completion message comes
    int status;
};

class FaultRun : public ::testing::Test {
protected:
    // An installation with one group of two items, or a Tumbrel desk of two folders.
    static void Prepare(const e2e::Installation& install, const Case& c) {
        if (c.tumbrel) {
            tumbrelfiles::WriteDemoInstallation(install.windows, install.driveC / "OLD",
                                                "C:\\OLD\\", c.version);
            return;
        }
        nemodule::IconGroup icon;
        icon.name = "NOTEPAD";
        icon.images.push_back(nemodule::Make16ColorImage(9));
        install.write("c/WINDOWS/NOTEPAD.EXE", Bytes(nemodule::BuildNeModule({icon})));
        grpfile::Group group;
        group.title = "Accessories";
        group.items = {grpfile::MakeItem("Notepad", "NOTEPAD.EXE"),
                       grpfile::MakeItem("Read Me", "NOTEPAD.EXE README.TXT")};
        install.write("c/WINDOWS/ACCESSOR.GRP", Bytes(grpfile::BuildGroupFile(group)));
        install.write("c/WINDOWS/PROGMAN.INI", "[Groups]\r\nGroup1=C:\\WINDOWS\\ACCESSOR.GRP\r\n");
    }

    static e2e::RunResult Run(const e2e::Installation& install, const Case& c) {
        // Groups and shell for the group cases; the Tumbrel conversion alone otherwise.
        std::vector<std::string> script = {"set 116 C:\\TROSK"};
        if (c.tumbrel) {
            script.push_back("click 113");
            script.push_back("click 108");
        }
        script.push_back("key enter");
        for (int i = 0; i < 12; ++i) script.push_back("answer ok");

        const long long copies =
            static_cast<long long>(install.read("a/zezizedo.fl1").size() +
                                   install.read("a/zezizedo.icl").size());
        const DiskFault fault = c.disk ? c.disk(copies) : DiskFault{};
        ScopedEnvironment environment;
        if (!fault.folder.empty()) {
            environment.set("LD_PRELOAD", TRK_ENOSPC_SHIM);
            environment.set("TRK_FAULT_DIR", (install.root / StagedFolder(fault.folder)).string());
            environment.set("TRK_FAULT_WRITE_LIMIT", std::to_string(fault.limit));
            environment.set("TRK_FAULT_ERRNO", fault.error);
            // The sanitizers' runtime would insist on coming first.
            const char* asan = std::getenv("ASAN_OPTIONS");
            environment.set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                ":verify_asan_link_order=0");
        }
        for (const std::string& file : c.readOnly)
            std::filesystem::permissions(install.root / file,
                                         std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_write |
                                             std::filesystem::perms::others_write,
                                         std::filesystem::perm_options::remove);
        return install.run(script);
    }

    // The messages but the confirmation and the completion message, and the exit.
    static Forms Reports(const e2e::RunResult& result) {
        Forms forms;
        for (const e2e::Event& e : result.events) {
            const std::string event = e.json["event"].text;
            const std::string caption = e.json["caption"].text;
            if ((event == "messagebox" && caption != "Install Start" &&
                 caption != "Install Complete") ||
                event == "exit")
                forms.push_back(e.form);
        }
        return forms;
    }

    static bool Completed(const e2e::RunResult& result) {
        for (const e2e::Event& e : result.events)
            if (e.form == e2e::kComplete) return true;
        return false;
    }
};

TEST_F(FaultRun, EveryLostWriteIsReportedAndEndsWithStatus3) {
    const auto dataDisk = [](long long extra) {
        return [extra](long long copies) { return DiskFault{"c/TROSK", copies + extra}; };
    };
    const auto windowsDisk = [](const std::string& error) {
        return [error](long long) { return DiskFault{"c/WINDOWS", 0, error}; };
    };
    const Forms windowsProfiles = {WriteFailed("c:\\windows\\zezizedo.ini"),
                                   WriteFailed("c:\\windows\\win.ini"),
                                   WriteFailed("c:\\windows\\system.ini")};
    const Case cases[] = {
        {"the shim with room to spare changes nothing", false, "",
         dataDisk(1 << 30), {}, {}, true, 0},
        {"disk full in the icon library's copy", false, "", dataDisk(-1), {},
         {CopyFailed("zezizedo.icl")}, false, 3},
        {"disk full at the new folder's header", false, "", dataDisk(100), {},
         {kNewFolderFailed}, true, 3},
        {"disk full at the group's link", false, "", dataDisk(308 + 600), {},
         {WriteFailed("C:\\TROSK\\zezizedo.fl1")}, true, 3},
        {"disk full at the group's items", false, "", dataDisk(308 + 1148 + 600), {},
         {kItemFailed, kItemFailed}, true, 3},
        {"full Windows directory", false, "", windowsDisk("ENOSPC"), {}, windowsProfiles, true,
         3},
        {"read-only Windows directory", false, "", windowsDisk("EROFS"), {}, windowsProfiles,
         true, 3},
        {"Windows folder without a write bit", false, "", {}, {"c/WINDOWS"}, windowsProfiles,
         true, 3},
        {"read-only zezizedo.ini, reported once", false, "", {}, {"c/WINDOWS/ZEZIZEDO.INI"},
         {WriteFailed("c:\\windows\\zezizedo.ini")}, true, 3},
        {"read-only win.ini", false, "", {}, {"c/WINDOWS/WIN.INI"},
         {WriteFailed("c:\\windows\\win.ini")}, true, 3},
        {"read-only system.ini", false, "", {}, {"c/WINDOWS/SYSTEM.INI"},
         {WriteFailed("c:\\windows\\system.ini")}, true, 3},
        {"disk full in a Tumbrel 3.4 copy", true, "3.4", dataDisk(308 + 600), {},
         {WriteFailed("C:\\TROSK\\main.fl1"), WriteFailed("C:\\TROSK\\work.fl1")}, true, 3},
        {"disk full in a Tumbrel 3.3 conversion", true, "3.3", dataDisk(308 + 600), {},
         {WriteFailed("c:\\trosk\\main.fl1"), WriteFailed("c:\\trosk\\work.fl1")}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Installation install;
        Prepare(install, c);
        const e2e::RunResult result = Run(install, c);
        EXPECT_EQ(result.transcriptError, "");
        Forms expected = c.messages;
        expected.push_back("exit code=" + std::to_string(c.status));
        EXPECT_EQ(Reports(result), expected) << result.stderrText;
        EXPECT_EQ(Completed(result), c.complete);
        EXPECT_EQ(result.status, c.status) << result.stderrText;

        // Whatever was cut short is cut back to whole records.
        std::error_code none;
        for (const auto& entry :
             std::filesystem::directory_iterator(install.driveC / "TROSK", none)) {
            if (entry.path().extension() != ".FL1") continue;
            const auto size = static_cast<long long>(entry.file_size());
            EXPECT_TRUE(size == 0 || (size >= 308 && (size - 308) % 1148 == 0))
                << entry.path() << " " << size;
        }
    }
}

TEST_F(FaultRun, AProfileThatLeadsOutOfTheDriveIsNeitherReadNorWritten) {
    const Case c{"win.ini a link out of the drive", false, "", {}, {}, {}, true, 3};
    e2e::Installation install;
    Prepare(install, c);
    const std::filesystem::path outside = install.root / "outside.ini";
    std::filesystem::rename(install.driveC / "WINDOWS" / "WIN.INI", outside);
    std::filesystem::create_symlink(outside, install.driveC / "WINDOWS" / "WIN.INI");
    const std::string before = testkit::ReadHostFile(outside);
    const e2e::RunResult result = Run(install, c);
    EXPECT_EQ(Reports(result), (Forms{WriteFailed("c:\\windows\\win.ini"), "exit code=3"}))
        << result.stderrText;
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(testkit::ReadHostFile(outside), before);
}

}  // namespace
