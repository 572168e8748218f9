// The program's resources: dialog templates, strings and icons pinned control by control.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup/setup.h"

namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;

struct ExpectedControl {
    WORD id;
    const char* className;
    DWORD style;
    const char* text;
    short x, y, cx, cy;
};

struct ExpectedDialog {
    const char* name;
    const char* caption;
    short x, y, cx, cy;
    std::vector<ExpectedControl> controls;
};

const DWORD kStatic = kChild | SS_LEFT;
const DWORD kEdit = kChild | ES_LEFT | WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP;
const DWORD kCheck = kChild | BS_AUTOCHECKBOX | WS_TABSTOP;
const DWORD kRadio = kChild | BS_AUTORADIOBUTTON | WS_TABSTOP;
const DWORD kDefPush = kChild | BS_DEFPUSHBUTTON | WS_TABSTOP;
const DWORD kPush = kChild | BS_PUSHBUTTON | WS_TABSTOP;
const DWORD kGroup = kChild | BS_GROUPBOX;

const std::vector<ExpectedDialog>& Expected() {
    static const std::vector<ExpectedDialog> dialogs = {
        {"TRKSETUP",
         "Trosk Manager Install",
         12, 32, 248, 112,
         {
             {100, "STATIC", kStatic,
              "This install program will setup the necessary files to run Trosk Manager.", 5,
              5, 239, 9},
             {105, "STATIC", kStatic,
              "This procedure will also create a directory for the Trosk Manager data", 5, 14,
              239, 9},
             {106, "STATIC", kStatic, "files or you can specify an existing directory.", 5,
              23, 234, 9},
             {116, "EDIT", kEdit, "", 5, 45, 144, 12},
             {113, "BUTTON", kCheck, "Convert Program Manager groups.", 7, 66, 124, 12},
             {108, "BUTTON", kCheck, "Install as Windows shell.", 7, 79, 100, 12},
             {110, "BUTTON", kCheck, "Convert existing Tumbrel system.", 7, 93, 120, 12},
             {1, "BUTTON", kDefPush, "Install", 165, 45, 77, 14},
             {111, "BUTTON", kPush, "Help", 165, 69, 77, 14},
             {114, "STATIC", kStatic, "Trosk Manager data directory:", 5, 36, 102, 8},
             {2, "BUTTON", kPush, "Cancel", 165, 93, 77, 14},
         }},
        {"VERSIONS",
         "",
         70, 35, 98, 101,
         {
             {100, "BUTTON", kRadio, "Version 2.0, 2.1", 6, 32, 86, 12},
             {101, "BUTTON", kRadio, "Version 3.0. 3.0a, 3.0b", 6, 46, 86, 12},
             {102, "BUTTON", kRadio, "Version 3.1, 3.2, 3.2a", 6, 60, 86, 12},
             {104, "STATIC", kStatic, "Select version currently", 8, 4, 80, 8},
             {105, "BUTTON", kGroup, "Choose one:", 4, 22, 90, 55},
             {106, "STATIC", kStatic, "installed:", 8, 12, 78, 8},
             {1, "BUTTON", kDefPush, "OK", 14, 84, 30, 14},
             {2, "BUTTON", kPush, "Cancel", 56, 84, 30, 14},
         }},
        {"INSTALLHELP",
         "Install Help",
         10, 23, 205, 155,
         {
             {100, "STATIC", kStatic,
              "In the directory box, indicate the directory you wish to have", 2, 8, 203, 8},
             {200, "STATIC", kStatic,
              "the program's data files stored.  It may be a new or existing", 2, 17, 203, 8},
             {201, "STATIC", kStatic, "directory.  ", 2, 26, 203, 8},
             {104, "STATIC", kStatic, "Choosing the Convert Program Manager groups option will",
              2, 44, 203, 8},
             {105, "STATIC", kStatic,
              "build folders from the Program Manager groups and add them", 2, 53, 203, 8},
             {106, "STATIC", kStatic, "to Trosk Manager.", 2, 62, 203, 8},
             {108, "STATIC", kStatic,
              "The Install as shell option will cause Trosk Manager to be ran", 2, 80, 203, 8},
             {109, "STATIC", kStatic,
              "on startup of Windows.  This is the preferred startup method.", 2, 89, 203, 8},
             {110, "STATIC", kStatic,
              "The Convert existing tumbrel system will convert and install", 2, 107, 203, 8},
             {111, "STATIC", kStatic,
              "any folders created by Tumbrel into Trosk Manager.  This ", 2, 116, 203, 8},
             {114, "STATIC", kStatic, "allows an existing folder system to be made use of.", 2,
              125, 203, 8},
             {1, "BUTTON", kDefPush, "OK", 62, 138, 78, 14},
         }},
    };
    return dialogs;
}

TEST(SetupResources, DialogTemplatesMatchControlByControl) {
    const ResourceTable& table = TrksetupResources;
    ASSERT_EQ(table.dialogCount, 3);
    for (size_t d = 0; d < Expected().size(); ++d) {
        const ExpectedDialog& want = Expected()[d];
        const DialogTemplate& got = table.dialogs[d];
        SCOPED_TRACE(want.name);
        EXPECT_STREQ(got.name, want.name);
        EXPECT_STREQ(got.caption, want.caption);
        EXPECT_EQ(got.style, kDialogStyle);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.cy, want.cy);
        ASSERT_EQ(got.controlCount, static_cast<int>(want.controls.size()));
        for (size_t c = 0; c < want.controls.size(); ++c) {
            const ExpectedControl& w = want.controls[c];
            const ControlTemplate& g = got.controls[c];
            SCOPED_TRACE("control " + std::to_string(c + 1) + " id " + std::to_string(w.id));
            EXPECT_EQ(g.id, w.id);
            EXPECT_STREQ(g.className, w.className);
            EXPECT_EQ(g.style, w.style);
            EXPECT_STREQ(g.text, w.text);
            EXPECT_EQ(g.x, w.x);
            EXPECT_EQ(g.y, w.y);
            EXPECT_EQ(g.cx, w.cx);
            EXPECT_EQ(g.cy, w.cy);
            // No control starts a group: the version dialog's radio buttons are one group.
            EXPECT_EQ(g.style & WS_GROUP, 0u);
        }
    }
}

TEST(SetupResources, StringTable) {
    const ResourceTable& table = TrksetupResources;
    ASSERT_EQ(table.stringCount, 3);
    const char* const texts[] = {"Error registering window class", "Window creation failed!",
                                 "A required field has not been completed"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table.strings[i].id, static_cast<UINT>(i + 1));
        EXPECT_STREQ(table.strings[i].text, texts[i]);
    }
}

// Other parts ask for the program's icons by position, so the order is part of the
// contract; each picture must be well-formed 32x32 art that is not blank.
TEST(SetupResources, IconsInOrderAndWellFormed) {
    const ResourceTable& table = TrksetupResources;
    ASSERT_EQ(table.iconCount, 3);
    const char* const names[] = {"ZEZIZEDO", "DOS", "TUMBREL"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(table.icons[i].name, names[i]);
        const std::string art = table.icons[i].pixels;
        ASSERT_EQ(art.size(), 32u * 33u);
        int opaque = 0;
        for (int row = 0; row < 32; ++row) {
            for (int col = 0; col < 32; ++col) {
                char ch = art[static_cast<size_t>(row * 33 + col)];
                ASSERT_TRUE(ch == '.' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))
                    << "row " << row << " col " << col << " '" << ch << "'";
                if (ch != '.') ++opaque;
            }
            EXPECT_EQ(art[static_cast<size_t>(row * 33 + 32)], '\n') << "row " << row;
        }
        EXPECT_GT(opaque, 200);
    }
    // Three different pictures.
    EXPECT_STRNE(table.icons[0].pixels, table.icons[1].pixels);
    EXPECT_STRNE(table.icons[1].pixels, table.icons[2].pixels);
    EXPECT_STRNE(table.icons[0].pixels, table.icons[2].pixels);
}

}  // namespace
