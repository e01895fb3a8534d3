/*
 * Turns 64-byte device frames into a live ECG trace drawn over a millimetre grid. An accepted
 * frame becomes millivolt samples that are posted to the run loop, followed by one drawing step
 * per sample. A step takes the oldest sample, places it at the current pen position, adds the
 * point to the point container and asks for a redraw. The pen position is held in that container,
 * which is the shared one unless the environment supplies another, so views on the same container
 * also share the pen.
 */
#include "zqecg/display/ZQHeartLive.h"

#include <cmath>

#include "zqecg/display/RecordFrames.h"
#include "zqecg/display/ScaleLabel.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/profile/ConFunc.h"

namespace zq {
namespace {

}  // namespace

std::shared_ptr<ZQHeartLive> ZQHeartLive::initWithFrame(ui::Rect frame, Environment env) {
    auto view = std::make_shared<ZQHeartLive>(frame, std::move(env));
    // Pinned in its superview only once it has one: add the labels after make_shared.
    view->addSubview(view->speedLab_);
    view->addSubview(view->gainLab_);
    view->addConstraint({view->gainLab_.get(), ui::LayoutAttribute::Top, 10});
    view->addConstraint({view->gainLab_.get(), ui::LayoutAttribute::Right, -10});
    view->addConstraint({view->gainLab_.get(), ui::LayoutAttribute::Width, 123});
    view->addConstraint({view->gainLab_.get(), ui::LayoutAttribute::Height, 25});
    view->bringSubviewToFront(view->speedLab_.get());
    view->bringSubviewToFront(view->gainLab_.get());
    return view;
}

ZQHeartLive::ZQHeartLive(ui::Rect frame, Environment env) : View(frame) {
    // The installed platform is consulted only when a screen or run loop is missing, so a caller
    // passing both doesn't depend on it.
    Platform platform;
    if (!env.screen || !env.runLoop) platform = Platform::installed();
    screen_ = env.screen ? std::move(env.screen) : platform.screen;
    runLoop_ = env.runLoop ? std::move(env.runLoop) : platform.runLoop;
    container_ = env.container ? std::move(env.container) : PointContainer::sharedContainer();
    // Position 0 is the right end of the sweep. On a shared container this also restarts the pen
    // for its other users.
    container_->setXCoordinateInMoniter(0);
    backgroundColor = ui::Color::groupTableViewBackground();
    speedLab_ = makeScaleLabel({10, 10, 123, 25}, "走速25.0mm/s", ui::Color::rgb255(7, 178, 253));
    gainLab_ = makeScaleLabel({frame.width - 170, 10, 123, 25}, "增益10.0mm/mv", ui::Color::rgb255(76, 185, 6));
}

float ZQHeartLive::pointsPerMM() const { return ConFunc::getPtEveryMM(*screen_); }

void ZQHeartLive::drawLineWithOriginData(std::span<const std::uint8_t> data) {
    // Data of any other length is dropped without a log entry; the fixed-size first<64>() below
    // relies on this check.
    if (data.size() != 64) return;
    const FrameEcg ecg = frameEcg(data.first<64>());
    std::vector<double> mv;
    mv.reserve(ecg.size());
    for (std::int16_t v : ecg) mv.push_back(millivoltsOf(converterValue(v)));
    // The samples go over with the steps, so ecgDataArray is only touched on the loop.
    // Steps of a view that is gone by the time they run do nothing.
    std::weak_ptr<ZQHeartLive> weak = std::static_pointer_cast<ZQHeartLive>(weak_from_this().lock());
    // Empty when no shared_ptr owns the view; nothing is posted then.
    if (weak.expired()) {
        log().error("ZQHeartLive: create the view with initWithFrame to feed it");
        return;
    }
    // Must be posted before the drawing steps: a step that finds the queue empty still adds a
    // point, at {0, 0}.
    runLoop_->post([weak, mv = std::move(mv)] {
        if (auto self = weak.lock()) self->ecgDataArray_.insert(self->ecgDataArray_.end(), mv.begin(), mv.end());
    });
    for (std::size_t i = 0; i < ecg.size(); ++i)
        runLoop_->post([weak] {
            if (auto self = weak.lock()) self->drawingStep();
        });
}

void ZQHeartLive::drawingStep() {
    // Add first, then fetch pointer and count, so that the redraw includes the new point.
    container_->addPointAsTranslationChangeform(bubbleRefreshPoint());
    fireDrawingWithPoints(container_->translationPointContainer(), container_->numberOfTranslationElements());
}

ui::Point ZQHeartLive::bubbleRefreshPoint() {
    if (ecgDataArray_.empty()) return {0, 0};
    const double e = ecgDataArray_.front();
    ecgDataArray_.pop_front();
    const float m = pointsPerMM();
    const float s = m * 0.125f;
    const double ws = screen_->boundsSize().width;
    // The zero line lies on a whole 5 mm square, rounded up from half the height. With 10 points
    // per mm and a height of 300, r is 3 and zero is at y 150; 1 mV rises 10 mm, to y 50.
    const double r = std::ceil(frameHeight() / (5 * m) * 0.5);
    const double x = (ws - 24) - container_->xCoordinateInMoniter();
    const double y = 5 * m * r - 10 * m * e;
    float next = container_->xCoordinateInMoniter() + s;
    // Subtracting the sweep width keeps the overshoot, so sample spacing survives the wrap. On a
    // 1000-point screen the sweep is 976: with steps of 1.25, position 975 goes to 976.25 and
    // wraps to 0.25.
    if (next > ws - 24) next -= static_cast<float>(ws - 24);
    container_->setXCoordinateInMoniter(next);
    return {x, y};
}

std::vector<std::uint8_t> ZQHeartLive::getDataWithLength(int length, std::vector<std::uint8_t>& data) {
    return takeFrontBytes(length, data);
}

void ZQHeartLive::fireDrawingWithPoints(const ui::Point* points, std::int64_t count) {
    isClean_ = false;
    currentPointsCount_ = count;
    setPoints(points);
}

void ZQHeartLive::setPoints(const ui::Point* points) {
    // Keeps the pointer without copying the points, so the buffer must stay valid until the view
    // has drawn.
    points_ = points;
    setNeedsDisplay();
}

void ZQHeartLive::clearCurve() {
    // Hides the curve only. Queued samples and stored points remain, and the next drawing step
    // shows the curve again.
    isClean_ = true;
    setNeedsDisplay();
}

void ZQHeartLive::drawRect(ui::Canvas& c, ui::Rect) {
    drawGrid(c);
    drawBaseline(c);
    if (!isClean_) drawCurve(c);
}

void ZQHeartLive::drawCurve(ui::Canvas& c) {
    if (currentPointsCount_ == 0 || !points_) return;
    c.setColor(lineColor.value_or(ui::Color::black()));
    c.setLineWidth(pointsPerMM() * 0.125f);
    c.moveTo(points_[0]);
    for (std::int64_t i = 1; i < currentPointsCount_; ++i) {
        // Joined only while x decreases: the wrap leaves a gap.
        if (points_[i - 1].x > points_[i].x) c.lineTo(points_[i]);
        else c.moveTo(points_[i]);
    }
    c.stroke();
}

void ZQHeartLive::drawGrid(ui::Canvas& c) {
    const double w = frameWidth();
    const double h = frameHeight();
    const double big = 5 * pointsPerMM();
    // A zero square size would keep the loops below from ever ending; the negated test also
    // catches NaN.
    if (!(big > 0)) return;
    const double small = big / 5;
    c.setColor(backLineColor.value_or(ui::Color::red()));
    auto line = [&c](ui::Point a, ui::Point b, double width) {
        c.setLineWidth(width);
        c.moveTo(a);
        c.lineTo(b);
        c.stroke();
    };
    for (int i = 1; 1 + i * big < w; ++i) line({1 + i * big, 1}, {1 + i * big, h}, 0.2);
    for (int i = 1; 1 + i * big <= h; ++i) line({1, 1 + i * big}, {w, 1 + i * big}, 0.2);
    for (int i = 1; 1 + i * small < w; ++i) line({1 + i * small, 1}, {1 + i * small, h}, 0.1);
    for (int i = 1; 1 + i * small <= h; ++i) line({1, 1 + i * small}, {w, 1 + i * small}, 0.1);
}

void ZQHeartLive::drawBaseline(ui::Canvas& c) {
    const double h = frameHeight();
    const double big = 5 * pointsPerMM();
    if (!(big > 0)) return;
    // Whole squares, one lower for views up to 230 high. At 50 points per square, heights 300 and
    // 200 both give 3, a bar from y 100 to 200: 20 mm, or 2 mV at the curve's gain.
    const int r = static_cast<int>(h / big * 0.5 + (h <= 230 ? 1 : 0));
    c.setColor(ui::Color::red());
    c.setLineWidth(3);
    c.moveTo({0, big * (r - 1)});
    c.lineTo({0, big * (r + 1)});
    c.stroke();
}

}  // namespace zq
