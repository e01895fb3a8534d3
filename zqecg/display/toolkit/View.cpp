/*
 * Keeps a tree of rectangles, lays it out, finds the view under a point and draws it. A size
 * change marks the view for redraw and applies the constraints it holds, which may resize subviews
 * and so carry on down the tree. Drawing also walks down: each view replays its recorded drawing,
 * then its layers, then its subviews. Coordinates step between a view and its superview by the
 * frame origin minus the bounds origin, and conversion, hit testing and rendering must all use
 * that same rule.
 */
#include "zqecg/display/toolkit/View.h"

#include <algorithm>

namespace zq::ui {

View::View(Rect frame) : frame_(frame) { layer_.frame = {0, 0, frame.width, frame.height}; }

View::~View() {
    // Subviews may outlive this view through other owners, so their plain back pointers must be
    // cleared here.
    for (auto& v : subviews_) v->superview_ = nullptr;
}

void View::setFrame(Rect frame) {
    const bool resized = frame.width != frame_.width || frame.height != frame_.height;
    frame_ = frame;
    layer_.frame = {0, 0, frame.width, frame.height};
    // A move alone needs neither a redraw nor a layout: the recorded drawing is in the view's own
    // coordinates and constraints depend only on the size.
    if (resized) {
        setNeedsDisplay();
        layoutIfNeeded();
    }
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view || view.get() == this) return;
    auto keep = view;  // survives leaving its old superview
    // Leaving the old superview also drops the constraints it held for this view. Adding a view
    // again to the same superview therefore moves it to the front and loses its constraints there.
    view->removeFromSuperview();
    view->superview_ = this;
    subviews_.push_back(std::move(view));
    layoutIfNeeded();
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) return;
    // Without this the erase below could destroy the view while its own method is still running.
    // For a view not held by shared_ptr the lock gives null.
    auto keep = weak_from_this().lock();  // the superview's reference may be the last
    superview_ = nullptr;
    std::erase_if(parent->subviews_, [this](const std::shared_ptr<View>& v) { return v.get() == this; });
    std::erase_if(parent->constraints_, [this](const LayoutConstraint& c) { return c.item == this; });
}

void View::bringSubviewToFront(const View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [view](const auto& v) { return v.get() == view; });
    if (it == subviews_.end()) return;
    auto v = *it;
    subviews_.erase(it);
    subviews_.push_back(std::move(v));
}

void View::sendSubviewToBack(const View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [view](const auto& v) { return v.get() == view; });
    if (it == subviews_.end()) return;
    auto v = *it;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin(), std::move(v));
}

const View* View::window() const {
    const View* v = this;
    while (v->superview_) v = v->superview_;
    return v;
}

Point View::convertPoint(Point p, const View* to) const {
    // Up to the window...
    for (const View* v = this; v->superview_; v = v->superview_) {
        // The loop stops at the root without adding the root's own frame, so window coordinates
        // are the root's own coordinates.
        p.x += v->frame_.x - v->boundsOrigin_.x;
        p.y += v->frame_.y - v->boundsOrigin_.y;
    }
    if (!to) return p;
    // ...and down to the target.
    for (const View* v = to; v->superview_; v = v->superview_) {
        // These steps are pure shifts, so they can be subtracted from the target upwards in any
        // order. The result is meaningful only if both views share a root.
        p.x -= v->frame_.x - v->boundsOrigin_.x;
        p.y -= v->frame_.y - v->boundsOrigin_.y;
    }
    return p;
}

Rect View::convertRect(Rect r, const View* to) const {
    const Point p = convertPoint(r.origin(), to);
    return {p.x, p.y, r.width, r.height};
}

void View::setNeedsDisplay() { needsDisplay_ = true; }

void View::addConstraint(LayoutConstraint c) {
    if (!c.item) return;
    constraints_.push_back(c);
    layoutIfNeeded();
}

void View::layoutIfNeeded() {
    for (const auto& sub : subviews_) {
        std::optional<double> left, right, top, bottom, width, height;
        bool any = false;
        for (const auto& c : constraints_) {
            // If an attribute is constrained twice, the later entry wins.
            if (c.item != sub.get()) continue;
            any = true;
            switch (c.attribute) {
                case LayoutAttribute::Left: left = c.constant; break;
                case LayoutAttribute::Right: right = frame_.width + c.constant; break;
                case LayoutAttribute::Top: top = c.constant; break;
                case LayoutAttribute::Bottom: bottom = frame_.height + c.constant; break;
                case LayoutAttribute::Width: width = c.constant; break;
                case LayoutAttribute::Height: height = c.constant; break;
            }
        }
        if (!any) continue;
        Rect f = sub->frame_;
        if (width) f.width = *width;
        if (height) f.height = *height;
        // Two opposite edges decide the size and override a width constraint. In a superview 300
        // wide, left 10 and right -10 give x = 10 and width = 290 - 10 = 280.
        if (left && right) {
            f.x = *left;
            f.width = *right - *left;
        } else if (left) {
            f.x = *left;
        } else if (right) {
            // Uses the width set just above, so a right edge and a width work together: 290 - 123
            // = 167.
            f.x = *right - f.width;
        }
        if (top && bottom) {
            f.y = *top;
            f.height = *bottom - *top;
        } else if (top) {
            f.y = *top;
        } else if (bottom) {
            f.y = *bottom - f.height;
        }
        // Setting only changed frames ends the recursion early. A subview's own constraints are
        // applied again only if its size changes.
        if (f != sub->frame_) sub->setFrame(f);
    }
}

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> g) {
    if (!g) return;
    g->view_ = this;
    gestures_.push_back(std::move(g));
}

bool View::pointInside(Point p) const { return bounds().contains(p); }

View* View::hitTest(Point p) {
    // The bounds test comes before the subviews, so parts of a subview outside this view cannot be
    // hit, even when they are drawn.
    if (hidden || !userInteractionEnabled || !pointInside(p)) return nullptr;
    // Goes from last to first because the last subview is drawn in front.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        View* sub = it->get();
        const Point q{p.x - sub->frame_.x + sub->boundsOrigin_.x, p.y - sub->frame_.y + sub->boundsOrigin_.y};
        if (View* hit = sub->hitTest(q)) return hit;
    }
    return this;
}

void View::render(Canvas& c) {
    if (hidden) return;
    c.save();
    c.translate(frame_.x, frame_.y);
    const Rect local{0, 0, frame_.width, frame_.height};
    if (clipsToBounds || layer_.masksToBounds) c.clipRect(local, layer_.cornerRadius);
    if (backgroundColor) {
        c.setColor(*backgroundColor);
        // Filled before the shift by the bounds origin, so the background stays put while the
        // content scrolls.
        c.addRect(local, layer_.cornerRadius);
        c.fill();
    }
    c.translate(-boundsOrigin_.x, -boundsOrigin_.y);
    if (needsDisplay_) {
        // Cleared before drawRect, so that a request made during the drawing survives until the
        // next render.
        needsDisplay_ = false;
        backingStore_.clear();
        ++drawCount_;
        drawRect(backingStore_, bounds());
    }
    backingStore_.replay(c);
    for (const auto& l : layer_.sublayers()) l->render(c);
    // A subview may remove itself while the tree is drawn: draw from a copy.
    const auto subviews = subviews_;
    for (const auto& v : subviews) v->render(c);
    // Undoes the content shift, so the border stays on the frame and lies over the subviews.
    c.translate(boundsOrigin_.x, boundsOrigin_.y);
    if (layer_.borderColor && layer_.borderWidth > 0) {
        c.setColor(*layer_.borderColor);
        c.setLineWidth(layer_.borderWidth);
        // A stroke is centred on its path. Insetting by half the line width keeps it inside the
        // frame: a border of 2 runs along a rectangle inset by 1.
        const double h = layer_.borderWidth / 2;
        c.addRect({h, h, frame_.width - layer_.borderWidth, frame_.height - layer_.borderWidth}, layer_.cornerRadius);
        c.stroke();
    }
    c.restore();
}

// These setters all end in the virtual setFrame, so an override sees each change.
void View::setFrameOrigin(Point p) { setFrame({p.x, p.y, frame_.width, frame_.height}); }
void View::setFrameSize(Size s) { setFrame({frame_.x, frame_.y, s.width, s.height}); }
void View::setFrameX(double x) { setFrame({x, frame_.y, frame_.width, frame_.height}); }
void View::setFrameY(double y) { setFrame({frame_.x, y, frame_.width, frame_.height}); }
void View::setFrameWidth(double w) { setFrame({frame_.x, frame_.y, w, frame_.height}); }
void View::setFrameHeight(double h) { setFrame({frame_.x, frame_.y, frame_.width, h}); }
void View::setFrameRight(double right) { setFrameX(right - frame_.width); }
void View::setFrameBottom(double bottom) { setFrameY(bottom - frame_.height); }

bool View::containsSubView(const View* view) const {
    return std::any_of(subviews_.begin(), subviews_.end(), [view](const auto& v) { return v.get() == view; });
}

void View::removeAllSubviews() {
    // Each removal erases from subviews_, so the loop needs a copy.
    const auto subviews = subviews_;
    for (const auto& v : subviews) v->removeFromSuperview();
}

}  // namespace zq::ui
