// The program's entry on the host: registers the desktop windows where they are built,
// and hands the command line, the program's resources and its WinMain to the platform's
// start-up. The windows are a module beside the program (or in lib/trksetup/ of its
// prefix), loaded only when a run opens them, so a run with the scripted user maps no
// toolkit.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/startup.h"
#include "platform/ui/backend.h"
#include "platform/ui/unattended_backend.h"
#include "setup/resourceids.h"
#include "setup/setup.h"
#include "task/task.h"

namespace {

// The dialogs as --unattended fills them in.
const ui::UnattendedDialogs kUnattendedDialogs = {
    DLG_OPTIONS,        IDC_DATADIR,   IDC_CONVERTGROUPS, IDC_INSTALLASSHELL,
    IDC_CONVERTTUMBREL, DLG_VERSIONS,  IDC_VERSION31,     DLG_HELP,
};

// What the run did, from the task state the setup kept it in.
RunReport ReportOfRun() {
    const RunSummary& summary = Task.Summary;
    RunReport report;
    report.dataDir = summary.DataDir;
    report.installed = summary.Installed;
    report.folders = summary.Folders;
    report.items = summary.Items;
    report.notFound = summary.NotFound;
    report.failures = summary.Failures;
    return report;
}

}  // namespace

#ifdef TRK_HAVE_DESKTOP
namespace {

ui::Backend* LoadDesktopBackend(std::string& error) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        error = "the desktop windows are not available: the program's own path is unknown";
        return nullptr;
    }
    // Beside the program in the build, <prefix>/lib/trksetup/ where it is installed in
    // <prefix>/bin/: found from the program's own path, so it runs from any prefix.
    const std::string exe(self, static_cast<size_t>(length));
    const std::string dir = exe.substr(0, exe.find_last_of('/') + 1);
    std::string path = dir + "trksetup-desktop.so";
    const std::string installed = dir + "../lib/trksetup/trksetup-desktop.so";
    if (access(path.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) path = installed;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        error = std::string("the desktop windows are not available (") + (why ? why : path.c_str()) +
                "); use --script FILE to run with the scripted user";
        return nullptr;
    }
    using Create = ui::Backend* (*)(std::string&);
    auto create = reinterpret_cast<Create>(dlsym(module, "TrkCreateDesktopBackend"));
    if (create == nullptr) {
        error = "the desktop windows are not available: " + path + " is no desktop module";
        return nullptr;
    }
    return create(error);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef TRK_HAVE_DESKTOP
    ui::RegisterDesktopBackend(&LoadDesktopBackend);
#endif
    ProgramHooks hooks;
    hooks.unattended = &kUnattendedDialogs;
    hooks.report = &ReportOfRun;
    return RunProgram(argc, argv, TrksetupResources, WinMain, hooks);
}
