// The setup sequence: the driver, the main window, the option dialogs and the
// program's resources.
#pragma once

#include <cstdint>

#include "platform/resources.h"
#include "platform/winapi.h"

#define WM_SETUPDONE (WM_USER + 20)

LRESULT WNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
int16_t RegisterMainClass();
int16_t CheckRequiredFiles();
int16_t CopyToDataDir(const char* name);

BOOL FINSTALLMSGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
BOOL VERSIONSMSGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
BOOL HELPMSGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void CenterDialog(HWND window, int16_t verticalOffset);
int16_t IsFieldComplete(const char* text, int16_t optional);
int16_t CheckRadioByValue(HWND dialog, const WORD ids[3], int16_t value);

// The program's dialogs, strings and icons.
extern const ResourceTable TrksetupResources;
