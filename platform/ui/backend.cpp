#include "platform/ui/backend.h"

namespace ui {

namespace {
Backend* g_backend = nullptr;
BackendFactory g_desktopFactory = nullptr;
}

void SetBackend(Backend* backend) { g_backend = backend; }
Backend* CurrentBackend() { return g_backend; }

void RegisterDesktopBackend(BackendFactory factory) { g_desktopFactory = factory; }
BackendFactory DesktopBackendFactory() { return g_desktopFactory; }

}  // namespace ui

#if defined(__SANITIZE_ADDRESS__)
// The font libraries of the desktop windows keep their caches until the process ends;
// the leak checker is told to pass over them, and over nothing of the program's own. It
// reads this from the program itself, not from a module it loads, so it lives here,
// with the backend registry every program with windows links.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libXft.so\nleak:libfreetype.so\nleak:libX11.so\n";
}
#endif
