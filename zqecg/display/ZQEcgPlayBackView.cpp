/*
 * Shows a record in a horizontal scroll view through one canvas three screens wide, which is moved
 * along the content and refilled instead of drawing the whole record. mappingFrames stores the
 * frames and converts the first two screens into allData_; scrollViewDidScroll converts more ahead
 * of the reader and decides when showCanvas must move the canvas. Speed, gain and pinch changes
 * write to the shared playbackScale() and then correct content size, offset and slider.
 * lastOffSet_ and reloadData_ steer the next scroll report, so they have to be set before the
 * scroll that causes it.
 */
#include "zqecg/display/ZQEcgPlayBackView.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zqecg/display/DisplayScale.h"
#include "zqecg/display/ScaleLabel.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/profile/ConFunc.h"

namespace zq {
namespace {

// The largest gain whose yScale an int holds.
constexpr double kMaxGain = 5.0 * std::numeric_limits<int>::max();

}  // namespace

// Views are to be made here, not by the constructor, which creates the subviews but attaches none.
// A null screen means the installed platform's.
std::shared_ptr<ZQEcgPlayBackView> ZQEcgPlayBackView::initWithFrame(ui::Rect frame, std::shared_ptr<Screen> screen) {
    if (!screen) screen = Platform::installed().screen;
    auto view = std::make_shared<ZQEcgPlayBackView>(frame, *screen);
    // Subviews are added once the view is shared, so constraints and callbacks can refer to it.
    auto& v = *view;
    v.addSubview(v.scrollerView_);
    for (auto a : {ui::LayoutAttribute::Left, ui::LayoutAttribute::Right, ui::LayoutAttribute::Top,
                   ui::LayoutAttribute::Bottom})
        v.addConstraint({v.scrollerView_.get(), a, 0});
    v.addSubview(v.speedLab_);
    v.addSubview(v.gainLab_);
    // The constraints hold the gain label 10 points from the right edge, where the constructor's
    // frame puts it only for the initial width.
    v.addConstraint({v.gainLab_.get(), ui::LayoutAttribute::Top, 10});
    v.addConstraint({v.gainLab_.get(), ui::LayoutAttribute::Right, -10});
    v.addConstraint({v.gainLab_.get(), ui::LayoutAttribute::Width, 123});
    v.addConstraint({v.gainLab_.get(), ui::LayoutAttribute::Height, 25});
    v.drawBaseline();
    return view;
}

// Resets the shared scale as well, so a new view puts everything that uses playbackScale() back to
// 25 mm/s and 10 mm/mV, the values in the label texts.
ZQEcgPlayBackView::ZQEcgPlayBackView(ui::Rect frame, const Screen& screen) : View(frame) {
    backgroundColor = ui::Color::groupTableViewBackground();
    speedLab_ = makeScaleLabel({10, 10, 123, 25}, "走速25.0mm/s", ui::Color::rgb255(7, 178, 253));
    gainLab_ = makeScaleLabel({frame.width - 133, 10, 123, 25}, "增益10.0mm/mv", ui::Color::rgb255(76, 185, 6));
    scrollerView_ = std::make_shared<ui::ScrollView>(ui::Rect{0, 0, frame.width, frame.height});
    scrollerView_->bounces = false;
    scrollerView_->clipsToBounds = true;
    scrollerView_->didScroll = [this](ui::ScrollView& s) { scrollViewDidScroll(s); };

    drawScreenBagAmount_ = 0;
    PlaybackScale& sc = playbackScale();
    sc.oneMM = ConFunc::getPtEveryMM(screen);
    // An eighth of a millimetre per sample means 200 samples in 25 mm. This agrees with the five
    // big squares per second set below.
    sc.OnePointTranslation = sc.oriOnePointX = sc.oneMM * 0.125f;
    sc.oneSecondLength = 5;
    sc.yScale = 2;
    reloadData_ = true;
}

// The canvas is never lower than the view: yScale 1 and 2 give H, and 4 gives 2H.
double ZQEcgPlayBackView::canvasHeight() const { return std::max(H(), H() * playbackScale().yScale * 0.5); }

// Vertical offset for a canvas higher than the view. With H = 200 and yScale 4 the canvas is 400
// high and the offset 100, so the view shows 100 to 300 with the canvas's middle at its centre.
double ZQEcgPlayBackView::quarterOffset() const { return canvasHeight() > H() ? canvasHeight() / 4 : 0; }

void ZQEcgPlayBackView::drawBaseline() {
    const double h = frameHeight();
    const double big = 5 * playbackScale().oneMM;
    if (!(big > 0)) return;
    // Heights up to 230 points count one big square more. With squares of 40 points a height of
    // 400 gives k = 5 and a bar from 160 to 240, while a height of 200 gives k = 3 and a bar from
    // 80 to 160.
    const int k = static_cast<int>(h > 230 ? h / big * 0.5 : h / big * 0.5 + 1);
    if (baseline_) baseline_->removeFromSuperview();
    baseline_ = std::make_shared<ui::View>(ui::Rect{0, big * (k - 1), 2, 2 * big});
    baseline_->backgroundColor = ui::Color::red();
    addSubview(baseline_);
}

std::vector<std::int32_t> ZQEcgPlayBackView::convertFrames(std::size_t first, std::size_t count) const {
    std::vector<std::int32_t> out;
    // Frames past the end are left out, so a start beyond the record gives an empty result.
    const std::size_t end = std::min(originFrames_.size(), first + count);
    for (std::size_t f = first; f < end; ++f)
        for (std::int16_t v : originFrames_[f]) out.push_back(converterValue(v));
    return out;
}

void ZQEcgPlayBackView::mappingData(std::span<const std::uint8_t> record) { mappingFrames(recordEcgFrames(record)); }

void ZQEcgPlayBackView::mappingFrames(std::vector<FrameEcg> frames) {
    originFrames_ = std::move(frames);
    const float T = playbackScale().OnePointTranslation;
    // Both counts are rounded up so that a screen is filled: 300 points at 1 point per sample are
    // 300 samples or 25 frames, and up to 50 frames are converted at first.
    oneScreenPoint_ = static_cast<int>(std::ceil(W() / T));
    oneScreenBagAmount_ = static_cast<int>(std::ceil(oneScreenPoint_ / 12.0));
    const int n = static_cast<int>(std::min<std::size_t>(originFrames_.size(), 2 * static_cast<std::size_t>(oneScreenBagAmount_)));
    drawScreenBagAmount_ += n;
    setAllData(convertFrames(0, static_cast<std::size_t>(n)));
}

// Has to run after each change of allData_, sample spacing or gain, since it keeps the content
// size, the canvas's height and the slider's range in agreement. 600 samples at 1 point in a view
// 300 wide give a width of 600 and a slider maximum of 300, the largest offset. Content shorter
// than a screen is given the full width.
void ZQEcgPlayBackView::applyContentSize() {
    const PlaybackScale& sc = playbackScale();
    const double samplesWidth = static_cast<double>(allData_.size()) * sc.OnePointTranslation;
    const double width = samplesWidth > W() ? samplesWidth : W();
    scrollerView_->setContentSize({width, H() * sc.yScale * 0.5});
    if (contentView_) {
        contentView_->setFrameHeight(canvasHeight());
        contentView_->contentSizeWidth = width;
    }
    if (slideView_) slideView_->setMaximumValue(static_cast<float>(width - W()));
}

void ZQEcgPlayBackView::setAllData(std::vector<std::int32_t> samples) {
    allData_ = std::move(samples);
    totalScreens_ = static_cast<float>(std::ceil(scrollerView_->contentSize().width / W()));
    applyContentSize();
    // The canvas and its pinch handler are made once and used again for later data.
    if (!contentView_) {
        contentView_ = std::make_shared<ZQEcgContentView>(ui::Rect{0, 0, 3 * W(), canvasHeight()});
        scrollerView_->addSubview(contentView_);
        contentView_->pinchTouchBlock = [this](int index, bool enlarge, bool vertical, double x) {
            pinchTouched(index, enlarge, vertical, x);
        };
        // The recogniser belongs to the canvas, so its handler holds a plain pointer; a shared one
        // would keep the canvas alive in a cycle.
        auto* canvas = contentView_.get();
        contentView_->addGestureRecognizer(std::make_shared<ui::PinchGestureRecognizer>(
            [canvas](ui::GestureRecognizer& g) { canvas->pinView(static_cast<ui::PinchGestureRecognizer&>(g)); }));
    }
    contentView_->setFrame({0, 0, 3 * W(), canvasHeight()});
    contentView_->backgroundColor = backgroundColor.value_or(ui::Color::white());
    if (backLineColor) contentView_->backLineColor = *backLineColor;
    // Colours and paper go in before showCanvas, because the canvas fixes its stroke when it draws
    // its first trace.
    if (lineColor) contentView_->lineColor = *lineColor;
    contentView_->paperGrid = paperGrid;
    // The canvas counts in seconds; the value here is in milliseconds.
    contentView_->startTime = startTime / 1000;
    contentView_->contentSizeWidth = scrollerView_->contentSize().width;
    scrollerView_->setContentOffset({0, quarterOffset()});
    if (scrollerView_->contentSize().width > W()) setupSlideView();
    showCanvas(0, 0);
}

void ZQEcgPlayBackView::loadMoreData(const std::vector<std::int32_t>& samples) {
    allData_.insert(allData_.end(), samples.begin(), samples.end());
    // Width and height by the same rules as setAllData: the content keeps its height.
    applyContentSize();
}

void ZQEcgPlayBackView::appendDrawData() {
    const auto frames = static_cast<long>(originFrames_.size());
    long count = oneScreenBagAmount_;
    // Near the end only the rest is converted. With 60 frames, 50 done and 25 per screen the count
    // is 10; on the call after that it is 60 - 75 = -15 and nothing is added.
    if (frames < drawScreenBagAmount_ + oneScreenBagAmount_) count = frames - drawScreenBagAmount_;
    auto samples = count > 0 ? convertFrames(static_cast<std::size_t>(drawScreenBagAmount_), static_cast<std::size_t>(count))
                             : std::vector<std::int32_t>{};
    // Grows by a full screen even when fewer frames were left. The loop in scrollViewDidScroll
    // waits for this counter and would not end at the record's end otherwise.
    drawScreenBagAmount_ += oneScreenBagAmount_;
    loadMoreData(samples);
}

// x is the canvas's place in the content and first the sample at its left edge, so callers must
// pass a matching pair. The range is cut to the converted samples; an empty one leaves the
// previous trace in place.
void ZQEcgPlayBackView::showCanvas(double x, std::size_t first) {
    if (!contentView_) return;
    contentView_->setFrameX(x);
    const std::size_t n = 3 * static_cast<std::size_t>(std::max(oneScreenPoint_, 0));
    const std::size_t begin = std::min(first, allData_.size());
    const std::size_t end = std::min(begin + n, allData_.size());
    contentView_->setShowData(std::vector<std::int32_t>(allData_.begin() + static_cast<std::ptrdiff_t>(begin),
                                                        allData_.begin() + static_cast<std::ptrdiff_t>(end)));
}

void ZQEcgPlayBackView::scrollTo(ui::Point offset) {
    // The canvas is refilled from the scroll report: make one even when the offset stays.
    if (offset == scrollerView_->contentOffset()) scrollViewDidScroll(*scrollerView_);
    else scrollerView_->setContentOffset(offset);
}

void ZQEcgPlayBackView::scrollViewDidScroll(ui::ScrollView& scroll) {
    const double a = scroll.contentOffset().x;
    const double w = W();
    // Number of screens up to the first boundary at or after the offset: 650 in a view 300 wide
    // gives 3. With 25 frames per screen the loop below then goes on until six screens are
    // converted.
    const int d = static_cast<int>(std::ceil(a / w));
    // Two converted screens ahead of the visible one, also after a jump (slider, code).
    while (oneScreenBagAmount_ > 0 && drawScreenBagAmount_ / oneScreenBagAmount_ - d <= 2) appendDrawData();
    // Comes after the loop, which may have raised the slider's maximum.
    if (slideView_) slideView_->setValue(static_cast<float>(a));
    // One report can be let through without moving the canvas. resetOnePointX uses this for its
    // second scroll, and the flag is set again here.
    if (!reloadData_) {
        lastOffSet_ = a;
        reloadData_ = true;
        return;
    }
    if (!contentView_) {
        lastOffSet_ = a;
        return;
    }
    // The canvas starts at the screen holding the offset, so 650 gives 600. An offset exactly on a
    // boundary starts one screen earlier, so 600 gives 300.
    const int s = std::max(d - 1, 0);
    const std::size_t screenSamples = static_cast<std::size_t>(std::max(oneScreenPoint_, 0));
    const double cx = contentView_->frameX();
    auto refresh = [&] { showCanvas(w * s, static_cast<std::size_t>(s) * screenSamples); };
    if (a > lastOffSet_) {
        // Moving forward, the canvas is refilled once the view is a full screen into it, which
        // leaves at most two of its three screens. A previous offset of 0 forces the refill.
        if ((a >= 2 * w && a - cx >= w) || lastOffSet_ == 0) refresh();
    } else if (a < lastOffSet_) {
        // Moving back, it is refilled when the view reaches the canvas's left edge. The marker
        // forces this after a change to a slower speed.
        if ((a > w && a - cx <= 0) || (lastOffSet_ == kBackwardMarker && a != 0)) {
            const double contentWidth = scrollerView_->contentSize().width;
            if (std::fabs(a - (contentWidth - w)) < 0.5) {
                // At the very end: the last three screens, flush with the content's end.
                const std::size_t n = std::min(allData_.size(), 3 * screenSamples);
                // Counted back from the content's end, so that the last sample meets it.
                const double x = contentWidth - static_cast<double>(n) * playbackScale().OnePointTranslation;
                showCanvas(std::max(0.0, x), allData_.size() - n);
            } else {
                refresh();
            }
        } else if (a <= 2 * w && cx != 0) {
            // Within the first two screens the canvas goes back to the start, where it covers them
            // and one more.
            showCanvas(0, 0);
        }
    }
    lastOffSet_ = a;
}

void ZQEcgPlayBackView::changeSpeedRegulation(double v) {
    // Any speed that can be drawn is taken; only the step rule below limits how far it goes.
    if (!(std::isfinite(v) && v > 0 && std::isfinite(playbackScale().oriOnePointX * v / 25))) {
        log().warn("playback: paper speed {} mm/s refused (it must be a positive number); it stays at {} mm/s", v,
                   playbackScale().speed());
        return;
    }
    PlaybackScale& sc = playbackScale();
    const float T = sc.OnePointTranslation;
    const double cx = contentView_ ? contentView_->frameX() : 0;
    const double cxWindow = contentView_ ? scrollerView_->convertPoint(contentView_->frameOrigin(), nullptr).x : 0;
    // Sample in the middle of the view, taken at the old spacing. For a view at the window's left
    // edge, 300 wide and scrolled to 650 with the canvas at 600, the canvas is at -50 in the
    // window, and (150 + 50 + 600) / 1 gives 800.
    const int c = static_cast<int>((W() * 0.5 + std::fabs(cxWindow) + cx) / T);
    const float newT = sc.oriOnePointX * static_cast<float>(v) / 25.0f;
    bool accepted = false;
    if (newT > T) {
        // The limit is on the present speed, not the requested one: from 25 mm/s a jump to 100 is
        // taken, but from there only slower speeds are. A request for the present speed goes to
        // the other branch.
        if (T < 2 * sc.oriOnePointX) {
            // Makes the next scroll report count as a forward move that must refill the canvas.
            lastOffSet_ = 0;
            accepted = true;
        }
    } else if (T > 0.5f * sc.oriOnePointX) {
        lastOffSet_ = kBackwardMarker;
        accepted = true;
    }
    if (!accepted) {
        log().info("playback: paper speed {} mm/s is beyond the last step from {} mm/s", v, sc.speed());
        return;
    }
    // Both scale values must be in place before resetOnePointX, which measures with them. 50 mm/s
    // doubles the spacing and makes a second ten big squares long.
    sc.OnePointTranslation = newT;
    sc.oneSecondLength = static_cast<float>(v * 5 / 25);
    resetOnePointX(c, W() * 0.5);
}

void ZQEcgPlayBackView::changeGainRegulation(double g) {
    // yScale = trunc(2g / 10): every gain of 5 mm/mV or more gives a drawable whole factor.
    if (!(std::isfinite(g) && (g + g) / 10 >= 1 && g < kMaxGain)) {
        log().warn("playback: gain {} mm/mV refused (it must be at least 5 mm/mV); it stays at {} mm/mV", g,
                   playbackScale().gain());
        return;
    }
    // The fraction is dropped: 12.5 mm/mV gives 2, which draws as 10 mm/mV. The canvas is resized
    // before its redraw below because its zero line follows from its height.
    playbackScale().yScale = static_cast<int>((g + g) / 10);
    applyContentSize();
    scrollTo({scrollerView_->contentOffset().x, quarterOffset()});
    if (contentView_) contentView_->setNeedsDisplay();
}

// Lays the content out again after a speed change and brings sample index back to x points from
// the view's left edge. lastOffSet_ must already hold 0 or the marker, so that the first scroll
// refills the canvas.
void ZQEcgPlayBackView::resetOnePointX(int index, double x) {
    const PlaybackScale& sc = playbackScale();
    const float T = sc.OnePointTranslation;
    const double w = W();
    // The refills below take their sample count from this, so it comes before any scroll.
    oneScreenPoint_ = static_cast<int>(w / T);
    applyContentSize();
    const double contentWidth = scrollerView_->contentSize().width;
    totalScreens_ = static_cast<float>(std::ceil(contentWidth / w));
    // The slider exists only while there is something to scroll.
    if (contentWidth > w) {
        if (!slideView_) setupSlideView();
        slideView_->setMaximumValue(static_cast<float>(contentWidth - w));
    } else if (slideView_) {
        slideView_->removeFromSuperview();
        slideView_.reset();
    }
    index = std::clamp(index, 0, static_cast<int>(allData_.size()));
    const double p = static_cast<double>(T) * index;
    const int k = static_cast<int>(p / w);
    const double q = quarterOffset();
    if (k >= 1) {
        // With T = 2, index 400, w = 300 and x = 150, p is 800 and k is 2. The first scroll goes
        // to 600 and refills the canvas from 300 on. The second goes to 600 + (200 - 150) = 650
        // and leaves the canvas alone, which puts the sample at 800 - 650 = 150.
        reloadData_ = true;
        scrollTo({w * k, q});
        reloadData_ = false;
        const double r = std::trunc(p - w * k);
        scrollTo({w * k + (r - x), q});
    } else {
        // A sample within the first screen simply shows the record from its start; x is not used.
        showCanvas(0, 0);
        if (slideView_) slideView_->setValue(0);
        lastOffSet_ = 0;
        scrollTo({0, q});
    }
}

void ZQEcgPlayBackView::pinchTouched(int index, bool enlarge, bool vertical, double x) {
    const PlaybackScale& sc = playbackScale();
    if (vertical) {
        // The canvas has already changed yScale and redraws itself after this returns, so only
        // size and offset are corrected here.
        applyContentSize();
        scrollTo({scrollerView_->contentOffset().x, quarterOffset()});
        // The first argument tells the kind of value: 0 for gain in mm/mV, where yScale 2 is 10,
        // and 1 for speed in mm/s.
        if (changeScaleBlock) changeScaleBlock(0, static_cast<float>(sc.yScale * 5));
        return;
    }
    // Set before the layout so that its first scroll refills the canvas, as in
    // changeSpeedRegulation.
    lastOffSet_ = enlarge ? 0 : kBackwardMarker;
    resetOnePointX(index, x);
    if (changeScaleBlock) changeScaleBlock(1, sc.OnePointTranslation / sc.oriOnePointX * 25);
}

void ZQEcgPlayBackView::setupSlideView() {
    if (slideView_) slideView_->removeFromSuperview();
    slideView_ = ZQSlider::initWithFrame({10, frameHeight() - 10, frameWidth() - 20, 5});
    addSubview(slideView_);
    addConstraint({slideView_.get(), ui::LayoutAttribute::Left, 10});
    addConstraint({slideView_.get(), ui::LayoutAttribute::Right, -10});
    addConstraint({slideView_.get(), ui::LayoutAttribute::Bottom, -5});
    addConstraint({slideView_.get(), ui::LayoutAttribute::Height, 5});
    slideView_->setMinimumValue(0);
    // The slider's values are scroll offsets in points, so setProgress can pass them on unchanged.
    slideView_->setMaximumValue(static_cast<float>(scrollerView_->contentSize().width - W()));
    slideView_->setValue(0);
    slideView_->addTarget([this](ui::Control& c) { setProgress(static_cast<ZQSlider&>(c)); },
                          ui::ControlEvent::ValueChanged);
}

void ZQEcgPlayBackView::setProgress(ZQSlider& slider) {
    // Also puts the vertical offset back to its resting place, so a vertical scroll by hand is
    // lost when the slider moves.
    scrollerView_->setContentOffset({slider.value(), quarterOffset()});
}

void ZQEcgPlayBackView::removeView() {
    // Only detaches the views; the members still hold them.
    if (slideView_) slideView_->removeFromSuperview();
    if (contentView_) contentView_->removeFromSuperview();
    removeFromSuperview();
}

std::vector<std::uint8_t> ZQEcgPlayBackView::getDataWithLength(int length, std::vector<std::uint8_t>& data) {
    return takeFrontBytes(length, data);
}

}  // namespace zq
