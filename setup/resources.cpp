// The program's resources as data: the three dialog templates, the string table and the
// three icons. The icons are text pixel art (see platform/resources.h for the format);
// tools/mkdist turns them into the icon groups of trksetup.exe, in the same order.
#include "setup/resourceids.h"
#include "setup/setup.h"

namespace {

// In Windows the system menu's Close reaches a dialog procedure as IDCANCEL, also in the help
// dialog, whose template has no control with that id. Without WS_VISIBLE, DialogBox shows the
// dialog only after WM_INITDIALOG has run.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
// A left-aligned static wraps at its width and is clipped at its height. The texts below are 8 or
// 9 units high, room for one line, so longer sentences are split over several controls.
constexpr DWORD kStatic = WS_CHILD | WS_VISIBLE | SS_LEFT;
// ES_AUTOHSCROLL lets the text scroll sideways while it is typed. Without it the field would take
// no more than fits its 144 units, about 36 characters of average width.
constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | ES_LEFT | WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP;
// Windows flips the check mark itself on a click, so a dialog procedure only has to read the
// state.
constexpr DWORD kCheckBox = WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX | WS_TABSTOP;
// Checking one of these clears the other automatic radio buttons of its group. WS_GROUP must stay
// out of this style: it would start a new group at each button, and all three versions could be
// checked together.
constexpr DWORD kRadio = WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON | WS_TABSTOP;
// Only a frame with a caption; it does not make its buttons a group. In the version dialog it
// spans 22 to 77 downwards, around the radio buttons, which run from 32 to 72.
constexpr DWORD kGroupBox = WS_CHILD | WS_VISIBLE | BS_GROUPBOX;
// Enter presses this button from a field or a check box too, so each template gives the style to
// exactly one control, the one with IDOK.
constexpr DWORD kDefButton = WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP;
// Enter presses it only while it has the focus; otherwise the key goes to the default button.
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP;

// The options dialog. Template order is the tab order, so the label of the directory
// field comes after the Help button, as it always has.
const ControlTemplate kOptionsControls[] = {
    {100, "STATIC", kStatic,
     "This install program will setup the necessary files to run Trosk Manager.", 5, 5, 239, 9},
    {105, "STATIC", kStatic,
     "This procedure will also create a directory for the Trosk Manager data", 5, 14, 239, 9},
    {106, "STATIC", kStatic, "files or you can specify an existing directory.", 5, 23, 234, 9},
    {IDC_DATADIR, "EDIT", kEdit, "", 5, 45, 144, 12},
    {IDC_CONVERTGROUPS, "BUTTON", kCheckBox, "Convert Program Manager groups.", 7, 66, 124, 12},
    {IDC_INSTALLASSHELL, "BUTTON", kCheckBox, "Install as Windows shell.", 7, 79, 100, 12},
    {IDC_CONVERTTUMBREL, "BUTTON", kCheckBox, "Convert existing Tumbrel system.", 7, 93, 120, 12},
    {IDOK, "BUTTON", kDefButton, "Install", 165, 45, 77, 14},
    {IDC_HELP, "BUTTON", kButton, "Help", 165, 69, 77, 14},
    {IDC_DATADIRLABEL, "STATIC", kStatic, "Trosk Manager data directory:", 5, 36, 102, 8},
    {IDCANCEL, "BUTTON", kButton, "Cancel", 165, 93, 77, 14},
};

// The version dialog. No control starts a group, so the three radio buttons are one.
const ControlTemplate kVersionControls[] = {
    {IDC_VERSION20, "BUTTON", kRadio, "Version 2.0, 2.1", 6, 32, 86, 12},
    {IDC_VERSION30, "BUTTON", kRadio, "Version 3.0. 3.0a, 3.0b", 6, 46, 86, 12},
    {IDC_VERSION31, "BUTTON", kRadio, "Version 3.1, 3.2, 3.2a", 6, 60, 86, 12},
    {104, "STATIC", kStatic, "Select version currently", 8, 4, 80, 8},
    {105, "BUTTON", kGroupBox, "Choose one:", 4, 22, 90, 55},
    {106, "STATIC", kStatic, "installed:", 8, 12, 78, 8},
    {IDOK, "BUTTON", kDefButton, "OK", 14, 84, 30, 14},
    {IDCANCEL, "BUTTON", kButton, "Cancel", 56, 84, 30, 14},
};

// Each static is one line of the help text: lines of a paragraph are 9 units apart (8, 17, 26) and
// the next paragraph starts 18 further down (44). Ids such as 108 and 110 also occur in the
// options dialog without a clash, since a control id counts only within its own dialog.
const ControlTemplate kHelpControls[] = {
    {100, "STATIC", kStatic, "In the directory box, indicate the directory you wish to have", 2, 8, 203, 8},
    {200, "STATIC", kStatic, "the program's data files stored.  It may be a new or existing", 2, 17, 203, 8},
    {201, "STATIC", kStatic, "directory.  ", 2, 26, 203, 8},
    {104, "STATIC", kStatic, "Choosing the Convert Program Manager groups option will", 2, 44, 203, 8},
    {105, "STATIC", kStatic, "build folders from the Program Manager groups and add them", 2, 53, 203, 8},
    {106, "STATIC", kStatic, "to Trosk Manager.", 2, 62, 203, 8},
    {108, "STATIC", kStatic, "The Install as shell option will cause Trosk Manager to be ran", 2, 80, 203, 8},
    {109, "STATIC", kStatic, "on startup of Windows.  This is the preferred startup method.", 2, 89, 203, 8},
    {110, "STATIC", kStatic, "The Convert existing tumbrel system will convert and install", 2, 107, 203, 8},
    {111, "STATIC", kStatic, "any folders created by Tumbrel into Trosk Manager.  This ", 2, 116, 203, 8},
    {114, "STATIC", kStatic, "allows an existing folder system to be made use of.", 2, 125, 203, 8},
    {IDOK, "BUTTON", kDefButton, "OK", 62, 138, 78, 14},
};

// Takes the length from the array's type, so a control added to a template is counted without a
// second edit: kOptionsControls gives 11, kVersionControls 8, kHelpControls 12. A pointer does not
// match the parameter and fails to compile.
template <typename T, int N>
constexpr int CountOf(const T (&)[N]) {
    // No element is read, so the result is a constant although the tables themselves are not
    // constexpr.
    return N;
}

// Position and size are in dialog units, and the size must leave room for the controls: in the
// options dialog the right-hand buttons end at 165 + 77 = 242 of 248 across, and Cancel at 93 + 14
// = 107 of 112 down.
const DialogTemplate kDialogs[] = {
    {DLG_OPTIONS, kDialogStyle, "Trosk Manager Install", 12, 32, 248, 112, kOptionsControls,
     CountOf(kOptionsControls)},
    {DLG_VERSIONS, kDialogStyle, "", 70, 35, 98, 101, kVersionControls, CountOf(kVersionControls)},
    {DLG_HELP, kDialogStyle, "Install Help", 10, 23, 205, 155, kHelpControls,
     CountOf(kHelpControls)},
};

// The same wordings stand beside the ids in resourceids.h; a text changed here has to be changed
// there too.
const StringResource kStrings[] = {
    {IDS_NOCLASS, "Error registering window class"},
    {IDS_NOWINDOW, "Window creation failed!"},
    {IDS_FIELDMISSING, "A required field has not been completed"},
};

// The shell's emblem: its window with folders, a program and a document in it.
const char ZezizedoArt[] =
    "................................\n"
    "................................\n"
    ".0000000000000000000000000000...\n"
    ".0444444444444444444444444440...\n"
    ".047774444444444444444447774088.\n"
    ".047074444444444444444447774088.\n"
    ".047774444444444444444447774088.\n"
    ".044444444444444444444444444088.\n"
    ".0FFFFFFFFFFFFFFFFFFFFFFFFFF088.\n"
    ".0FFFFFFFFFFFFFFFFFFFFFFFFFF088.\n"
    ".0FF3333FFFFFFFF3333FFFFFFFF088.\n"
    ".0FF333333333FFF333333333FFF088.\n"
    ".0FF3BBBBBBB3FFF3BBBBBBB3FFF088.\n"
    ".0FF3BBBBBBB3FFF3BBBBBBB3FFF088.\n"
    ".0FF3BBBBBBB3FFF3BBBBBBB3FFF088.\n"
    ".0FF3BBBBBBB3FFF3BBBBBBB3FFF088.\n"
    ".0FF333333333FFF333333333FFF088.\n"
    ".0FFFFFFFFFFFFFFFFFFFFFFFFFF088.\n"
    ".0FFFFFFFFFFFFFFF00000000FFF088.\n"
    ".0FF000000000FFFF0FFFFF80FFF088.\n"
    ".0FF0CCCCCCC0FFFF0F8888F0FFF088.\n"
    ".0FF077777770FFFF0FFFFFF0FFF088.\n"
    ".0FF077777770FFFF0F8888F0FFF088.\n"
    ".0FF077777770FFFF0FFFFFF0FFF088.\n"
    ".0FF077777770FFFF0F8888F0FFF088.\n"
    ".0FF000000000FFFF00000000FFF088.\n"
    ".0FFFFFFFFFFFFFFFFFFFFFFFFFF088.\n"
    ".000000000000000000000000000088.\n"
    "...8888888888888888888888888888.\n"
    "...8888888888888888888888888888.\n"
    "................................\n"
    "................................\n";

// A program: a prompt window.
const char DosArt[] =
    "................................\n"
    "................................\n"
    "................................\n"
    ".0000000000000000000000000000...\n"
    ".0444444444444444444444444440...\n"
    ".047774444444444444444444444088.\n"
    ".047774444444444444444444444088.\n"
    ".044444444444444444444444444088.\n"
    ".000000000000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000FFF000F000F0000000000000088.\n"
    ".000F000F0F0000F000000000000088.\n"
    ".000F000000F0000F00000000000088.\n"
    ".000F000F000F00F000000000000088.\n"
    ".000FFF00000F0F000FFF0000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000777777077770000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000777700000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    ".000000000000000000000000000088.\n"
    "...8888888888888888888888888888.\n"
    "...8888888888888888888888888888.\n"
    "................................\n"
    "................................\n"
    "................................\n";

// A folder.
const char TumbrelArt[] =
    "................................\n"
    "................................\n"
    "................................\n"
    "................................\n"
    "................................\n"
    "................................\n"
    "................................\n"
    "...00000000000..................\n"
    "...0BBBBBBBBB0..................\n"
    "..0000000000000000000000000000..\n"
    "..0FFFFFFFFFFFFFFFFFFFFFFFFF308.\n"
    "..0FFFFFFFFFFFFFFFFFFFFFFFFF308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..0BBBBBBBBBBBBBBBBBBBBBBBBB308.\n"
    "..03333333333333333333333333308.\n"
    "..00000000000000000000000000008.\n"
    "....888888888888888888888888888.\n"
    "................................\n"
    "................................\n"
    "................................\n";

// In the order of the program file's icon groups: other parts ask for numbers 1 and 2.
const IconResource kIcons[] = {
    {ICON_ZEZIZEDO, ZezizedoArt},
    {ICON_DOS, DosArt},
    {ICON_TUMBREL, TumbrelArt},
};

}  // namespace

// Other files reach the arrays above through this table, as the unnamed namespace hides their
// names. A const object is private to its file by default; the extern declaration in setup.h,
// included at the top, gives this one external linkage.
const ResourceTable TrksetupResources = {
    kDialogs, CountOf(kDialogs), kStrings, CountOf(kStrings), kIcons, CountOf(kIcons),
};
