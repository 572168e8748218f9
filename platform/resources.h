// The resources of a program, held as data: dialog templates, the string table and the
// icons. The program hands its table to the platform at start-up (RunProgram); DialogBox,
// LoadString and LoadIcon look names up in it.
#pragma once

#include "platform/winapi.h"

// One control of a dialog template. Positions and sizes are in dialog units.
struct ControlTemplate {
    WORD id;
    const char* className;  // "STATIC", "EDIT" or "BUTTON"
    DWORD style;            // WS_* | SS_* / ES_* / BS_*
    const char* text;
    short x, y, cx, cy;
};

struct DialogTemplate {
    const char* name;  // resource name, such as "TRKSETUP"
    DWORD style;
    const char* caption;
    short x, y, cx, cy;
    const ControlTemplate* controls;  // in template order, which is also the tab order
    int controlCount;
};

struct StringResource {
    UINT id;
    const char* text;
};

// A 32x32 icon as text pixel art: 32 rows of 32 characters, top row first, each row
// ended by '\n'. '0'-'9' and 'A'-'F' are indexes into the standard 16-colour palette
// (IconPalette16); '.' is a transparent pixel (AND bit 1, colour 0).
struct IconResource {
    const char* name;  // such as "ZEZIZEDO"
    const char* pixels;
};

// The 16 colours of the standard VGA palette as 0x00RRGGBB, index 0 black to 15 white.
extern const DWORD IconPalette16[16];

struct ResourceTable {
    const DialogTemplate* dialogs;
    int dialogCount;
    const StringResource* strings;
    int stringCount;
    const IconResource* icons;  // in the order of the program file's icon groups
    int iconCount;
};
