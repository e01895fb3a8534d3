#include <gtest/gtest.h>

#include <cmath>

#include "zqecg/display/DisplayScale.h"
#include "zqecg/display/ZQEcgPlayBackView.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/platform/LogCapture.h"

namespace zq {
namespace {

// A 254-dpi desktop: 10 points per millimetre, T0 = 1.25 points per sample. The view is 500
// points wide (400 samples, 34 frames per screen) and 300 high.
constexpr double kW = 500, kH = 300;
constexpr int kScreenSamples = 400;
constexpr int kScreenFrames = 34;

std::vector<std::uint8_t> record(std::size_t frames, std::size_t extraBytes = 0) {
    std::vector<std::uint8_t> bytes(frames * 64 + extraBytes, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        // Each frame's samples carry the frame number, so tests can see which frames are shown.
        const auto v = static_cast<std::int16_t>(f % 1000);
        for (int i = 0; i < 12; ++i) {
            bytes[f * 64 + 4 + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
            bytes[f * 64 + 5 + 2 * i] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    return bytes;
}

struct PlaybackFixture : ::testing::Test {
    std::shared_ptr<FixedScreen> screen = std::make_shared<FixedScreen>(desktopScreenDescription(254, {1000, 800}));
    std::shared_ptr<ZQEcgPlayBackView> view = ZQEcgPlayBackView::initWithFrame({0, 0, kW, kH}, screen);
    std::vector<std::pair<int, float>> reported;

    void SetUp() override {
        view->changeScaleBlock = [this](int kind, float v) { reported.emplace_back(kind, v); };
    }
    void show(std::size_t frames, std::size_t extra = 0) { view->mappingData(record(frames, extra)); }
    double canvasX() { return view->contentView()->frameX(); }
    // The first sample the canvas shows, as an index into allData.
    std::size_t firstShown() {
        const auto& shown = view->contentView()->showData();
        const auto& all = view->allData();
        for (std::size_t i = 0; i + shown.size() <= all.size(); ++i)
            if (std::equal(shown.begin(), shown.end(), all.begin() + static_cast<std::ptrdiff_t>(i))) return i;
        return SIZE_MAX;
    }
    // A user's drag to x: the content only reaches as far as it is converted, so a drag beyond
    // goes to the content's end first, where the view converts more.
    void scroll(double x) {
        auto& s = view->scrollerView();
        const double y = s.contentOffset().y;
        for (int guard = 0; guard < 100 && x > s.contentSize().width - kW && s.contentOffset().x < s.contentSize().width - kW; ++guard)
            s.userScrollTo({s.contentSize().width - kW, y});
        s.userScrollTo({x, y});
        ASSERT_EQ(s.contentOffset().x, x);
    }
};

TEST_F(PlaybackFixture, CreationSetsTheScaleAndTheLabels) {
    const PlaybackScale& sc = playbackScale();
    EXPECT_FLOAT_EQ(sc.oneMM, 10);
    EXPECT_FLOAT_EQ(sc.OnePointTranslation, 1.25f);
    EXPECT_FLOAT_EQ(sc.oriOnePointX, 1.25f);
    EXPECT_EQ(sc.oneSecondLength, 5);
    EXPECT_EQ(sc.yScale, 2);
    EXPECT_EQ(view->speedLab().text(), "走速25.0mm/s");
    EXPECT_EQ(view->gainLab().frame(), (ui::Rect{kW - 133, 10, 123, 25}));
    EXPECT_EQ(view->scrollerView().frame(), (ui::Rect{0, 0, kW, kH}));
    // Calibration marker: 2 x 10 mm, centred on the zero line (trunc(300 / 50 / 2) = 3 squares).
    EXPECT_EQ(view->baselineMark()->frame(), (ui::Rect{0, 100, 2, 100}));
    auto low = ZQEcgPlayBackView::initWithFrame({0, 0, kW, 200}, screen);
    EXPECT_EQ(low->baselineMark()->frame(), (ui::Rect{0, 100, 2, 100}));  // 200 <= 230: one square lower
}

TEST_F(PlaybackFixture, RecordsShorterThanAScreenAndTrailingPartialFrames) {
    struct Case {
        std::size_t frames, extraBytes;
        double contentWidth;
        bool slider;
    };
    for (const Case c : {Case{20, 0, kW, false}, Case{20, 63, kW, false}, Case{33, 45, kW, false},
                         Case{500, 17, 2 * kScreenFrames * 12 * 1.25, true}}) {
        auto v = ZQEcgPlayBackView::initWithFrame({0, 0, kW, kH}, screen);
        v->mappingData(record(c.frames, c.extraBytes));
        EXPECT_EQ(v->frameCount(), c.frames);
        EXPECT_EQ(v->scrollerView().contentSize().width, c.contentWidth) << c.frames;
        EXPECT_EQ(v->slideView() != nullptr, c.slider) << c.frames;
        EXPECT_EQ(v->contentView()->showData().size(), std::min<std::size_t>(c.frames * 12, 2 * kScreenFrames * 12));
    }
}

TEST_F(PlaybackFixture, ScrollingRecyclesTheCanvasAndConvertsAhead) {
    show(20 * kScreenFrames);
    ASSERT_EQ(view->oneScreenPoint(), kScreenSamples);
    ASSERT_EQ(view->oneScreenBagAmount(), kScreenFrames);
    EXPECT_EQ(view->drawScreenBagAmount(), 2 * kScreenFrames);
    struct Step {
        double offset;
        double canvasX;
        std::size_t firstSample;
        int screensConverted;
    };
    const Step steps[] = {
        {100, 0, 0, 4},                        // lastOffSet 0: refresh at screen 0
        {1100, 1000, 2 * kScreenSamples, 6},   // forward past 2W, canvas no longer covers: screen 2
        {1400, 1000, 2 * kScreenSamples, 6},   // still covered
        {1200, 1000, 2 * kScreenSamples, 6},   // backward, still covered
        {900, 500, 1 * kScreenSamples, 6},     // backward past the canvas's left edge: screen 1
        {600, 0, 0, 6},                        // back within 2W: the first three screens
        {4000, 3500, 7 * kScreenSamples, 11},  // a jump by code converts enough to show it
    };
    for (const auto& s : steps) {
        if (s.offset == 4000) view->scrollerView().setContentOffset({4000, 0});
        else scroll(s.offset);
        EXPECT_EQ(canvasX(), s.canvasX) << s.offset;
        EXPECT_EQ(firstShown(), s.firstSample) << s.offset;
        EXPECT_EQ(view->contentView()->showData().size(), 3u * kScreenSamples) << s.offset;
        EXPECT_EQ(view->drawScreenBagAmount(), s.screensConverted * kScreenFrames) << s.offset;
        EXPECT_EQ(view->lastOffSet(), s.offset);
        EXPECT_FLOAT_EQ(view->slideView()->value(), static_cast<float>(s.offset));
        // The content keeps its height while it grows.
        EXPECT_EQ(view->scrollerView().contentSize().height, kH);
    }
}

TEST_F(PlaybackFixture, TheTwoMarkersForceARefresh) {
    show(20 * kScreenFrames);
    scroll(1100);
    scroll(1300);
    ASSERT_EQ(canvasX(), 1000);
    // Forward marker: a small forward step refreshes.
    view->setLastOffSet(0);
    scroll(1350);
    EXPECT_EQ(canvasX(), 1000);
    EXPECT_EQ(firstShown(), 2u * kScreenSamples);
    scroll(1700);  // canvas 1000..2500 still covers 1700
    view->setLastOffSet(ZQEcgPlayBackView::kBackwardMarker);
    scroll(1650);
    EXPECT_EQ(canvasX(), 1500);
    EXPECT_EQ(firstShown(), 3u * kScreenSamples);
    // At the very end the canvas shows the last three screens, flush with the end.
    while (view->drawScreenBagAmount() < static_cast<int>(view->frameCount())) scroll(view->scrollerView().contentOffset().x + kW);
    const double end = view->scrollerView().contentSize().width - kW;
    scroll(end);
    view->setLastOffSet(ZQEcgPlayBackView::kBackwardMarker);
    view->scrollViewDidScroll(view->scrollerView());
    EXPECT_DOUBLE_EQ(canvasX(), view->scrollerView().contentSize().width - 3 * kW);
    EXPECT_EQ(firstShown(), view->allData().size() - 3 * kScreenSamples);
}

TEST_F(PlaybackFixture, SpeedRequestsAndTheirRefusals) {
    show(20 * kScreenFrames);
    struct Case {
        double request;
        float speedAfter;
        bool logsRefusal;
    };
    const Case cases[] = {
        {100, 100, false},  // the requested value itself is applied
        {50, 50, false},   {50, 50, false},  // equal counts as a decrease, allowed above 0.5 T0
        {100, 50, false},  // at 2 T0 no further increase (the step rule, not a refusal)
        {12.5, 12.5, false}, {12.5, 12.5, false}, {6.25, 12.5, false},  // no further decrease
        {0, 12.5, true},   {-25, 12.5, true}, {std::nan(""), 12.5, true}, {HUGE_VAL, 12.5, true},
        {37, 37, false},   {25, 25, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        view->changeSpeedRegulation(c.request);
        EXPECT_FLOAT_EQ(playbackScale().speed(), c.speedAfter) << c.request;
        EXPECT_FLOAT_EQ(playbackScale().oneSecondLength, c.speedAfter / 5) << c.request;
        bool refused = false;
        for (const auto& e : log.entries()) refused |= e.level == spdlog::level::warn;
        EXPECT_EQ(refused, c.logsRefusal) << c.request;
        EXPECT_TRUE(std::isfinite(view->scrollerView().contentSize().width));
    }
}

TEST_F(PlaybackFixture, ASpeedChangeKeepsTheCentreSampleInTheCentre) {
    show(20 * kScreenFrames);
    scroll(1234);
    const int centre = static_cast<int>((kW * 0.5 + 1234) / 1.25);
    view->changeSpeedRegulation(50);
    EXPECT_EQ(view->oneScreenPoint(), kScreenSamples / 2);
    const double x = 2.5 * centre - view->scrollerView().contentOffset().x;
    EXPECT_NEAR(x, kW / 2, 2.5);
    // The canvas covers the centre sample.
    EXPECT_LE(canvasX(), 2.5 * centre);
    EXPECT_GE(canvasX() + 3 * kW, 2.5 * centre);
    EXPECT_EQ(view->lastOffSet(), view->scrollerView().contentOffset().x);
    EXPECT_TRUE(view->reloadData());
}

TEST_F(PlaybackFixture, GainRequestsAndTheirRefusals) {
    show(20 * kScreenFrames);
    struct Case {
        double gain;
        int yScale;
        double contentHeight, canvasHeight, offsetY;
    };
    const Case cases[] = {
        {5, 1, kH / 2, kH, 0},
        {20, 4, 2 * kH, 2 * kH, kH / 2},
        {2.5, 4, 2 * kH, 2 * kH, kH / 2},  // yScale 0: refused
        {0, 4, 2 * kH, 2 * kH, kH / 2},
        {-10, 4, 2 * kH, 2 * kH, kH / 2},
        {std::nan(""), 4, 2 * kH, 2 * kH, kH / 2},
        {15, 3, 1.5 * kH, 1.5 * kH, 1.5 * kH / 4},  // trunc(30 / 10): 15 mm/mV
        {9.9, 1, kH / 2, kH, 0},                    // trunc(1.98): 5 mm/mV
        {40, 8, 4 * kH, 4 * kH, kH},
        {10, 2, kH, kH, 0},
    };
    for (const auto& c : cases) {
        view->changeGainRegulation(c.gain);
        EXPECT_EQ(playbackScale().yScale, c.yScale) << c.gain;
        EXPECT_EQ(view->scrollerView().contentSize().height, c.contentHeight) << c.gain;
        EXPECT_EQ(view->contentView()->frameHeight(), c.canvasHeight) << c.gain;
        EXPECT_EQ(view->scrollerView().contentOffset().y, c.offsetY) << c.gain;
    }
}

TEST_F(PlaybackFixture, PinchesAreReportedAsScaleChanges) {
    show(20 * kScreenFrames);
    scroll(700);
    auto& canvas = *view->contentView();
    auto pinch = std::static_pointer_cast<ui::PinchGestureRecognizer>(canvas.gestureRecognizers().front());
    // Horizontal, enlarging: 50 mm/s, the sample under the fingers stays under them.
    // Fingers around content x 900, on screen at 200 (canvas coordinates = content x - canvas x).
    const double cx = canvasX();
    const ui::Point a{850 - cx, 100}, b{950 - cx, 110};
    pinch->deliverPinch(ui::GestureState::Began, a, b, 1);
    pinch->deliverPinch(ui::GestureState::Ended, a, b, 1.8);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], (std::pair<int, float>{1, 50}));
    const int index = static_cast<int>(900 / 1.25);
    EXPECT_NEAR(2.5 * index - view->scrollerView().contentOffset().x, 200, 2.5);
    // Vertical, enlarging: 20 mm/mV.
    const ui::Point c{100, 20}, d{110, 200};
    pinch->deliverPinch(ui::GestureState::Began, c, d, 1);
    pinch->deliverPinch(ui::GestureState::Ended, c, d, 2);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1], (std::pair<int, float>{0, 20}));
    EXPECT_EQ(view->scrollerView().contentSize().height, 2 * kH);
    EXPECT_EQ(view->scrollerView().contentOffset().y, kH / 2);
}

TEST_F(PlaybackFixture, TheSliderMirrorsAndSetsTheScrollPosition) {
    show(20 * kScreenFrames);
    ZQSlider* slider = view->slideView();
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->frame(), (ui::Rect{10, kH - 10, kW - 20, 5}));
    EXPECT_FLOAT_EQ(slider->maximumValue(), static_cast<float>(view->scrollerView().contentSize().width - kW));
    scroll(300);
    EXPECT_FLOAT_EQ(slider->value(), 300);
    // A tap in the middle of the track jumps there; the canvas follows with converted data.
    slider->tapRecognizer()->deliverTap({240, 2});
    const double offset = view->scrollerView().contentOffset().x;
    EXPECT_FLOAT_EQ(static_cast<float>(offset), slider->value());
    EXPECT_LE(canvasX(), offset);
    EXPECT_GE(canvasX() + 3 * kW, offset + kW);
    EXPECT_EQ(view->contentView()->showData().size(), 3u * kScreenSamples);
    EXPECT_FLOAT_EQ(slider->maximumValue(), static_cast<float>(view->scrollerView().contentSize().width - kW));
}

TEST_F(PlaybackFixture, RemoveViewTakesEverythingOffTheScreen) {
    auto host = std::make_shared<ui::View>(ui::Rect{0, 0, 800, 600});
    host->addSubview(view);
    show(20 * kScreenFrames);
    view->removeView();
    EXPECT_FALSE(host->containsSubView(view.get()));
    EXPECT_EQ(view->contentView()->superview(), nullptr);
    EXPECT_EQ(view->slideView()->superview(), nullptr);
}

}  // namespace
}  // namespace zq

#include "zqecg/sim/RecorderSimulator.h"

namespace zq {
namespace {

TEST(PlaybackRecord, ANotificationOfAnotherLengthNoLongerShiftsTheFramesAfterIt) {
    sim::RecorderOptions o;
    o.ecg.seed = 3;
    sim::RecorderSimulator rec(o);
    const auto frames = rec.frames(30);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        bytes.insert(bytes.end(), frames[i].begin(), frames[i].end());
        // A 45-byte notification after the 100th and the 300th frame, as the recorder sends them.
        if (i == 99 || i == 299)
            for (int k = 0; k < 45; ++k) bytes.push_back(static_cast<std::uint8_t>(0xA5 ^ k));
    }
    bytes.insert(bytes.end(), 20, 0x11);  // and a cut-off last frame
    auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(254, {1000, 800}));
    auto view = ZQEcgPlayBackView::initWithFrame({0, 0, 500, 300}, screen);
    view->mappingData(bytes);
    ASSERT_EQ(view->frameCount(), frames.size());
    const auto ecg = recordEcgFrames(bytes);
    ASSERT_EQ(ecg.size(), frames.size());
    for (std::size_t i : {0u, 99u, 100u, 101u, 299u, 300u, 400u}) EXPECT_EQ(ecg[i], frameEcg(frames[i])) << i;
    // The samples the view converted are those of the frames, in order.
    for (std::size_t s = 0; s < view->allData().size(); ++s)
        ASSERT_EQ(view->allData()[s], converterValue(frameEcg(frames[s / 12])[s % 12])) << s;
}

}  // namespace
}  // namespace zq
