// The desktop backend: real windows for the dialogs the dialog manager runs, for the
// message boxes and the file prompt, and for the minimized main window.
//
// The dialog manager owns every control's state. The windows here show the views it
// sends and report what the person does: clicks, Enter, Esc, Close, and the text typed
// into an edit control, which is handed over before any other action so that the
// manager's state matches the screen when the click arrives.
#include "platform/ui/desktop/desktop.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/resources.h"
#include "platform/ui/desktop/widgets.h"
#include "platform/user.h"

namespace ui {

namespace {

using namespace ui::desktop;

enum class Kind { Static, Edit, Push, Check, Radio, Group };

Kind KindOf(const ControlView& c) {
    std::string cls;
    for (char ch : c.className) cls.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    if (cls == "EDIT") return Kind::Edit;
    if (cls != "BUTTON") return Kind::Static;
    switch (c.style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case 0x5:  // three-state boxes look like check boxes
    case 0x6:
        return Kind::Check;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        return Kind::Radio;
    case BS_GROUPBOX:
        return Kind::Group;
    default:
        return Kind::Push;
    }
}

struct DialogWindow;

struct Control {
    DialogWindow* dialog = nullptr;
    int id = 0;
    Kind kind = Kind::Static;
    Fl_Widget* widget = nullptr;
    std::string lastViewText;  // the text of the last view, for edit controls
};

struct DialogWindow {
    std::string name;
    std::unique_ptr<FramedWindow> window;
    std::vector<std::unique_ptr<Control>> controls;
    std::deque<UserAction> actions;
    RECT lastRect{-1, -1, -1, -1};
    int lastViewFocus = -1;

    Control* control(int id) {
        for (auto& c : controls)
            if (c->id == id) return c.get();
        return nullptr;
    }
    Control* focused() {
        Fl_Widget* focus = Fl::focus();
        for (auto& c : controls)
            if (c->widget == focus) return c.get();
        return nullptr;
    }
};

void ControlCallback(Fl_Widget*, void* data) {
    auto* c = static_cast<Control*>(data);
    c->dialog->actions.push_back(UserAction{ActionKind::Click, c->id, {}});
}

// Whether a window manager runs on the display: one holds the substructure redirect on
// the root window, which no other client can then select.
bool g_xError = false;
int CatchXError(Display*, XErrorEvent*) {
    g_xError = true;
    return 0;
}

bool WindowManagerRuns() {
    Window root = RootWindow(fl_display, fl_screen);
    XWindowAttributes attributes;
    XGetWindowAttributes(fl_display, root, &attributes);
    XSync(fl_display, False);
    g_xError = false;
    auto previous = XSetErrorHandler(CatchXError);
    XSelectInput(fl_display, root, attributes.your_event_mask | SubstructureRedirectMask);
    XSync(fl_display, False);
    bool runs = g_xError;
    XSelectInput(fl_display, root, attributes.your_event_mask);
    XSync(fl_display, False);
    XSetErrorHandler(previous);
    return runs;
}

// The pixels of an icon resource as RGBA, '.' transparent.
std::vector<unsigned char> IconPixels(const IconResource* icon) {
    std::vector<unsigned char> rgba(32 * 32 * 4, 0);
    if (icon == nullptr || icon->pixels == nullptr) {
        // A plain picture: a framed window.
        for (int y = 2; y < 30; ++y)
            for (int x = 2; x < 30; ++x) {
                bool edge = x == 2 || x == 29 || y == 2 || y == 29 || y == 8;
                unsigned char* p = &rgba[static_cast<size_t>((y * 32 + x) * 4)];
                unsigned v = edge ? 0x000000 : (y < 8 ? 0x000080 : 0xFFFFFF);
                p[0] = static_cast<unsigned char>(v >> 16);
                p[1] = static_cast<unsigned char>(v >> 8);
                p[2] = static_cast<unsigned char>(v);
                p[3] = 255;
            }
        return rgba;
    }
    const char* s = icon->pixels;
    for (int y = 0; y < 32 && *s != 0; ++y) {
        for (int x = 0; x < 32 && *s != 0 && *s != '\n'; ++x, ++s) {
            int index = -1;
            if (*s >= '0' && *s <= '9') index = *s - '0';
            else if (*s >= 'A' && *s <= 'F') index = *s - 'A' + 10;
            else if (*s >= 'a' && *s <= 'f') index = *s - 'a' + 10;
            if (index < 0) continue;
            DWORD v = IconPalette16[index];
            unsigned char* p = &rgba[static_cast<size_t>((y * 32 + x) * 4)];
            p[0] = static_cast<unsigned char>(v >> 16);
            p[1] = static_cast<unsigned char>(v >> 8);
            p[2] = static_cast<unsigned char>(v);
            p[3] = 255;
        }
        while (*s != 0 && *s != '\n') ++s;
        if (*s == '\n') ++s;
    }
    return rgba;
}

// The class icon's pixel art in the program's resources, by name, case ignored.
const IconResource* FindIcon(const std::string& name) {
    const ResourceTable* table = InstalledResources();
    if (table == nullptr || name.empty()) return nullptr;
    for (int i = 0; i < table->iconCount; ++i) {
        const char* n = table->icons[i].name;
        if (n != nullptr && strcasecmp(n, name.c_str()) == 0) return &table->icons[i];
    }
    return nullptr;
}

// A minimized window as the Windows 3.x desktop shows it when no window manager is there
// to keep the icon: the picture with the title beneath, at the bottom left of the screen.
class DesktopIcon : public Fl_Double_Window {
public:
    DesktopIcon(int w, int h, Fl_RGB_Image* image, std::string title)
        : Fl_Double_Window(w, h), image_(image), title_(std::move(title)) {
        clear_border();
        box(FL_NO_BOX);
    }
    void draw() override {
        fl_color(colour::Desktop);
        fl_rectf(0, 0, w(), h());
        if (image_ != nullptr) image_->draw((w() - 32) / 2, 2);
        int tw = w() - 4, th = 0;
        MeasureText(title_, tw, th, false);
        int tx = (w() - tw) / 2, ty = 38;
        fl_color(colour::Window);
        fl_rectf(tx - 2, ty, tw + 4, th);
        fl_color(colour::Text);
        DrawText(title_, tx, ty, tw, th, FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP, false);
    }

private:
    Fl_RGB_Image* image_;
    std::string title_;
};

struct BoxButton {
    const char* label;
    int id;
};

class DesktopBackend : public Backend {
public:
    explicit DesktopBackend(bool windowManager) : windowManager_(windowManager) {}

    ~DesktopBackend() override {
        dialogs_.clear();
        mainWindow_.reset();
    }

    RECT screenRect() override { return RECT{0, 0, Fl::w(), Fl::h()}; }
    POINT dialogBaseUnits() override { return POINT{Metrics().baseX, Metrics().baseY}; }

    void mainWindowShown(const std::string& title, const std::string& iconName) override {
        if (mainWindow_) return;
        const IconResource* icon = FindIcon(iconName);
        iconPixels_ = IconPixels(icon);
        iconImage_ = std::make_unique<Fl_RGB_Image>(iconPixels_.data(), 32, 32, 4);
        std::string titleUtf8 = BytesToUtf8(title);
        if (windowManager_) {
            // The window manager keeps the minimized window with its icon.
            auto window = std::make_unique<Fl_Double_Window>(320, 200);
            window->copy_label(titleUtf8.c_str());
            window->xclass("trksetup");
            window->icon(iconImage_.get());
            window->end();
            window->iconize();
            mainWindow_ = std::move(window);
        } else {
            int w = 96, h = 38 + 2 * Metrics().baseY + 2;
            auto window = std::make_unique<DesktopIcon>(w, h, iconImage_.get(), titleUtf8);
            window->copy_label(titleUtf8.c_str());
            window->xclass("trksetup");
            window->end();
            window->position(8, Fl::h() - h - 8);
            window->show();
            mainWindow_ = std::move(window);
        }
        applyCursor(mainWindow_.get());
        Fl::flush();
    }

    void dialogShown(const DialogView& view) override {
        auto dialog = build(view);
        DialogWindow* d = dialog.get();
        dialogs_.push_back(std::move(dialog));
        sync(*d, view, true);
        d->window->show();
        // The focus can go to a control only once its window shows. The window takes the
        // control's focus and the keyboard before any further input is read: a key
        // pressed as it appears belongs to it, not to the window beneath.
        d->lastViewFocus = -1;
        sync(*d, view, true);
        applyCursor(d->window.get());
        restack();
        d->window->wait_for_expose();
    }

    void dialogChanged(const DialogView& view) override {
        if (DialogWindow* d = find(view.name)) sync(*d, view, false);
    }

    UserAction waitForAction(const DialogView& view) override {
        DialogWindow* d = find(view.name);
        if (d == nullptr) {
            dialogShown(view);
            d = find(view.name);
        } else {
            sync(*d, view, false);
        }
        while (d->actions.empty()) {
            if (Fl::wait() < 0) break;
        }
        // What was typed reaches the dialog manager before the action that follows it.
        for (auto& c : d->controls) {
            if (c->kind != Kind::Edit) continue;
            std::string text = Utf8ToBytes(static_cast<Fl_Input*>(c->widget)->value());
            if (text != c->lastViewText) {
                c->lastViewText = text;
                // Typing puts the dialog manager's focus into the field, where it is.
                d->lastViewFocus = c->id;
                return UserAction{ActionKind::SetText, c->id, text};
            }
        }
        if (d->actions.empty()) return UserAction{ActionKind::Close, 0, {}};
        UserAction action = d->actions.front();
        d->actions.pop_front();
        if (action.kind == ActionKind::Click) {
            // A click focuses the control, here and in the dialog manager alike.
            d->lastViewFocus = action.id;
        } else {
            // After Enter, Esc or Close only the program moves the focus; whatever it
            // shows next is taken, even the control the manager had before.
            d->lastViewFocus = -2;
        }
        return action;
    }

    void dialogEnded(const DialogView& view, int) override {
        for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it) {
            if ((*it)->name == view.name) {
                (*it)->window->hide();
                dialogs_.erase(std::next(it).base());
                break;
            }
        }
        restack();
        Fl::flush();
    }

    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override {
        (void)owner;  // every box is modal over all the program's windows
        std::vector<BoxButton> buttons;
        switch (flags & MB_TYPEMASK) {
        case MB_OKCANCEL: buttons = {{"OK", IDOK}, {"Cancel", IDCANCEL}}; break;
        case MB_ABORTRETRYIGNORE:
            buttons = {{"&Abort", IDABORT}, {"&Retry", IDRETRY}, {"&Ignore", IDIGNORE}};
            break;
        case MB_YESNOCANCEL:
            buttons = {{"&Yes", IDYES}, {"&No", IDNO}, {"Cancel", IDCANCEL}};
            break;
        case MB_YESNO: buttons = {{"&Yes", IDYES}, {"&No", IDNO}}; break;
        case MB_RETRYCANCEL: buttons = {{"&Retry", IDRETRY}, {"Cancel", IDCANCEL}}; break;
        default: buttons = {{"OK", IDOK}}; break;
        }
        BoxIcon icon = BoxIcon::Plain;
        switch (flags & MB_ICONMASK) {
        case MB_ICONHAND: icon = BoxIcon::Hand; break;
        case MB_ICONQUESTION: icon = BoxIcon::Question; break;
        case MB_ICONEXCLAMATION: icon = BoxIcon::Exclamation; break;
        case MB_ICONINFORMATION: icon = BoxIcon::Information; break;
        default: break;
        }
        int defaultButton = static_cast<int>((flags >> 8) & 0xF);
        if (defaultButton >= static_cast<int>(buttons.size())) defaultButton = 0;
        // A null caption shows the default caption of Windows 3.x message boxes.
        return runBox(caption != nullptr ? std::string(caption) : std::string("Error"), text,
                      icon, buttons, defaultButton, "MessageBox");
    }

    bool filePrompt(const std::string& file) override {
        std::string text = "Cannot find the file " + file +
                           ".\n\nInsert the disk that holds it and choose Retry, or choose "
                           "Cancel.";
        int answer = runBox("File Not Found", text, BoxIcon::Exclamation,
                            {{"&Retry", IDRETRY}, {"Cancel", IDCANCEL}}, 0, "FilePrompt");
        return answer == IDRETRY;
    }

    void beep(UINT) override { fl_beep(FL_BEEP_DEFAULT); }

    void busy(bool on) override {
        busy_ = on;
        if (mainWindow_) applyCursor(mainWindow_.get());
        for (auto& d : dialogs_) applyCursor(d->window.get());
        for (Fl_Window* box : boxes_) applyCursor(box);
        Fl::flush();
        XSync(fl_display, False);
    }

private:
    DialogWindow* find(const std::string& name) {
        for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it)
            if ((*it)->name == name) return it->get();
        return nullptr;
    }

    void applyCursor(Fl_Window* window) {
        if (window != nullptr && window->shown())
            window->cursor(busy_ ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    }

    // The topmost window is the active one and has the keyboard; the others show the
    // inactive caption.
    void restack() {
        Fl_Window* top = nullptr;
        for (auto& d : dialogs_) {
            d->window->setActive(false);
            top = d->window.get();
        }
        for (Fl_Window* box : boxes_) {
            static_cast<FramedWindow*>(box)->setActive(false);
            top = box;
        }
        if (top != nullptr) {
            static_cast<FramedWindow*>(top)->setActive(true);
            giveKeyboard(top);
        }
    }

    // Without a window manager nobody hands the keyboard to a new window: do it here.
    void giveKeyboard(Fl_Window* window) {
        if (windowManager_ || !window->shown()) return;
        Fl::flush();
        g_xError = false;
        auto previous = XSetErrorHandler(CatchXError);
        XSetInputFocus(fl_display, fl_xid(window), RevertToPointerRoot, CurrentTime);
        XSync(fl_display, False);
        XSetErrorHandler(previous);
    }

    std::unique_ptr<DialogWindow> build(const DialogView& view) {
        auto d = std::make_unique<DialogWindow>();
        d->name = view.name;
        d->window = std::make_unique<FramedWindow>(DuToPxX(view.cx), DuToPxY(view.cy),
                                                   view.caption);
        FramedWindow* w = d->window.get();
        DialogWindow* self = d.get();
        w->xclass(view.name.c_str());
        w->set_modal();
        w->onClose = [self] { self->actions.push_back(UserAction{ActionKind::Close, 0, {}}); };
        w->onEscape = [self] { self->actions.push_back(UserAction{ActionKind::KeyEsc, 0, {}}); };
        w->onEnter = [self] {
            // A focused push button takes Enter itself, as it shows the default border.
            Control* c = self->focused();
            if (c != nullptr && c->kind == Kind::Push && c->widget->active_r()) {
                self->actions.push_back(UserAction{ActionKind::Click, c->id, {}});
            } else {
                self->actions.push_back(UserAction{ActionKind::KeyEnter, 0, {}});
            }
        };
        w->begin();
        const int ox = w->clientX(), oy = w->clientY();
        for (const ControlView& cv : view.controls) {
            auto c = std::make_unique<Control>();
            c->dialog = self;
            c->id = cv.id;
            c->kind = KindOf(cv);
            int x = ox + DuToPxX(cv.x), y = oy + DuToPxY(cv.y);
            int cw = std::max(1, DuToPxX(cv.cx)), ch = std::max(1, DuToPxY(cv.cy));
            Fl_Widget* widget = nullptr;
            switch (c->kind) {
            case Kind::Static: widget = new StaticText(x, y, cw, ch); break;
            case Kind::Group: widget = new GroupBox(x, y, cw, ch); break;
            case Kind::Edit: {
                auto* edit = new EditField(x, y, cw, ch);
                edit->when(FL_WHEN_NEVER);
                widget = edit;
                break;
            }
            case Kind::Push: {
                auto* button = new PushButton(x, y, cw, ch);
                button->setDefault((cv.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
                widget = button;
                break;
            }
            case Kind::Check:
            case Kind::Radio:
                widget = new CheckButton(x, y, cw, ch, c->kind == Kind::Radio);
                break;
            }
            if (c->kind == Kind::Push || c->kind == Kind::Check || c->kind == Kind::Radio) {
                widget->callback(ControlCallback, c.get());
                widget->when(FL_WHEN_RELEASE);
            }
            if ((cv.style & WS_TABSTOP) == 0) widget->clear_visible_focus();
            c->widget = widget;
            d->controls.push_back(std::move(c));
        }
        w->end();
        return d;
    }

    // Shows a view: the caption, the place, and every control's text, state and focus.
    void sync(DialogWindow& d, const DialogView& view, bool first) {
        FramedWindow* w = d.window.get();
        w->setCaption(view.caption);
        const RECT& r = view.screenRect;
        if (first || r.left != d.lastRect.left || r.top != d.lastRect.top ||
            r.right != d.lastRect.right || r.bottom != d.lastRect.bottom) {
            place(*w, view);
            d.lastRect = r;
        }
        int focusId = -1;
        for (size_t i = 0; i < view.controls.size(); ++i) {
            const ControlView& cv = view.controls[i];
            Control* c = i < d.controls.size() && d.controls[i]->id == cv.id
                             ? d.controls[i].get()
                             : d.control(cv.id);
            if (c == nullptr) continue;
            if (cv.focused && focusId < 0) focusId = cv.id;
            Fl_Widget* widget = c->widget;
            if (cv.enabled && !widget->active()) widget->activate();
            if (!cv.enabled && widget->active()) widget->deactivate();
            switch (c->kind) {
            case Kind::Static: static_cast<StaticText*>(widget)->setText(cv.text); break;
            case Kind::Group: static_cast<GroupBox*>(widget)->setText(cv.text); break;
            case Kind::Push: static_cast<PushButton*>(widget)->setText(cv.text); break;
            case Kind::Check:
            case Kind::Radio: {
                auto* button = static_cast<CheckButton*>(widget);
                button->setText(cv.text);
                button->setChecked(cv.checked != 0);
                break;
            }
            case Kind::Edit: {
                auto* edit = static_cast<EditField*>(widget);
                edit->maximum_size(cv.textLimit > 0 ? cv.textLimit : 30000);
                // Only the program's own changes replace what is in the field.
                if (first || cv.text != c->lastViewText) {
                    edit->value(BytesToUtf8(cv.text).c_str());
                    c->lastViewText = cv.text;
                }
                break;
            }
            }
        }
        if (focusId >= 0 && focusId != d.lastViewFocus) {
            if (Control* c = d.control(focusId)) {
                c->widget->take_focus();
                if (c->kind == Kind::Edit && first) {
                    auto* edit = static_cast<EditField*>(c->widget);
                    edit->position(edit->size(), 0);
                }
            }
        }
        d.lastViewFocus = focusId;
        w->redraw();
    }

    // The dialog manager's rectangle is the whole window with its frame. Where its frame
    // differs from the one drawn here, the client area is put where the manager's client
    // area would be, so that the controls keep their places on the screen.
    static void place(FramedWindow& w, const DialogView& view) {
        const RECT& r = view.screenRect;
        int cw = DuToPxX(view.cx), ch = DuToPxY(view.cy);
        int width = r.right - r.left, height = r.bottom - r.top;
        int border = std::max(0, (width - cw) / 2);
        int top = std::max(0, height - ch - border);
        w.placeClient(r.left + border, r.top + top);
    }

    int runBox(const std::string& captionBytes, const std::string& textBytes, BoxIcon icon,
               const std::vector<BoxButton>& buttons, int defaultButton, const char* xclass) {
        const FontMetrics& m = Metrics();
        const int margin = 2 * m.baseX;
        const std::string text = BytesToUtf8(textBytes);
        int tw = std::max(100, Fl::w() * 5 / 8), th = 0;
        MeasureText(text, tw, th, false);
        tw = std::max(tw, 1);
        const int iconW = icon == BoxIcon::Plain ? 0 : 32;
        const int bh = DuToPxY(14);
        int bw = DuToPxX(38);
        for (const BoxButton& b : buttons) {
            int lw = 0, lh = 0;
            MeasureText(BytesToUtf8(b.label), lw, lh);
            bw = std::max(bw, lw + 2 * m.baseX);
        }
        const int gap = 2 * m.baseX;
        const int n = static_cast<int>(buttons.size());
        const int rowW = n * bw + (n - 1) * gap;
        int capW = 0, capH = 0;
        MeasureText(BytesToUtf8(captionBytes), capW, capH, false);
        const int contentW = margin + (iconW ? iconW + margin : 0) + tw + margin;
        const int clientW =
            std::max({contentW, rowW + 2 * margin, capW + 2 * FramedWindow::CaptionHeight()});
        const int bodyH = std::max(th, iconW ? 32 : 0);
        const int clientH = margin + bodyH + margin + bh + m.baseY / 2 + 2;

        auto window = std::make_unique<FramedWindow>(clientW, clientH, captionBytes);
        FramedWindow* w = window.get();
        w->xclass(xclass);
        w->set_modal();
        int answer = 0;
        int escAnswer = 0;
        for (const BoxButton& b : buttons)
            if (b.id == IDCANCEL) escAnswer = IDCANCEL;
        if (escAnswer == 0 && n == 1 && buttons[0].id == IDOK) escAnswer = IDOK;
        w->setCloseEnabled(escAnswer != 0);

        const int ox = w->clientX(), oy = w->clientY();
        struct Choice {
            int* answer;
            int id;
        };
        std::vector<Choice> choices;
        choices.reserve(buttons.size());
        std::vector<PushButton*> pushButtons;
        w->begin();
        if (iconW) new IconView(ox + margin, oy + margin + (bodyH - 32) / 2, icon);
        int textX = ox + margin + (iconW ? iconW + margin : 0);
        // Text shorter than the icon is centred beside it.
        auto* label = new StaticText(textX, oy + margin + (bodyH - th) / 2, tw, th, false);
        label->setText(textBytes);
        int bx = ox + (clientW - rowW) / 2, by = oy + margin + bodyH + margin;
        for (int i = 0; i < n; ++i) {
            auto* button = new PushButton(bx + i * (bw + gap), by, bw, bh);
            button->setText(buttons[static_cast<size_t>(i)].label);
            button->setDefault(i == defaultButton);
            choices.push_back(Choice{&answer, buttons[static_cast<size_t>(i)].id});
            button->callback(
                [](Fl_Widget*, void* data) {
                    auto* choice = static_cast<Choice*>(data);
                    *choice->answer = choice->id;
                },
                &choices.back());
            pushButtons.push_back(button);
        }
        w->end();
        w->onEscape = [&answer, escAnswer] {
            if (escAnswer != 0) answer = escAnswer;
        };
        w->onClose = w->onEscape;
        // Enter presses the focused button, which shows the default border.
        w->onEnter = [&answer, &pushButtons, &choices, defaultButton] {
            for (size_t i = 0; i < pushButtons.size(); ++i) {
                if (Fl::focus() == pushButtons[i]) {
                    answer = choices[i].id;
                    return;
                }
            }
            answer = choices[static_cast<size_t>(defaultButton)].id;
        };
        // The underlined letter of a button presses it, with or without Alt.
        w->onKey = [&answer, &buttons](int key) {
            if (key <= 0 || key > 0x7F || !std::isalpha(key)) return false;
            for (const BoxButton& b : buttons) {
                const char* amp = std::strchr(b.label, '&');
                if (amp != nullptr && std::tolower(static_cast<unsigned char>(amp[1])) ==
                                          std::tolower(key)) {
                    answer = b.id;
                    return true;
                }
            }
            return false;
        };

        // Centred on the screen, as Windows 3.x puts a message box.
        w->position((Fl::w() - w->w()) / 2, (Fl::h() - w->h()) / 2);
        boxes_.push_back(w);
        w->show();
        // The focus and the keyboard first, as for a dialog, then the first drawing.
        pushButtons[static_cast<size_t>(defaultButton)]->take_focus();
        restack();
        applyCursor(w);
        w->wait_for_expose();
        while (answer == 0) {
            if (Fl::wait() < 0) break;
        }
        w->hide();
        boxes_.erase(std::find(boxes_.begin(), boxes_.end(), w));
        window.reset();
        restack();
        Fl::flush();
        return answer != 0 ? answer : buttons.back().id;
    }

    bool windowManager_;
    bool busy_ = false;
    std::vector<std::unique_ptr<DialogWindow>> dialogs_;
    std::vector<Fl_Window*> boxes_;
    std::unique_ptr<Fl_Window> mainWindow_;
    std::vector<unsigned char> iconPixels_;
    std::unique_ptr<Fl_RGB_Image> iconImage_;
};

}  // namespace

Backend* CreateDesktopBackend(std::string& error) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == 0) {
        error = "no display (DISPLAY is not set); use --script FILE to run without windows";
        return nullptr;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        error = std::string("cannot open display ") + name +
                "; use --script FILE to run without windows";
        return nullptr;
    }
    fl_open_display(display);
    // Menus in the Windows colours: white, black text, the selection in dark blue.
    Fl::background(0xFF, 0xFF, 0xFF);
    Fl::foreground(0, 0, 0);
    Fl::set_color(FL_SELECTION_COLOR, 0x00, 0x00, 0x80);
    Fl::visible_focus(1);
    ChooseFont();
    return new DesktopBackend(WindowManagerRuns());
}

}  // namespace ui
