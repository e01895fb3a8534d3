#pragma once
// ZQSlider: the playback view's position slider. Its value is the scroll offset in points,
// minimumValue..maximumValue; a rounded track with a green fill up to a round thumb. Taps on
// the track and drags of the thumb change the value and notify the targets (value changed);
// a value set by code never notifies. Main thread only.
#include <memory>

#include "zqecg/display/toolkit/Control.h"
#include "zqecg/display/toolkit/ImageView.h"
#include "zqecg/display/toolkit/Layer.h"

namespace zq {

class ZQSlider : public ui::Control {
public:
    static std::shared_ptr<ZQSlider> initWithFrame(ui::Rect frame);
    explicit ZQSlider(ui::Rect frame);

    float value() const { return value_; }
    void setValue(float v);
    float minimumValue() const { return minimumValue_; }
    void setMinimumValue(float v) { minimumValue_ = v; }
    float maximumValue() const { return maximumValue_; }
    // 0 is stored as 1.
    void setMaximumValue(float v);
    bool initiative() const { return initiative_; }

    void tapBackView(ui::TapGestureRecognizer& tap);
    void moveSliderView(ui::PanGestureRecognizer& pan);
    void setBackViewColor();
    void setGradualChangingColorfromColor(ui::Color from, ui::Color to);

    // Touches on the thumb image reach the thumb even where it sticks out of the control.
    ui::View* hitTest(ui::Point p) override;

    ui::View& backView() { return *backView_; }
    ui::View& sliderView() { return *sliderView_; }
    const std::shared_ptr<ui::GradientLayer>& gradientLayer() const { return gradientLayer_; }
    const std::shared_ptr<ui::TapGestureRecognizer>& tapRecognizer() const { return tap_; }
    const std::shared_ptr<ui::PanGestureRecognizer>& panRecognizer() const { return pan_; }

    static constexpr double kThumbWidth = 12;

private:
    void setupBackView();
    void setupSliderView();
    void placeThumb();
    double span() const { return static_cast<double>(maximumValue_) - minimumValue_; }
    double travel() const { return backView_->frameWidth() - kThumbWidth; }

    float minimumValue_ = 0;
    float maximumValue_ = 1;
    float value_ = 0;
    bool initiative_ = false;
    ui::Color fromColor_ = ui::Color::rgb255(76, 185, 6);
    ui::Color trackColor_ = ui::Color::rgb255(240, 239, 242);
    std::shared_ptr<ui::View> backView_, sliderView_;
    std::shared_ptr<ui::GradientLayer> gradientLayer_;
    std::shared_ptr<ui::TapGestureRecognizer> tap_;
    std::shared_ptr<ui::PanGestureRecognizer> pan_;
};

}  // namespace zq
