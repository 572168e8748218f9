// The window manager's own state, shared by window.cpp, dialog.cpp and messagebox.cpp.
// Private to the platform: the logic sees only the handles of winapi.h.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/ui/backend.h"
#include "platform/winapi.h"

struct InstanceObject {
    int unused = 0;
};

struct IconObject {
    std::string name;
};

struct CursorObject {
    std::string name;
};

struct DcObject {
    int unused = 0;
};

struct WindowObject {
    enum class Kind { Desktop, Window, Dialog, Control };
    Kind kind = Kind::Window;
    WORD number = 0;  // the 16-bit value that stands for this window in wParam/lParam

    // Kind::Window
    std::string className;
    WNDPROCFN wndProc = nullptr;
    HICON classIcon = nullptr;
    std::string title;
    DWORD style = 0;
    RECT rect{};  // screen pixels (Window, Dialog); for a Dialog it is view.screenRect
    bool visible = false;
    bool enabled = true;
    HWND parent = nullptr;

    // Kind::Dialog
    DLGPROC dlgProc = nullptr;
    ui::DialogView view;
    std::vector<HWND> controls;  // in template order, parallel to view.controls
    bool shown = false;
    bool ended = false;
    int result = 0;

    // Kind::Control
    HWND dialog = nullptr;
    int index = 0;  // into dialog->view.controls
};

namespace ui::detail {

struct Posted {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct WindowClass {
    std::string name;
    UINT style = 0;
    WNDPROCFN wndProc = nullptr;
    HICON icon = nullptr;
    HCURSOR cursor = nullptr;
};

struct UserState {
    std::vector<WindowClass> classes;
    std::vector<std::unique_ptr<WindowObject>> windows;
    std::deque<Posted> queue;
    bool quitPending = false;
    int quitCode = 0;
    HWND mainWindow = nullptr;
    HWND focus = nullptr;
    HWND capture = nullptr;
    HCURSOR cursor = nullptr;  // the current cursor: the arrow in a fresh task
    WORD nextNumber = 1;
};

UserState& State();

// A live window of this manager, or null for a handle that names none (destroyed,
// never created).
WindowObject* Live(HWND window);

// Creates a window object of the given kind and gives it its number.
HWND NewWindow(WindowObject::Kind kind);
// Forgets a window: drops its posted messages, the focus and the capture it held.
void ForgetWindow(HWND window);

// The dialog a window belongs to: a dialog itself, or a control's dialog.
WindowObject* DialogOf(HWND window);

// The name by which the backend and the transcript know an owner: "main", a dialog's
// resource name, or empty for none.
std::string OwnerName(HWND owner);

// Tells the backend that a shown dialog changed.
void DialogChanged(WindowObject* dialog);

// Dialog base units of the backend in force (horizontal per 4, vertical per 8 units).
POINT BaseUnits();
RECT ScreenRect();
// A rectangle of dialog units placed at origin (screen pixels), in screen pixels.
RECT UnitsToPixels(POINT origin, int x, int y, int cx, int cy);

// Frees a window object that ForgetWindow has been told about.
void DeleteWindow(HWND window);

// Sends a message to a dialog: its dialog procedure, then the default dialog handling
// when the procedure returns 0. Defined with the dialog manager.
LRESULT DialogDispatch(WindowObject* dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Names of windows, classes and resources are compared as Windows compares them,
// without regard to the case of A to Z.
bool SameName(const std::string& a, const char* b);

// Delivers the first posted message other than WM_QUIT; false when there is none.
bool DeliverOnePosted();

}  // namespace ui::detail
