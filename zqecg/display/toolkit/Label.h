#pragma once
// Label: one line of text in a view, in its font, colour and alignment.
#include <string>

#include "zqecg/display/toolkit/View.h"

namespace zq::ui {

class Label : public View {
public:
    using View::View;

    void setText(std::string text);
    const std::string& text() const { return text_; }
    void setFont(Font font);
    const Font& font() const { return font_; }
    void setTextColor(Color color);
    const Color& textColor() const { return textColor_; }
    void setTextAlignment(TextAlignment a);
    TextAlignment textAlignment() const { return alignment_; }

    // The rectangle the text takes inside bounds, on at most lines lines (0: any number; the
    // label draws one line): the text's one-line width, limited to the bounds width, and one
    // line's height (1.2 em), limited to the bounds height.
    Rect textRectForBounds(Rect bounds, int lines) const;

protected:
    void drawRect(Canvas& canvas, Rect rect) override;

private:
    std::string text_;
    Font font_ = Font::systemFontOfSize(17);
    Color textColor_ = Color::black();
    TextAlignment alignment_ = TextAlignment::Left;
};

}  // namespace zq::ui
