#include "platform/ui/desktop/widgets.h"

#include <FL/Fl.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ui::desktop {

namespace {

FontMetrics g_metrics;
int g_captionHeight = 20;

const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Sets the drawing font of every window.
void UseFont() { fl_font(g_metrics.font, g_metrics.size); }

// The heavy or light line of the Windows look, one pixel wide.
void Line(int x1, int y1, int x2, int y2, Fl_Color c) {
    fl_color(c);
    fl_line(x1, y1, x2, y2);
}

}  // namespace

const FontMetrics& Metrics() { return g_metrics; }

// The font: a bold sans serif close to the system font of Windows 3.x. URW's Nimbus Sans
// (in the Debian package fonts-urw-base35) has the right widths; the size is the largest
// one whose average character width rounds to at most 8 pixels and whose height is at
// most 16, the proportions of the system font at 640 x 480. Where the family is missing,
// the font configuration substitutes the nearest sans serif and the measurement below
// follows whatever was found.
void ChooseFont() {
    Fl_Font font = FL_FREE_FONT;
    Fl::set_font(font, "BNimbus Sans");
    int chosen = 10;
    for (int size = 16; size >= 10; --size) {
        fl_font(font, size);
        double width = fl_width(kAlphabet);
        int baseX = static_cast<int>((width + 26.0) / 52.0);
        if (baseX <= 8 && fl_height() <= 16) {
            chosen = size;
            break;
        }
    }
    fl_font(font, chosen);
    g_metrics.font = font;
    g_metrics.size = chosen;
    // The average width of the 52 letters, rounded to the nearest pixel, and the height,
    // as Windows derives the dialog base units from the system font.
    g_metrics.baseX = std::max(1, static_cast<int>((fl_width(kAlphabet) + 26.0) / 52.0));
    g_metrics.baseY = std::max(1, fl_height());
    g_captionHeight = std::max(18, g_metrics.baseY + 6);
}

// Truncated, as the dialog manager converts the dialog's own rectangle, so that the
// controls and the dialog agree to the pixel.
int DuToPxX(int du) { return du * g_metrics.baseX / 4; }
int DuToPxY(int du) { return du * g_metrics.baseY / 8; }

std::string BytesToUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {

// A control's text from the program's bytes; the control is drawn again only when the
// text changed.
void SetLabel(Fl_Widget& widget, std::string& text, const std::string& bytes) {
    std::string utf8 = BytesToUtf8(bytes);
    if (utf8 != text) {
        text = std::move(utf8);
        widget.redraw();
    }
}

}  // namespace

std::string Utf8ToBytes(const char* utf8) {
    std::string out;
    if (utf8 == nullptr) return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p != 0) {
        unsigned c = *p;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        // A sequence: decode it and keep what the single-byte set can hold.
        int extra = (c >= 0xF0) ? 3 : (c >= 0xE0) ? 2 : (c >= 0xC0) ? 1 : 0;
        unsigned code = (extra == 3) ? (c & 0x07) : (extra == 2) ? (c & 0x0F) : (c & 0x1F);
        ++p;
        int i = 0;
        for (; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) code = (code << 6) | (*p & 0x3F);
        if (extra == 0 || i < extra) {
            out.push_back('?');
        } else {
            out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
        }
    }
    return out;
}

void DrawText(const std::string& utf8, int x, int y, int w, int h, Fl_Align align,
              bool prefix) {
    UseFont();
    char saved = fl_draw_shortcut;
    fl_draw_shortcut = prefix ? 1 : 0;
    fl_draw(utf8.c_str(), x, y, w, h, align, nullptr, 0);
    fl_draw_shortcut = saved;
}

void MeasureText(const std::string& utf8, int& w, int& h, bool prefix) {
    UseFont();
    char saved = fl_draw_shortcut;
    fl_draw_shortcut = prefix ? 1 : 0;
    fl_measure(utf8.c_str(), w, h, 0);
    fl_draw_shortcut = saved;
}

// ---- FramedWindow -----------------------------------------------------------------------

int FramedWindow::FrameWidth() { return 4; }
int FramedWindow::CaptionHeight() { return g_captionHeight; }

FramedWindow::FramedWindow(int clientWidth, int clientHeight, const std::string& captionBytes)
    : Fl_Double_Window(clientWidth + 2 * FrameWidth(),
                       clientHeight + 2 * FrameWidth() + CaptionHeight()) {
    clear_border();
    color(colour::Window);
    box(FL_FLAT_BOX);
    setCaption(captionBytes);
    callback(WindowCallback, this);
}

void FramedWindow::setCaption(const std::string& captionBytes) {
    caption_ = BytesToUtf8(captionBytes);
    copy_label(caption_.c_str());
    redraw();
}

void FramedWindow::setActive(bool active) {
    if (active_ != active) {
        active_ = active;
        redraw();
    }
}

void FramedWindow::placeClient(int x, int y) { position(x - clientX(), y - clientY()); }

bool FramedWindow::inSystemBox(int x, int y) const {
    int f = FrameWidth();
    return x >= f && x < f + CaptionHeight() - 1 && y >= f && y < f + CaptionHeight() - 1;
}

bool FramedWindow::inCaption(int x, int y) const {
    int f = FrameWidth();
    return x >= f && x < w() - f && y >= 0 && y < f + CaptionHeight();
}

void FramedWindow::draw() {
    Fl_Double_Window::draw();
    const int f = FrameWidth();
    const int ch = CaptionHeight();
    const Fl_Color band = active_ ? colour::ActiveCaption : colour::Face;
    // The modal frame: black, the band, black.
    fl_color(colour::Text);
    fl_rect(0, 0, w(), h());
    fl_color(band);
    for (int k = 1; k < f - 1; ++k) fl_rect(k, k, w() - 2 * k, h() - 2 * k);
    fl_color(colour::Text);
    fl_rect(f - 1, f - 1, w() - 2 * (f - 1), h() - 2 * (f - 1));
    // The caption bar and the line beneath it.
    fl_color(active_ ? colour::ActiveCaption : colour::InactiveCaption);
    fl_rectf(f, f, w() - 2 * f, ch - 1);
    Line(f, f + ch - 1, w() - f - 1, f + ch - 1, colour::Text);
    // The system-menu box: a bar on the face colour, a black line at its right.
    const int box = ch - 1;
    fl_color(colour::Face);
    fl_rectf(f, f, box, box);
    Line(f + box, f, f + box, f + ch - 2, colour::Text);
    int barW = box * 2 / 3, barH = 3;
    int bx = f + (box - barW) / 2, by = f + (box - barH) / 2;
    fl_color(colour::Shadow);
    fl_rectf(bx + 1, by + 1, barW, barH);
    fl_color(colour::Highlight);
    fl_rectf(bx, by, barW, barH);
    fl_color(colour::Text);
    fl_rect(bx, by, barW, barH);
    // The caption text, centred in the bar.
    fl_color(active_ ? colour::Highlight : colour::Text);
    UseFont();
    fl_draw(caption_.c_str(), f + box + 1, f, w() - 2 * f - box - 1, ch - 1, FL_ALIGN_CENTER,
            nullptr, 0);
}

void FramedWindow::requestClose() {
    if (closeEnabled_ && onClose) onClose();
}

void FramedWindow::openSystemMenu() {
    Fl_Menu_Item items[] = {
        {"&Close", FL_ALT + (FL_F + 4), nullptr, nullptr,
         closeEnabled_ ? 0 : FL_MENU_INACTIVE, FL_NORMAL_LABEL, g_metrics.font, g_metrics.size,
         0},
        {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0},
    };
    const int f = FrameWidth();
    const int box = CaptionHeight() - 1;
    const Fl_Menu_Item* picked = items[0].pulldown(f, f, box, box, nullptr, nullptr);
    if (picked == &items[0]) requestClose();
}

int FramedWindow::handle(int event) {
    switch (event) {
    case FL_PUSH:
        if (Fl::event_button() == FL_LEFT_MOUSE) {
            if (inSystemBox(Fl::event_x(), Fl::event_y())) {
                openSystemMenu();
                return 1;
            }
            if (inCaption(Fl::event_x(), Fl::event_y())) {
                dragging_ = true;
                dragDX_ = Fl::event_x_root() - x();
                dragDY_ = Fl::event_y_root() - y();
                return 1;
            }
        }
        break;
    case FL_DRAG:
        if (dragging_) {
            position(Fl::event_x_root() - dragDX_, Fl::event_y_root() - dragDY_);
            return 1;
        }
        break;
    case FL_RELEASE:
        if (dragging_) {
            dragging_ = false;
            return 1;
        }
        break;
    case FL_KEYBOARD:
    case FL_SHORTCUT: {
        int key = Fl::event_key();
        int state = Fl::event_state();
        bool alt = (state & FL_ALT) != 0;
        bool plain = (state & (FL_ALT | FL_CTRL | FL_META)) == 0;
        if (alt && key == FL_F + 4) {
            requestClose();
            return 1;
        }
        if (alt && key == ' ') {
            openSystemMenu();
            return 1;
        }
        if (plain && key == FL_Escape) {
            if (onEscape) onEscape();
            return 1;
        }
        if (plain && (key == FL_Enter || key == FL_KP_Enter)) {
            if (onEnter) onEnter();
            return 1;
        }
        if (onKey && onKey(key)) return 1;
        break;
    }
    default:
        break;
    }
    return Fl_Double_Window::handle(event);
}

// The toolkit calls this for the window manager's close request, and for an Esc that
// no widget took.
void FramedWindow::WindowCallback(Fl_Widget*, void* data) {
    auto* self = static_cast<FramedWindow*>(data);
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) {
        if (self->onEscape) self->onEscape();
        return;
    }
    self->requestClose();
}

// ---- StaticText, GroupBox -----------------------------------------------------------------

StaticText::StaticText(int x, int y, int w, int h, bool prefix)
    : Fl_Widget(x, y, w, h), prefix_(prefix) {
    box(FL_NO_BOX);
    clear_visible_focus();
}

void StaticText::setText(const std::string& bytes) { SetLabel(*this, text_, bytes); }

void StaticText::draw() {
    fl_push_clip(x(), y(), w(), h());
    fl_color(active_r() ? colour::Text : colour::GreyText);
    DrawText(text_, x(), y(), w(), h(),
             FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_CLIP, prefix_);
    fl_pop_clip();
}

GroupBox::GroupBox(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {
    box(FL_NO_BOX);
    clear_visible_focus();
}

void GroupBox::setText(const std::string& bytes) {
    text_ = BytesToUtf8(bytes);
    redraw();
}

void GroupBox::draw() {
    int tw = 0, th = 0;
    MeasureText(text_, tw, th);
    int top = y() + g_metrics.baseY / 2;
    fl_color(colour::Text);
    fl_rect(x(), top, w(), h() - (top - y()));
    if (!text_.empty()) {
        int tx = x() + g_metrics.baseX;
        fl_color(colour::Window);
        fl_rectf(tx - 1, y(), std::min(tw + 2, w() - 2 * g_metrics.baseX), g_metrics.baseY);
        fl_color(active_r() ? colour::Text : colour::GreyText);
        DrawText(text_, tx, y(), w() - 2 * g_metrics.baseX, g_metrics.baseY,
                 FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    }
}

// ---- PushButton -------------------------------------------------------------------------

namespace {

// Whether the focus is on a push button of the same window: that button then shows the
// default border and takes Enter, as in Windows.
bool FocusIsPushButton(const Fl_Widget* self) {
    Fl_Widget* focus = Fl::focus();
    return focus != nullptr && focus->window() == self->window() &&
           dynamic_cast<PushButton*>(focus) != nullptr;
}

void FocusRect(int x, int y, int w, int h) {
    fl_color(colour::Text);
    fl_line_style(FL_DOT);
    fl_rect(x, y, w, h);
    fl_line_style(0);
}

}  // namespace

PushButton::PushButton(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {
    box(FL_NO_BOX);
}

void PushButton::setText(const std::string& bytes) { SetLabel(*this, text_, bytes); }

void PushButton::draw() {
    const int X = x(), Y = y(), W = w(), H = h();
    bool focused = Fl::focus() == this;
    bool heavy = focused || (default_ && !FocusIsPushButton(this));
    bool pressed = value() != 0;
    // The window colour shows in the cut corners.
    fl_color(colour::Window);
    fl_rectf(X, Y, W, H);
    // The black border with its corners cut off; the default button has a second line.
    fl_color(colour::Text);
    fl_xyline(X + 1, Y, X + W - 2);
    fl_xyline(X + 1, Y + H - 1, X + W - 2);
    fl_yxline(X, Y + 1, Y + H - 2);
    fl_yxline(X + W - 1, Y + 1, Y + H - 2);
    int b = 1;
    if (heavy) {
        fl_rect(X + 1, Y + 1, W - 2, H - 2);
        b = 2;
    }
    int ix = X + b, iy = Y + b, iw = W - 2 * b, ih = H - 2 * b;
    fl_color(colour::Face);
    fl_rectf(ix, iy, iw, ih);
    int shift = 0;
    if (pressed) {
        fl_color(colour::Shadow);
        fl_xyline(ix, iy, ix + iw - 1);
        fl_yxline(ix, iy, iy + ih - 1);
        shift = 1;
    } else {
        for (int i = 0; i < 2; ++i) {
            fl_color(colour::Highlight);
            fl_xyline(ix, iy + i, ix + iw - 2 - i);
            fl_yxline(ix + i, iy, iy + ih - 2 - i);
            fl_color(colour::Shadow);
            fl_xyline(ix + i, iy + ih - 1 - i, ix + iw - 1);
            fl_yxline(ix + iw - 1 - i, iy + i, iy + ih - 1);
        }
    }
    int tw = 0, th = 0;
    MeasureText(text_, tw, th);
    int tx = ix + (iw - tw) / 2 + shift, ty = iy + (ih - th) / 2 + shift;
    fl_color(active_r() ? colour::Text : colour::GreyText);
    DrawText(text_, tx, ty, tw, th, FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    if (focused) FocusRect(tx - 2, ty, tw + 4, th);
}

int PushButton::handle(int event) {
    if (event == FL_FOCUS || event == FL_UNFOCUS) {
        // The default border moves with the focus: redraw every button of the window.
        if (window() != nullptr) window()->redraw();
    }
    return Fl_Button::handle(event);
}

// ---- CheckButton --------------------------------------------------------------------------

CheckButton::CheckButton(int x, int y, int w, int h, bool radio)
    : Fl_Button(x, y, w, h), radio_(radio) {
    box(FL_NO_BOX);
}

void CheckButton::setText(const std::string& bytes) { SetLabel(*this, text_, bytes); }

void CheckButton::setChecked(bool checked) {
    if (checked_ != checked) {
        checked_ = checked;
        redraw();
    }
}

void CheckButton::draw() {
    const int X = x(), Y = y(), W = w(), H = h();
    fl_color(colour::Window);
    fl_rectf(X, Y, W, H);
    const int s = std::min(12, H);
    const int bx = X, by = Y + (H - s) / 2;
    const bool pushed = value() != 0;
    const Fl_Color ink = active_r() ? colour::Text : colour::GreyText;
    if (radio_) {
        fl_color(pushed ? colour::Face : colour::Window);
        fl_pie(bx, by, s, s, 0, 360);
        fl_color(ink);
        fl_arc(bx, by, s, s, 0, 360);
        if (checked_) {
            int d = s / 2;
            fl_pie(bx + (s - d) / 2, by + (s - d) / 2, d, d, 0, 360);
        }
    } else {
        fl_color(pushed ? colour::Face : colour::Window);
        fl_rectf(bx, by, s, s);
        fl_color(ink);
        fl_rect(bx, by, s, s);
        if (checked_) {
            fl_line(bx + 1, by + 1, bx + s - 2, by + s - 2);
            fl_line(bx + s - 2, by + 1, bx + 1, by + s - 2);
        }
    }
    int tw = 0, th = 0;
    MeasureText(text_, tw, th);
    int tx = bx + s + 4, ty = Y + (H - th) / 2;
    fl_push_clip(X, Y, W, H);
    fl_color(ink);
    DrawText(text_, tx, ty, std::max(0, X + W - tx), th,
             FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    if (Fl::focus() == this) FocusRect(tx - 1, ty, std::min(tw + 2, X + W - tx + 1), th);
    fl_pop_clip();
}

int CheckButton::handle(int event) {
    if (event == FL_FOCUS || event == FL_UNFOCUS) {
        if (window() != nullptr) window()->redraw();
    }
    int used = Fl_Button::handle(event);
    // A radio button reached with an arrow key is chosen at once, as Windows chooses it.
    if (event == FL_FOCUS && used && radio_ && Fl::event() == FL_KEYBOARD) {
        int key = Fl::event_key();
        if (key == FL_Up || key == FL_Down || key == FL_Left || key == FL_Right) do_callback();
    }
    return used;
}

// ---- EditField ----------------------------------------------------------------------------

EditField::EditField(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {
    box(FL_BORDER_BOX);
    color(colour::Window);
    selection_color(colour::Selection);
    textfont(g_metrics.font);
    textsize(g_metrics.size);
    cursor_color(colour::Text);
}

int EditField::handle(int event) {
    // Enter and Esc belong to the dialog, whatever the field would make of them.
    if (event == FL_KEYBOARD) {
        int key = Fl::event_key();
        if (key == FL_Enter || key == FL_KP_Enter || key == FL_Escape) return 0;
    }
    return Fl_Input::handle(event);
}

// ---- IconView ---------------------------------------------------------------------------

IconView::IconView(int x, int y, BoxIcon icon) : Fl_Widget(x, y, 32, 32), icon_(icon) {
    box(FL_NO_BOX);
    clear_visible_focus();
}

void IconView::draw() {
    const int X = x(), Y = y();
    auto disc = [&](Fl_Color fill) {
        fl_color(fill);
        fl_pie(X + 1, Y + 1, 30, 30, 0, 360);
        fl_color(colour::Text);
        fl_arc(X + 1, Y + 1, 30, 30, 0, 360);
        fl_arc(X + 2, Y + 2, 28, 28, 0, 360);
    };
    auto glyph = [&](const char* text, Fl_Font font, Fl_Color c) {
        fl_color(c);
        fl_font(font, 24);
        fl_draw(text, X, Y + 1, 32, 32, FL_ALIGN_CENTER, nullptr, 0);
    };
    switch (icon_) {
    case BoxIcon::Plain:
        break;
    case BoxIcon::Exclamation:
        disc(0xFFFF0000);
        glyph("!", FL_HELVETICA_BOLD, colour::Text);
        break;
    case BoxIcon::Information:
        disc(colour::Window);
        glyph("i", FL_TIMES_BOLD, 0x0000FF00);
        break;
    case BoxIcon::Question:
        disc(colour::Window);
        glyph("?", FL_TIMES_BOLD, 0x0000FF00);
        break;
    case BoxIcon::Hand:
        disc(0xFF000000);
        fl_color(colour::Window);
        fl_line_style(FL_SOLID, 4);
        fl_line(X + 10, Y + 10, X + 21, Y + 21);
        fl_line(X + 21, Y + 10, X + 10, Y + 21);
        fl_line_style(0);
        break;
    }
}

}  // namespace ui::desktop
