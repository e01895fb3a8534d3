/*
 * Checks the toolkit's views without a screen: trees are rendered into recording canvases, whose
 * strokes and gradients are then counted and compared. The cases cover the kept drawing, tree
 * order and coordinates, constraints, scrolling, layers, label widths and control events. Expected
 * values are worked out by hand from the frames in each case. The tests build their own views; the
 * installed text measure is the one thing shared between them and has to be put back.
 */
#include <gtest/gtest.h>

#include "zqecg/display/toolkit/Control.h"
#include "zqecg/display/toolkit/DrawingView.h"
#include "zqecg/display/toolkit/Label.h"
#include "zqecg/display/toolkit/RecordingCanvas.h"
#include "zqecg/display/toolkit/ScrollView.h"
#include "zqecg/display/toolkit/TextMetrics.h"

namespace zq::ui {
namespace {

// Makes a view that draws one line and counts its draws, so a canvas holding one stroke was filled
// by one replay. The counter must outlive the view, which keeps the pointer.
std::shared_ptr<DrawingView> drawing(Rect frame, int* calls) {
    return std::make_shared<DrawingView>(frame, [calls](Canvas& c, Rect) {
        ++*calls;
        c.moveTo({0, 0});
        c.lineTo({10, 0});
        c.stroke();
    });
}

TEST(View, RedrawRequestsLeadToOneDrawRectThatIsKeptUntilTheNextRequest) {
    int calls = 0;
    auto v = drawing({0, 0, 20, 20}, &calls);
    RecordingCanvas first;
    v->render(first);
    // A new view starts out needing display, so the first render draws without a request.
    EXPECT_EQ(calls, 1);
    v->setNeedsDisplay();
    v->setNeedsDisplay();
    v->setNeedsDisplay();
    RecordingCanvas second, third;
    v->render(second);
    v->render(third);
    // One draw for the first render and one for the three requests together; the third render adds
    // none.
    EXPECT_EQ(calls, 2);
    // The kept drawing is shown again without drawRect.
    EXPECT_EQ(third.strokes().size(), 1u);
}

TEST(View, TreeOrderAndCoordinateConversion) {
    auto root = std::make_shared<View>(Rect{0, 0, 400, 300});
    auto scroll = std::make_shared<ScrollView>(Rect{50, 20, 200, 100});
    auto inner = std::make_shared<View>(Rect{300, 10, 50, 50});
    root->addSubview(scroll);
    scroll->addSubview(inner);
    scroll->setContentSize({1000, 100});
    scroll->setContentOffset({280, 0});
    // 300 - 280 + 50 = 70 in the window.
    EXPECT_EQ(inner->convertRect({0, 0, 5, 5}, nullptr), (Rect{70, 30, 5, 5}));
    // The way back: x is 70 - 50 + 280 - 300 = 0 and y is 30 - 20 - 10 = 0.
    EXPECT_EQ(root->convertPoint({70, 30}, inner.get()), (Point{0, 0}));
    // In the scroll view the point is (75 - 50 + 280, 35 - 20) = (305, 15), which is (5, 5) in
    // inner.
    EXPECT_EQ(root->hitTest({75, 35}), inner.get());
    // The scroll view ends at x = 250 and y = 120, so only the root is left.
    EXPECT_EQ(root->hitTest({300, 200}), root.get());

    auto a = std::make_shared<View>(), b = std::make_shared<View>(), c = std::make_shared<View>();
    root->addSubview(a);
    root->addSubview(b);
    root->addSubview(c);
    // The order goes from scroll, a, b, c to scroll, b, c, a, and then to c, scroll, b, a.
    root->bringSubviewToFront(a.get());
    root->sendSubviewToBack(c.get());
    ASSERT_EQ(root->subviews().size(), 4u);
    EXPECT_EQ(root->subviews().front(), c);
    EXPECT_EQ(root->subviews().back(), a);
    b->removeFromSuperview();
    EXPECT_FALSE(root->containsSubView(b.get()));
    EXPECT_EQ(b->superview(), nullptr);
    EXPECT_TRUE(root->containsSubViewOfClassType<ScrollView>());
    EXPECT_FALSE(root->containsSubViewOfClassType<Label>());
    root->removeAllSubviews();
    EXPECT_TRUE(root->subviews().empty());
}

TEST(View, ConstraintsPinEdgesWithConstantsAndFollowTheSuperview) {
    auto parent = std::make_shared<View>(Rect{0, 0, 300, 200});
    auto pinned = std::make_shared<View>(Rect{0, 0, 10, 10});
    auto corner = std::make_shared<View>(Rect{0, 0, 10, 10});
    parent->addSubview(pinned);
    parent->addSubview(corner);
    // Each call lays out at once, so a frame passes through intermediate values. Only the state
    // after the last constraint is checked.
    parent->addConstraint({pinned.get(), LayoutAttribute::Left, 10});
    parent->addConstraint({pinned.get(), LayoutAttribute::Right, -10});
    parent->addConstraint({pinned.get(), LayoutAttribute::Bottom, -5});
    parent->addConstraint({pinned.get(), LayoutAttribute::Height, 5});
    parent->addConstraint({corner.get(), LayoutAttribute::Top, 10});
    parent->addConstraint({corner.get(), LayoutAttribute::Right, -10});
    parent->addConstraint({corner.get(), LayoutAttribute::Width, 123});
    parent->addConstraint({corner.get(), LayoutAttribute::Height, 25});
    // Horizontally 10 to 300 - 10 gives width 280; vertically 200 - 5 - 5 = 190.
    EXPECT_EQ(pinned->frame(), (Rect{10, 190, 280, 5}));
    // The right edge is at 290, so x = 290 - 123 = 167.
    EXPECT_EQ(corner->frame(), (Rect{167, 10, 123, 25}));
    // Resizing the superview is enough to move both: the right edge becomes 490 and the bottom
    // edge of pinned 95.
    parent->setFrame({0, 0, 500, 100});
    EXPECT_EQ(pinned->frame(), (Rect{10, 90, 480, 5}));
    EXPECT_EQ(corner->frame(), (Rect{367, 10, 123, 25}));
}

TEST(View, GeometryAccessorsReplaceOneComponent) {
    View v({10, 20, 30, 40});
    EXPECT_EQ(v.frameRight(), 40);
    EXPECT_EQ(v.frameBottom(), 60);
    // Moves the view and keeps its width: x = 100 - 30 = 70.
    v.setFrameRight(100);
    EXPECT_EQ(v.frame(), (Rect{70, 20, 30, 40}));
    v.setFrameBottom(100);
    EXPECT_EQ(v.frame(), (Rect{70, 60, 30, 40}));
    v.setFrameWidth(5);
    v.setFrameY(1);
    EXPECT_EQ(v.frame(), (Rect{70, 1, 5, 40}));
    v.setFrameOrigin({0, 0});
    v.setFrameSize({7, 8});
    EXPECT_EQ(v.frame(), (Rect{0, 0, 7, 8}));
}

TEST(ScrollView, EveryOffsetChangeIsReportedAtOnceAndTheUserStopsAtTheEdges) {
    auto s = std::make_shared<ScrollView>(Rect{0, 0, 100, 50});
    s->setContentSize({300, 50});
    std::vector<double> reported;
    s->didScroll = [&](ScrollView& v) { reported.push_back(v.contentOffset().x); };
    s->setContentOffset({40, 0});
    s->setContentOffset({40, 0});    // no change, no report
    s->setContentOffset({1000, 0});  // code may go anywhere
    // User scrolling is held between 0 and 300 - 100 = 200, so -20 becomes 0 and 500 becomes 200.
    s->userScrollTo({-20, 0});
    s->userScrollTo({500, 0});
    EXPECT_EQ(reported, (std::vector<double>{40, 1000, 0, 200}));
}

TEST(Layers, AShapeLayerKeepsItsPathUntilReplacedAndGradientStopsRunForward) {
    auto v = std::make_shared<View>(Rect{0, 0, 50, 50});
    auto shape = std::make_shared<ShapeLayer>();
    BezierPath p;
    p.moveToPoint({0, 1});
    p.addLineToPoint({5, 1});
    shape->setPath(p);
    shape->fillColor.reset();
    v->layer().addSublayer(shape);
    // The second pass shows that rendering does not use up the path.
    for (int i = 0; i < 2; ++i) {
        RecordingCanvas c;
        v->render(c);
        ASSERT_EQ(c.strokes().size(), 1u);
        EXPECT_EQ(c.strokes()[0].subpaths[0].back(), (Point{5, 1}));
    }
    BezierPath q;
    q.moveToPoint({0, 2});
    q.addLineToPoint({9, 2});
    // No redraw is requested: layers are rendered on every pass, outside the view's backing store.
    shape->setPath(q);
    RecordingCanvas c;
    v->render(c);
    EXPECT_EQ(c.strokes()[0].subpaths[0].back(), (Point{9, 2}));

    auto g = std::make_shared<GradientLayer>();
    g->frame = {0, 0, 50, 6};
    g->setColors({Color::red(), Color::white()});
    g->setLocations({0.4, 0});
    v->layer().addSublayer(g);
    RecordingCanvas gc;
    v->render(gc);
    ASSERT_EQ(gc.gradients().size(), 1u);
    // The second stop cannot lie before the first: a hard edge at 0.4.
    EXPECT_EQ(gc.gradients()[0].stops, (std::vector<GradientStop>{{0.4, Color::red()}, {0.4, Color::white()}}));
}

TEST(Label, OneLineTextWidthIsLimitedByTheBounds) {
    // A fixed measure makes the widths predictable: 8 characters * 14 / 2 = 56.
    setTextMeasure([](std::string_view text, const Font& f) { return static_cast<double>(text.size()) * f.size / 2; });
    Label l;
    l.setText("12:00:00");
    l.setFont(Font::systemFontOfSize(14));
    EXPECT_EQ(l.textRectForBounds({0, 0, 1e9, 20}, 1).width, 56);
    EXPECT_EQ(l.textRectForBounds({0, 0, 30, 20}, 1).width, 30);
    // The measure is shared by the whole process; leaving this one installed would change widths
    // in later tests.
    setTextMeasure({});
}

TEST(Control, ValueChangedReachesEveryTargetOfThatEvent) {
    Control c;
    int calls = 0;
    c.addTarget([&](Control&) { ++calls; }, ControlEvent::ValueChanged);
    c.addTarget([&](Control&) { calls += 10; }, ControlEvent::ValueChanged);
    c.sendActionsForControlEvents(ControlEvent::ValueChanged);
    // 1 + 10: each target ran exactly once, in whichever order.
    EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace zq::ui
