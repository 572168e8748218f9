// The program's start on the host: reads the host options of the command line,
// configures the drives and directories, chooses the user-interface backend (desktop
// windows or the scripted user), opens the transcript, and runs the WinMain that the
// program hands over. Returns the process exit status: WinMain's value as a POSIX
// status, 64 for a usage error, 65 for a script that does not fit what the program
// waits for (or a question --unattended does not answer), 66 for an unattended run that
// installed nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/resources.h"

// The program's entry point, with the signature of WinMain.
using ProgramEntry = int(PASCAL*)(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine,
                                  int show);

namespace ui {
struct UnattendedDialogs;
}

// What a run did, as the program tells it; start-up prints it as the run's summary line.
struct RunReport {
    std::string dataDir;  // as typed; empty when the run made or accepted none
    bool installed = false;  // the setup installed its files (a run that did not: 66 unattended)
    int folders = 0, items = 0;  // folder files and items written
    std::vector<std::string> notFound;  // programs that were not found
    std::vector<std::string> failures;  // the failure reports, in order
};

// What the program hands over besides its resources and WinMain: how --unattended fills
// in its dialogs (without it --unattended is refused), and what a run did.
struct ProgramHooks {
    const ui::UnattendedDialogs* unattended = nullptr;
    RunReport (*report)() = nullptr;
};

int RunProgram(int argc, char** argv, const ResourceTable& resources, ProgramEntry winMain,
               const ProgramHooks& hooks = {});
