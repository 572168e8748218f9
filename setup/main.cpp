// The program's entry on the host: registers the desktop windows where they are built,
// and hands the command line, the program's resources and its WinMain to the platform's
// start-up.
#include "platform/startup.h"
#include "platform/ui/backend.h"
#include "setup/setup.h"

#ifdef TRK_HAVE_DESKTOP
#include "platform/ui/desktop/desktop.h"
#endif

int main(int argc, char** argv) {
#ifdef TRK_HAVE_DESKTOP
    ui::RegisterDesktopBackend(&ui::CreateDesktopBackend);
#endif
    return RunProgram(argc, argv, TrksetupResources, WinMain);
}
