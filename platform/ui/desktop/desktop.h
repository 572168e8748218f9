// The desktop backend: the program's dialogs, message boxes and file prompts in real
// windows (FLTK on X11), drawn in the look of Windows 3.x.
#pragma once

#include <string>

#include "platform/ui/backend.h"

namespace ui {

// Opens the display and returns a new backend, or null with a one-line reason in error
// when no display can be opened. The caller owns the backend.
Backend* CreateDesktopBackend(std::string& error);

}  // namespace ui
