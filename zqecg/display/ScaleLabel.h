#pragma once
// The speed and gain labels both ECG views show in their top corners: centred 14-point text in
// the label's colour, framed by a one-point border of the same colour.
#include <memory>

#include "zqecg/display/toolkit/Label.h"

namespace zq {

inline std::shared_ptr<ui::Label> makeScaleLabel(ui::Rect frame, const char* text, ui::Color color) {
    auto l = std::make_shared<ui::Label>(frame);
    l->setText(text);
    l->setFont(ui::Font::systemFontOfSize(14));
    l->setTextAlignment(ui::TextAlignment::Center);
    l->setTextColor(color);
    l->layer().borderColor = color;
    l->layer().borderWidth = 1;
    return l;
}

}  // namespace zq
