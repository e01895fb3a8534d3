#pragma once
// BezierPath: a path of straight segments with its line width, stroked in the canvas's current
// colour (the drawing the ECG paper needs), or handed to a shape layer as its path.
#include <vector>

#include "zqecg/display/toolkit/Canvas.h"

namespace zq::ui {

class BezierPath {
public:
    struct Element {
        bool move = true;  // false: a line from the previous point
        Point p;
        friend bool operator==(const Element&, const Element&) = default;
    };

    void moveToPoint(Point p) { elements_.push_back({true, p}); }
    void addLineToPoint(Point p) { elements_.push_back({false, p}); }
    void setLineWidth(double w) { lineWidth_ = w; }
    double lineWidth() const { return lineWidth_; }
    bool empty() const { return elements_.empty(); }
    const std::vector<Element>& elements() const { return elements_; }

    // Adds the path to the canvas's current path (no stroke).
    void addTo(Canvas& canvas) const;
    // Strokes the path with its line width in the canvas's current colour.
    void stroke(Canvas& canvas) const;

private:
    std::vector<Element> elements_;
    double lineWidth_ = 1;
};

}  // namespace zq::ui
