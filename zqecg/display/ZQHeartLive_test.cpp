/*
 * Tests the live monitor and its point container without a device: frames are built by hand, a
 * manual run loop holds work back until a test runs it, and a recording canvas keeps the strokes.
 * Trace tests feed frames, run the loop, then read the container's buffers. Expected positions
 * derive from the millimetre size of one fixed phone screen. A final test covers the helper that
 * takes bytes off the front of a vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "zqecg/display/PointContainer.h"
#include "zqecg/display/ZQHeartLive.h"
#include "zqecg/display/toolkit/RecordingCanvas.h"
#include "zqecg/platform/ManualRunLoop.h"
#include "zqecg/profile/ConFunc.h"

namespace zq {
namespace {

// Builds a frame whose twelve samples all equal v, low byte first, at offsets 4 to 27; the other
// bytes stay zero. For v = 500 each pair is F4 01.
std::vector<std::uint8_t> frameWith(std::int16_t v) {
    std::vector<std::uint8_t> f(64, 0);
    for (int i = 0; i < 12; ++i) {
        f[4 + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        f[5 + 2 * i] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    return f;
}

// Members initialize in declaration order: the container and m read the screen, and s reads m, so
// the order must stay. s is the step between samples, 0.125 mm, which at 25 mm/s is 5 ms of
// signal.
struct LiveFixture : ::testing::Test {
    std::shared_ptr<FixedScreen> screen =
        std::make_shared<FixedScreen>(ScreenDescription{{375, 667}, 1334, "iPhone10,1"});
    std::shared_ptr<ManualRunLoop> loop = std::make_shared<ManualRunLoop>();
    std::shared_ptr<PointContainer> container = std::make_shared<PointContainer>(*screen);
    float m = ConFunc::getPtEveryMM(*screen);
    float s = m * 0.125f;

    std::shared_ptr<ZQHeartLive> live(double height = 200) {
        return ZQHeartLive::initWithFrame({0, 0, 375, height}, {container, screen, loop});
    }
};

TEST_F(LiveFixture, TheFirstPointIsAt351AndEachFurtherSampleAnEighthMillimetreToItsLeft) {
    auto v = live();
    v->drawLineWithOriginData(frameWith(0));
    loop->runUntilIdle();
    ASSERT_EQ(container->numberOfTranslationElements(), 12);
    const ui::Point* p = container->translationPointContainer();
    const double zeroLine = 5 * m * std::ceil(200 / (5 * m) * 0.5);
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(p[i].x, 351 - i * s, 1e-4) << i;
        EXPECT_NEAR(p[i].y, zeroLine, 1e-4) << i;  // 0 mV on the zero line
    }
    EXPECT_EQ(v->points(), p);
    EXPECT_EQ(v->currentPointsCount(), 12);
}

TEST_F(LiveFixture, OnlySixtyFourByteBlocksAreFedAndTheNewestValueComesFirst) {
    auto v = live();
    for (std::size_t n : {63u, 65u, 0u}) v->drawLineWithOriginData(std::vector<std::uint8_t>(n, 1));
    EXPECT_EQ(loop->pendingCount(), 0u);
    // 1 mV is about 227 raw units: the newest sample lies 10 mm above the older ones.
    auto a = frameWith(0), b = frameWith(227);
    v->drawLineWithOriginData(a);
    v->drawLineWithOriginData(b);
    loop->runUntilIdle();
    // Index 0 is the last sample of b; entries 12 to 23 come from a. y grows downwards, so the
    // higher voltage has the smaller y.
    const ui::Point* p = container->translationPointContainer();
    // Repeats the conversion with its truncation: 2043 / 2047 / 0.0016 is about 623.8, cut to 623
    // counts, and 623 * 0.001611328125 is about 1.004 mV. Comparing with exactly 10 * m would
    // therefore fail.
    const double oneMv = 10 * m * ((std::trunc(9 * 227 / 2047.0f / 0.0016f + 2048) - 2048) * 0.001611328125);
    EXPECT_NEAR(p[23].y - p[0].y, oneMv, 1e-3);
    EXPECT_NEAR(p[0].y, p[11].y, 1e-9);
    EXPECT_NEAR(p[12].y, p[23].y, 1e-9);
}

TEST_F(LiveFixture, BlocksFedFromAnotherThreadAreHandedToTheRunLoop) {
    auto v = live();
    std::thread feeder([&] {
        for (int i = 0; i < 10; ++i) v->drawLineWithOriginData(frameWith(static_cast<std::int16_t>(i)));
    });
    feeder.join();
    // Nothing touched the samples or the buffers yet: only the loop does.
    EXPECT_TRUE(v->ecgDataArray().empty());
    EXPECT_EQ(container->currentPointsCount(), 0);
    EXPECT_EQ(loop->runUntilIdle(), 130u);  // one hand-over and twelve drawing steps per block
    EXPECT_EQ(container->currentPointsCount(), 120);
    EXPECT_TRUE(v->ecgDataArray().empty());
}

TEST_F(LiveFixture, WithNoSampleWaitingTheBubbledPointIsTheOriginAndTheOffsetStays) {
    auto v = live();
    container->setXCoordinateInMoniter(7.5f);
    EXPECT_EQ(v->bubbleRefreshPoint(), (ui::Point{0, 0}));
    EXPECT_EQ(container->xCoordinateInMoniter(), 7.5f);
}

TEST_F(LiveFixture, TheXOffsetWrapsAtTheScreenWidthLessTwentyFour) {
    auto v = live();
    // Half a step below the limit of 375 - 24 = 351: one step leads to 351 + s / 2, and
    // subtracting the limit leaves s / 2. A plain reset to 0 would lose that remainder.
    container->setXCoordinateInMoniter(351 - s / 2);
    v->ecgDataArray().assign({0.0, 0.0});
    EXPECT_NEAR(v->bubbleRefreshPoint().x, s / 2, 1e-4);
    EXPECT_NEAR(container->xCoordinateInMoniter(), s / 2, 1e-4);
}

TEST_F(LiveFixture, AFullTranslationBufferKeepsItsCountAndMovesValuesAlong) {
    const std::int64_t n = container->fullCount();
    ASSERT_EQ(n, static_cast<std::int64_t>(std::floor(350 / s)));
    for (int i = 0; i < n + 5; ++i) container->addPointAsTranslationChangeform({351 - i * s, double(i)});
    EXPECT_EQ(container->numberOfTranslationElements(), n);
    const int filled = container->currentPointsCount();
    // The odd x of 0 tells two rules apart: the new point enters index 0 whole, while older values
    // move along and each later slot keeps its own x.
    container->addPointAsTranslationChangeform({0, 999});
    EXPECT_EQ(container->currentPointsCount(), filled);
    const ui::Point* p = container->translationPointContainer();
    EXPECT_EQ(p[0], (ui::Point{0, 999}));
    EXPECT_EQ(p[1].y, double(n + 4));  // the previous newest moved one place along
    EXPECT_NEAR(p[1].x, 351 - 1 * s, 1e-3);  // x stays where filling put it
}

TEST_F(LiveFixture, RefreshModeWritesLeftToRightThenDropsTheOldest) {
    const std::int64_t n = container->fullCount();
    for (int i = 0; i < n + 5; ++i) container->addPointAsRefreshChangeform({double(i), double(i)});
    const ui::Point* p = container->refreshPointContainer();
    EXPECT_EQ(container->numberOfRefreshElements(), n);
    EXPECT_EQ(p[n - 1], (ui::Point{double(n + 4), double(n + 4)}));
    EXPECT_EQ(p[n - 2], (ui::Point{double(n + 3), double(n + 3)}));
    // The filling stopped after the points that fit in U: as many as their steps stay below it.
    EXPECT_EQ(container->currentPointsCount(), static_cast<int>(std::ceil(350 / s)));
}

TEST_F(LiveFixture, ResetClearsTheBuffersInPlaceSoAViewNeverDrawsFreedPoints) {
    auto v = live();
    v->drawLineWithOriginData(frameWith(500));
    loop->runUntilIdle();
    // Kept across the reset and dereferenced below, which is valid because resetContainer zeroes
    // the same storage instead of allocating anew. The x offset is not reset.
    const ui::Point* before = v->points();
    container->setXCoordinateInMoniter(3);
    container->resetContainer();
    EXPECT_EQ(container->translationPointContainer(), before);
    EXPECT_EQ(container->numberOfTranslationElements(), 0);
    EXPECT_EQ(container->currentPointsCount(), 0);
    EXPECT_EQ(container->xCoordinateInMoniter(), 3);
    EXPECT_EQ(before[0], (ui::Point{0, 0}));
    ui::RecordingCanvas c;
    v->render(c);  // reads the view's points: still the container's (zeroed) buffer
}

TEST_F(LiveFixture, ClearCurveHidesTheTraceButKeepsGridAndMark) {
    auto v = live();
    v->drawLineWithOriginData(frameWith(100));
    loop->runUntilIdle();
    // Recognizes the trace by its line width of one sample step. The comparison is exact, so it
    // relies on the view using the very same float value. The second number counts all strokes, to
    // show that clearing removes just one.
    auto traceCount = [&] {
        ui::RecordingCanvas c;
        v->render(c);
        int n = 0;
        for (const auto& st : c.strokes()) n += st.lineWidth == static_cast<double>(s);
        return std::make_pair(n, c.strokes().size());
    };
    const auto [shown, all] = traceCount();
    EXPECT_EQ(shown, 1);
    v->clearCurve();
    const auto [hidden, rest] = traceCount();
    EXPECT_EQ(hidden, 0);
    EXPECT_EQ(rest, all - 1);
    v->fireDrawingWithPoints(container->translationPointContainer(), container->numberOfTranslationElements());
    EXPECT_EQ(traceCount().first, 1);
}

TEST_F(LiveFixture, GridAndCalibrationMarkPositions) {
    struct Case {
        double height;
        int marksBigSquare;  // r': centre of the mark in big squares from the top
    };
    const double B = 5 * m;
    // The row depends on the height: 200 and 230 add 1 before the cut to an integer, 300 does not.
    // With B = 30, 230 / 30 * 0.5 = 3.83 gives row 4 with the 1 and row 3 without.
    for (const Case c : {Case{200, static_cast<int>(200 / B * 0.5 + 1)}, Case{230, static_cast<int>(230 / B * 0.5 + 1)},
                         Case{300, static_cast<int>(300 / B * 0.5)}}) {
        auto v = live(c.height);
        ui::RecordingCanvas canvas;
        v->drawBaseline(canvas);
        ASSERT_EQ(canvas.strokes().size(), 1u);
        const auto strokes = canvas.strokes();
        const auto& mark = strokes[0];
        EXPECT_EQ(mark.lineWidth, 3);
        EXPECT_EQ(mark.color, ui::Color::red());
        // The mark is 10 mm tall, two big squares, so its top lies one square above the centre
        // row.
        EXPECT_NEAR(mark.subpaths[0][0].y, B * (c.marksBigSquare - 1), 1e-9) << c.height;
        EXPECT_NEAR(mark.subpaths[0][1].y - mark.subpaths[0][0].y, 10 * m, 1e-4);
        EXPECT_EQ(mark.subpaths[0][0].x, 0);
    }
    // A 230-point view's mark is one big square lower than the formula without the added 1.
    EXPECT_EQ(static_cast<int>(230 / B * 0.5 + 1), static_cast<int>(230 / B * 0.5) + 1);

    auto v = live(200);
    ui::RecordingCanvas grid;
    v->drawGrid(grid);
    std::vector<double> majorX, minorX;
    for (const auto& st : grid.strokes()) {
        const auto& line = st.subpaths[0];
        if (line[0].x != line[1].x) continue;  // horizontal
        (st.lineWidth == 0.2 ? majorX : minorX).push_back(line[0].x);
    }
    ASSERT_FALSE(majorX.empty());
    EXPECT_NEAR(majorX[0], 1 + B, 1e-9);  // none at x = 1
    EXPECT_NEAR(majorX[1], 1 + 2 * B, 1e-9);
    EXPECT_NEAR(minorX[0], 1 + B / 5, 1e-9);
    EXPECT_LT(majorX.back(), 375);
    // Lines lie at 1 + k * B with k from 1. For B = 30, 374 / 30 = 12.47 rounds up to 13, and less
    // one gives 12 lines, the last at x = 361.
    EXPECT_EQ(majorX.size(), static_cast<std::size_t>(std::ceil((374 / B))) - 1 + (std::fmod(374, B) == 0));
}

TEST_F(LiveFixture, LabelsStateTheFixedSpeedAndGain) {
    auto v = live();
    EXPECT_EQ(v->speedLabel().text(), "走速25.0mm/s");
    EXPECT_EQ(v->speedLabel().frame(), (ui::Rect{10, 10, 123, 25}));
    EXPECT_EQ(v->gainLabel().text(), "增益10.0mm/mv");
    EXPECT_EQ(v->gainLabel().frame(), (ui::Rect{375 - 133, 10, 123, 25}));
    EXPECT_EQ(v->subviews().back().get(), &v->gainLabel());
}

TEST(PointContainer, TheSharedContainerIsCreatedOnce) {
    std::shared_ptr<PointContainer> a, b;
    std::thread t([&] { a = PointContainer::sharedContainer(); });
    b = PointContainer::sharedContainer();
    t.join();
    EXPECT_EQ(a.get(), b.get());
}

TEST(PointContainer, ViewsDrawingFromItShareItsBuffersAfterAViewIsGone) {
    auto screen = std::make_shared<FixedScreen>(ScreenDescription{{375, 667}, 1334, "iPhone10,1"});
    auto loop = std::make_shared<ManualRunLoop>();
    auto container = std::make_shared<PointContainer>(*screen);
    {
        // The block drops the view's last owner while its work is still queued, which shows that
        // queued work does not keep the view alive.
        auto first = ZQHeartLive::initWithFrame({0, 0, 375, 200}, {container, screen, loop});
        first->drawLineWithOriginData(frameWith(10));
    }  // gone before its steps ran: they do nothing
    EXPECT_NO_THROW(loop->runUntilIdle());
    EXPECT_EQ(container->currentPointsCount(), 0);
    container->setXCoordinateInMoniter(9);
    auto second = ZQHeartLive::initWithFrame({0, 0, 375, 200}, {container, screen, loop});
    EXPECT_EQ(container->xCoordinateInMoniter(), 0);  // a new view restarts the x offset
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Zero and negative lengths take nothing, and a length past the end takes what is there. The
// vector is rebuilt for each case because the call shortens it in place.
TEST(GetDataWithLength, TakesBytesOffTheFront) {
    struct Case {
        int length;
        std::vector<std::uint8_t> taken, left;
    };
    const Case cases[] = {{2, {1, 2}, {3}}, {0, {}, {1, 2, 3}}, {-1, {}, {1, 2, 3}}, {5, {1, 2, 3}, {}}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data{1, 2, 3};
        EXPECT_EQ(ZQHeartLive::getDataWithLength(c.length, data), c.taken) << c.length;
        EXPECT_EQ(data, c.left) << c.length;
    }
}

}  // namespace
}  // namespace zq
