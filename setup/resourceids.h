// The ids of the program's resources, shared by the resource tables (resources.cpp) and
// the dialog procedures. Static texts keep ids of their own in the tables; nothing asks
// for them.
#pragma once

#include "platform/winapi.h"

// ---- Dialog templates ------------------------------------------------------------------
inline constexpr const char* DLG_OPTIONS = "TRKSETUP";
inline constexpr const char* DLG_VERSIONS = "VERSIONS";
inline constexpr const char* DLG_HELP = "INSTALLHELP";

// ---- The options dialog (TRKSETUP) -----------------------------------------------------
inline constexpr WORD IDC_DATADIR = 116;         // the data directory field
inline constexpr WORD IDC_DATADIRLABEL = 114;    // its label
inline constexpr WORD IDC_CONVERTGROUPS = 113;   // "Convert Program Manager groups."
inline constexpr WORD IDC_INSTALLASSHELL = 108;  // "Install as Windows shell."
inline constexpr WORD IDC_CONVERTTUMBREL = 110;  // "Convert existing Tumbrel system."
inline constexpr WORD IDC_HELP = 111;            // "Help"

// ---- The version dialog (VERSIONS): the radio buttons' ids are the version codes -------
inline constexpr WORD IDC_VERSION20 = 100;  // "Version 2.0, 2.1"
inline constexpr WORD IDC_VERSION30 = 101;  // "Version 3.0. 3.0a, 3.0b"
inline constexpr WORD IDC_VERSION31 = 102;  // "Version 3.1, 3.2, 3.2a"

// ---- The string table ------------------------------------------------------------------
inline constexpr UINT IDS_NOCLASS = 1;        // "Error registering window class"
inline constexpr UINT IDS_NOWINDOW = 2;       // "Window creation failed!"
inline constexpr UINT IDS_FIELDMISSING = 3;   // "A required field has not been completed"

// ---- Icons, in the order of the program file's icon groups -----------------------------
inline constexpr const char* ICON_ZEZIZEDO = "ZEZIZEDO";
inline constexpr const char* ICON_DOS = "DOS";
inline constexpr const char* ICON_TUMBREL = "TUMBREL";
