// The program's resources as its dialog procedures, the scripted user and the layout rely
// on them: the dialogs the program opens, the controls their procedures address, the tab
// order, one default button, sizes a line of text needs; the strings it loads; the icons.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "setup/resourceids.h"
#include "setup/setup.h"

namespace {

// What a control is to the procedures and the scripted user.
enum class Kind { Static, Edit, AutoCheck, AutoRadio, DefPush, Push, GroupBox, Other };

Kind KindOf(const ControlTemplate& c) {
    const std::string name = c.className;
    if (name == "STATIC") return Kind::Static;
    if (name == "EDIT") return Kind::Edit;
    if (name != "BUTTON") return Kind::Other;
    switch (c.style & BS_TYPEMASK) {
        case BS_AUTOCHECKBOX: return Kind::AutoCheck;
        case BS_AUTORADIOBUTTON: return Kind::AutoRadio;
        case BS_DEFPUSHBUTTON: return Kind::DefPush;
        case BS_PUSHBUTTON: return Kind::Push;
        case BS_GROUPBOX: return Kind::GroupBox;
        default: return Kind::Other;
    }
}

void PrintTo(Kind kind, std::ostream* out) {
    static const char* const names[] = {"static",      "edit", "auto check box",
                                        "auto radio",  "default push button",
                                        "push button", "group box", "other"};
    *out << names[static_cast<int>(kind)];
}

const DialogTemplate* FindDialog(const char* name) {
    const ResourceTable& table = TrksetupResources;
    for (int d = 0; d < table.dialogCount; ++d) {
        if (std::strcmp(table.dialogs[d].name, name) == 0) return &table.dialogs[d];
    }
    return nullptr;
}

std::vector<const ControlTemplate*> Controls(const DialogTemplate& dialog) {
    std::vector<const ControlTemplate*> controls;
    for (int c = 0; c < dialog.controlCount; ++c) controls.push_back(&dialog.controls[c]);
    return controls;
}

struct Addressed {
    int id;
    Kind kind;
};

struct DialogUse {
    const char* name;
    std::vector<Addressed> controls;  // the ids the procedure and the scripts address
    std::vector<int> tabOrder;        // the tab stops in order; the first gets the focus
};

// The options dialog: the directory field, the three option boxes, Install, Help and
// Cancel. The version dialog: the three version buttons, OK and Cancel. The help
// dialog: OK alone, so that Esc and Close are passed over.
const std::vector<DialogUse>& Uses() {
    static const std::vector<DialogUse> uses = {
        {DLG_OPTIONS,
         {{IDC_DATADIR, Kind::Edit}, {IDC_CONVERTGROUPS, Kind::AutoCheck},
          {IDC_INSTALLASSHELL, Kind::AutoCheck}, {IDC_CONVERTTUMBREL, Kind::AutoCheck},
          {IDOK, Kind::DefPush}, {IDC_HELP, Kind::Push}, {IDCANCEL, Kind::Push}},
         {IDC_DATADIR, IDC_CONVERTGROUPS, IDC_INSTALLASSHELL, IDC_CONVERTTUMBREL, IDOK, IDC_HELP,
          IDCANCEL}},
        {DLG_VERSIONS,
         {{IDC_VERSION20, Kind::AutoRadio}, {IDC_VERSION30, Kind::AutoRadio},
          {IDC_VERSION31, Kind::AutoRadio}, {IDOK, Kind::DefPush}, {IDCANCEL, Kind::Push}},
         {IDC_VERSION20, IDC_VERSION30, IDC_VERSION31, IDOK, IDCANCEL}},
        {DLG_HELP, {{IDOK, Kind::DefPush}}, {IDOK}},
    };
    return uses;
}

TEST(SetupResources, EveryDialogHasTheControlsItsProcedureAddresses) {
    for (const DialogUse& use : Uses()) {
        SCOPED_TRACE(use.name);
        const DialogTemplate* dialog = FindDialog(use.name);
        ASSERT_NE(dialog, nullptr);
        // Close from the system menu reaches the procedure as WM_CLOSE.
        EXPECT_NE(dialog->style & WS_SYSMENU, 0u);
        for (const Addressed& want : use.controls) {
            int found = 0;
            for (const ControlTemplate* c : Controls(*dialog)) {
                if (c->id != want.id) continue;
                ++found;
                EXPECT_EQ(KindOf(*c), want.kind) << "id " << want.id;
            }
            EXPECT_EQ(found, 1) << "id " << want.id;
        }
        // The help dialog has no Cancel: a cancel command finds nothing to end it.
        if (std::strcmp(use.name, DLG_HELP) == 0) {
            for (const ControlTemplate* c : Controls(*dialog)) EXPECT_NE(c->id, IDCANCEL);
        }
    }
}

TEST(SetupResources, TabStopsInOrderAndOneDefaultButton) {
    for (const DialogUse& use : Uses()) {
        SCOPED_TRACE(use.name);
        const DialogTemplate* dialog = FindDialog(use.name);
        ASSERT_NE(dialog, nullptr);
        std::vector<int> tabStops;
        int defaults = 0;
        for (const ControlTemplate* c : Controls(*dialog)) {
            if (c->style & WS_TABSTOP) tabStops.push_back(c->id);
            if (KindOf(*c) == Kind::DefPush) ++defaults;
            EXPECT_EQ(c->style & (WS_CHILD | WS_VISIBLE), static_cast<DWORD>(WS_CHILD | WS_VISIBLE))
                << "id " << c->id;
            // One group: the version buttons exclude one another, and the arrow keys
            // run over all three.
            EXPECT_EQ(c->style & WS_GROUP, 0u) << "id " << c->id;
        }
        EXPECT_EQ(tabStops, use.tabOrder);
        EXPECT_EQ(defaults, 1);
    }
}

// In dialog units: a line of text is 8 high, a check box or an edit field 12, a push
// button 14. Every control lies inside its dialog, the controls (group boxes apart) do
// not overlap, the version buttons lie inside their group box, and each dialog fits the
// smallest screen (640 x 480 at the base units 8 x 16) where it is centred.
TEST(SetupResources, SizesTheLayoutNeeds) {
    const ResourceTable& table = TrksetupResources;
    for (int d = 0; d < table.dialogCount; ++d) {
        const DialogTemplate& dialog = table.dialogs[d];
        SCOPED_TRACE(dialog.name);
        EXPECT_LE(dialog.cx * 8 / 4, 640);
        EXPECT_LE(dialog.cy * 16 / 8, 480);
        const ControlTemplate* box = nullptr;
        for (const ControlTemplate* c : Controls(dialog)) {
            SCOPED_TRACE("id " + std::to_string(c->id));
            EXPECT_GE(c->x, 0);
            EXPECT_GE(c->y, 0);
            EXPECT_LE(c->x + c->cx, dialog.cx);
            EXPECT_LE(c->y + c->cy, dialog.cy);
            const Kind kind = KindOf(*c);
            const bool line = kind == Kind::Static || kind == Kind::GroupBox;
            const bool button = kind == Kind::DefPush || kind == Kind::Push;
            EXPECT_GE(c->cy, line ? 8 : button ? 14 : 12);
            if (kind == Kind::GroupBox) box = c;
        }
        for (const ControlTemplate* a : Controls(dialog)) {
            for (const ControlTemplate* b : Controls(dialog)) {
                if (a >= b || KindOf(*a) == Kind::GroupBox || KindOf(*b) == Kind::GroupBox) continue;
                const bool apart = a->x + a->cx <= b->x || b->x + b->cx <= a->x ||
                                   a->y + a->cy <= b->y || b->y + b->cy <= a->y;
                EXPECT_TRUE(apart) << "ids " << a->id << " and " << b->id << " overlap";
            }
        }
        for (const ControlTemplate* c : Controls(dialog)) {
            if (KindOf(*c) != Kind::AutoRadio) continue;
            ASSERT_NE(box, nullptr) << "radio button " << c->id << " outside a group box";
            EXPECT_TRUE(c->x >= box->x && c->y >= box->y && c->x + c->cx <= box->x + box->cx &&
                        c->y + c->cy <= box->y + box->cy)
                << "radio button " << c->id;
        }
    }
    // The directory field scrolls: its 127 characters are more than its width shows.
    const DialogTemplate* options = FindDialog(DLG_OPTIONS);
    ASSERT_NE(options, nullptr);
    for (const ControlTemplate* c : Controls(*options)) {
        if (c->id == IDC_DATADIR) {
            EXPECT_NE(c->style & ES_AUTOHSCROLL, 0u);
        }
    }
}

// The program loads its strings into buffers of 128 bytes.
TEST(SetupResources, StringsTheProgramLoads) {
    const ResourceTable& table = TrksetupResources;
    for (UINT id : {IDS_NOCLASS, IDS_NOWINDOW, IDS_FIELDMISSING}) {
        int found = 0;
        for (int s = 0; s < table.stringCount; ++s) {
            if (table.strings[s].id != id) continue;
            ++found;
            EXPECT_GT(std::strlen(table.strings[s].text), 0u) << "string " << id;
            EXPECT_LT(std::strlen(table.strings[s].text), 128u) << "string " << id;
        }
        EXPECT_EQ(found, 1) << "string " << id;
    }
}

// Other parts ask for the program's icons by position, so the order is part of the
// contract; each picture must be well-formed 32x32 art that is not blank.
TEST(SetupResources, IconsInOrderAndWellFormed) {
    const ResourceTable& table = TrksetupResources;
    ASSERT_EQ(table.iconCount, 3);
    const char* const names[] = {ICON_ZEZIZEDO, ICON_DOS, ICON_TUMBREL};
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
