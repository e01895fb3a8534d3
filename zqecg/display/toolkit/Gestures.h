#pragma once
// Touch input as method calls: a host (or a test) that recognises a tap, a pan or a pinch
// delivers it to the recognizer attached to a view, which calls its action at once.
// Locations are kept in the attached view's coordinates.
#include <array>
#include <functional>

#include "zqecg/display/toolkit/Geometry.h"

namespace zq::ui {

class View;

enum class GestureState { Possible, Began, Changed, Ended, Cancelled };

class GestureRecognizer {
public:
    using Action = std::function<void(GestureRecognizer&)>;
    explicit GestureRecognizer(Action action) : action_(std::move(action)) {}
    virtual ~GestureRecognizer() = default;

    View* view() const { return view_; }
    GestureState state() const { return state_; }

protected:
    void fire(GestureState state);

private:
    friend class View;
    View* view_ = nullptr;
    GestureState state_ = GestureState::Possible;
    Action action_;
};

class TapGestureRecognizer final : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    // A tap at location (in the attached view).
    void deliverTap(Point location);
    Point locationInView(const View* view) const;

private:
    Point location_;
};

class PanGestureRecognizer final : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    // The finger moved by delta since the last delivery; the translation adds it up until the
    // action resets it.
    void deliverPan(Point delta, GestureState state = GestureState::Changed);
    Point translationInView(const View*) const { return translation_; }
    void setTranslation(Point t, const View*) { translation_ = t; }

private:
    Point translation_;
};

class PinchGestureRecognizer final : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    // Two fingers at a and b (attached view), the pinch scale so far.
    void deliverPinch(GestureState state, Point a, Point b, double scale);
    int numberOfTouches() const { return 2; }
    Point locationOfTouch(int index, const View* view) const;
    double scale() const { return scale_; }

private:
    std::array<Point, 2> touches_{};
    double scale_ = 1;
};

}  // namespace zq::ui
