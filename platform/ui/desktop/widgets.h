// The pieces of the Windows 3.x look on FLTK: a window with a modal frame, a caption
// and a system menu drawn by the program itself (so that the look and the placement are
// the same with or without a window manager), and the controls of a dialog.
#pragma once

#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Widget.H>

#include <functional>
#include <string>

namespace ui::desktop {

// The font of every window and its metrics. Dialog units map to pixels through them.
struct FontMetrics {
    Fl_Font font = FL_HELVETICA_BOLD;
    int size = 13;
    int baseX = 8;   // pixels per 4 horizontal dialog units: the average character width
    int baseY = 16;  // pixels per 8 vertical dialog units: the character height
};
const FontMetrics& Metrics();
// Chooses the font and measures it; needs an open display.
void ChooseFont();

// Dialog units to pixels.
int DuToPxX(int du);
int DuToPxY(int du);

// The program's texts are single-byte (the Windows character set, taken as Latin-1);
// the toolkit's are UTF-8.
std::string BytesToUtf8(const std::string& bytes);
std::string Utf8ToBytes(const char* utf8);

// The colours of the Windows 3.x default scheme.
namespace colour {
constexpr Fl_Color Window = 0xFFFFFF00;
constexpr Fl_Color Text = 0x00000000;
constexpr Fl_Color Face = 0xC0C0C000;
constexpr Fl_Color Shadow = 0x80808000;
constexpr Fl_Color Highlight = 0xFFFFFF00;
constexpr Fl_Color GreyText = 0x80808000;
constexpr Fl_Color ActiveCaption = 0x00008000;
constexpr Fl_Color InactiveCaption = 0xFFFFFF00;
constexpr Fl_Color Selection = 0x00008000;
constexpr Fl_Color Desktop = 0x00808000;
}  // namespace colour

// A top-level window with the modal frame of a Windows 3.x dialog: a black line, a band
// in the caption colour, the caption bar with the system-menu box at its left, and the
// client area inside. The caption bar moves the window; the system menu offers Close
// (also Alt+F4). The close request of a window manager counts as Close too.
class FramedWindow : public Fl_Double_Window {
public:
    FramedWindow(int clientWidth, int clientHeight, const std::string& captionBytes);

    static int FrameWidth();
    static int CaptionHeight();  // the bar with the line beneath it
    int clientX() const { return FrameWidth(); }
    int clientY() const { return FrameWidth() + CaptionHeight(); }
    int clientW() const { return w() - 2 * FrameWidth(); }
    int clientH() const { return h() - clientY() - FrameWidth(); }

    void setCaption(const std::string& captionBytes);
    void setActive(bool active);
    void setCloseEnabled(bool enabled) { closeEnabled_ = enabled; }
    // Places the client area's top left corner at (x, y) on the screen.
    void placeClient(int x, int y);

    // What the person asked for. Enter and Esc come here whatever control has the focus.
    std::function<void()> onClose;
    std::function<void()> onEscape;
    std::function<void()> onEnter;
    // Any other key the focused control did not take; true when it was used.
    std::function<bool(int key)> onKey;

    void draw() override;
    int handle(int event) override;

private:
    void requestClose();
    void openSystemMenu();
    bool inSystemBox(int x, int y) const;
    bool inCaption(int x, int y) const;
    static void WindowCallback(Fl_Widget* widget, void* data);

    std::string caption_;  // UTF-8
    bool active_ = true;
    bool closeEnabled_ = true;
    bool dragging_ = false;
    int dragDX_ = 0, dragDY_ = 0;
};

// A static text (SS_LEFT): left-aligned, wrapped at word boundaries, '&' marks the
// mnemonic as in Windows.
class StaticText : public Fl_Widget {
public:
    // prefix false: '&' is an ordinary character (the text of a message box).
    StaticText(int x, int y, int w, int h, bool prefix = true);
    void setText(const std::string& bytes);
    void draw() override;

private:
    std::string text_;
    bool prefix_;
};

// A group box: a rectangle with its text on the top edge.
class GroupBox : public Fl_Widget {
public:
    GroupBox(int x, int y, int w, int h);
    void setText(const std::string& bytes);
    void draw() override;

private:
    std::string text_;
};

// The push button, drawn raised in the face colour; the default push button (or the
// focused one) gets the heavy black border, and the focused one a dotted rectangle.
class PushButton : public Fl_Button {
public:
    PushButton(int x, int y, int w, int h);
    void setText(const std::string& bytes);
    void setDefault(bool isDefault) { default_ = isDefault; }
    bool isDefault() const { return default_; }
    void draw() override;
    int handle(int event) override;

private:
    std::string text_;
    bool default_ = false;
};

// A check box (a square with a cross) or a radio button (a circle with a dot). It does
// not change its own state: the dialog manager owns it, the button only reports clicks.
class CheckButton : public Fl_Button {
public:
    CheckButton(int x, int y, int w, int h, bool radio);
    void setText(const std::string& bytes);
    void setChecked(bool checked);
    bool checked() const { return checked_; }
    void draw() override;
    int handle(int event) override;

private:
    std::string text_;
    bool radio_;
    bool checked_ = false;
};

// An edit control with WS_BORDER: a black line around a white field.
class EditField : public Fl_Input {
public:
    EditField(int x, int y, int w, int h);
    int handle(int event) override;
};

// The icon of a message box, drawn at 32 x 32.
enum class BoxIcon { Plain, Hand, Question, Exclamation, Information };
class IconView : public Fl_Widget {
public:
    IconView(int x, int y, BoxIcon icon);
    void draw() override;

private:
    BoxIcon icon_;
};

// Draws a text with the Windows mnemonic rule ('&' underlines the next character,
// "&&" is one '&') and without the toolkit's '@' symbols.
void DrawText(const std::string& utf8, int x, int y, int w, int h, Fl_Align align,
              bool prefix = true);
// The size a text takes, wrapped at width w when w > 0.
void MeasureText(const std::string& utf8, int& w, int& h, bool prefix = true);

}  // namespace ui::desktop
