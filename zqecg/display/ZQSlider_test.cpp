#include <gtest/gtest.h>

#include "zqecg/display/ZQSlider.h"
#include "zqecg/display/toolkit/RecordingCanvas.h"

namespace zq {
namespace {

// 300 x 5 like the playback view's: track 300 wide, thumb travel 288; maximum 576, so the
// value is twice the thumb's x.
struct SliderFixture : ::testing::Test {
    std::shared_ptr<ZQSlider> slider = ZQSlider::initWithFrame({10, 100, 300, 5});
    std::vector<float> notified;
    void SetUp() override {
        slider->setMinimumValue(0);
        slider->setMaximumValue(576);
        slider->addTarget([this](ui::Control& c) { notified.push_back(static_cast<ZQSlider&>(c).value()); },
                          ui::ControlEvent::ValueChanged);
    }
    double thumbX() const { return slider->sliderView().frameX(); }
};

TEST_F(SliderFixture, TapsOnTheTrack) {
    struct Case {
        double tapX, value;
    };
    // Within H/2 of the left end: 0; else tap - H/2; within H/2 of the right end: W - SW, and
    // never beyond it (296 - H/2 would put the thumb 5.5 points past the track's end).
    for (const Case c : {Case{2, 0}, Case{150, 2 * 147.5}, Case{296, 576}, Case{2.4, 0}, Case{298, 576}}) {
        slider->tapRecognizer()->deliverTap({c.tapX, 3});
        EXPECT_FLOAT_EQ(slider->value(), static_cast<float>(c.value)) << c.tapX;
        EXPECT_DOUBLE_EQ(thumbX(), c.value / 2) << c.tapX;
    }
    // 0 (no change from the start), 295, 576, 0, 576: a tap on the current value sends nothing.
    EXPECT_EQ(notified, (std::vector<float>{295, 576, 0, 576}));
    EXPECT_FALSE(slider->initiative());
}

TEST_F(SliderFixture, DragsArePinnedAtBothEnds) {
    auto& pan = *slider->panRecognizer();
    pan.deliverPan({100, 0});
    EXPECT_DOUBLE_EQ(thumbX(), 100);
    EXPECT_FLOAT_EQ(slider->value(), 200);
    EXPECT_EQ(pan.translationInView(slider.get()), (ui::Point{0, 0}));  // reset after each step
    pan.deliverPan({1000, 3});
    EXPECT_DOUBLE_EQ(thumbX(), 288);
    EXPECT_FLOAT_EQ(slider->value(), 576);
    pan.deliverPan({-5000, 0});
    EXPECT_DOUBLE_EQ(thumbX(), 0);
    EXPECT_FLOAT_EQ(slider->value(), 0);
    EXPECT_EQ(notified, (std::vector<float>{200, 576, 0}));
}

TEST_F(SliderFixture, ValuesSetByCodeNeverNotify) {
    slider->setValue(288);
    EXPECT_DOUBLE_EQ(thumbX(), 144);
    const auto fill = slider->gradientLayer();
    slider->setValue(288);  // the same value: nothing, not even a new fill
    EXPECT_EQ(slider->gradientLayer(), fill);
    EXPECT_TRUE(notified.empty());
    // A tap on the current value leaves no initiative behind for the next change by code.
    slider->setValue(0);
    slider->tapRecognizer()->deliverTap({1, 3});
    slider->setValue(100);
    EXPECT_TRUE(notified.empty());
}

TEST_F(SliderFixture, MaximumOfZeroIsOneAndAnEmptySpanKeepsTheThumbAtTheStart) {
    slider->setMaximumValue(0);
    EXPECT_EQ(slider->maximumValue(), 1);
    slider->setMinimumValue(1);  // minimum = maximum: no span
    slider->setValue(5);
    EXPECT_EQ(thumbX(), 0);
    ui::RecordingCanvas c;
    EXPECT_NO_THROW(slider->render(c));
}

TEST_F(SliderFixture, TheFillIsGreenUpToTheThumbCentre) {
    slider->setValue(200);  // thumb at 100
    const auto& g = *slider->gradientLayer();
    ASSERT_EQ(g.colors().size(), 2u);
    EXPECT_EQ(g.colors()[0], ui::Color::rgb255(76, 185, 6));
    EXPECT_EQ(g.colors()[1], ui::Color::rgb255(240, 239, 242));
    EXPECT_EQ(g.locations(), (std::vector<double>{106.0 / 300, 0}));
    EXPECT_EQ(g.startPoint, (ui::Point{0, 0}));
    EXPECT_EQ(g.endPoint, (ui::Point{1, 0}));
    // Only the newest fill is on the track.
    EXPECT_EQ(slider->backView().layer().sublayers().size(), 1u);
}

TEST_F(SliderFixture, TouchesOnTheThumbAboveTheControlReachTheThumb) {
    slider->setValue(200);  // thumb at x 100..112, y -4..8 in the 5-point control
    EXPECT_EQ(slider->hitTest({105, -3}), &slider->sliderView());
    EXPECT_EQ(slider->hitTest({50, -3}), nullptr);
    EXPECT_EQ(slider->hitTest({50, 2}), &slider->backView());
    auto image = slider->sliderView().subviews().front();
    EXPECT_EQ(image->tag, 11);
    EXPECT_EQ(image->frame(), (ui::Rect{0, 0, 12, 12}));
    EXPECT_EQ(slider->backView().frame(), (ui::Rect{0, -1, 300, 6}));
    EXPECT_EQ(slider->sliderView().frame().y, -4);
}

}  // namespace
}  // namespace zq
