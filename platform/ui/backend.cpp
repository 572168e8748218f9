#include "platform/ui/backend.h"

namespace ui {

namespace {
Backend* g_backend = nullptr;
}

void SetBackend(Backend* backend) { g_backend = backend; }
Backend* CurrentBackend() { return g_backend; }

}  // namespace ui
