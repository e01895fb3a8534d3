/*
 * Scrolls by moving the bounds origin; only the user's path is clamped, so code may set an offset
 * outside the content.
 */
#include "zqecg/display/toolkit/ScrollView.h"

#include <algorithm>

namespace zq::ui {

void ScrollView::setContentOffset(Point offset) {
    // Also ends the loop when two views' didScroll handlers set each other's offset.
    if (offset == contentOffset()) return;
    setBoundsOrigin(offset);
    if (didScroll) didScroll(*this);
}

void ScrollView::userScrollTo(Point offset) {
    // Content 300 wide in a 320 wide view gives 0, not -20, which would be an invalid upper limit
    // for clamp.
    const double maxX = std::max(0.0, contentSize_.width - frameWidth());
    const double maxY = std::max(0.0, contentSize_.height - frameHeight());
    setContentOffset({std::clamp(offset.x, 0.0, maxX), std::clamp(offset.y, 0.0, maxY)});
}

}  // namespace zq::ui
