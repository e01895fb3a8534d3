#pragma once
// DrawingView: a view whose drawRect is a function (overlays, and hosts that draw a little of
// their own without a class).
#include <functional>

#include "zqecg/display/toolkit/View.h"

namespace zq::ui {

class DrawingView : public View {
public:
    using Draw = std::function<void(Canvas& canvas, Rect rect)>;
    DrawingView(Rect frame, Draw draw) : View(frame), draw_(std::move(draw)) {}

protected:
    void drawRect(Canvas& canvas, Rect rect) override {
        if (draw_) draw_(canvas, rect);
    }

private:
    Draw draw_;
};

}  // namespace zq::ui
