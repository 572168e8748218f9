// The program's start on the host: the host options of the command line, the drives,
// the user-interface backend, the transcript, and WinMain.
#include "platform/startup.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/commandline.h"
#include "platform/host/host.h"
#include "platform/ui/backend.h"
#include "platform/ui/script_backend.h"
#include "platform/ui/transcript.h"
#include "platform/ui/user.h"

namespace {

using cmdline::kUsageStatus;

const char kUsage[] =
    "Usage: trksetup [OPTION]...\n"
    "Runs the Trosk Manager setup against a Windows 3.x installation in host folders.\n"
    "\n"
    "  --drive L=DIR        DOS drive L: is the host folder DIR (repeatable);\n"
    "                       A: is the distribution folder unless given\n"
    "  --windows PATH       the Windows directory (default C:\\WINDOWS)\n"
    "  --system PATH        the Windows system directory (default the Windows\n"
    "                       directory + \\SYSTEM)\n"
    "  --program-dir PATH   the DOS directory of the running program (default A:\\)\n"
    "  --cwd PATH           the current directory (default the program directory)\n"
    "  --path LIST          the DOS PATH, ';'-separated DOS directories (default the\n"
    "                       PATH that C:\\AUTOEXEC.BAT sets)\n"
    "  --ui gui|script      real windows, or the scripted user (default gui when a\n"
    "                       display is available)\n"
    "  --script FILE        the scripted user reads its actions from FILE; implies\n"
    "                       --ui script\n"
    "  --transcript FILE    write every user-interface event to FILE (JSON Lines)\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Exit status: the setup's own exit code (-1 as 255), 64 for a usage error, 65 for a\n"
    "script that does not fit what the program waits for.\n"
    "A setup that could not write a folder, record, copy or profile entry ends with 3.\n";

struct Options {
    host::HostConfig config;
    std::optional<std::string> searchPath;
    std::string uiMode;  // "", "gui" or "script"
    std::optional<std::string> script;
    std::optional<std::string> transcript;
    bool help = false;
    bool version = false;
};

std::vector<std::string> SplitPath(const std::string& list) {
    std::vector<std::string> dirs;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) dirs.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

// The host options, one definition each; kUsage describes them.
void DefineOptions(CLI::App& app, Options& options) {
    cmdline::UseConventions(app);
    cmdline::AddDriveOption(app, options.config);
    app.add_option("--windows", options.config.windowsDir);
    app.add_option("--system", options.config.systemDir);
    app.add_option("--program-dir", options.config.programDir);
    app.add_option("--cwd", options.config.currentDir);
    app.add_option("--path", options.searchPath);
    app.add_option("--ui", options.uiMode)->check([](const std::string& mode) {
        return mode == "gui" || mode == "script" ? std::string()
                                                 : "takes gui or script, not " + mode;
    });
    app.add_option("--script", options.script);
    app.add_option("--transcript", options.transcript);
    app.add_flag("--help", options.help);
    app.add_flag("--version", options.version);
}

// The distribution folder next to the program: <exe dir>/dist in the build, or
// <exe dir>/../share/trksetup/dist where it is installed.
std::optional<std::filesystem::path> FindDistribution() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    std::filesystem::path dir = exe.parent_path();
    for (const std::filesystem::path& candidate :
         {dir / "dist", dir / ".." / "share" / "trksetup" / "dist"}) {
        if (std::filesystem::is_directory(candidate, error))
            return std::filesystem::weakly_canonical(candidate, error);
    }
    return std::nullopt;
}

bool DisplayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A read error (a folder opens, then fails to read) throws from the stream buffer.
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return !in.bad();
}

void Complain(const std::string& message) { std::cerr << "trksetup: " << message << std::endl; }

// Puts the platform back as it was before the run, however the run ends.
class RunScope {
public:
    RunScope() = default;
    ~RunScope() {
        host::SetFilePromptHook(nullptr);
        ui::SetBackend(nullptr);
        ui::SetTranscript(nullptr);
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
};

}  // namespace

int RunProgram(int argc, char** argv, const ResourceTable& resources, ProgramEntry winMain) {
    Options options;
    CLI::App app;
    DefineOptions(app, options);
    const std::string usageError = cmdline::Parse(app, argc, argv);
    if (!usageError.empty()) {
        Complain(usageError);
        return kUsageStatus;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    if (options.version) {
        std::cout << "trksetup " << TRK_VERSION << "\n";
        return 0;
    }

    // The user interface: the scripted user, or the desktop windows.
    if (options.script) {
        if (options.uiMode == "gui") {
            Complain("--script runs the scripted user; it cannot be used with --ui gui");
            return kUsageStatus;
        }
        options.uiMode = "script";
    } else if (options.uiMode == "script") {
        Complain("--ui script needs --script FILE");
        return kUsageStatus;
    } else if (!DisplayAvailable()) {
        Complain("no display available; use --script FILE to run with the scripted user");
        return kUsageStatus;
    } else {
        options.uiMode = "gui";
    }

    std::vector<ui::ScriptLine> scriptLines;
    if (options.script) {
        std::string text;
        if (!ReadWholeFile(*options.script, text)) {
            Complain("cannot read the script " + *options.script);
            return kUsageStatus;
        }
        scriptLines = ui::ParseScript(text);
    }

    // The drives and directories, drive folders as absolute paths. A: is the distribution
    // folder unless given.
    for (auto& [letter, folder] : options.config.drives) {
        std::error_code ignored;
        std::filesystem::path absolute = std::filesystem::absolute(folder, ignored);
        if (!absolute.empty()) folder = absolute;
    }
    if (options.config.drives.count('A') == 0) {
        if (auto dist = FindDistribution()) options.config.drives['A'] = *dist;
    }
    if (options.searchPath) options.config.searchPath = SplitPath(*options.searchPath);
    std::string configError = host::Configure(options.config);
    if (!configError.empty()) {
        Complain(configError);
        return kUsageStatus;
    }
    if (!options.searchPath) {
        options.config.searchPath = host::PathFromAutoexec(host::Config());
        configError = host::Configure(options.config);
        if (!configError.empty()) {
            Complain(configError);
            return kUsageStatus;
        }
    }

    std::ofstream transcriptFile;
    std::optional<ui::Transcript> transcript;
    if (options.transcript) {
        transcriptFile.open(*options.transcript, std::ios::binary | std::ios::trunc);
        if (!transcriptFile) {
            Complain("cannot write the transcript " + *options.transcript);
            return kUsageStatus;
        }
        transcript.emplace(transcriptFile);
    }

    std::unique_ptr<ui::Backend> backend;
    ui::ScriptBackend* scripted = nullptr;
    if (options.uiMode == "script") {
        auto script = std::make_unique<ui::ScriptBackend>(std::move(scriptLines), *options.script);
        scripted = script.get();
        backend = std::move(script);
    } else {
        std::string error;
        ui::BackendFactory factory = ui::DesktopBackendFactory();
        if (factory != nullptr) backend.reset(factory(error));
        if (!backend) {
            Complain(error.empty() ? "the desktop windows are not available; use --script "
                                     "FILE to run with the scripted user"
                                   : error);
            return kUsageStatus;
        }
    }

    RunScope scope;
    ui::ResetWindowManager();
    ui::InstallResources(&resources);
    ui::SetBackend(backend.get());
    ui::SetTranscript(transcript ? &*transcript : nullptr);
    host::SetFilePromptHook(&ui::PlatformFilePrompt);

    static char noCommandLine[1] = {'\0'};
    int code = 0;
    try {
        code = winMain(ui::ProgramInstance(), nullptr, noCommandLine, SW_SHOWNORMAL);
    } catch (const ui::ProgramStop& stop) {
        Complain(stop.what());
        return stop.status;
    }
    if (transcript) transcript->exit(code);
    if (scripted != nullptr) {
        std::string warning = scripted->unreadWarning();
        if (!warning.empty()) Complain("warning: " + warning);
    }
    return code & 0xFF;
}
