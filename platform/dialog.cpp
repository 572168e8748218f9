// Modal dialogs over templates held as data, their controls, and the dialog manager's
// default handling of the keyboard and the system menu, as Windows 3.x does it.
#include <algorithm>
#include <cstring>

#include "platform/host/host.h"
#include "platform/ui/backend.h"
#include "platform/ui/transcript.h"
#include "platform/user.h"
#include "platform/user_state.h"

namespace {

using ui::ControlView;
using ui::IsCheckable;
using ui::detail::Live;
using ui::detail::State;

constexpr WORD BN_CLICKED = 0;
constexpr WORD EN_CHANGE = 0x0300;

// Packs lParam the 16-bit way, notification in the high word and control number in the low:
// EN_CHANGE from control 5 gives 0x03000005.
LPARAM CommandParam(WORD controlNumber, WORD notification) {
    return static_cast<LPARAM>((static_cast<DWORD>(notification) << 16) | controlNumber);
}

// An exact comparison is enough because DialogBox stores class names already folded by UpperClass.
bool IsClass(const ControlView& c, const char* name) { return c.className == name; }

// The button type is a number in the low style bits, not a set of flags, so it is masked out and
// compared whole.
DWORD ButtonType(const ControlView& c) { return c.style & BS_TYPEMASK; }

bool IsRadio(const ControlView& c) {
    return IsClass(c, "BUTTON") &&
           (ButtonType(c) == BS_RADIOBUTTON || ButtonType(c) == BS_AUTORADIOBUTTON);
}

// Finds templates by string name only; an integer resource id gives null, which DialogBox turns
// into -1.
const DialogTemplate* FindTemplate(LPCSTR name) {
    const ResourceTable* table = ui::InstalledResources();
    if (table == nullptr || name == nullptr || IS_INTRESOURCE(name)) return nullptr;
    for (int i = 0; i < table->dialogCount; ++i)
        if (table->dialogs[i].name && ui::detail::SameName(table->dialogs[i].name, name))
            return &table->dialogs[i];
    return nullptr;
}

std::string UpperClass(const char* name) {
    return host::FoldCase(name ? name : "");
}

// Index of the first control with this id, or -1.
int FindControl(const WindowObject* dialog, int id) {
    // With duplicate ids the first control in template order wins. The id is compared as a WORD,
    // so -1 finds a control whose id is 0xFFFF.
    const auto& controls = dialog->view.controls;
    for (size_t i = 0; i < controls.size(); ++i)
        if (controls[i].id == static_cast<WORD>(id)) return static_cast<int>(i);
    return -1;
}

// Gives null for a dead handle, a window that is not a dialog, or an unknown id. The index found
// in view.controls also serves d->controls, since DialogBox fills both in step.
WindowObject* ControlWindow(HWND dialog, int id) {
    WindowObject* d = Live(dialog);
    if (d == nullptr || d->kind != WindowObject::Kind::Dialog) return nullptr;
    int index = FindControl(d, id);
    return index < 0 ? nullptr : d->controls[index];
}

void SendCommand(WindowObject* dialog, WORD id, WORD controlNumber, WORD notification) {
    ui::detail::DialogDispatch(dialog, WM_COMMAND, id, CommandParam(controlNumber, notification));
}

// A group runs from a control with WS_GROUP (or the first control) up to the next
// control with WS_GROUP: without any WS_GROUP the whole dialog is one group.
void CheckRadioInGroup(WindowObject* dialog, int index) {
    // Example: with WS_GROUP on controls 0 and 3 of five, a click on 1 covers 0 to 2, and a click
    // on 3 covers 3 and 4.
    auto& controls = dialog->view.controls;
    int start = index;
    while (start > 0 && (controls[start].style & WS_GROUP) == 0) --start;
    // Starts past the clicked control, so that its own WS_GROUP does not end the group at once.
    int end = index + 1;
    while (end < static_cast<int>(controls.size()) && (controls[end].style & WS_GROUP) == 0)
        ++end;
    for (int i = start; i < end; ++i)
        if (IsRadio(controls[i])) controls[i].checked = i == index ? 1 : 0;
}

// Plays a user's click: focus first, then the new check state, then the command. The dialog
// procedure therefore reads the new state when it handles BN_CLICKED.
void Click(WindowObject* dialog, int index) {
    ControlView& c = dialog->view.controls[index];
    HWND control = dialog->controls[index];
    if (!c.enabled || !IsClass(c, "BUTTON")) return;  // statics and edits take no click
    DWORD type = ButtonType(c);
    if (type == BS_GROUPBOX) return;
    SetFocus(control);
    // Only the auto types change their own check mark. A plain check box or radio button just
    // sends its command and leaves the mark to the dialog procedure.
    if (type == BS_AUTOCHECKBOX) {
        c.checked = c.checked ? 0 : 1;
        ui::detail::DialogChanged(dialog);
    } else if (type == BS_AUTORADIOBUTTON) {
        CheckRadioInGroup(dialog, index);
        ui::detail::DialogChanged(dialog);
    }
    SendCommand(dialog, static_cast<WORD>(c.id), control->number, BN_CLICKED);
}

// Replaces the whole text of an enabled edit control rather than inserting into it. The text is
// stored before EN_CHANGE goes out, so a handler calling GetDlgItemText gets the new one.
void TypeText(WindowObject* dialog, int index, const std::string& text) {
    ControlView& c = dialog->view.controls[index];
    if (!c.enabled || !IsClass(c, "EDIT")) return;
    HWND control = dialog->controls[index];
    SetFocus(control);
    // The text limit stops typing, not the program's own SetDlgItemText.
    std::string typed = text;
    // With a limit of 8, ten typed characters keep their first eight; a limit of 0 lets everything
    // through.
    if (c.textLimit > 0 && typed.size() > static_cast<size_t>(c.textLimit))
        typed.resize(static_cast<size_t>(c.textLimit));
    c.text = typed;
    ui::detail::DialogChanged(dialog);
    SendCommand(dialog, static_cast<WORD>(c.id), control->number, EN_CHANGE);
}

// Translates one user action into the messages the dialog procedure expects. Text or a click for
// an id the dialog does not have is dropped.
void ApplyAction(WindowObject* dialog, const ui::UserAction& action) {
    switch (action.kind) {
        case ui::ActionKind::SetText: {
            int index = FindControl(dialog, action.id);
            if (index >= 0) TypeText(dialog, index, action.text);
            break;
        }
        case ui::ActionKind::Click: {
            int index = FindControl(dialog, action.id);
            if (index >= 0) Click(dialog, index);
            break;
        }
        case ui::ActionKind::KeyEnter: {
            // Enter is the default push button's command; IDOK when the dialog has none.
            WORD id = IDOK;
            WORD number = 0;
            const auto& controls = dialog->view.controls;
            for (size_t i = 0; i < controls.size(); ++i) {
                if (IsClass(controls[i], "BUTTON") && ButtonType(controls[i]) == BS_DEFPUSHBUTTON) {
                    // A disabled default button swallows Enter; it does not fall back to IDOK.
                    if (!controls[i].enabled) return;
                    id = static_cast<WORD>(controls[i].id);
                    number = dialog->controls[i]->number;
                    break;
                }
            }
            // Still 0 when no default button was found: the number is then taken from the IDOK
            // control, and stays 0 if there is none.
            if (number == 0) {
                int index = FindControl(dialog, id);
                if (index >= 0) number = dialog->controls[index]->number;
            }
            SendCommand(dialog, id, number, BN_CLICKED);
            break;
        }
        case ui::ActionKind::KeyEsc: {
            // Esc works without a cancel button too, sending IDCANCEL with control number 0; a
            // disabled cancel button blocks it.
            int index = FindControl(dialog, IDCANCEL);
            if (index >= 0 && !dialog->view.controls[index].enabled) return;
            SendCommand(dialog, IDCANCEL, index >= 0 ? dialog->controls[index]->number : 0,
                        BN_CLICKED);
            break;
        }
        case ui::ActionKind::Close:
            // Sent through DialogDispatch so that the dialog procedure can handle the close itself
            // before the default applies.
            ui::detail::DialogDispatch(dialog, WM_CLOSE, 0, 0);
            break;
    }
}

// Frees a dialog and its controls however its modal loop ends, an exception included.
class DialogGuard {
public:
    explicit DialogGuard(HWND dialog) : dialog_(dialog) {}
    // The controls go first, because their list lives in the dialog's own object. The list is read
    // here, so controls added after the guard was made are freed as well.
    ~DialogGuard() {
        if (WindowObject* d = Live(dialog_)) {
            for (HWND control : d->controls) ui::detail::DeleteWindow(control);
            ui::detail::DeleteWindow(dialog_);
        }
    }
    // A copy going out of scope would delete the dialog while its modal loop still uses it.
    DialogGuard(const DialogGuard&) = delete;
    DialogGuard& operator=(const DialogGuard&) = delete;

private:
    HWND dialog_;
};

}  // namespace

namespace ui::detail {

// The dialog procedure sees each message first, and a nonzero answer from it ends the handling and
// is returned.
LRESULT DialogDispatch(WindowObject* dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    BOOL handled = dialog->dlgProc ? dialog->dlgProc(dialog, message, wParam, lParam) : FALSE;
    if (handled) return handled;
    // The default dialog handling: Close from the system menu is the cancel command,
    // unless the dialog's cancel button is disabled.
    if (message == WM_CLOSE) {
        // The cancel command is posted, not sent, so it reaches the dialog from the modal loop
        // after WM_CLOSE has been dealt with.
        int index = FindControl(dialog, IDCANCEL);
        if (index < 0 || dialog->view.controls[index].enabled)
            PostMessage(dialog, WM_COMMAND, IDCANCEL,
                        CommandParam(index >= 0 ? dialog->controls[index]->number : 0, BN_CLICKED));
    }
    return 0;
}

}  // namespace ui::detail

// Builds the dialog and its controls, sends WM_INITDIALOG, then loops until EndDialog has set the
// ended flag. Returns the EndDialog result, or -1 when there is no such template or no backend.
int DialogBox(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc) {
    (void)instance;
    const DialogTemplate* t = FindTemplate(templateName);
    ui::Backend* backend = ui::CurrentBackend();
    if (t == nullptr || backend == nullptr) return -1;

    // A dialog is owned by a top-level window: a control's dialog stands for it.
    HWND ownerTop = nullptr;
    // Any other owner, such as a handle no longer live, leaves ownerTop null, and the dialog is
    // then placed from the screen's corner.
    if (WindowObject* ownerDialog = ui::detail::DialogOf(owner))
        ownerTop = ownerDialog;
    else if (WindowObject* w = Live(owner); w && w->kind == WindowObject::Kind::Window)
        ownerTop = owner;

    HWND dialog = ui::detail::NewWindow(WindowObject::Kind::Dialog);
    DialogGuard guard(dialog);
    dialog->dlgProc = proc;
    dialog->style = t->style;
    dialog->parent = ownerTop;
    dialog->title = t->caption ? t->caption : "";
    dialog->visible = true;

    ui::DialogView& view = dialog->view;
    view.name = t->name;
    view.caption = dialog->title;
    view.style = t->style;
    view.x = t->x;
    view.y = t->y;
    view.cx = t->cx;
    view.cy = t->cy;
    view.ownerName = ui::detail::OwnerName(ownerTop);

    // Dialog units to pixels; x and y count from the owner's client area.
    RECT screen = ui::detail::ScreenRect();
    POINT origin{screen.left, screen.top};
    if (WindowObject* o = Live(ownerTop)) {
        RECT r = o->kind == WindowObject::Kind::Dialog ? o->view.screenRect : o->rect;
        origin = POINT{r.left, r.top};
    }
    view.screenRect = ui::detail::UnitsToPixels(origin, t->x, t->y, t->cx, t->cy);

    // Each pass adds one entry to view.controls and one to dialog->controls. Code throughout uses
    // one index for both, so neither list may grow or be reordered alone.
    for (int i = 0; i < t->controlCount; ++i) {
        const ControlTemplate& ct = t->controls[i];
        ControlView c;
        c.id = ct.id;
        c.className = UpperClass(ct.className);
        c.style = ct.style;
        c.text = ct.text ? ct.text : "";
        c.enabled = (ct.style & WS_DISABLED) == 0;
        c.x = ct.x;
        c.y = ct.y;
        c.cx = ct.cx;
        c.cy = ct.cy;
        view.controls.push_back(c);
        HWND control = ui::detail::NewWindow(WindowObject::Kind::Control);
        control->dialog = dialog;
        control->index = i;
        control->style = ct.style;
        dialog->controls.push_back(control);
    }

    // Taken before WM_INITDIALOG, whose handler may already move the focus.
    HWND savedFocus = State().focus;

    // The first enabled tab stop: where the focus goes when WM_INITDIALOG asks for it.
    auto firstTabStop = [dialog]() -> HWND {
        const auto& controls = dialog->view.controls;
        for (size_t i = 0; i < controls.size(); ++i)
            if ((controls[i].style & WS_TABSTOP) && controls[i].enabled)
                return dialog->controls[i];
        return nullptr;
    };
    HWND initialFocus = firstTabStop();
    // A procedure that returns FALSE has chosen the focus itself, or wants none, and it is left
    // alone.
    BOOL setFocus = proc ? proc(dialog, WM_INITDIALOG,
                                initialFocus ? initialFocus->number : WORD{0}, 0)
                         : FALSE;
    if (setFocus && !dialog->ended) {
        // Searched again, because the procedure may have disabled the first tab stop during
        // WM_INITDIALOG.
        if (HWND focus = firstTabStop()) SetFocus(focus);
    }

    // A dialog ended during WM_INITDIALOG is never shown: the backend and transcript hear nothing
    // of it, and the loop below is skipped.
    if (!dialog->ended) {
        dialog->shown = true;
        if (ui::Transcript* transcript = ui::CurrentTranscript()) transcript->dialog(view);
        backend->dialogShown(view);
    }

    // The modal loop: messages posted meanwhile first (such as the cancel command a
    // dialog procedure posts on WM_CLOSE), then the user.
    while (!dialog->ended) {
        // The continue tests the ended flag again after each message, so a posted command that
        // ends the dialog is not followed by a wait for the user.
        if (ui::detail::DeliverOnePosted()) continue;
        ui::UserAction action = backend->waitForAction(view);
        ApplyAction(dialog, action);
    }

    int result = dialog->result;
    if (dialog->shown) {
        if (ui::Transcript* transcript = ui::CurrentTranscript())
            transcript->endDialog(view.name, result);
        backend->dialogEnded(view, result);
    }
    dialog->shown = false;
    // The earlier focus window may have been deleted while the dialog ran, hence the test.
    if (Live(savedFocus)) State().focus = savedFocus;
    return result;
}

// Only marks the dialog; DialogBox deletes it when its loop has stopped, so a handler can still
// read controls after this call. The first result stands and later calls are ignored.
void EndDialog(HWND dialog, int result) {
    WindowObject* d = Live(dialog);
    if (d == nullptr || d->kind != WindowObject::Kind::Dialog || d->ended) return;
    d->ended = true;
    d->result = result;
}

HWND GetDlgItem(HWND dialog, int id) { return ControlWindow(dialog, id); }

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    WindowObject* control = ControlWindow(dialog, id);
    if (control == nullptr) return 0;
    WindowObject* d = Live(control->dialog);
    ControlView& c = d->view.controls[control->index];
    switch (message) {
        case EM_LIMITTEXT:
            if (!IsClass(c, "EDIT")) return 0;
            // Applies to later typing only; text already in the control is not cut.
            c.textLimit = wParam;  // 0: no limit
            ui::detail::DialogChanged(d);
            return 0;
        // Sets this control alone: other radio buttons of the group keep their marks, and no
        // BN_CLICKED is sent.
        case BM_SETCHECK: {
            if (!IsCheckable(c)) return 0;
            int checked = wParam ? 1 : 0;
            if (c.checked != checked) {
                c.checked = checked;
                ui::detail::DialogChanged(d);
            }
            return 0;
        }
        case BM_GETCHECK:
            return IsCheckable(c) ? c.checked : 0;
        default:
            return 0;
    }
}

// Stores the text whatever the text limit and sends no EN_CHANGE, so a handler may call it without
// triggering itself. Null empties the control.
void SetDlgItemText(HWND dialog, int id, LPCSTR text) {
    WindowObject* control = ControlWindow(dialog, id);
    if (control == nullptr) return;
    WindowObject* d = Live(control->dialog);
    d->view.controls[control->index].text = text ? text : "";
    ui::detail::DialogChanged(d);
}

int GetDlgItemText(HWND dialog, int id, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    // Emptied before the lookup, so a missing control leaves an empty string behind.
    buffer[0] = '\0';
    WindowObject* control = ControlWindow(dialog, id);
    if (control == nullptr) return 0;
    const std::string& text = Live(control->dialog)->view.controls[control->index].text;
    // One byte is kept for the terminator: with size 5, "ABCDEFG" comes back as "ABCD" and the
    // result is 4.
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

void CheckDlgButton(HWND dialog, int id, UINT check) {
    SendDlgItemMessage(dialog, id, BM_SETCHECK, static_cast<WPARAM>(check), 0);
}
