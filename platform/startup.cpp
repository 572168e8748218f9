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
#include <set>
#include <string>
#include <vector>

#include "platform/commandline.h"
#include "platform/host/drives.h"
#include "platform/host/host.h"
#include "platform/host/runs.h"
#include "platform/host/sys/text.h"
#include "platform/ui/backend.h"
#include "platform/ui/script_backend.h"
#include "platform/ui/transcript.h"
#include "platform/ui/unattended_backend.h"
#include "platform/user.h"

namespace {

using cmdline::kUsageStatus;

// The exit status of an unattended run that installed nothing.
constexpr int kNothingInstalledStatus = 66;

const char kUsage[] =
    "Usage: trksetup [OPTION]...\n"
    "Runs the Trosk Manager setup against a Windows 3.x installation in host folders\n"
    "or disk images.\n"
    "\n"
    "  --drive L=DIR        DOS drive L: is the host folder DIR, or the FAT disk\n"
    "                       image DIR (a volume, an MBR disk: DIR@N for partition N,\n"
    "                       a fixed VHD) (repeatable); A: is the distribution folder,\n"
    "                       write-protected, unless given\n"
    "  --dosbox CONF        the drives that the [autoexec] section of a DOSBox\n"
    "                       configuration mounts (--drive wins)\n"
    "  --wine-prefix DIR    the drives of a Wine prefix's dosdevices (--drive wins)\n"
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
    "  --unattended         no windows and no script: the options below answer the\n"
    "                       dialogs, a missing program's file prompt is cancelled and\n"
    "                       every message acknowledged; a question they do not answer\n"
    "                       ends the run with 65, naming it, and changes nothing\n"
    "  --data-dir PATH      with --unattended: the data directory (default the\n"
    "                       dialog's, the Windows directory + \\ZEZIZEDO)\n"
    "  --no-groups          with --unattended: do not convert the Program Manager groups\n"
    "  --no-shell           with --unattended: do not install as the Windows shell\n"
    "  --no-tumbrel         with --unattended: do not convert the Tumbrel installation\n"
    "  --tumbrel-version V  with --unattended: the Tumbrel version, when the setup asks\n"
    "                       for it: 3.2 (for 3.1 to 3.2a), 3.3 or 3.4\n"
    "  --yes                with --unattended: Yes to going on with a data directory\n"
    "                       that exists already\n"
    "  --dry-run            run as usual but change nothing; then list on standard\n"
    "                       output what the run would have changed\n"
    "  --preview DIR        with --dry-run (implied): also write every new or changed\n"
    "                       file as it would be under DIR/<drive letter>/<DOS path>\n"
    "  --undo [ID]          put the drives back as they were before the last run\n"
    "                       (again: the run before that); with the ID of a run, as\n"
    "                       --history lists it: that run and every later one; with\n"
    "                       --dry-run: list what the undo would change; no setup runs\n"
    "  --force              with --undo: undo also when files of the run changed since\n"
    "  --history            list the runs that --undo can take back, newest first\n"
    "  --recover            only complete a commit that was interrupted, then exit\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "A run changes nothing on the drives until it ends; then all its changes are\n"
    "committed at once. The last 10 runs can be taken back with --undo. Every run\n"
    "ends with a summary line on standard error.\n"
    "\n"
    "The scripted user's actions (set, click, key, close, answer), the control ids of\n"
    "each dialog, and what a status 65 names: see \"The scripted user\" in the README\n"
    "and man trksetup.\n"
    "\n"
    "Exit status: the setup's own exit code (-1 as 255), 64 for a usage error, 65 for a\n"
    "script that does not fit what the program waits for or a question that\n"
    "--unattended does not answer, 66 for an unattended run that installed nothing, 74\n"
    "for a commit that could not complete (the drives are left as they were), 75 when\n"
    "another setup is running on the same installation. A setup that could not write a\n"
    "folder, record, copy or profile entry ends with 3. --undo: 0 when done, 1 when\n"
    "there is nothing to undo, no run of that ID, or a file of the run changed since\n"
    "(without --force).\n";

struct Options {
    host::HostConfig config;
    host::DriveOptions sources;  // --dosbox, --wine-prefix
    std::optional<std::string> searchPath;
    std::string uiMode;  // "", "gui" or "script"
    std::optional<std::string> script;
    std::optional<std::string> transcript;
    bool dryRun = false;
    std::optional<std::string> preview;
    bool undo = false;
    std::vector<std::string> undoId;  // --undo ID: at most one
    bool force = false;
    bool history = false;
    bool unattended = false;
    ui::UnattendedAnswers answers;
    bool recover = false;
    bool help = false;
    bool version = false;
};

// The host options, one definition each; kUsage describes them.
void DefineOptions(CLI::App& app, Options& options) {
    cmdline::UseConventions(app);
    cmdline::AddDriveOption(app, options.config);
    cmdline::AddDriveSourceOptions(app, options.sources);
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
    app.add_flag("--dry-run", options.dryRun);
    app.add_option("--preview", options.preview);
    app.add_option("--undo", options.undoId)->expected(0, 1);
    app.add_flag("--force", options.force);
    app.add_flag("--history", options.history);
    app.add_flag("--unattended", options.unattended);
    app.add_option("--data-dir", options.answers.dataDir);
    app.add_flag("--no-groups", options.answers.noGroups);
    app.add_flag("--no-shell", options.answers.noShell);
    app.add_flag("--no-tumbrel", options.answers.noTumbrel);
    app.add_option("--tumbrel-version", options.answers.tumbrelVersion)
        ->check([](const std::string& version) {
            return version == "3.2" || version == "3.3" || version == "3.4"
                       ? std::string()
                       : "takes 3.2 (for 3.1 to 3.2a), 3.3 or 3.4, not " + version;
        });
    app.add_flag("--yes", options.answers.yes);
    app.add_flag("--recover", options.recover);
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

// The drive letter of a DOS path of the configuration ("C:\\WINDOWS"), or 0.
char DriveOf(const std::string& path) {
    if (path.size() < 2 || path[1] != ':') return 0;
    return host::FoldCase(path.substr(0, 1))[0];
}

// The drives and directories, drive folders and images as absolute paths, disk images
// opened; A: is the distribution folder unless given. Returns a status to end with (64
// for a usage error, 75 for an image in use), or 0.
int ConfigureDrives(Options& options) {
    for (auto& [letter, folder] : options.config.drives) {
        std::error_code ignored;
        std::filesystem::path absolute = std::filesystem::absolute(folder, ignored);
        if (!absolute.empty()) folder = absolute;
    }
    // The drive of the program directory is only read (unless it holds the Windows
    // directory too): its image is shared with other setups.
    std::set<char> onlyRead;
    const char program = DriveOf(options.config.programDir);
    if (program != 0 && program != DriveOf(options.config.windowsDir)) onlyRead.insert(program);
    std::vector<std::string> warnings;
    host::RunOutcome mapped = host::MapDrives(options.sources, onlyRead, options.config, warnings);
    for (const std::string& warning : warnings) Complain("warning: " + warning);
    if (mapped.status != 0) {
        Complain(mapped.message);
        return mapped.status;
    }
    // The distribution folder as A: is a write-protected floppy: the program's own files
    // (in the build, or the installed package's tree) never change, whatever a run writes
    // to A: (a data directory typed as a relative path lands in the current directory A:\).
    if (options.config.drives.count('A') == 0) {
        if (auto dist = FindDistribution()) {
            options.config.drives['A'] = *dist;
            options.config.readOnlyDrives.insert('A');
        }
    }
    if (options.searchPath) options.config.searchPath = host::sys::SplitAt(*options.searchPath, ';');
    std::string configError = host::Configure(options.config);
    if (configError.empty() && !options.searchPath) {
        options.config.searchPath = host::PathFromAutoexec(host::Config());
        configError = host::Configure(options.config);
    }
    if (configError.empty()) return 0;
    Complain(configError);
    return kUsageStatus;
}

// One setup at a time on the installation; a commit a kill interrupted is completed
// before anything else reads the drives, into the images too, and an image that another
// program changed since the last run is read again. Returns a status to end with, or 0.
int TakeDrives(bool sayNothingToRecover = false) {
    host::RunOutcome held = host::LockDrives();
    if (held.status != 0) {
        Complain(held.message);
        return held.status;
    }
    host::RunOutcome recovered = host::RecoverDrives();
    if (!recovered.message.empty())
        Complain(recovered.message);
    else if (sayNothingToRecover)
        Complain("nothing to recover: no interrupted commit on these drives");
    if (recovered.status != 0) return recovered.status;
    host::RunOutcome settled = host::SettleImageDrives(host::MappedImages());
    if (!settled.message.empty()) Complain(settled.message);
    return settled.status;
}

// The end of a run: its staged changes committed, or, in a dry run, listed (and
// previewed) and thrown away. Returns a status that overrides the run's, or 0.
int EndRun(const Options& options) {
    if (!options.dryRun) {
        // Into the images too: writing an image back is a step of the commit's journal.
        host::RunOutcome committed = host::CommitStaged();
        if (committed.status != 0) Complain(committed.message);
        return committed.status;
    }
    std::string changes = host::StagedChangeList();
    int status = 0;
    if (options.preview) {
        host::RunOutcome written = host::WriteStagedPreview(*options.preview);
        if (written.status != 0) {
            Complain(written.message);
            status = written.status;
        }
    }
    host::DiscardStaged();
    std::cout << changes << std::flush;
    return status;
}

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

// The names of the options that answer an unattended run's questions, given on the
// command line; the first one, or null.
const char* AnswerOptionGiven(const CLI::App& app) {
    for (const char* name :
         {"--data-dir", "--no-groups", "--no-shell", "--no-tumbrel", "--tumbrel-version", "--yes"})
        if (app.count(name) != 0) return name;
    return nullptr;
}

// The one-line message of a combination of options that does not go together, or empty.
std::string Conflict(const CLI::App& app, const Options& options) {
    const bool undo = options.undo;
    if (options.force && !undo) return "--force goes with --undo";
    if (undo && options.recover) return "--undo and --recover are two different actions";
    if (options.history && (undo || options.recover))
        return "--history only lists the runs; it cannot be used with " +
               std::string(undo ? "--undo" : "--recover");
    if (options.recover && options.dryRun) return "--dry-run and --preview go with a run, not with --recover";
    if (options.history && options.dryRun) return "--dry-run and --preview go with a run, not with --history";
    if (undo && options.preview) return "--preview goes with a run, not with --undo";
    if (const char* answer = AnswerOptionGiven(app); answer != nullptr && !options.unattended)
        return std::string(answer) + " goes with --unattended";
    if (options.unattended) {
        if (undo || options.recover || options.history)
            return "--unattended answers a setup run; it cannot be used with " +
                   std::string(undo ? "--undo" : options.recover ? "--recover" : "--history");
        if (options.script) return "--unattended answers without a script; it cannot be used with --script";
        if (!options.uiMode.empty())
            return "--unattended answers without windows or a script; it cannot be used with --ui";
        if (options.answers.dataDir && options.answers.dataDir->empty())
            return "--data-dir needs a directory: the setup refuses an empty data directory field";
    }
    return {};
}

// DOS names as DOS shows them: the letters a to z upper-cased.
std::string UpperDos(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string Counted(int count, const char* what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// The summary line of a run: its data directory, what it wrote, the programs that were
// not found and the first failure; fate says what became of the run where it did not
// simply commit.
std::string SummaryLine(const RunReport& report, const std::string& fate) {
    constexpr size_t kNamesShown = 10;
    std::string line = "summary: ";
    line += report.dataDir.empty() ? "no data directory" : "data directory " + report.dataDir;
    line += "; " + Counted(report.folders, "folder") + " and " + Counted(report.items, "item") + " written";
    if (report.notFound.empty()) {
        line += "; no program missing";
    } else {
        line += "; not found: ";
        for (size_t i = 0; i < report.notFound.size() && i < kNamesShown; ++i)
            line += (i ? ", " : "") + UpperDos(report.notFound[i]);
        if (report.notFound.size() > kNamesShown)
            line += " and " + std::to_string(report.notFound.size() - kNamesShown) + " more";
    }
    if (report.failures.empty()) {
        line += "; nothing failed";
    } else {
        line += "; failed: " + report.failures.front();
        if (report.failures.size() > 1)
            line += " (and " + Counted(static_cast<int>(report.failures.size() - 1), "more failure") + ")";
    }
    if (!fate.empty()) line += " (" + fate + ")";
    return line;
}

// --history: the runs that can be taken back, one line each on standard output.
int ListHistory() {
    std::string list;
    host::RunOutcome listed = host::ListHistory(list);
    if (!listed.message.empty()) Complain(listed.message);
    std::cout << list << std::flush;
    return listed.status;
}

// --undo [ID], with or without --dry-run.
int Undo(const Options& options) {
    const std::string id = options.undoId.empty() ? std::string() : options.undoId.front();
    if (options.dryRun) {
        std::string changes;
        host::RunOutcome planned = host::UndoChangeList(id, options.force, changes);
        if (!planned.message.empty()) Complain(planned.message);
        if (planned.status == 0) std::cout << changes << std::flush;
        return planned.status;
    }
    // Into the images too, as a step of the undo's journal.
    host::RunOutcome undone = host::UndoRuns(id, options.force);
    if (!undone.message.empty()) Complain(undone.message);
    return undone.status;
}

}  // namespace

int RunProgram(int argc, char** argv, const ResourceTable& resources, ProgramEntry winMain,
               const ProgramHooks& hooks) {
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
    if (options.preview) options.dryRun = true;
    options.undo = app.count("--undo") != 0;
    if (std::string conflict = Conflict(app, options); !conflict.empty()) {
        Complain(conflict);
        return kUsageStatus;
    }
    if (options.unattended && hooks.unattended == nullptr) {
        Complain("--unattended: this program has no answers for its dialogs");
        return kUsageStatus;
    }

    // However the run ends, the files of its image drives that it read become stubs again.
    struct Restub {
        ~Restub() { host::RestubImageDrives(); }
    } restub;

    // --undo, --history and --recover act on the drives alone: no setup runs, no user is
    // asked.
    if (options.undo || options.recover || options.history) {
        if (int status = ConfigureDrives(options); status != 0) return status;
        if (int status = TakeDrives(options.recover); status != 0) return status;
        if (options.recover) return 0;
        return options.history ? ListHistory() : Undo(options);
    }

    // The user interface: the unattended answers, the scripted user, or the desktop windows.
    if (options.unattended) {
        options.uiMode = "unattended";
    } else if (options.script) {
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

    if (int status = ConfigureDrives(options); status != 0) return status;
    if (options.preview) {
        if (std::string refused = host::PreviewFolderProblem(*options.preview); !refused.empty()) {
            Complain(refused);
            return kUsageStatus;
        }
    }
    if (int status = TakeDrives(); status != 0) return status;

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
    if (options.uiMode == "unattended") {
        backend = std::make_unique<ui::UnattendedBackend>(options.answers, *hooks.unattended);
    } else if (options.uiMode == "script") {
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
    // Everything the run changes is staged, and committed when WinMain returns, however
    // it returns.
    host::BeginStaging();
    // The summary line ends every run; fate says what became of a run that did not
    // simply commit.
    auto summarize = [&hooks](const std::string& fate) {
        if (hooks.report != nullptr) Complain(SummaryLine(hooks.report(), fate));
    };
    try {
        code = winMain(ui::ProgramInstance(), nullptr, noCommandLine, SW_SHOWNORMAL);
    } catch (const ui::ProgramStop& stop) {
        Complain(stop.what());
        // A question the options do not answer: the run has not done what was asked of
        // it, and nothing of it is committed. A script's stop is committed like any end.
        if (options.uiMode == "unattended" && stop.status == ui::kUnansweredStatus) {
            host::DiscardStaged();
            summarize("stopped: nothing was changed");
            return stop.status;
        }
        int ended = EndRun(options);
        summarize(options.dryRun ? "stopped; a dry run: nothing was changed"
                  : ended != 0   ? "stopped; the commit failed: nothing was changed"
                                 : "stopped");
        return ended != 0 ? ended : stop.status;
    }
    // The exit event is what WinMain returned, whatever the commit does after it.
    if (transcript) transcript->exit(code);
    int ended = EndRun(options);
    if (scripted != nullptr) {
        std::string warning = scripted->unreadWarning();
        if (!warning.empty()) Complain("warning: " + warning);
    }
    summarize(options.dryRun ? "a dry run: nothing was changed"
              : ended != 0   ? "the commit failed: nothing was changed"
                             : "");
    if (ended != 0) return ended;
    // An unattended run that installed nothing says so in its status.
    if (options.uiMode == "unattended" && code == 0 && hooks.report != nullptr &&
        !hooks.report().installed)
        return kNothingInstalledStatus;
    return code & 0xFF;
}
