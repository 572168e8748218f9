/*
 * Draws small icon pictures in code and hands them out as text. A caller asks Picture for a name,
 * which looks it up in the table behind Drawings and runs the drawing function found there. That
 * function paints shapes on a fresh local Canvas, later shapes covering earlier ones, and returns
 * the grid as a string through art. The order of the calls inside a drawing is therefore part of
 * the picture. Monochrome works afterwards on such a string and needs no Canvas.
 */
#include "tools/demogen/pictures.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

namespace demogen {

// Colours of the 16-colour palette by their pixel-art digit.
namespace {
// Canvas stores these characters unchanged and art copies them out, so each value must stay the
// digit that the art notation uses for that colour.
constexpr char Black = '0', DarkRed = '1', DarkGreen = '2', Olive = '3', Navy = '4',
               Purple = '5', Teal = '6', Silver = '7', Grey = '8', Red = '9', Green = 'A',
               Yellow = 'B', Blue = 'C', Magenta = 'D', Cyan = 'E', White = 'F',
               Clear = '.';
}  // namespace

Canvas::Canvas() { std::memset(px_, Clear, sizeof px_); }

// The shape methods and the drawings write through here, so this one test guards px_ against
// writes outside the array. Clear is stored like a colour, which lets a drawing erase what lies
// beneath.
void Canvas::set(int x, int y, char c) {
    if (x >= 0 && x < 32 && y >= 0 && y < 32) px_[y][x] = c;
}

// A position off the canvas reads as Clear, so a caller cannot tell it from an unpainted pixel.
char Canvas::at(int x, int y) const {
    return x >= 0 && x < 32 && y >= 0 && y < 32 ? px_[y][x] : Clear;
}

// Nothing is drawn when x0 > x1 or y0 > y1; the corners are not swapped.
void Canvas::fill(int x0, int y0, int x1, int y1, char c) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) set(x, y, c);
}

// The outline lies on the corner coordinates themselves, so it replaces the outermost pixels of a
// fill with the same corners. Call it after that fill, or the fill wipes it out.
void Canvas::frame(int x0, int y0, int x1, int y1, char c) {
    for (int x = x0; x <= x1; ++x) {
        set(x, y0, c);
        set(x, y1, c);
    }
    for (int y = y0; y <= y1; ++y) {
        set(x0, y, c);
        set(x1, y, c);
    }
}

// Bresenham's algorithm, for any direction and with both end points drawn. From (0,0) to (3,1) it
// sets (0,0), (1,0), (2,1) and (3,1). The pen is a square that grows right and down from each
// point, so a line of width 2 at x = 15 covers columns 15 and 16.
void Canvas::line(int x0, int y0, int x1, int y1, char c, int width) {
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        for (int wy = 0; wy < width; ++wy)
            for (int wx = 0; wx < width; ++wx) set(x0 + wx, y0 + wy, c);
        if (x0 == x1 && y0 == y1) break;
        // Both tests below must use the error from before this step. That is how x and y can move
        // in the same round, giving a diagonal step.
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

// The centre may lie between pixels: 15.5 is the middle of the 32-pixel canvas. Pixels exactly at
// distance r belong to the disc, so a disc at (9,24) with r = 4 spans columns 5 to 13 in row 24.
void Canvas::disc(double cx, double cy, double r, char c) {
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const double ddx = x - cx, ddy = y - cy;
            if (ddx * ddx + ddy * ddy <= r * r) set(x, y, c);
        }
}

// The band grows inwards from r, so a ring with the centre and radius of a disc outlines it
// without making it larger. Testing the distance of each pixel leaves no gaps in the band.
void Canvas::ring(double cx, double cy, double r, double thickness, char c) {
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
            if (d <= r && d > r - thickness) set(x, y, c);
        }
}

void Canvas::recolour(char from, char to) {
    for (auto& row : px_)
        for (char& c : row)
            if (c == from) c = to;
}

std::string Canvas::art() const {
    std::string out;
    for (const auto& row : px_) {
        // The rows of px_ have no terminating zero, so the length must be given. The result has 32
        // * 33 = 1056 characters.
        out.append(row, 32);
        out += '\n';
    }
    return out;
}

namespace {

// Digits of a 3x5 font, for displays and faces.
void Digit(Canvas& c, int x, int y, int d, char colour) {
    // Each string holds five rows of three pixels, top row first. For the digit 4, index 7 is '1'
    // and lands at x + 1, y + 2, in the crossbar. d must be 0 to 9, since it indexes the table
    // directly.
    static const char* const font[10] = {"111101101101111", "010110010010111", "111001111100111",
                                         "111001111001111", "101101111001001", "111100111001111",
                                         "111100111101111", "111001010010010", "111101111101111",
                                         "111101111001111"};
    for (int i = 0; i < 15; ++i)
        if (font[d][i] == '1') c.set(x + i % 3, y + i / 3, colour);
}

std::string Notepad() {
    Canvas c;
    c.fill(6, 4, 25, 29, White);
    c.frame(6, 4, 25, 29, Black);
    c.line(26, 5, 26, 30, Grey);
    c.line(7, 30, 26, 30, Grey);
    for (int y = 9; y <= 27; y += 3) c.line(8, y, 23, y, Blue);
    c.line(10, 6, 10, 28, Red);
    // Six clips at x = 8, 11, up to 23, reaching from row 2 to row 5 so that they straddle the
    // sheet's top edge at row 4.
    for (int x = 8; x <= 23; x += 3) {
        c.fill(x, 2, x + 1, 5, Grey);
        c.set(x, 2, Black);
        c.set(x + 1, 5, Black);
    }
    return c.art();
}

std::string Write() {
    Canvas c;
    c.fill(4, 3, 21, 28, White);
    c.frame(4, 3, 21, 28, Black);
    // A large blue "W".
    c.line(6, 7, 8, 14, Navy, 2);
    c.line(9, 14, 11, 9, Navy, 2);
    c.line(11, 9, 13, 14, Navy, 2);
    c.line(14, 14, 16, 7, Navy, 2);
    for (int y = 18; y <= 26; y += 2) c.line(7, y, 18, y, Grey);
    // The quill.
    c.line(28, 1, 17, 22, Yellow, 3);
    c.line(29, 2, 19, 21, Olive);
    c.line(17, 22, 15, 26, Black, 2);
    return c.art();
}

std::string Paint() {
    Canvas c;
    c.disc(15, 17, 13, Yellow);
    c.ring(15, 17, 13, 1.2, Olive);
    // Painting with Clear punches a hole through the yellow palette, so this must follow the
    // palette's disc. The ring after it covers the rim of the hole.
    c.disc(20, 23, 3, Clear);
    c.ring(20, 23, 3.6, 1.0, Olive);
    c.disc(9, 12, 2.6, Red);
    c.disc(15, 9, 2.6, Green);
    c.disc(21, 11, 2.6, Blue);
    c.disc(8, 19, 2.6, Magenta);
    c.disc(12, 25, 2.4, Cyan);
    // The brush across the palette.
    c.line(30, 0, 19, 15, DarkRed, 2);
    c.line(19, 15, 16, 19, Silver, 2);
    c.line(16, 19, 14, 22, Black, 2);
    return c.art();
}

std::string Calculator() {
    Canvas c;
    c.fill(7, 2, 24, 29, Silver);
    c.frame(7, 2, 24, 29, Black);
    c.line(8, 28, 23, 28, Grey);
    c.line(23, 3, 23, 28, Grey);
    c.fill(9, 4, 22, 10, DarkGreen);
    c.frame(9, 4, 22, 10, Black);
    // The display reads 42. Its frame leaves rows 5 to 9 free, exactly the height of a digit.
    Digit(c, 14, 5, 4, Green);
    Digit(c, 18, 5, 2, Green);
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            // Keys are three pixels wide at a spacing of four, so the columns start at 9, 13, 17
            // and 21 and the rows at 13, 17, 21 and 25.
            const int x = 9 + col * 4, y = 13 + row * 4;
            const char key = col == 3 ? Red : (row == 3 && col == 2 ? Blue : White);
            c.fill(x, y, x + 2, y + 2, key);
            c.set(x + 2, y + 2, Grey);
        }
    return c.art();
}

std::string Clock() {
    Canvas c;
    c.disc(15.5, 15.5, 14.5, White);
    c.ring(15.5, 15.5, 14.5, 2.2, Navy);
    for (int i = 0; i < 12; ++i) {
        // Hour marks run clockwise from twelve: sine gives x and the negated cosine y, as y grows
        // downwards. The radius of 10.5 keeps them inside the navy rim, whose inner edge is at
        // 14.5 - 2.2 = 12.3.
        const double a = i * M_PI / 6;
        const int x = static_cast<int>(std::lround(15.5 + std::sin(a) * 10.5));
        const int y = static_cast<int>(std::lround(15.5 - std::cos(a) * 10.5));
        c.set(x, y, Black);
        if (i % 3 == 0) c.set(x + (i == 9 ? 1 : 0), y + (i == 0 ? 1 : 0), Black);
    }
    c.line(15, 15, 15, 7, Black, 2);   // minute hand at twelve
    c.line(15, 15, 21, 18, Black, 2);  // hour hand near four
    c.line(16, 16, 9, 24, Red);        // seconds
    c.disc(15.5, 15.5, 1.5, Red);
    return c.art();
}

std::string Cardfile() {
    Canvas c;
    // Counts down so that the rear card, at (11,12), is drawn first and the front one, at (3,4),
    // covers the others.
    for (int i = 2; i >= 0; --i) {
        const int x = 3 + i * 4, y = 4 + i * 4;
        c.fill(x, y, x + 19, y + 14, White);
        c.frame(x, y, x + 19, y + 14, Black);
        c.line(x + 1, y + 3, x + 18, y + 3, Black);
    }
    for (int y = 10; y <= 16; y += 3) c.line(5, y, 19, y, Black);
    return c.art();
}

std::string Terminal() {
    Canvas c;
    c.fill(3, 3, 28, 22, Black);
    c.fill(6, 6, 25, 19, White);
    c.frame(6, 6, 25, 19, Black);
    // A prompt: ">_".
    c.line(9, 9, 12, 12, Black, 1);
    c.line(12, 12, 9, 15, Black, 1);
    c.line(14, 15, 19, 15, Black, 1);
    c.fill(12, 23, 19, 25, Black);
    c.fill(7, 26, 24, 28, Black);
    c.fill(8, 27, 23, 27, White);
    return c.art();
}

std::string Mines() {
    Canvas c;
    c.fill(1, 1, 30, 30, Silver);
    c.line(1, 1, 30, 1, White, 2);
    c.line(1, 1, 1, 30, White, 2);
    c.line(2, 30, 30, 30, Grey);
    c.line(30, 2, 30, 30, Grey);
    c.line(15, 4, 15, 27, Black, 2);
    c.line(4, 15, 27, 15, Black, 2);
    c.line(8, 8, 23, 23, Black, 2);
    c.line(23, 8, 8, 23, Black, 2);
    // Covers the crossing of the spikes, leaving only their ends visible; the white glint has to
    // come after it.
    c.disc(15.5, 15.5, 8, Black);
    c.fill(11, 11, 13, 13, White);
    return c.art();
}

std::string Cards() {
    Canvas c;
    c.fill(7, 2, 26, 29, White);
    c.frame(7, 2, 26, 29, Black);
    // Clearing the four corner pixels rounds the card.
    c.set(7, 2, Clear);
    c.set(26, 2, Clear);
    c.set(7, 29, Clear);
    c.set(26, 29, Clear);
    // A red heart.
    c.disc(13.5, 13, 3.6, Red);
    c.disc(19.5, 13, 3.6, Red);
    for (int y = 14; y <= 22; ++y) c.line(10 + (y - 14), y, 23 - (y - 14), y, Red);
    // "A" in the corner.
    c.line(9, 9, 11, 4, Black);
    c.line(11, 4, 13, 9, Black);
    c.line(10, 7, 12, 7, Black);
    return c.art();
}

std::string Snake() {
    Canvas c;
    // An S of a thick white body with a black outline, head at the top right.
    auto body = [&](char colour, int w, int o) {
        const int pts[][2] = {{24, 6}, {12, 6}, {7, 11}, {12, 15}, {20, 15},
                              {24, 20}, {19, 25}, {6, 25}};
        for (size_t i = 0; i + 1 < sizeof pts / sizeof pts[0]; ++i)
            c.line(pts[i][0] + o, pts[i][1] + o, pts[i + 1][0] + o, pts[i + 1][1] + o, colour, w);
    };
    // The whole black pass comes before the white one, as drawing them segment by segment would
    // leave black seams at the joints. At x = 24 black covers 23 to 28 and white 24 to 27, so one
    // pixel of outline remains on either side.
    body(Black, 6, -1);
    body(White, 4, 0);
    c.line(1, 25, 5, 25, Black, 2);  // the tail tip
    c.disc(27, 7.5, 3.5, Black);     // the head
    c.set(27, 6, White);
    c.line(30, 9, 31, 10, Red);      // the tongue
    return c.art();
}

std::string FileManager() {
    Canvas c;
    c.fill(6, 2, 25, 29, Olive);
    c.frame(6, 2, 25, 29, Black);
    for (int d = 0; d < 3; ++d) {
        const int y = 4 + d * 8;
        c.fill(8, y, 23, y + 6, Yellow);
        c.frame(8, y, 23, y + 6, Black);
        // The silver strip covers only the middle of the upper row, so black remains at both ends
        // and below it as the handle's edge.
        c.fill(13, y + 2, 18, y + 3, Black);
        c.fill(14, y + 2, 17, y + 2, Silver);
    }
    return c.art();
}

std::string ControlPanel() {
    Canvas c;
    c.fill(2, 5, 29, 26, Silver);
    c.frame(2, 5, 29, 26, Black);
    c.line(3, 25, 28, 25, Grey);
    c.line(28, 6, 28, 25, Grey);
    const char knobs[3] = {Red, Green, Blue};
    const int levels[3] = {10, 17, 13};
    for (int i = 0; i < 3; ++i) {
        const int x = 8 + i * 8;
        c.line(x, 8, x, 23, Black);
        // A knob is five by three pixels, and its frame takes all but three of them. The colour
        // shows only in the middle row, from x - 1 to x + 1.
        c.fill(x - 2, levels[i], x + 2, levels[i] + 2, knobs[i]);
        c.frame(x - 2, levels[i], x + 2, levels[i] + 2, Black);
    }
    return c.art();
}

// The shell's own picture: a yellow folder with a blue window on it.
std::string Shell() {
    Canvas c;
    c.fill(2, 8, 12, 10, Yellow);
    c.frame(2, 7, 12, 10, Black);
    c.fill(2, 10, 29, 27, Yellow);
    c.frame(2, 10, 29, 27, Black);
    c.line(3, 26, 28, 26, Olive);
    c.fill(10, 3, 27, 20, White);
    c.frame(10, 3, 27, 20, Black);
    c.fill(11, 4, 26, 6, Navy);
    c.fill(12, 9, 15, 12, Red);
    c.fill(18, 9, 21, 12, Green);
    c.fill(12, 15, 15, 18, Blue);
    c.fill(18, 15, 21, 18, Magenta);
    // The folder's front is painted last, over the lower part of the window, so that the window
    // seems to stand inside the folder.
    c.fill(2, 18, 29, 27, Yellow);
    c.frame(2, 18, 29, 27, Black);
    return c.art();
}

// The generic item: an empty program window.
std::string GenericItem() {
    Canvas c;
    c.fill(3, 5, 28, 26, White);
    c.frame(3, 5, 28, 26, Black);
    c.fill(4, 6, 27, 9, Navy);
    c.fill(5, 7, 7, 8, Silver);
    c.fill(24, 7, 26, 8, Silver);
    c.line(4, 10, 27, 10, Black);
    c.line(29, 6, 29, 27, Grey);
    c.line(4, 27, 29, 27, Grey);
    return c.art();
}

// Pictures of the Tumbrel icon file.
std::string Star() {
    Canvas c;
    const double cx = 15.5, cy = 16.5;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Turned by a quarter circle so that angle 0 points straight up, where the first tip
            // belongs.
            const double a = std::atan2(y - cy, x - cx) + M_PI / 2;
            const double r = std::hypot(x - cx, y - cy);
            // Position within one of five equal sectors, from 0 up to 1. Adding 10 pi keeps fmod's
            // argument positive, and being 25 whole sectors it does not shift the result.
            const double k = std::fmod(a + 10 * M_PI, 2 * M_PI / 5) / (2 * M_PI / 5);
            // The outline's radius falls from 14 at a tip (k = 0) to 6 in a notch (k = 0.5) and
            // rises again to the next tip.
            const double edge = 6 + 8 * std::fabs(1 - 2 * k);
            if (r <= edge) c.set(x, y, r > edge - 1.3 ? Olive : Yellow);
        }
    return c.art();
}

std::string House() {
    Canvas c;
    // The roof widens by one pixel on each side per row, from columns 14 to 16 in row 3 to columns
    // 3 to 27 in row 14. The wall then covers the middle of the last row and leaves the eaves.
    for (int y = 3; y <= 14; ++y) c.line(15 - (y - 3) - 1, y, 16 + (y - 3), y, Red);
    c.fill(6, 14, 25, 28, White);
    c.frame(6, 14, 25, 28, Black);
    c.fill(13, 20, 18, 28, DarkRed);
    c.fill(8, 17, 11, 20, Cyan);
    c.frame(8, 17, 11, 20, Black);
    c.fill(20, 17, 23, 20, Cyan);
    c.frame(20, 17, 23, 20, Black);
    c.fill(21, 4, 23, 9, Grey);
    return c.art();
}

std::string Floppy() {
    Canvas c;
    c.fill(4, 3, 27, 28, Navy);
    c.frame(4, 3, 27, 28, Black);
    c.set(27, 3, Clear);
    c.fill(9, 3, 22, 11, Silver);
    c.fill(17, 5, 19, 9, Navy);
    c.fill(8, 16, 23, 28, White);
    for (int y = 19; y <= 25; y += 3) c.line(10, y, 21, y, Blue);
    return c.art();
}

std::string Globe() {
    Canvas c;
    c.disc(15.5, 15.5, 13.5, White);
    c.ring(15.5, 15.5, 13.5, 1.5, Black);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const double dx = x - 15.5, dy = y - 15.5;
            if (dx * dx + dy * dy > 12 * 12) continue;
            // Keeps pixels near an ellipse with half axes 6 and 12, which forms the curved
            // meridians. The tolerance sets their thickness: in row 16, columns 21 and 22 pass on
            // the right side, while 20 and 23 do not.
            if (std::fabs(dx * dx / 36.0 + dy * dy / 144.0 - 1) < 0.18) c.set(x, y, Black);
        }
    c.line(3, 15, 28, 15, Black);
    c.line(15, 3, 15, 28, Black);
    c.line(5, 9, 26, 9, Black);
    c.line(5, 22, 26, 22, Black);
    return c.art();
}

std::string Note() {
    Canvas c;
    c.disc(9, 24, 4, Black);
    c.disc(23, 21, 4, Black);
    c.line(12, 24, 12, 5, Black, 2);
    c.line(26, 21, 26, 3, Black, 2);
    c.line(12, 5, 27, 2, Black, 3);
    c.line(12, 9, 27, 6, Black, 2);
    return c.art();
}

std::string Key() {
    Canvas c;
    c.ring(9, 16, 7, 3, Yellow);
    // Recolours the outer edge of the yellow band, so it must come second. The middle of the bow
    // is never painted and stays transparent.
    c.ring(9, 16, 7.5, 1, Olive);
    c.fill(15, 15, 29, 17, Yellow);
    c.line(15, 18, 29, 18, Olive);
    c.fill(24, 18, 25, 22, Yellow);
    c.fill(28, 18, 29, 21, Yellow);
    return c.art();
}

// Built once, on the first call. It holds functions rather than finished art, so a picture is
// drawn only when asked for. A new entry here is enough for PictureNames and Picture to know it.
const std::map<std::string, std::function<std::string()>>& Drawings() {
    static const std::map<std::string, std::function<std::string()>> drawings = {
        {"notepad", Notepad},   {"write", Write},       {"paint", Paint},
        {"calc", Calculator},   {"clock", Clock},       {"cardfile", Cardfile},
        {"terminal", Terminal}, {"mines", Mines},       {"cards", Cards},
        {"snake", Snake},       {"fileman", FileManager}, {"control", ControlPanel},
        {"shell", Shell},       {"generic", GenericItem}, {"star", Star},
        {"house", House},       {"floppy", Floppy},     {"globe", Globe},
        {"note", Note},         {"key", Key},
    };
    return drawings;
}

}  // namespace

// Names come in the map's sorted order, not in the order of the table's text. The list is made
// once, and the reference stays valid until the program's static objects are destroyed.
const std::vector<std::string>& PictureNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& entry : Drawings()) n.push_back(entry.first);
        return n;
    }();
    return names;
}

// The drawing function runs again on each call; nothing is cached.
std::string Picture(const std::string& name) {
    const auto& drawings = Drawings();
    const auto found = drawings.find(name);
    return found == drawings.end() ? std::string() : found->second();
}

// Works character by character and keeps line ends and transparent pixels, so size and outline
// stay the same and an empty string stays empty. Shapes can merge when their colours fall on the
// same side: silver on yellow becomes plain white.
std::string Monochrome(const std::string& art) {
    std::string out = art;
    for (char& c : out) {
        switch (c) {
            case Silver: case Yellow: case Green: case Cyan: case White: case Magenta:
                c = White;
                break;
            case '\n': case Clear:
                break;
            // Red, Blue and Grey count as dark here, so the blue rules of the notepad remain
            // visible as black on white.
            default:
                c = Black;
        }
    }
    return out;
}

}  // namespace demogen
