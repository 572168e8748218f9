// Window classes, windows, the posted-message queue, and the small USER calls on
// windows, cursors and resources.
#include <algorithm>
#include <cstring>

#include "platform/host/host.h"
#include "platform/ui/backend.h"
#include "platform/ui/transcript.h"
#include "platform/user.h"
#include "platform/user_state.h"

namespace {

// Keeps window classes, windows and posted messages in one UserState, on which the USER calls work
// by handle. A handle is the address of a WindowObject owned by State().windows, so calls look it
// up with Live before they read through it. PostMessage fills the queue; GetMessage with
// DispatchMessage, or DeliverOnePosted for a modal loop, hands its entries to a window procedure
// or to DialogDispatch. Showing the main window, changing a shown dialog and setting the cursor
// are reported to the backend in force, if there is one. The resource table, icons and cursors lie
// outside UserState, so ResetWindowManager leaves them in place.
InstanceObject g_instance;
DcObject g_paintDc;
CursorObject g_arrowCursor{"IDC_ARROW"};
CursorObject g_waitCursor{"IDC_WAIT"};
// Borrowed, not owned: the installed table must outlive every lookup. While it is null, LoadString
// and LoadIcon find nothing.
const ResourceTable* g_resources = nullptr;
// Icon handles stay valid for the whole process, as resource handles do.
std::vector<std::unique_ptr<IconObject>> g_icons;

// These repeat the numbers in IDC_ARROW and IDC_WAIT as integers, for LoadCursor to compare with;
// the two places must agree.
constexpr uintptr_t kArrowId = 32512;
constexpr uintptr_t kWaitId = 32514;

// Both bounds zero means no filter; otherwise both ends are included. With 0x0110 to 0x0111,
// WM_INITDIALOG and WM_COMMAND pass and WM_PAINT (0x000F) does not.
bool InRange(UINT message, UINT first, UINT last) {
    if (first == 0 && last == 0) return true;
    return message >= first && message <= last;
}

}  // namespace

namespace ui {

void InstallResources(const ResourceTable* table) { g_resources = table; }
const ResourceTable* InstalledResources() { return g_resources; }
HINSTANCE ProgramInstance() { return &g_instance; }

void ResetWindowManager() {
    detail::UserState& state = detail::State();
    // Frees every window without sending WM_DESTROY, so handles from before the reset must not be
    // used again. Window numbers restart at 1.
    state = detail::UserState{};
    // A fresh UserState has a null cursor; the arrow has to be put back by hand, here as in
    // State().
    state.cursor = &g_arrowCursor;
}

namespace detail {

UserState& State() {
    // Built at the first call, so it is ready however early a caller needs it.
    static UserState state = [] {
        UserState fresh;
        fresh.cursor = &g_arrowCursor;
        return fresh;
    }();
    return state;
}

// Null matches nothing, not even an empty name. CreateWindow relies on this when its class name is
// null.
bool SameName(const std::string& a, const char* b) {
    return b != nullptr && host::FoldCase(a) == host::FoldCase(b);
}

// Compares addresses and never reads through the handle, so a handle of a destroyed window may be
// passed in.
WindowObject* Live(HWND window) {
    if (window == nullptr) return nullptr;
    for (const auto& w : State().windows)
        if (w.get() == window) return w.get();
    return nullptr;
}

HWND NewWindow(WindowObject::Kind kind) {
    UserState& state = State();
    auto w = std::make_unique<WindowObject>();
    w->kind = kind;
    w->number = state.nextNumber++;
    // After 65535 the counter wraps to 0 and is moved on to 1, so no window ever gets the number
    // 0.
    if (state.nextNumber == 0) state.nextNumber = 1;
    // Taken before the move empties w. The object itself stays put when the vector grows, which
    // keeps handles valid.
    HWND handle = w.get();
    state.windows.push_back(std::move(w));
    return handle;
}

// The object stays alive here; only references to it are dropped. With mainWindow cleared, the
// next top-level window created becomes the main one.
void ForgetWindow(HWND window) {
    UserState& state = State();
    std::erase_if(state.queue, [window](const Posted& p) { return p.hwnd == window; });
    if (state.focus == window) state.focus = nullptr;
    if (state.capture == window) state.capture = nullptr;
    if (state.mainWindow == window) state.mainWindow = nullptr;
}

void DeleteWindow(HWND window) {
    ForgetWindow(window);
    // Destroys the object, so pointers to it are dead from here on. It also shifts the vector: do
    // not call this while iterating over State().windows.
    std::erase_if(State().windows,
                  [window](const std::unique_ptr<WindowObject>& w) { return w.get() == window; });
}

WindowObject* DialogOf(HWND window) {
    WindowObject* w = Live(window);
    if (w == nullptr) return nullptr;
    if (w->kind == WindowObject::Kind::Dialog) return w;
    // The control's dialog is looked up again, so a control whose dialog is gone yields null.
    if (w->kind == WindowObject::Kind::Control) return Live(w->dialog);
    return nullptr;
}

std::string OwnerName(HWND owner) {
    WindowObject* w = Live(owner);
    if (w == nullptr) return {};
    if (owner == State().mainWindow) return "main";
    if (WindowObject* dialog = DialogOf(owner)) return dialog->view.name;
    return {};
}

void DialogChanged(WindowObject* dialog) {
    // Changes made before the dialog is shown or after it has ended are not reported. Null is
    // accepted, so a lookup result can be passed straight in.
    if (dialog == nullptr || !dialog->shown || dialog->ended) return;
    if (Backend* backend = CurrentBackend()) backend->dialogChanged(dialog->view);
}

POINT BaseUnits() {
    if (Backend* backend = CurrentBackend()) {
        POINT p = backend->dialogBaseUnits();
        // Callers divide by these units, so a backend answer that is not positive in both
        // directions gives way to 8 by 16.
        if (p.x > 0 && p.y > 0) return p;
    }
    return POINT{8, 16};
}

RECT UnitsToPixels(POINT origin, int x, int y, int cx, int cy) {
    POINT base = BaseUnits();
    // Multiplies before dividing, to lose less in whole numbers: 5 units at a base of 7 give 35 /
    // 4 = 8, where 5 * (7 / 4) would give 5. At the default base of 8 by 16, x = 10 and y = 10
    // both become 20 pixels from the origin.
    int left = origin.x + x * base.x / 4;
    int top = origin.y + y * base.y / 8;
    return RECT{left, top, left + cx * base.x / 4, top + cy * base.y / 8};
}

RECT ScreenRect() {
    if (Backend* backend = CurrentBackend()) return backend->screenRect();
    return RECT{0, 0, 640, 480};
}

bool DeliverOnePosted() {
    UserState& state = State();
    // A quit message stays for the task's own loop, as a modal loop leaves it there.
    auto it = std::find_if(state.queue.begin(), state.queue.end(),
                           [](const Posted& p) { return p.message != WM_QUIT; });
    if (it == state.queue.end()) return false;
    // Copied and removed before dispatch, because the handler may post messages or destroy
    // windows, and either changes the queue and invalidates the iterator.
    Posted p = *it;
    state.queue.erase(it);
    MSG msg{p.hwnd, p.message, p.wParam, p.lParam, 0, POINT{0, 0}};
    DispatchMessage(&msg);
    return true;
}

}  // namespace detail
}  // namespace ui

using ui::detail::Live;
using ui::detail::State;

// ---- Classes and windows --------------------------------------------------------------

ATOM RegisterClass(const WNDCLASS* windowClass) {
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
        windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName[0] == '\0')
        return 0;
    auto& classes = State().classes;
    // Refusing a second class of the same name, whatever its case, keeps the lookup in
    // CreateWindow unambiguous.
    for (const auto& c : classes)
        if (ui::detail::SameName(c.name, windowClass->lpszClassName)) return 0;
    classes.push_back(ui::detail::WindowClass{windowClass->lpszClassName, windowClass->style,
                                              windowClass->lpfnWndProc, windowClass->hIcon,
                                              windowClass->hCursor});
    // The size already counts the new class, hence the -1: the first class gets 0xC000, the second
    // 0xC001. 0 is left to mean failure.
    return static_cast<ATOM>(0xC000 + classes.size() - 1);
}

HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width,
                  int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    (void)menu;
    (void)instance;
    (void)param;
    // Points into the class vector, which may move when a class is registered. All reads through
    // it come before WM_CREATE runs program code.
    const ui::detail::WindowClass* cls = nullptr;
    for (const auto& c : State().classes)
        if (ui::detail::SameName(c.name, className)) cls = &c;
    if (cls == nullptr) return nullptr;
    if (parent != nullptr && Live(parent) == nullptr) return nullptr;

    RECT screen = ui::detail::ScreenRect();
    int screenW = screen.right - screen.left, screenH = screen.bottom - screen.top;
    // Each of the four values is defaulted on its own. On a 640 by 480 screen the default size is
    // 480 by 360, at the top left corner.
    if (x == CW_USEDEFAULT) x = 0;
    if (y == CW_USEDEFAULT) y = 0;
    if (width == CW_USEDEFAULT) width = screenW * 3 / 4;
    if (height == CW_USEDEFAULT) height = screenH * 3 / 4;

    HWND window = ui::detail::NewWindow(WindowObject::Kind::Window);
    window->className = cls->name;
    window->wndProc = cls->wndProc;
    window->classIcon = cls->icon;
    window->title = title ? title : "";
    window->style = style;
    window->parent = parent;
    window->rect = RECT{x, y, x + width, y + height};
    window->enabled = (style & WS_DISABLED) == 0;

    bool topLevel = parent == nullptr && (style & WS_CHILD) == 0;
    // The procedure gets 0 in lParam, not a creation record. Returning -1 abandons the window: it
    // is deleted without WM_DESTROY and never becomes the main window.
    if (window->wndProc(window, WM_CREATE, 0, 0) == -1) {
        ui::detail::DeleteWindow(window);
        return nullptr;
    }
    if (topLevel && State().mainWindow == nullptr) State().mainWindow = window;
    // Must follow the mainWindow assignment, since ShowWindow tells the backend about the main
    // window only.
    if (style & WS_VISIBLE) ShowWindow(window, SW_SHOW);
    return window;
}

BOOL ShowWindow(HWND window, int command) {
    WindowObject* w = Live(window);
    if (w == nullptr) return FALSE;
    BOOL wasVisible = w->visible ? TRUE : FALSE;
    if (w->kind != WindowObject::Kind::Window) return wasVisible;
    // Every command but SW_HIDE counts as visible, SW_SHOWMINIMIZED included.
    w->visible = command != SW_HIDE;
    // Reported at each show, even when the window was visible already; hiding is not reported.
    if (w->visible && window == State().mainWindow) {
        if (ui::Backend* backend = ui::CurrentBackend())
            backend->mainWindowShown(w->title, w->classIcon ? w->classIcon->name : "");
    }
    return wasVisible;
}

BOOL DestroyWindow(HWND window) {
    WindowObject* w = Live(window);
    // A modal dialog ends through EndDialog only; the desktop is not destroyed.
    if (w == nullptr || w->kind != WindowObject::Kind::Window) return FALSE;
    // Children first, as Windows destroys them.
    std::vector<HWND> children;
    // Gathered first, because each DestroyWindow below erases from the vector this loop walks.
    for (const auto& other : State().windows)
        if (other->kind == WindowObject::Kind::Window && other->parent == window)
            children.push_back(other.get());
    for (HWND child : children) DestroyWindow(child);
    // Asked now, because DeleteWindow clears mainWindow.
    bool wasMain = window == State().mainWindow;
    // The window is still live while it handles WM_DESTROY. Messages it posts to itself here are
    // dropped with it, but a PostQuitMessage survives, being kept outside the queue.
    w->wndProc(window, WM_DESTROY, 0, 0);
    ui::detail::DeleteWindow(window);
    if (wasMain) {
        if (ui::Backend* backend = ui::CurrentBackend()) backend->mainWindowDestroyed();
    }
    return TRUE;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)wParam;
    (void)lParam;
    // A window procedure that passes WM_CLOSE on gets its window destroyed; one that wants to stay
    // open must handle the message itself.
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
    if (paint != nullptr) {
        *paint = PAINTSTRUCT{};
        paint->hdc = &g_paintDc;
        // The whole window is given as the area to paint, measured from its own corner: a window
        // at 100,50 to 580,410 yields 0,0 to 480,360. For a dead handle the area stays empty.
        if (WindowObject* w = Live(window))
            paint->rcPaint = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    }
    return &g_paintDc;
}

void EndPaint(HWND window, const PAINTSTRUCT* paint) {
    (void)window;
    (void)paint;
}

// ---- The message queue ----------------------------------------------------------------

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null window is allowed and queues a message for no window, which DispatchMessage later
    // ignores.
    if (window != nullptr && Live(window) == nullptr) return FALSE;
    State().queue.push_back(ui::detail::Posted{window, message, wParam, lParam});
    return TRUE;
}

// Takes the oldest message that passes both filters and leaves the others in order. The pending
// quit is not filtered: it is returned whenever no queued message matches.
BOOL GetMessage(MSG* msg, HWND window, UINT first, UINT last) {
    auto& state = State();
    for (auto it = state.queue.begin(); it != state.queue.end(); ++it) {
        if (window != nullptr && it->hwnd != window) continue;
        if (!InRange(it->message, first, last)) continue;
        ui::detail::Posted p = *it;
        state.queue.erase(it);
        if (msg) *msg = MSG{p.hwnd, p.message, p.wParam, p.lParam, 0, POINT{0, 0}};
        return p.message == WM_QUIT ? FALSE : TRUE;
    }
    // The quit message comes when no other message is waiting, as on Windows.
    if (state.quitPending) {
        // Cleared so that one PostQuitMessage ends one loop only.
        state.quitPending = false;
        // The exit code travels in the 16-bit wParam, so only its low 16 bits arrive: 65537 would
        // come out as 1.
        if (msg) *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(state.quitCode), 0, 0, POINT{0, 0}};
        return FALSE;
    }
    // One task with no timers and no input outside its dialogs: an empty queue can never
    // fill again, so waiting would hang the run for good.
    throw ui::ProgramStop(70, "the program waits for a message, but none can come");
}

BOOL TranslateMessage(const MSG* msg) {
    (void)msg;
    return FALSE;
}

LRESULT DispatchMessage(const MSG* msg) {
    if (msg == nullptr) return 0;
    WindowObject* w = Live(msg->hwnd);
    // A message taken from the queue may name a window destroyed since; it is dropped here.
    if (w == nullptr) return 0;
    switch (w->kind) {
        case WindowObject::Kind::Window:
            return w->wndProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
        case WindowObject::Kind::Dialog:
            return ui::detail::DialogDispatch(w, msg->message, msg->wParam, msg->lParam);
        default:
            return 0;
    }
}

void PostQuitMessage(int exitCode) {
    // A flag, not a queue entry, so messages already waiting are delivered first and
    // DeliverOnePosted cannot consume it. A second call replaces the exit code.
    State().quitPending = true;
    State().quitCode = exitCode;
}

// ---- Geometry, focus, capture ---------------------------------------------------------

HWND GetDesktopWindow() {
    for (const auto& w : State().windows)
        if (w->kind == WindowObject::Kind::Desktop) return w.get();
    // Created at the first request and found by the loop above from then on, until a reset.
    return ui::detail::NewWindow(WindowObject::Kind::Desktop);
}

void GetWindowRect(HWND window, RECT* rect) {
    if (rect == nullptr) return;
    *rect = RECT{};
    WindowObject* w = Live(window);
    if (w == nullptr) return;
    switch (w->kind) {
        case WindowObject::Kind::Desktop:
            *rect = ui::detail::ScreenRect();
            break;
        case WindowObject::Kind::Window:
            *rect = w->rect;
            break;
        case WindowObject::Kind::Dialog:
            *rect = w->view.screenRect;
            break;
        case WindowObject::Kind::Control: {
            WindowObject* dialog = Live(w->dialog);
            if (dialog == nullptr) return;
            // A control's place is worked out from its dialog units at each call, so it follows
            // the dialog when that moves.
            const ui::ControlView& c = dialog->view.controls[w->index];
            const RECT& client = dialog->view.screenRect;
            *rect = ui::detail::UnitsToPixels(POINT{client.left, client.top}, c.x, c.y, c.cx,
                                              c.cy);
            break;
        }
    }
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    (void)repaint;
    WindowObject* w = Live(window);
    if (w == nullptr) return FALSE;
    switch (w->kind) {
        case WindowObject::Kind::Desktop:
            return FALSE;
        case WindowObject::Kind::Window:
            w->rect = RECT{x, y, x + width, y + height};
            return TRUE;
        case WindowObject::Kind::Dialog:
            w->view.screenRect = RECT{x, y, x + width, y + height};
            ui::detail::DialogChanged(w);
            return TRUE;
        case WindowObject::Kind::Control: {
            WindowObject* dialog = Live(w->dialog);
            if (dialog == nullptr) return FALSE;
            // Controls keep dialog units; a move in pixels is taken back to them.
            POINT base = ui::detail::BaseUnits();
            ui::ControlView& c = dialog->view.controls[w->index];
            // Here x and y count from the dialog's corner, whereas GetWindowRect answers in screen
            // pixels. At a base of 8 by 16, x = 30 becomes 15 units. So does x = 31, which then
            // reads back as 30: positions between units are rounded.
            c.x = static_cast<short>(x * 4 / base.x);
            c.y = static_cast<short>(y * 8 / base.y);
            c.cx = static_cast<short>(width * 4 / base.x);
            c.cy = static_cast<short>(height * 8 / base.y);
            ui::detail::DialogChanged(dialog);
            return TRUE;
        }
    }
    return FALSE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
    WindowObject* w = Live(window);
    if (w == nullptr) return FALSE;
    bool on = enable != FALSE;
    if (w->kind == WindowObject::Kind::Control) {
        WindowObject* dialog = Live(w->dialog);
        // A control's enabled state is kept in the view the backend sees, not in the
        // WindowObject's own flag.
        ui::ControlView& c = dialog->view.controls[w->index];
        bool wasDisabled = !c.enabled;
        c.enabled = on;
        // A disabled window cannot keep the focus.
        if (!on && State().focus == window) {
            State().focus = nullptr;
            c.focused = false;
        }
        // True exactly when the state changed: disabled before and on now, or enabled before and
        // off now. Disabling a disabled control reports nothing.
        if (wasDisabled == on) ui::detail::DialogChanged(dialog);
        return wasDisabled ? TRUE : FALSE;
    }
    bool wasDisabled = !w->enabled;
    w->enabled = on;
    if (!on && State().focus == window) State().focus = nullptr;
    return wasDisabled ? TRUE : FALSE;
}

HWND SetFocus(HWND window) {
    auto& state = State();
    HWND previous = Live(state.focus) ? state.focus : nullptr;
    // A dead handle leaves the focus where it was; null takes it away.
    if (window != nullptr && Live(window) == nullptr) return previous;
    state.focus = window;
    WindowObject* w = Live(window);
    if (w != nullptr && w->kind == WindowObject::Kind::Control) {
        WindowObject* dialog = Live(w->dialog);
        bool changed = false;
        // Marks this control and unmarks the others in one pass, so the backend hears of a focus
        // move once, and not at all if nothing moved.
        for (size_t i = 0; i < dialog->view.controls.size(); ++i) {
            bool focused = static_cast<int>(i) == w->index;
            if (dialog->view.controls[i].focused != focused) changed = true;
            dialog->view.controls[i].focused = focused;
        }
        if (changed) ui::detail::DialogChanged(dialog);
    }
    return previous;
}

HWND SetCapture(HWND window) {
    auto& state = State();
    HWND previous = Live(state.capture) ? state.capture : nullptr;
    // A null or dead handle gives up the capture.
    state.capture = Live(window) ? window : nullptr;
    return previous;
}

void ReleaseCapture() { State().capture = nullptr; }

// ---- Resources and cursors ------------------------------------------------------------

int LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
    (void)instance;
    if (buffer == nullptr || size <= 0) return 0;
    // Set first, so the caller has an empty string on every path that finds no text.
    buffer[0] = '\0';
    if (g_resources == nullptr) return 0;
    for (int i = 0; i < g_resources->stringCount; ++i) {
        const StringResource& s = g_resources->strings[i];
        if (s.id != id || s.text == nullptr) continue;
        // The size includes the terminator: "Setup" with a size of 5 is cut to "Setu" and 4 is
        // returned.
        size_t n = std::min(std::strlen(s.text), static_cast<size_t>(size - 1));
        std::memcpy(buffer, s.text, n);
        buffer[n] = '\0';
        return static_cast<int>(n);
    }
    return 0;
}

HICON LoadIcon(HINSTANCE instance, LPCSTR name) {
    // No system icons are defined: the program loads only its own.
    if (instance == nullptr || name == nullptr || IS_INTRESOURCE(name) || g_resources == nullptr)
        return nullptr;
    const IconResource* found = nullptr;
    for (int i = 0; i < g_resources->iconCount && found == nullptr; ++i)
        if (g_resources->icons[i].name != nullptr &&
            ui::detail::SameName(g_resources->icons[i].name, name))
            found = &g_resources->icons[i];
    if (found == nullptr) return nullptr;
    // One icon has one handle. The comparison uses the table's spelling, so requests that differ
    // only in case share it.
    for (const auto& icon : g_icons)
        if (icon->name == found->name) return icon.get();
    g_icons.push_back(std::make_unique<IconObject>(IconObject{found->name}));
    return g_icons.back().get();
}

HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name) {
    // The program has no cursor resources; only the system's arrow and hourglass exist.
    if (instance != nullptr || !IS_INTRESOURCE(name)) return nullptr;
    // The pointer holds a number, not an address, and must not be read through.
    uintptr_t id = reinterpret_cast<uintptr_t>(name);
    if (id == kArrowId) return &g_arrowCursor;
    if (id == kWaitId) return &g_waitCursor;
    return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
    auto& state = State();
    // Returned so that the caller can put the earlier cursor back.
    HCURSOR previous = state.cursor;
    state.cursor = cursor;
    // The busy cursor is an event at every SetBusyCursor and every RestoreBusyCursor, a
    // repeated restore included: each SetCursor reports the busy state it leaves.
    bool busy = cursor == &g_waitCursor;
    if (ui::Transcript* t = ui::CurrentTranscript()) t->busy(busy);
    if (ui::Backend* backend = ui::CurrentBackend()) backend->busy(busy);
    return previous;
}
