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
