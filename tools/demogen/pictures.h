// The pictures of the demo installation's programs, drawn as 32x32 pixel art in the
// notation of platform/resources.h ('0'-'F' colours of the standard 16-colour palette,
// '.' transparent).
#pragma once

#include <string>
#include <vector>

namespace demogen {

// A drawing surface of 32x32 pixel-art characters; coordinates outside are ignored.
class Canvas {
public:
    Canvas();
    void set(int x, int y, char c);
    char at(int x, int y) const;
    void fill(int x0, int y0, int x1, int y1, char c);   // inclusive corners
    void frame(int x0, int y0, int x1, int y1, char c);  // outline of a rectangle
    void line(int x0, int y0, int x1, int y1, char c, int width = 1);
    void disc(double cx, double cy, double r, char c);
    void ring(double cx, double cy, double r, double thickness, char c);
    // Replaces every pixel of colour from by to.
    void recolour(char from, char to);
    // The art: 32 lines of 32 characters, each ended by '\n'.
    std::string art() const;

private:
    char px_[32][32];
};

// The names of every picture, and the picture of a name (empty for an unknown name).
const std::vector<std::string>& PictureNames();
std::string Picture(const std::string& name);

// A picture reduced to black, white and transparent for a monochrome image: bright
// colours become white, dark ones black.
std::string Monochrome(const std::string& art);

}  // namespace demogen
