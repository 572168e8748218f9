// The boundary between the platform's window and dialog manager and whatever shows the
// program to a person: the scripted user, the desktop windows, or a test double.
//
// The dialog manager owns the state of every dialog and control. It tells the backend
// when a dialog is shown, changed or ended, and asks it for the next user action while a
// modal dialog waits. Message boxes and file prompts are answered by the backend. The
// transcript is written by the platform, not by the backends, so every backend has one.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win/windef.h"

namespace ui {

// What the dialog manager knows of one control, as the backend may show it.
struct ControlView {
    int id = 0;
    std::string className;  // "STATIC", "EDIT" or "BUTTON"
    DWORD style = 0;        // as in the template
    std::string text;
    bool enabled = true;
    int checked = 0;        // check boxes and radio buttons: 0 or 1
    int textLimit = 0;      // edit controls: EM_LIMITTEXT, 0 for none
    bool focused = false;
    short x = 0, y = 0, cx = 0, cy = 0;  // dialog units, from the template
};

// Check boxes and radio buttons have a check state; other controls have none.
inline bool IsCheckable(const ControlView& c) {
    if (c.className != "BUTTON") return false;
    DWORD type = c.style & BS_TYPEMASK;
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
           type == BS_AUTORADIOBUTTON;
}

struct DialogView {
    std::string name;     // resource name
    std::string caption;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;  // dialog units, from the template
    RECT screenRect{};    // where the dialog manager has placed it, in screen pixels
    std::string ownerName;  // "main", the owning dialog's resource name, or empty
    std::vector<ControlView> controls;  // in template order
};

enum class ActionKind {
    SetText,   // type text into edit control id (replacing its contents)
    Click,     // click control id
    KeyEnter,  // Enter: the default push button's command
    KeyEsc,    // Esc: the cancel command (id 2)
    Close,     // Close from the system menu (WM_CLOSE)
};

struct UserAction {
    ActionKind kind = ActionKind::Click;
    int id = 0;
    std::string text;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Screen size in pixels (GetDesktopWindow's rectangle) and the dialog base units of
    // the font in use: horizontal pixels per 4 dialog units, vertical per 8.
    virtual RECT screenRect() { return RECT{0, 0, 640, 480}; }
    virtual POINT dialogBaseUnits() { return POINT{8, 16}; }

    // The main window was created or shown; iconName is its class icon's resource name.
    virtual void mainWindowShown(const std::string& title, const std::string& iconName) {
        (void)title;
        (void)iconName;
    }
    // The main window was destroyed.
    virtual void mainWindowDestroyed() {}

    // A modal dialog, after its WM_INITDIALOG.
    virtual void dialogShown(const DialogView& dialog) { (void)dialog; }
    // The program changed a control or moved the dialog.
    virtual void dialogChanged(const DialogView& dialog) { (void)dialog; }
    // Blocks until the user acts in the topmost dialog.
    virtual UserAction waitForAction(const DialogView& dialog) = 0;
    virtual void dialogEnded(const DialogView& dialog, int result) {
        (void)dialog;
        (void)result;
    }

    // A message box. owner: "main", a dialog's resource name, or empty for none;
    // caption null for a null caption. Returns IDOK, IDCANCEL, IDYES or IDNO.
    virtual int messageBox(const std::string& owner, const char* caption,
                           const std::string& text, UINT flags) = 0;
    // The file prompt of OF_PROMPT: true for Retry, false for Cancel.
    virtual bool filePrompt(const std::string& file) = 0;
    virtual void beep(UINT type) { (void)type; }
    virtual void busy(bool on) { (void)on; }
};

// Stops the program at once: thrown by a backend (or the window manager) when the run
// cannot go on, such as a script that does not fit what the program waits for. RunProgram
// catches it, prints what() as one line on stderr and returns status.
class ProgramStop : public std::runtime_error {
public:
    ProgramStop(int exitStatus, const std::string& message)
        : std::runtime_error(message), status(exitStatus) {}
    int status;
};

// The backend in force; the platform asks it for every user-interface event.
void SetBackend(Backend* backend);
Backend* CurrentBackend();

// The desktop backend is built only where the toolkit is available; the program's
// main() registers its factory before RunProgram, which uses it for --ui gui. The
// factory returns null, with a one-line reason in error, when no display can be opened.
using BackendFactory = Backend* (*)(std::string& error);
void RegisterDesktopBackend(BackendFactory factory);
BackendFactory DesktopBackendFactory();

}  // namespace ui
