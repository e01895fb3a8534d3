#pragma once
// View: a rectangle in its superview with its own drawing, layers and subviews.
//
// - frame is in the superview's coordinates; bounds has the view's size and the origin of its
//   own coordinate system (a scroll view moves that origin to its content offset).
// - Subviews are drawn in order, the last one in front; bringSubviewToFront and
//   sendSubviewToBack reorder them.
// - setNeedsDisplay asks for a redraw: the next render calls drawRect once, however many
//   requests came before, and keeps what it drew (the backing store) until the next request.
// - Layout constraints pin a subview's edges to its superview's with a constant, or fix its
//   width or height; they are applied whenever the superview's size changes and on layout.
// - Gesture recognizers attached to a view receive the touches a host delivers to them.
//
// Views are used from the kit's main thread only. A view is held by shared_ptr; its superview
// holds its subviews, a subview knows its superview by plain pointer.
#include <cstddef>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include "zqecg/display/toolkit/Canvas.h"
#include "zqecg/display/toolkit/Gestures.h"
#include "zqecg/display/toolkit/Layer.h"
#include "zqecg/display/toolkit/RecordingCanvas.h"

namespace zq::ui {

enum class LayoutAttribute { Left, Right, Top, Bottom, Width, Height };

// item.attribute = superview.attribute + constant (Width/Height: = constant).
struct LayoutConstraint {
    View* item = nullptr;
    LayoutAttribute attribute = LayoutAttribute::Left;
    double constant = 0;
};

class View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    virtual ~View();

    Rect frame() const { return frame_; }
    virtual void setFrame(Rect frame);
    Rect bounds() const { return {boundsOrigin_.x, boundsOrigin_.y, frame_.width, frame_.height}; }

    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    void bringSubviewToFront(const View* view);
    void sendSubviewToBack(const View* view);
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    // The root of the tree this view is in (the "window").
    const View* window() const;

    // From this view's coordinates to those of view (null: the window's).
    Rect convertRect(Rect rect, const View* view) const;
    Point convertPoint(Point p, const View* view) const;

    virtual void setNeedsDisplay();
    bool needsDisplay() const { return needsDisplay_; }
    // How many times drawRect has run.
    std::size_t drawCount() const { return drawCount_; }

    std::optional<Color> backgroundColor;
    int tag = 0;
    bool hidden = false;
    bool clipsToBounds = false;
    bool userInteractionEnabled = true;
    // Root layer: its sublayers draw above drawRect; its corner radius and border apply to the
    // view (the layer's frame follows the view's bounds).
    Layer& layer() { return layer_; }
    const Layer& layer() const { return layer_; }

    void addConstraint(LayoutConstraint c);
    const std::vector<LayoutConstraint>& constraints() const { return constraints_; }
    // Applies the constraints held by this view to its subviews, then lays them out in turn.
    void layoutIfNeeded();

    void addGestureRecognizer(std::shared_ptr<GestureRecognizer> g);
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return gestures_; }

    // The deepest visible, interactive view containing p (this view's superview coordinates
    // are not involved: p is in this view's coordinates), or null.
    virtual View* hitTest(Point p);
    virtual bool pointInside(Point p) const;

    // Draws the view, its layers and subviews on canvas, in the superview's coordinates.
    void render(Canvas& canvas);

    // Convenience geometry: each setter replaces one component of the frame.
    Point frameOrigin() const { return frame_.origin(); }
    Size frameSize() const { return frame_.size(); }
    double frameX() const { return frame_.x; }
    double frameY() const { return frame_.y; }
    double frameWidth() const { return frame_.width; }
    double frameHeight() const { return frame_.height; }
    double frameRight() const { return frame_.x + frame_.width; }
    double frameBottom() const { return frame_.y + frame_.height; }
    void setFrameOrigin(Point p);
    void setFrameSize(Size s);
    void setFrameX(double x);
    void setFrameY(double y);
    void setFrameWidth(double w);
    void setFrameHeight(double h);
    void setFrameRight(double right);    // x = right - width
    void setFrameBottom(double bottom);  // y = bottom - height
    bool containsSubView(const View* view) const;
    template <typename T>
    bool containsSubViewOfClassType() const {
        for (const auto& v : subviews_)
            if (const View& view = *v; typeid(view) == typeid(T)) return true;
        return false;
    }
    void removeAllSubviews();

protected:
    // The view's own drawing, in its coordinates (bounds), for the request that is due.
    virtual void drawRect(Canvas&, Rect) {}
    void setBoundsOrigin(Point p) { boundsOrigin_ = p; }

private:
    Rect frame_;
    Point boundsOrigin_;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
    bool needsDisplay_ = true;
    std::size_t drawCount_ = 0;
    RecordingCanvas backingStore_;
    Layer layer_;
    std::vector<LayoutConstraint> constraints_;
    std::vector<std::shared_ptr<GestureRecognizer>> gestures_;
};

}  // namespace zq::ui
