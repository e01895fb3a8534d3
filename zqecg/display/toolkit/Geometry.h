#pragma once
// Points, sizes, rectangles, colours and fonts of the view toolkit. Coordinates are points,
// origin top left, y downwards.
#include <string>

namespace zq::ui {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Components 0..1.
struct Color {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 1;

    static Color rgb255(int r, int g, int b, double a = 1) { return {r / 255.0, g / 255.0, b / 255.0, a}; }
    static Color black() { return {0, 0, 0, 1}; }
    static Color white() { return {1, 1, 1, 1}; }
    static Color red() { return {1, 0, 0, 1}; }
    static Color clear() { return {0, 0, 0, 0}; }
    // The grouped-table background of the light appearance.
    static Color groupTableViewBackground() { return rgb255(242, 242, 247); }
    friend bool operator==(const Color&, const Color&) = default;
};

// The system font at a size in points.
struct Font {
    double size = 17;
    bool bold = false;
    static Font systemFontOfSize(double size) { return {size, false}; }
    friend bool operator==(const Font&, const Font&) = default;
};

enum class TextAlignment { Left, Center, Right };
enum class LineCap { Butt, Round, Square };

}  // namespace zq::ui
