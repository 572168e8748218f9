// The pictures of the shell's icon library.
#pragma once

#include "platform/resources.h"

extern const IconResource ShellLibraryIcons[];
extern const int ShellLibraryIconCount;
