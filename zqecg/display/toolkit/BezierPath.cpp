/*
 * Replays the stored moves and lines onto a canvas, in order; stroke sets the line width first.
 */
#include "zqecg/display/toolkit/BezierPath.h"

namespace zq::ui {

void BezierPath::addTo(Canvas& canvas) const {
    for (const auto& e : elements_) {
        if (e.move) canvas.moveTo(e.p);
        else canvas.lineTo(e.p);
    }
}

void BezierPath::stroke(Canvas& canvas) const {
    canvas.setLineWidth(lineWidth_);
    addTo(canvas);
    canvas.stroke();
}

}  // namespace zq::ui
