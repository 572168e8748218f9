/*
 * Builds the constant resource table that the window manager tests run on. The arrays of controls
 * come first, the dialog templates point to them, and one table at the end gathers dialogs,
 * strings and icons. Each array is passed with a length written by hand, so an entry added or
 * removed needs its count changed too.
 */
#include "tests/platform_user/user_fixture.h"

namespace user_test {

namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;

// Control 20 spells its class in lower case, since Windows class names are matched without regard
// to case.
const ControlTemplate kOpts[] = {
    {1, "STATIC", kChild | SS_LEFT, "Folder:", 5, 5, 40, 8},
    {10, "EDIT", kChild | ES_LEFT | WS_BORDER | WS_TABSTOP, "", 5, 15, 60, 12},
    {11, "BUTTON", kChild | BS_AUTOCHECKBOX | WS_TABSTOP, "Check A", 5, 30, 60, 12},
    {12, "BUTTON", kChild | BS_AUTOCHECKBOX | WS_TABSTOP | WS_DISABLED, "Check B", 5, 42, 60, 12},
    {20, "button", kChild | BS_AUTORADIOBUTTON | WS_TABSTOP, "One", 70, 5, 30, 12},
    {21, "BUTTON", kChild | BS_AUTORADIOBUTTON | WS_TABSTOP, "Two", 70, 17, 30, 12},
    {22, "BUTTON", kChild | BS_AUTORADIOBUTTON | WS_TABSTOP, "Three", 70, 29, 30, 12},
    {23, "BUTTON", kChild | BS_GROUPBOX, "Frame", 68, 0, 33, 45},
    {IDOK, "BUTTON", kChild | BS_DEFPUSHBUTTON | WS_TABSTOP, "Go", 5, 60, 30, 14},
    {30, "BUTTON", kChild | BS_PUSHBUTTON | WS_TABSTOP, "Help", 40, 60, 30, 14},
    {IDCANCEL, "BUTTON", kChild | BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 75, 60, 25, 14},
};

const ControlTemplate kInner[] = {
    {IDOK, "BUTTON", kChild | BS_DEFPUSHBUTTON | WS_TABSTOP, "OK", 5, 5, 30, 14},
};

const ControlTemplate kNoDef[] = {
    {1, "STATIC", kChild | SS_LEFT, "Just text", 5, 5, 40, 8},
    {50, "BUTTON", kChild | BS_PUSHBUTTON | WS_TABSTOP, "Push", 5, 20, 30, 14},
};

// 41 and 43 have no WS_GROUP, so each belongs to the group opened by the radio button before it.
const ControlTemplate kGroups[] = {
    {40, "BUTTON", kChild | BS_AUTORADIOBUTTON | WS_TABSTOP | WS_GROUP, "A1", 5, 5, 30, 12},
    {41, "BUTTON", kChild | BS_AUTORADIOBUTTON, "A2", 5, 17, 30, 12},
    {42, "BUTTON", kChild | BS_AUTORADIOBUTTON | WS_TABSTOP | WS_GROUP, "B1", 5, 29, 30, 12},
    {43, "BUTTON", kChild | BS_AUTORADIOBUTTON, "B2", 5, 41, 30, 12},
};

const ControlTemplate kFirstOff[] = {
    {60, "BUTTON", kChild | BS_AUTOCHECKBOX | WS_TABSTOP | WS_DISABLED, "Off", 5, 5, 30, 12},
    {61, "BUTTON", kChild | BS_AUTOCHECKBOX | WS_TABSTOP, "On", 5, 17, 30, 12},
};

const DialogTemplate kDialogs[] = {
    {"OPTS", kDialogStyle, "Options", 12, 32, 101, 57, kOpts, 11},
    {"INNER", kDialogStyle, "", 10, 6, 40, 24, kInner, 1},
    {"NODEF", kDialogStyle, "No default", 0, 0, 50, 40, kNoDef, 2},
    {"GROUPS", kDialogStyle, "Groups", 0, 0, 50, 60, kGroups, 4},
    {"FIRSTOFF", kDialogStyle, "First off", 0, 0, 50, 40, kFirstOff, 2},
};

// Id 2 is left out: string ids need not be consecutive.
const StringResource kStrings[] = {
    {1, "Error registering window class"},
    {3, "A required field has not been completed"},
};

const IconResource kIcons[] = {
    {"ICON1", ""},
    {"ICON2", ""},
};

}  // namespace

// A const at namespace scope is local to its source file by default; the extern declaration in the
// included header makes this one visible to the tests.
const ResourceTable kTestResources = {kDialogs, 5, kStrings, 2, kIcons, 2};

}  // namespace user_test
