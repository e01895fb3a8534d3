/*
 * Holds a line of text and its look; each setter asks for a redraw, because the view's last
 * drawing still shows the old value.
 */
#include "zqecg/display/toolkit/Label.h"

#include <algorithm>

#include "zqecg/display/toolkit/TextMetrics.h"

namespace zq::ui {

void Label::setText(std::string text) {
    text_ = std::move(text);
    setNeedsDisplay();
}

void Label::setFont(Font font) {
    font_ = font;
    setNeedsDisplay();
}

void Label::setTextColor(Color color) {
    textColor_ = color;
    setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment a) {
    alignment_ = a;
    setNeedsDisplay();
}

Rect Label::textRectForBounds(Rect b, int) const {
    const double w = std::min(measureTextWidth(text_, font_), b.width);
    // At size 17 a line is 20.4 high, cut to 15 in a box of that height.
    const double h = std::min(font_.size * 1.2, b.height);
    return {b.x, b.y, w, h};
}

void Label::drawRect(Canvas& c, Rect) {
    if (text_.empty()) return;
    c.setColor(textColor_);
    c.drawText(text_, bounds(), font_, alignment_);
}

}  // namespace zq::ui
