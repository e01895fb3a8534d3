#pragma once
// Canvas: what the views draw with. A current path of straight segments (moveTo / lineTo),
// stroked or filled in the current colour and line width; text in a rectangle; images; linear
// gradients; and the transform and clip stack that drawing a view tree needs.
//
// stroke() and fill() consume the current path. A canvas is used by one thread at a time.
#include <string>
#include <string_view>
#include <vector>

#include "zqecg/display/toolkit/Geometry.h"

namespace zq::ui {

class Image;

struct GradientStop {
    double location = 0;
    Color color;
    friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

class Canvas {
public:
    Canvas() = default;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    virtual ~Canvas() = default;

    virtual void save() = 0;
    virtual void restore() = 0;
    virtual void translate(double dx, double dy) = 0;
    // Intersects the clip with the rectangle (rounded by radius when it is above 0).
    virtual void clipRect(const Rect& rect, double radius = 0) = 0;

    virtual void setColor(const Color& color) = 0;
    virtual void setLineWidth(double width) = 0;
    virtual void setLineCap(LineCap cap) = 0;
    virtual void moveTo(Point p) = 0;
    virtual void lineTo(Point p) = 0;
    virtual void closePath() = 0;
    virtual void stroke() = 0;
    virtual void fill() = 0;

    // One line of text in the current colour, vertically centred in rect, aligned in it.
    virtual void drawText(std::string_view text, const Rect& rect, const Font& font, TextAlignment alignment) = 0;
    // Width of the text on one line.
    virtual double textWidth(std::string_view text, const Font& font) = 0;
    virtual void drawImage(const Image& image, const Rect& rect) = 0;
    // Fills rect with a linear gradient from start to end (unit coordinates of rect).
    virtual void fillLinearGradient(const Rect& rect, Point start, Point end, const std::vector<GradientStop>& stops) = 0;

    // Adds a rectangle (rounded by radius when it is above 0) to the current path.
    void addRect(const Rect& rect, double radius = 0);
};

}  // namespace zq::ui
