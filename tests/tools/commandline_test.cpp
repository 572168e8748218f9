// The command lines of trkdump and demogen, run as the built commands: usage errors, and
// trkdump's DOS paths and profile values through the drives of --drive.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tools/folderbytes.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
    int status = -1;
    std::string out, err;
};

std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("TRK_BUILD_DIR");
        bin = build != nullptr ? fs::path(build) : fs::current_path();
        ASSERT_TRUE(fs::exists(bin / "trkdump")) << "no trkdump in " << bin;
        dir = fs::temp_directory_path() / ("trk-cmdline-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "c" / "WINDOWS");
        fs::create_directories(dir / "c" / "Data");
        std::ofstream(dir / "c" / "WINDOWS" / "zezizedo.ini", std::ios::binary)
            << "[Tumbrel Directory]\r\npath = C:\\DATA\\\r\n";
        const std::vector<uint8_t> root = folderbytes::Header("Root");
        std::ofstream(dir / "c" / "Data" / "zezizedo.fl1", std::ios::binary)
            .write(reinterpret_cast<const char*>(root.data()),
                   static_cast<std::streamsize>(root.size()));
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Runs a built tool in the temporary folder, each argument quoted for the shell.
    Ran Run(const std::string& tool, const std::vector<std::string>& args) const {
        std::string command = "cd '" + dir.string() + "' && '" + (bin / tool).string() + "'";
        for (const std::string& a : args) command += " '" + a + "'";
        command += " >out.txt 2>err.txt";
        const int raw = std::system(command.c_str());
        Ran ran;
        ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        ran.out = Slurp(dir / "out.txt");
        ran.err = Slurp(dir / "err.txt");
        return ran;
    }

    fs::path bin, dir;
};

TEST_F(CommandLine, UsageErrorsAreStatus64WithTheMessageFirst) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"trkdump", {}},
        {"trkdump", {"--frobnicate", "x.fl1"}},
        {"trkdump", {"--json=yes", "x.fl1"}},
        {"trkdump", {"--png"}},
        {"trkdump", {"--html", "c"}},
        {"trkdump", {"--html", "c", "o.html", "x.fl1"}},
        {"trkdump", {"--html", "nowhere", "o.html"}},
        {"trkdump", {"--text"}},
        {"trkdump", {"--drive", "C", "x.fl1"}},
        {"trkdump", {"--drive", "C=c", "Q:\\X.FL1"}},
        {"trkdump", {"--drive", "D=c", "D:\\X.FL1"}},  // C:\WINDOWS is on no drive
        {"trkdump", {"--drive", "C=c", "--html", "C:\\NOWHERE", "o.html"}},
        {"trkdump", {"--profile", "ZEZIZEDO.INI", "s", "k"}},
        {"trkdump", {"--drive", "C=c", "--profile", "ZEZIZEDO.INI", "s"}},
        {"demogen", {}},
        {"demogen", {"a", "b"}},
        {"demogen", {"-x", "a"}},
        {"demogen", {"a", "--tumbrel-version"}},
        {"demogen", {"a", "--tumbrel-version", "3.9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + testing::PrintToString(c.args));
        const Ran ran = Run(c.tool, c.args);
        EXPECT_EQ(ran.status, 64) << ran.err;
        EXPECT_EQ(ran.err.rfind(std::string(c.tool) + ": ", 0), 0u) << ran.err;
        // The installed tools follow the GNU form of --help ("Usage:"), demogen its own.
        const std::string usage = std::string(c.tool) == "demogen" ? "\nusage: " : "\nUsage: ";
        EXPECT_NE(ran.err.find(usage), std::string::npos) << ran.err;
    }
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "o.html"));
}

TEST_F(CommandLine, HelpIsTheUsage) {
    for (const char* tool : {"trkdump", "demogen"}) {
        for (const char* help : {"--help", "-h"}) {
            const Ran ran = Run(tool, {help});
            EXPECT_EQ(ran.status, 0);
            const std::string usage = std::string(tool) == "demogen" ? "usage: " : "Usage: ";
            EXPECT_EQ(ran.out.rfind(usage + std::string(tool) + " ", 0), 0u) << ran.out;
        }
    }
}

// The setup's own reading: the profile by its bare name in the Windows directory, names
// without regard to case, and the data directory as a DOS path, shown as the host path
// under the drive folder as written.
TEST_F(CommandLine, TrkdumpReadsThroughTheDrives) {
    const Ran value = Run("trkdump", {"--drive", "C=c", "--profile", "zezizedo.ini",
                                      "tumbrel directory", "PATH"});
    EXPECT_EQ(value.status, 0) << value.err;
    EXPECT_EQ(value.out, "C:\\DATA\\\n");
    const Ran absent =
        Run("trkdump", {"--drive=C=c", "--profile", "ZEZIZEDO.INI", "Tumbrel Directory", "x"});
    EXPECT_EQ(absent.status, 0) << absent.err;
    EXPECT_EQ(absent.out, "\n");

    const Ran page = Run("trkdump", {"--drive", "C=c", "--html", "C:\\DATA\\", "o.html"});
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_NE(Slurp(dir / "o.html").find("data directory c/Data</div>"), std::string::npos);

    const Ran json = Run("trkdump", {"--drive", "C=c", "--json", "c:\\data\\ZEZIZEDO.FL1"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\"file\":\"c/Data/zezizedo.fl1\",", 0), 0u) << json.out;

    // Without drives the paths are host paths, as before.
    const Ran host = Run("trkdump", {"--html", "c/Data", "o.html"});
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_NE(Slurp(dir / "o.html").find("data directory c/Data</div>"), std::string::npos);
}

}  // namespace

// mkimage hands no name it is given to mtools or mkfs.fat as text: mtools would take one
// with any of `$*(){}[]\?`~ for a pattern a shell expands, running a command, or reaching
// another image ("[ab].img" matches "a.img").
TEST_F(CommandLine, MkimageHandsNoNameToAShell) {
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "other");
    std::ofstream(dir / "src" / "A.TXT", std::ios::binary) << "mine";
    std::ofstream(dir / "src" / "$(touch N)", std::ios::binary) << "odd";
    std::ofstream(dir / "other" / "OTHER.TXT", std::ios::binary) << "other";
    ASSERT_EQ(Run("mkimage", {"a.img", "--fat", "12", "--size", "1440", "--from", "other"}).status,
              0);
    const std::string other = Slurp(dir / "a.img");
    for (const std::string name : {"$(touch M).img", "`touch M`.img", "[ab].img"}) {
        SCOPED_TRACE(name);
        const Ran made = Run("mkimage", {name, "--fat", "12", "--size", "1440", "--from", "src"});
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(fs::file_size(dir / name), 1440u * 1024);
        const Ran extracted = Run("mkimage", {"--extract", name, "out"});
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_EQ(Slurp(dir / "out" / "A.TXT"), "mine");
        EXPECT_EQ(Slurp(dir / "out" / "$(touch N)"), "odd");
        EXPECT_FALSE(fs::exists(dir / "out" / "OTHER.TXT"));
        EXPECT_FALSE(fs::exists(dir / "M"));
        EXPECT_FALSE(fs::exists(dir / "N"));
        EXPECT_FALSE(fs::exists(dir / "out" / "M"));
        EXPECT_TRUE(Slurp(dir / "a.img") == other);
        fs::remove_all(dir / "out");
        fs::remove(dir / name);
    }
}
