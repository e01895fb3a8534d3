/*
 * Maps between a value and the x of a round thumb on a track. Taps and drags turn a position into
 * a value and call setValue with initiative_ raised; that flag decides whether targets are
 * notified. setValue then has placeThumb turn the value back into a position and rebuild the
 * gradient, which is measured from the thumb, so the thumb must move first.
 */
#include "zqecg/display/ZQSlider.h"

#include <algorithm>

namespace zq {

std::shared_ptr<ZQSlider> ZQSlider::initWithFrame(ui::Rect frame) { return std::make_shared<ZQSlider>(frame); }

// The track comes first: the thumb must lie above it, and travel() reads its width.
ZQSlider::ZQSlider(ui::Rect frame) : Control(frame) {
    setupBackView();
    setupSliderView();
}

void ZQSlider::setupBackView() {
    const double w = frameWidth();
    const double h = frameHeight();
    backView_ = std::make_shared<ui::View>(ui::Rect{0, h - 6, w, 6});
    backView_->layer().cornerRadius = 3;
    backView_->clipsToBounds = true;
    backView_->backgroundColor = trackColor_;
    tap_ = std::make_shared<ui::TapGestureRecognizer>(
        [this](ui::GestureRecognizer& g) { tapBackView(static_cast<ui::TapGestureRecognizer&>(g)); });
    backView_->addGestureRecognizer(tap_);
    addSubview(backView_);
    setBackViewColor();
}

void ZQSlider::setupSliderView() {
    // The thumb spans h - 9 to h + 3 and the track h - 6 to h, so both are centred on h - 3.
    sliderView_ = std::make_shared<ui::View>(ui::Rect{0, frameHeight() - 9, kThumbWidth, kThumbWidth});
    auto image = std::make_shared<ui::ImageView>(ui::Rect{0, 0, kThumbWidth, kThumbWidth});
    image->tag = 11;
    image->setImage(ui::Image::imageNamed("ZQEcgResource.bundle/circle"));
    sliderView_->addSubview(image);
    pan_ = std::make_shared<ui::PanGestureRecognizer>(
        [this](ui::GestureRecognizer& g) { moveSliderView(static_cast<ui::PanGestureRecognizer&>(g)); });
    sliderView_->addGestureRecognizer(pan_);
    addSubview(sliderView_);
    bringSubviewToFront(sliderView_.get());
}

void ZQSlider::placeThumb() {
    // With no span (minimum = maximum) there is nowhere to go: the thumb stays at the start.
    const double s = span();
    // With a span of 576 and a travel of 288, the value 200 puts the thumb at x = 100.
    const double x = s != 0 ? value_ / s * travel() : 0;
    sliderView_->setFrameX(x);
    setBackViewColor();
}

void ZQSlider::setValue(float v) {
    if (v == value_) return;
    value_ = v;
    placeThumb();
    if (initiative_) {
        // Cleared before the targets run, so a target that calls setValue itself does not trigger
        // a second notification.
        initiative_ = false;
        sendActionsForControlEvents(ui::ControlEvent::ValueChanged);
    }
}

void ZQSlider::setMaximumValue(float v) {
    maximumValue_ = v == 0 ? 1 : v;
    placeThumb();
}

void ZQSlider::tapBackView(ui::TapGestureRecognizer& tap) {
    initiative_ = true;
    const double w = frameWidth();
    const double h = frameHeight();
    double p = tap.locationInView(backView_.get()).x;
    // For w = 300 and h = 5, a tap at 150 gives 147.5, and one at 298 gives 288, the furthest the
    // thumb can go.
    if (p + h / 2 > w) p = w - kThumbWidth;
    else if (p - h / 2 > 0) p = p - h / 2;
    else p = 0;
    // Taps in the last thumb width would put the thumb past the track's end.
    p = std::min(p, w - kThumbWidth);
    const double t = travel();
    setValue(t > 0 ? static_cast<float>(p / t * span()) : minimumValue_);
    // A tap on the current value changes nothing and must not leave the next programmatic
    // change marked as the user's.
    initiative_ = false;
}

void ZQSlider::moveSliderView(ui::PanGestureRecognizer& pan) {
    const double tw = backView_->frameWidth();
    const double half = kThumbWidth / 2;
    const double c = sliderView_->frameX() + half + pan.translationInView(this).x;
    initiative_ = true;
    double centre = c;
    if (c < half) centre = half;
    else if (c + half > tw) centre = tw - half;
    sliderView_->setFrameX(centre - half);
    // Each step adds the translation to the thumb's current x, so it must restart from zero.
    // Otherwise reports of 10 and then 20 would move the thumb by 30.
    pan.setTranslation({0, 0}, this);
    const double t = travel();
    setValue(t > 0 ? static_cast<float>(sliderView_->frameX() / t * span()) : minimumValue_);
    initiative_ = false;
}

void ZQSlider::setBackViewColor() {
    if (gradientLayer_) gradientLayer_->removeFromSuperlayer();
    gradientLayer_ = std::make_shared<ui::GradientLayer>();
    gradientLayer_->frame = {0, 0, backView_->frameWidth(), backView_->frameHeight()};
    gradientLayer_->setColors({fromColor_, trackColor_});
    gradientLayer_->startPoint = {0, 0};
    gradientLayer_->endPoint = {1, 0};
    const double thumbX = sliderView_ ? sliderView_->frameX() : 0;
    const double w = frameWidth();
    // A thumb at x = 100 on a width of 300 gives 106 / 300, the thumb's centre. During
    // construction there is no thumb yet and its x counts as 0.
    gradientLayer_->setLocations({w > 0 ? (thumbX + kThumbWidth / 2) / w : 0, 0});
    backView_->layer().addSublayer(gradientLayer_);
}

void ZQSlider::setGradualChangingColorfromColor(ui::Color from, ui::Color to) {
    fromColor_ = from;
    trackColor_ = to;
    setBackViewColor();
}

ui::View* ZQSlider::hitTest(ui::Point p) {
    if (hidden || !userInteractionEnabled) return nullptr;
    for (const auto& v : sliderView_->subviews()) {
        if (v->tag != 11) continue;
        // The touch and the image's origin are converted to the same space before comparing. The
        // thumb is returned, not the image, because the drag recognizer sits on the thumb.
        const ui::Point q = convertPoint(p, nullptr);
        const ui::Point inImage = v->convertPoint({0, 0}, nullptr);
        if (ui::Rect{inImage.x, inImage.y, v->frameWidth(), v->frameHeight()}.contains(q)) return sliderView_.get();
    }
    return Control::hitTest(p);
}

}  // namespace zq
