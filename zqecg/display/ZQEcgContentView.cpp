/*
 * Draws the ECG grid through drawRect and the trace through a shape layer, both scaled by the
 * shared playbackScale(). New samples pass from setShowData to setNeedsDisplay, which must refresh
 * centerCount_ before drawCurve places the zero line from it. pinView alters the shared scale
 * itself: after a gain step it redraws here, while after a speed step it leaves the refill to
 * whoever set pinchTouchBlock. drawTimeLine takes its seconds from the same scale and from the
 * view's x inside the scroll content.
 */
#include "zqecg/display/ZQEcgContentView.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "zqecg/display/DisplayScale.h"
#include "zqecg/display/toolkit/Label.h"
#include "zqecg/platform/Platform.h"

namespace zq {

ZQEcgContentView::ZQEcgContentView(ui::Rect frame) : View(frame) {}

void ZQEcgContentView::setShowData(std::vector<std::int32_t> samples) {
    showData_ = std::move(samples);
    setNeedsDisplay();
}

void ZQEcgContentView::setNeedsDisplay() {
    const float oneMM = playbackScale().oneMM;
    // Half the big squares that fit the height, cut to a whole number so that the zero line falls
    // on a multiple of five millimetres: height 200 at 8 points per mm gives 200 / 40 * 0.5 = 2.5,
    // so 2.
    centerCount_ = oneMM > 0 ? static_cast<int>(frameHeight() / (5 * oneMM) * 0.5) : 0;
    View::setNeedsDisplay();
    drawCurve();
}

void ZQEcgContentView::drawRect(ui::Canvas& c, ui::Rect) { drawGrid(c); }

void ZQEcgContentView::drawGrid(ui::Canvas& c) {
    const double oneMM = playbackScale().oneMM;
    // Written as a negation so that NaN is refused too; with a zero step the loops below would not
    // end.
    if (!(oneMM > 0)) return;
    const double big = 5 * oneMM;
    const double small = oneMM;
    const double w = frameWidth();
    const double h = frameHeight();
    const double X = frameX();
    if (paperGrid) return drawPaperGrid(c, *paperGrid);
    c.setColor(backLineColor);
    auto line = [&c](ui::Point a, ui::Point b, double width) {
        c.setLineWidth(width);
        c.moveTo(a);
        c.lineTo(b);
        c.stroke();
    };
    // Starts at or left of the view's edge, on a multiple of big counted from the content's
    // origin: X = 56 and big = 40 give 40 - 56 = -16. Moving the view therefore does not move the
    // grid against the content.
    for (double x = big * std::trunc(X / big) - X; x < w; x += big)
        if (x != 1) line({x, 1}, {x, h}, 0.2);
    for (double y = 1 + big; y <= h; y += big) line({1, y}, {w, y}, 0.2);
    // The fine lines start one step inside the edge instead: X = 3 and small = 8 give 8 - 3 = 5,
    // and X = 0 gives 8.
    for (double x = small - (X - small * std::trunc(X / small)); x < w; x += small) line({x, 1}, {x, h}, 0.1);
    for (double y = small + 1; y <= h; y += small) line({1, y}, {w, y}, 0.1);
}

void ZQEcgContentView::drawPaperGrid(ui::Canvas& c, const PaperGrid& paper) {
    // Lines are counted in millimetres from the content's origin (no running sums, so no
    // drift): every fifth is a major line, and only the major one is drawn there.
    const double mm = playbackScale().oneMM;
    const double w = frameWidth();
    const double h = frameHeight();
    const double X = frameX();
    const long firstX = static_cast<long>(std::ceil(X / mm));
    const long lastX = static_cast<long>(std::floor((X + w) / mm));
    const long lastY = static_cast<long>(std::floor(h / mm));
    c.setLineCap(ui::LineCap::Butt);
    for (const bool major : {false, true}) {
        const double width = major ? paper.majorWidth : paper.minorWidth;
        // On a raster: the line's width in whole pixels, its centre where that width fills them.
        auto place = [&paper, width](double v) {
            if (!(paper.pixel > 0)) return v;
            // With width 0.6 and pixel 0.25 the line takes 2 pixels; v = 10.1 then has its left
            // edge at round(40.4 - 1) = 39 and its centre at 40 * 0.25 = 10. An odd pixel count
            // puts the centre in the middle of a pixel.
            const long px = std::max(1L, std::lround(width / paper.pixel));
            const double edge = std::round(v / paper.pixel - px / 2.0);
            return (edge + px / 2.0) * paper.pixel;
        };
        c.setColor(major ? paper.major : paper.minor);
        // Must round the width exactly as place does, or the edges would miss the pixel borders.
        c.setLineWidth(paper.pixel > 0 ? std::max(1L, std::lround(width / paper.pixel)) * paper.pixel : width);
        for (long i = firstX; i <= lastX; ++i) {
            if ((i % 5 == 0) != major) continue;
            const double x = place(static_cast<double>(i) * mm - X);
            c.moveTo({x, 0});
            c.lineTo({x, h});
            c.stroke();
        }
        for (long j = 0; j <= lastY; ++j) {
            if ((j % 5 == 0) != major) continue;
            const double y = place(static_cast<double>(j) * mm);
            c.moveTo({0, y});
            c.lineTo({w, y});
            c.stroke();
        }
    }
}

void ZQEcgContentView::drawCurve() {
    if (showData_.empty()) return;  // the previous trace stays
    const PlaybackScale& sc = playbackScale();
    ui::BezierPath path;
    for (std::size_t i = 0; i < showData_.size(); ++i) {
        const float x = sc.OnePointTranslation * static_cast<float>(i);
        // At 8 points per mm, centerCount_ 2 and yScale 2, the zero line is at y = 80. A sample of
        // 2669 is 621 units or about 1 mV above mid-scale and rises 8 * 5 * 2 = 80 points, since y
        // grows downwards.
        const float mv = static_cast<float>(showData_[i] - 2048) * 0.001611328125f;
        // Single precision, as the canvas has always computed it.
        const float y = sc.oneMM * static_cast<float>(centerCount_) * 5.0f -
                        sc.oneMM * mv * 5.0f * static_cast<float>(sc.yScale);
        if (i == 0) path.moveToPoint({x, y});
        else path.addLineToPoint({x, y});
    }
    // The layer is built once, with the first trace that has samples. lineColor and paperGrid must
    // be set before that to affect the stroke, because later calls replace only the path.
    if (!shapeLayer_) {
        shapeLayer_ = std::make_shared<ui::ShapeLayer>();
        shapeLayer_->lineCap = ui::LineCap::Round;
        shapeLayer_->strokeColor = lineColor.value_or(ui::Color::black());
        shapeLayer_->fillColor.reset();
        shapeLayer_->lineWidth = paperGrid ? paperGrid->traceWidth : sc.oneMM * 0.125;
        layer().addSublayer(shapeLayer_);
    }
    shapeLayer_->setPath(std::move(path));
}

// Each report with two touches updates the direction, but the scale changes only when the gesture
// ends. If fewer than two touches remain by then, the direction last measured is used.
void ZQEcgContentView::pinView(ui::PinchGestureRecognizer& g) {
    PlaybackScale& sc = playbackScale();
    if (g.numberOfTouches() == 2) {
        const ui::Point a = g.locationOfTouch(0, this);
        const ui::Point b = g.locationOfTouch(1, this);
        const double slope = (b.y - a.y) / (b.x - a.x);  // infinite for a vertical pair: vertical
        // Pairs at 45 degrees or steeper count as vertical. Two touches on the same point give 0 /
        // 0, which is NaN and also counts as vertical.
        vertical = std::fabs(slope) >= 1 || std::isnan(slope);
        if (g.state() == ui::GestureState::Began && !vertical) pinchOriX = (a.x + b.x) / 2;
    }
    if (g.state() != ui::GestureState::Ended) return;
    // A scale of exactly 1 counts as shrinking.
    const bool enlarge = g.scale() > 1;
    if (vertical) {
        if (enlarge) {
            // The limit is tested before the step, so 3 still becomes 6 while 4 stays. Halving is
            // whole-number division and stops at 1.
            if (sc.yScale <= 3) sc.yScale *= 2;
        } else if (sc.yScale > 1) {
            sc.yScale /= 2;
        }
        // The block comes before the redraw because its receiver may resize this view, and
        // centerCount_ depends on the height. It is called even when the gain was already at its
        // limit.
        if (pinchTouchBlock) pinchTouchBlock(0, enlarge, true, pinchOriX);
        setNeedsDisplay();
        return;
    }
    // Must be worked out before the step, while the old spacing still holds: a pinch at 60 on a
    // canvas at x = 100 with 1 point per sample is over sample 160.
    const int index = static_cast<int>((pinchOriX + frameX()) / sc.OnePointTranslation);
    bool stepped = false;
    if (enlarge && sc.OnePointTranslation < 2 * sc.oriOnePointX) {
        // Both values change together, so a second keeps its number of samples.
        sc.OnePointTranslation *= 2;
        sc.oneSecondLength *= 2;
        stepped = true;
    } else if (!enlarge && sc.OnePointTranslation > 0.5f * sc.oriOnePointX) {
        sc.OnePointTranslation /= 2;
        sc.oneSecondLength /= 2;
        stepped = true;
    }
    if (stepped && pinchTouchBlock) {
        // The frame's origin is in the superview's coordinates, so the superview has to convert
        // it.
        const double windowX = superview() ? superview()->convertPoint(frameOrigin(), nullptr).x : frameX();
        pinchTouchBlock(index, enlarge, false, pinchOriX + windowX);
    }
}

double ZQEcgContentView::labelWidthWithString(const std::string& text, const ui::Font& font) {
    ui::Label probe;
    probe.setText(text);
    probe.setFont(font);
    // The unlimited width keeps the text on one line, so the result is its natural width.
    return probe.textRectForBounds({0, 0, std::numeric_limits<double>::max(), 20}, 1).width;
}

long ZQEcgContentView::numberOfDaysWithFromDate(double fromSeconds, double toSeconds, const Clock& clock) {
    // Each moment's local date ("yyyy-MM-dd"), read back as a calendar day.
    auto dayNumber = [&clock](double seconds) {
        // Rounding down keeps a fractional moment in its own second, also before 1970.
        const auto t = Clock::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(std::floor(seconds))));
        const std::string text = clock.format(t, timefmt::kDate);
        int y = 0, m = 0, d = 0;
        if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return 0L;
        // Days since 1970-01-01 of a civil date (proleptic Gregorian).
        y -= m <= 2;
        // January and February were moved to the previous year above, which puts the leap day last
        // in the year. The count then goes by 400-year eras of 146097 days: 1970-01-01 becomes
        // year 1969, era 4, yoe 369 and doy 306, which gives 584388 + 135080 - 719468 = 0.
        const long era = (y >= 0 ? y : y - 399) / 400;
        const long yoe = y - era * 400;
        const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    // Dates are compared, not elapsed time: one second across local midnight is one day.
    return dayNumber(toSeconds) - dayNumber(fromSeconds);
}

void ZQEcgContentView::drawTimeLine(ui::Canvas& c) {
    const PlaybackScale& sc = playbackScale();
    if (!(sc.oneMM > 0) || !(sc.oneSecondLength > 0)) return;
    const std::shared_ptr<Clock> clk = clock ? clock : Platform::installed().clock;
    const ui::Font font = ui::Font::systemFontOfSize(14);
    const double X = frameX();
    const double pps = sc.oneSecondLength * 5 * sc.oneMM;  // points per second
    // Number of the first whole second at or after the view's left edge. X = 300 with 200 points
    // per second gives 2, and the first label is then centred at 400 - 300 plus the 6 mm inset.
    const double h = std::ceil(X / (5 * sc.oneMM) / sc.oneSecondLength);
    const double limit = std::min(frameWidth(), contentSizeWidth - X);
    const int stepSeconds = sc.oneSecondLength < 3 ? 2 : 1;
    double x = std::trunc(pps * h - X + 6 * sc.oneMM * sc.OnePointTranslation / sc.oriOnePointX);
    c.setColor(ui::Color::rgb255(38, 46, 79));
    for (int elapsed = 0; x < limit; elapsed += stepSeconds, x += pps * stepSeconds) {
        const double moment = startTime + h + elapsed;
        const auto t = Clock::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(std::floor(moment))));
        std::string text = clk->format(t, timefmt::kTime);
        const long days = numberOfDaysWithFromDate(startTime, moment, *clk);
        if (days > 0) text = "(+" + std::to_string(days) + ")" + text;
        const double width = labelWidthWithString(text, font);
        // Keeps the label inside the content. The inner max stops the upper bound from falling
        // below 0, which std::clamp does not allow.
        const double left = std::clamp(x - width / 2, 0.0, std::max(0.0, contentSizeWidth - X - width));
        c.drawText(text, {left, frameHeight() / 2 + 12.5 * sc.oneMM, width, 20}, font, ui::TextAlignment::Center);
    }
}

}  // namespace zq
