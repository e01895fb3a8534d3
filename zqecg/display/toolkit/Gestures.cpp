/*
 * Stores what the host delivers first and runs the action second, so the action already reads the
 * new state, location, translation or scale from the recognizer it is given.
 */
#include "zqecg/display/toolkit/Gestures.h"

#include "zqecg/display/toolkit/View.h"

namespace zq::ui {

void GestureRecognizer::fire(GestureState state) {
    state_ = state;
    if (action_) action_(*this);
}

void TapGestureRecognizer::deliverTap(Point location) {
    location_ = location;
    fire(GestureState::Ended);
}

Point TapGestureRecognizer::locationInView(const View* v) const {
    return view() ? view()->convertPoint(location_, v) : location_;
}

void PanGestureRecognizer::deliverPan(Point delta, GestureState state) {
    // Without a setTranslation in between, deliveries of 3 and 4 read as 7.
    translation_.x += delta.x;
    translation_.y += delta.y;
    fire(state);
}

void PinchGestureRecognizer::deliverPinch(GestureState state, Point a, Point b, double scale) {
    touches_ = {a, b};
    scale_ = scale;
    fire(state);
}

Point PinchGestureRecognizer::locationOfTouch(int index, const View* v) const {
    // An index other than 0 gives the second finger, so the array is never read out of range.
    const Point p = touches_[index == 0 ? 0 : 1];
    return view() ? view()->convertPoint(p, v) : p;
}

}  // namespace zq::ui
