/*
 * Checks the canvas's grid, trace, pinch steps and time labels at a scale chosen to give round
 * positions. The drawing tests read back strokes and texts from a RecordingCanvas or the path of
 * the shape layer, and the pinch test feeds a recogniser by hand. The scale is shared by the whole
 * process, so each test relies on the fixture to set it again.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zqecg/display/DisplayScale.h"
#include "zqecg/display/ZQEcgContentView.h"
#include "zqecg/display/toolkit/RecordingCanvas.h"
#include "zqecg/display/toolkit/TextMetrics.h"

namespace zq {
namespace {

// SetUp restores every scale value the tests change; PinchSteps also calls it for each of its
// rows.
struct ContentFixture : ::testing::Test {
    void SetUp() override {
        PlaybackScale& sc = playbackScale();
        sc.oneMM = 8;  // 1 mm = 8 points: round positions
        sc.OnePointTranslation = sc.oriOnePointX = 1;
        // Five big squares of 40 points make one second 200 points long.
        sc.oneSecondLength = 5;
        sc.yScale = 2;
    }
    std::shared_ptr<ZQEcgContentView> canvas(double x = 0, double w = 300, double h = 200) {
        return std::make_shared<ZQEcgContentView>(ui::Rect{x, 0, w, h});
    }
    // Vertical lines of the grid: x of the big (width 0.2) and small (0.1) ones.
    static void verticals(ZQEcgContentView& v, std::vector<double>& big, std::vector<double>& small) {
        ui::RecordingCanvas c;
        v.drawGrid(c);
        for (const auto& s : c.strokes()) {
            const auto& l = s.subpaths[0];
            // Equal x at both ends marks a vertical line. The width tells the two kinds apart and
            // must equal the literal used in drawGrid.
            if (l[0].x == l[1].x) (s.lineWidth == 0.2 ? big : small).push_back(l[0].x);
        }
    }
};

TEST_F(ContentFixture, TheGridIsFixedToTheScrollContent) {
    struct Case {
        double canvasX, firstBig, firstSmall;
    };
    // big = 40 points, small = 8 points.
    for (const Case c : {Case{0, 0, 8}, Case{56, -16, 8}, Case{40, 0, 8}, Case{3, -3, 5}}) {
        // At x = 56, for example, the big lines start at 40 - 56 = -16 and the small ones at 8,
        // because 56 is a multiple of 8. At x = 3 they start at -3 and 5.
        auto v = canvas(c.canvasX);
        std::vector<double> big, small;
        verticals(*v, big, small);
        ASSERT_GE(big.size(), 2u);
        EXPECT_DOUBLE_EQ(big[0], c.firstBig) << c.canvasX;
        EXPECT_DOUBLE_EQ(big[1] - big[0], 40);
        EXPECT_DOUBLE_EQ(small[0], c.firstSmall) << c.canvasX;
        EXPECT_DOUBLE_EQ(small[1] - small[0], 8);
        EXPECT_LT(big.back(), 300);
    }
    // Horizontal lines start one point down: 1 + 40, 1 + 8.
    auto v = canvas();
    ui::RecordingCanvas c;
    v->drawGrid(c);
    std::vector<double> ys;
    for (const auto& s : c.strokes())
        if (s.subpaths[0][0].y == s.subpaths[0][1].y && s.lineWidth == 0.2) ys.push_back(s.subpaths[0][0].y);
    // The next line would be at 201, below the view's height of 200.
    EXPECT_EQ(ys, (std::vector<double>{41, 81, 121, 161}));
}

TEST_F(ContentFixture, TheTraceLiesOnTheZeroLineAndOneMillivoltTenMillimetresAbove) {
    auto v = canvas();
    // No canvas is needed here: storing the samples builds the path at once.
    v->setShowData({2048, 2048 + 621, 2048});
    ASSERT_TRUE(v->shapeLayer());
    const auto& e = v->shapeLayer()->path().elements();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(v->centerCount(), 2);  // trunc(200 / 40 * 0.5)
    // Points per mm times centerCount times the 5 mm of a big square: 80.
    const double zero = 8.0 * 2 * 5;
    EXPECT_FLOAT_EQ(e[0].p.y, zero);
    EXPECT_NEAR(zero - e[1].p.y, 10 * 8, 0.1);  // 621 units = 1.0006 mV
    EXPECT_EQ(e[1].p.x, 1);
    EXPECT_EQ(e[2].p.x, 2);
    EXPECT_EQ(v->shapeLayer()->lineWidth, 1);  // 1/8 mm
    EXPECT_EQ(v->shapeLayer()->lineCap, ui::LineCap::Round);

    playbackScale().yScale = 4;  // 20 mm/mV
    // A changed scale alone redraws nothing; the trace has to be asked for again.
    v->setNeedsDisplay();
    EXPECT_NEAR(zero - v->shapeLayer()->path().elements()[1].p.y, 20 * 8, 0.2);

    // An empty block leaves the previous trace.
    const auto before = v->shapeLayer()->path().elements();
    v->setShowData({});
    EXPECT_EQ(v->shapeLayer()->path().elements(), before);
}

TEST_F(ContentFixture, PinchSteps) {
    struct Case {
        bool vertical;
        int yScaleBefore;
        float tBefore;  // in T0
        double scale;
        int yScaleAfter;
        float tAfter;
        bool calledBack;
    };
    // The first row reads: a vertical spread at yScale 1 gives yScale 2, leaves the speed alone
    // and calls back. At its limit a gain pinch still calls back, as in the third row, but a speed
    // pinch does not, as in the eighth.
    const Case cases[] = {
        {true, 1, 1, 2.0, 2, 1, true},     {true, 2, 1, 2.0, 4, 1, true},   {true, 4, 1, 2.0, 4, 1, true},
        {true, 4, 1, 0.5, 2, 1, true},     {true, 1, 1, 0.5, 1, 1, true},   {true, 3, 1, 1.5, 6, 1, true},
        {false, 2, 1, 2.0, 2, 2, true},    {false, 2, 2, 2.0, 2, 2, false}, {false, 2, 1, 0.5, 2, 0.5f, true},
        {false, 2, 0.5f, 0.5, 2, 0.5f, false}, {false, 2, 1, 1.0, 2, 0.5f, true},  // scale 1 shrinks
    };
    for (const auto& c : cases) {
        // Clears what the previous row left in the shared scale.
        SetUp();
        PlaybackScale& sc = playbackScale();
        sc.yScale = c.yScaleBefore;
        sc.OnePointTranslation = c.tBefore;
        // Keeps the second in step with the sample spacing, as pinView does.
        sc.oneSecondLength = 5 * c.tBefore;
        auto v = canvas(100);
        int calls = 0;
        int index = -1;
        // Starts as the opposite of the expected value, so only the callback can make the check
        // pass.
        bool vertical = !c.vertical;
        v->pinchTouchBlock = [&](int i, bool, bool vert, double) {
            ++calls;
            index = i;
            vertical = vert;
        };
        ui::PinchGestureRecognizer pinch(
            [&](ui::GestureRecognizer& g) { v->pinView(static_cast<ui::PinchGestureRecognizer&>(g)); });
        // The recogniser lives on the stack, so the shared pointer gets a deleter that does
        // nothing.
        v->addGestureRecognizer(std::shared_ptr<ui::PinchGestureRecognizer>(&pinch, [](auto*) {}));
        // The vertical pair has slope 100 / 10 = 10 and the level pair 10 / 40 = 0.25, on either
        // side of the limit of 1. The level pair's centre is x = 60.
        const ui::Point a = c.vertical ? ui::Point{50, 20} : ui::Point{40, 60};
        const ui::Point b = c.vertical ? ui::Point{60, 120} : ui::Point{80, 70};
        // The first report fixes the pinch centre and the second applies the step, so both are
        // needed.
        pinch.deliverPinch(ui::GestureState::Began, a, b, 1);
        pinch.deliverPinch(ui::GestureState::Ended, a, b, c.scale);
        EXPECT_EQ(sc.yScale, c.yScaleAfter);
        EXPECT_FLOAT_EQ(sc.OnePointTranslation, c.tAfter);
        EXPECT_FLOAT_EQ(sc.oneSecondLength, 5 * c.tAfter);
        EXPECT_EQ(calls, c.calledBack ? 1 : 0);
        if (c.calledBack) {
            EXPECT_EQ(vertical, c.vertical);
            // The sample under the pinch centre: (60 + canvas x 100) / T before the step.
            EXPECT_EQ(index, c.vertical ? 0 : static_cast<int>(160 / c.tBefore));
        }
    }
}

TEST_F(ContentFixture, DaysBetweenLocalDates) {
    FixedClock utcPlus8(FixedClock::TimePoint{}, std::chrono::hours(8));
    const double day = 86400;
    // 2023-11-14 15:59:59 UTC is 23:59:59 at +8; one second later is the next local day.
    const double t = 1'699'977'599;
    EXPECT_EQ(ZQEcgContentView::numberOfDaysWithFromDate(t, t + 1, utcPlus8), 1);
    // From 00:00:00 to 23:59:58 of the same local day.
    EXPECT_EQ(ZQEcgContentView::numberOfDaysWithFromDate(t + 1, t + day - 1, utcPlus8), 0);
    EXPECT_EQ(ZQEcgContentView::numberOfDaysWithFromDate(t, t + 3 * day, utcPlus8), 3);
}

TEST_F(ContentFixture, TimeLabelsEverySecondCountTheDaysAfterMidnight) {
    // Six points per character make a plain time label 48 points wide, so the first one, centred
    // at 48, starts at 24 and is not pushed in by the edge.
    ui::setTextMeasure([](std::string_view text, const ui::Font&) { return 6.0 * static_cast<double>(text.size()); });
    auto v = canvas(0, 1000, 200);
    v->clock = std::make_shared<FixedClock>(FixedClock::TimePoint{}, std::chrono::seconds(0));
    v->startTime = 86400 - 2;  // 1970-01-01 23:59:58
    v->contentSizeWidth = 5000;
    ui::RecordingCanvas c;
    v->drawTimeLine(c);
    // The measure is global and must not stay in force for other tests.
    ui::setTextMeasure({});
    // The centres are 48, 248, 448, 648 and 848; the next, 1048, is past the width of 1000.
    const auto& t = c.texts();
    // 200 points per second; the first label 6 mm (48 points) in.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].text, "23:59:58");
    EXPECT_EQ(t[1].text, "23:59:59");
    EXPECT_EQ(t[2].text, "(+1)00:00:00");
    EXPECT_DOUBLE_EQ(t[0].rect.x + t[0].rect.width / 2, 48);
    EXPECT_DOUBLE_EQ(t[1].rect.x + t[1].rect.width / 2, 248);
    EXPECT_DOUBLE_EQ(t[0].rect.y, 100 + 12.5 * 8);
    EXPECT_EQ(t[0].color, ui::Color::rgb255(38, 46, 79));

    // Below 3 big squares per second, a label every two seconds.
    playbackScale().oneSecondLength = 2.5;
    // Half the spacing goes with half the second length. A second is now 100 points, and the
    // second label is two seconds after the start, at midnight.
    playbackScale().OnePointTranslation = 0.5;
    ui::RecordingCanvas slow;
    // The test's own text measure is gone by now, so only the texts are compared, not their
    // positions.
    v->drawTimeLine(slow);
    ASSERT_GE(slow.texts().size(), 2u);
    EXPECT_EQ(slow.texts()[1].text, "(+1)00:00:00");
}

}  // namespace
}  // namespace zq
