/*
 * Builds a closed rectangle outline, square or rounded, out of the canvas's own moveTo, lineTo and
 * closePath, leaving the stroke or fill to the caller.
 */
#include "zqecg/display/toolkit/Canvas.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zq::ui {

void Canvas::addRect(const Rect& r, double radius) {
    // Half the shorter side is the limit: a 100 x 20 rectangle asked for radius 15 gets 10, so
    // opposite arcs meet without overlapping.
    radius = std::min({radius, r.width / 2, r.height / 2});
    if (radius <= 0) {
        moveTo({r.x, r.y});
        lineTo({r.maxX(), r.y});
        lineTo({r.maxX(), r.maxY()});
        lineTo({r.x, r.maxY()});
        closePath();
        return;
    }
    // Quarter circles as short segments: the canvas knows straight lines only.
    constexpr int kSteps = 8;
    const Point centres[4] = {{r.maxX() - radius, r.y + radius},
                              {r.maxX() - radius, r.maxY() - radius},
                              {r.x + radius, r.maxY() - radius},
                              {r.x + radius, r.y + radius}};
    bool first = true;
    for (int corner = 0; corner < 4; ++corner) {
        // Corner 0 starts at -90 degrees, the top of its circle, and turns clockwise on screen
        // because y runs downwards; the lineTo into the next corner draws the straight edge.
        const double start = -std::numbers::pi / 2 + corner * std::numbers::pi / 2;
        for (int i = 0; i <= kSteps; ++i) {
            const double a = start + (std::numbers::pi / 2) * i / kSteps;
            const Point p{centres[corner].x + radius * std::cos(a), centres[corner].y + radius * std::sin(a)};
            if (first) moveTo(p);
            else lineTo(p);
            first = false;
        }
    }
    closePath();
}

}  // namespace zq::ui
