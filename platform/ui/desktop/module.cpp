// The desktop backend as a module the program loads only when it opens windows, so a
// run with the scripted user maps no toolkit or X11 library.
#include <string>

#include "platform/ui/desktop/desktop.h"

extern "C" __attribute__((visibility("default"))) ui::Backend* TrkCreateDesktopBackend(std::string& error) {
    return ui::CreateDesktopBackend(error);
}
