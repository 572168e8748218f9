// The program's entry on the host: registers the desktop windows where they are built,
// and hands the command line and the program's resources to the platform's start-up.
#include "platform/startup.h"
#include "platform/ui/backend.h"
#include "setup/setup.h"

#if defined(TRK_HAVE_DESKTOP) && __has_include("platform/ui/desktop/desktop.h")
#include "platform/ui/desktop/desktop.h"
#define TRK_REGISTER_DESKTOP 1
#endif

int main(int argc, char** argv) {
#ifdef TRK_REGISTER_DESKTOP
    ui::RegisterDesktopBackend(&ui::CreateDesktopBackend);
#endif
    return RunProgram(argc, argv, TrksetupResources);
}
