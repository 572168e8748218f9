// The desktop backend: the program's dialogs, message boxes and file prompts in real
// windows (FLTK on X11), drawn in the look of Windows 3.x.
#pragma once

#include <string>

#include "platform/ui/backend.h"

struct IconResource;

namespace ui {

// Opens the display and returns a new backend, or null with a one-line reason in error
// when no display can be opened. The caller owns the backend.
Backend* CreateDesktopBackend(std::string& error);

// Where the backend finds the pixel art of the main window's class icon: a lookup by
// resource name over the program's resource table. Without one (or when the name is
// unknown) the window shows a plain default picture.
using IconLookup = const IconResource* (*)(const char* name);
void SetDesktopIconLookup(IconLookup lookup);

}  // namespace ui
