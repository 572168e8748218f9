// The program's start on the host: reads the host options of the command line,
// configures the drives and directories, chooses the user-interface backend (desktop
// windows or the scripted user), opens the transcript, and runs the WinMain that the
// program hands over. Returns the process exit status: WinMain's value as a POSIX
// status, 64 for a usage error, 65 for a script that does not fit what the program
// waits for.
#pragma once

#include "platform/resources.h"

// The program's entry point, with the signature of WinMain.
using ProgramEntry = int(PASCAL*)(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine,
                                  int show);

int RunProgram(int argc, char** argv, const ResourceTable& resources, ProgramEntry winMain);
