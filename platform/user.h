// The host side of the window and dialog manager: what start-up and the tests set up
// beneath the USER calls of winapi.h. The logic never includes this.
#pragma once

#include "platform/resources.h"
#include "platform/winapi.h"

namespace ui {

// Installs the resource table that DialogBox, LoadString and LoadIcon look names up
// in (null for none). RunProgram installs the program's table; a test installs its own.
void InstallResources(const ResourceTable* table);
const ResourceTable* InstalledResources();

// The instance handle that start-up passes to WinMain; the resource calls accept it.
HINSTANCE ProgramInstance();

// Back to the state of a fresh task: no classes, no windows, an empty message queue,
// no quit pending, no capture, the arrow cursor current. Keeps the resources.
void ResetWindowManager();

// The file prompt of OF_PROMPT as the platform shows it: asks the backend in force and
// writes the transcript's prompt event. Returns true for Retry. Start-up connects it to
// the host layer's prompt hook.
bool PlatformFilePrompt(const char* fileAsPassed);

}  // namespace ui
