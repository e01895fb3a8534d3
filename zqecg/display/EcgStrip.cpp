/*
 * Builds a still picture of ECG paper by driving the ordinary playback view and setting it below a
 * band of labels. makeStrip sizes the view in points per millimetre, applies speed and gain
 * through it, then reads the process-wide playbackScale() back to learn whether both were taken.
 * That scale is shared, so making another strip changes it for strips already made. The other
 * functions pick a screen, convert its points for pixels or print, and word the labels.
 */
#include "zqecg/display/EcgStrip.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>

#include "zqecg/display/DisplayScale.h"
#include "zqecg/display/ScaleLabel.h"
#include "zqecg/display/toolkit/DrawingView.h"
#include "zqecg/profile/ConFunc.h"

namespace zq {
namespace {

struct NamedScreen {
    const char* name;
    ScreenDescription description;
};

const std::vector<NamedScreen>& screens() {
    static const std::vector<NamedScreen> list = {
        {"iphone5s", {{320, 568}, 1136, "iPhone6,1"}},     {"iphone6", {{375, 667}, 1334, "iPhone7,2"}},
        {"iphone8", {{375, 667}, 1334, "iPhone10,1"}},     {"iphone8plus", {{414, 736}, 1920, "iPhone10,2"}},
        {"iphonex", {{375, 812}, 2436, "iPhone10,3"}},     {"iphonexr", {{414, 896}, 1792, "iPhone11,8"}},
        {"iphonexsmax", {{414, 896}, 2688, "iPhone11,6"}}, {"ipad", {{768, 1024}, 2048, "iPad6,11"}},
        {"ipadmini", {{768, 1024}, 2048, "iPad4,4"}},      {"ipadpro10", {{834, 1112}, 2224, "iPad7,3"}},
        {"ipadpro12", {{1024, 1366}, 2732, "iPad7,1"}},
    };
    return list;
}

}  // namespace

std::optional<ScreenDescription> namedScreen(std::string_view name) {
    for (const auto& s : screens())
        if (name == s.name) return s.description;
    return std::nullopt;
}

std::vector<std::string> namedScreenNames() {
    std::vector<std::string> names;
    for (const auto& s : screens()) names.emplace_back(s.name);
    return names;
}

double pixelsPerPoint(const Screen& screen) {
    const ScreenSize size = screen.boundsSize();
    // The long side gives the same answer for portrait and landscape bounds: 1334 pixels over 667
    // points is 2.
    const double longSide = std::max(size.width, size.height);
    const double native = screen.nativeHeightPixels();
    return longSide > 0 && native > 0 ? native / longSide : 1;
}

double printPointsPerPoint(const Screen& screen) {
    const double ptPerMM = ConFunc::getPtEveryMM(screen);
    // A millimetre is 72 / 25.4 = 2.835 print points, so at 6 view points per mm each view point
    // becomes about 0.472 of them.
    return ptPerMM > 0 ? 72.0 / 25.4 / ptPerMM : 1;
}

Language languageFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // The first variable that is set and not empty decides alone: LC_ALL=C gives English even
        // where LANG is zh_CN.
        if (v && *v) return std::string_view(v).substr(0, 2) == "zh" ? Language::Chinese : Language::English;
    }
    return Language::English;
}

std::string speedText(double speed, Language language) {
    char text[64];
    std::snprintf(text, sizeof text, language == Language::Chinese ? "走速%.1fmm/s" : "Speed %.1f mm/s", speed);
    return text;
}

std::string gainText(double gain, Language language) {
    char text[64];
    std::snprintf(text, sizeof text, language == Language::Chinese ? "增益%.1fmm/mV" : "Gain %.1f mm/mV", gain);
    return text;
}

Strip makeStrip(std::vector<FrameEcg> frames, const StripOptions& o, const std::shared_ptr<Screen>& screen) {
    if (!(std::isfinite(o.seconds) && o.seconds > 0)) throw std::invalid_argument("the stretch must last more than 0 s");
    const float mm = ConFunc::getPtEveryMM(*screen);
    // At 6 points per mm, 10 s at 25 mm/s is 250 mm, so 1500 points.
    const double width = std::round(o.seconds * o.speed * mm);
    const double height = std::round(o.heightMM * mm);
    auto view = ZQEcgPlayBackView::initWithFrame({0, 0, width, height}, screen);
    view->startTime = o.recordStartSeconds * 1000;
    // Paper: widths of 0.15 mm (minor), 0.3 mm (major) and 0.3 mm (trace), but at least one,
    // two and two output pixels.
    const double pixel = o.pixelsPerPoint > 0 ? 1 / o.pixelsPerPoint : 0;
    PaperGrid paper;
    // At 6 points per mm and 1 pixel per point, the 0.9 point minor line is raised to 1 and the
    // 1.8 point major line to 2. For PDF/SVG pixel is 0 and the millimetre widths stand.
    paper.minorWidth = std::max(0.15 * mm, pixel);
    paper.majorWidth = std::max(0.3 * mm, 2 * pixel);
    paper.traceWidth = std::max(0.3 * mm, 2 * pixel);
    paper.pixel = pixel;
    view->paperGrid = paper;
    view->backgroundColor = ui::Color::white();
    // Scale first, then the record: the screens are cut at the chosen speed.
    if (o.speed != 25) view->changeSpeedRegulation(o.speed);
    if (o.gain != 10) view->changeGainRegulation(o.gain);
    // The scale holds floats, so the speed is compared with a relative tolerance, 0.0025 mm/s at
    // 25. It shrinks to 0 at speed 0 and is negative below that, so there any difference throws.
    if (std::fabs(playbackScale().speed() - o.speed) > 1e-4 * o.speed)
        throw std::invalid_argument("the playback view does not draw a paper speed of " + std::to_string(o.speed) +
                                    " mm/s");
    // The applied gain is a whole number and must match exactly: 12 comes back as 10 and is
    // refused.
    if (playbackScale().gain() != o.gain)
        throw std::invalid_argument("the playback view draws gains in steps of 5 mm/mV from 5, not " +
                                    std::to_string(o.gain));
    view->mappingFrames(std::move(frames));
    if (view->slideView()) view->slideView()->hidden = !o.slider;
    // The view's own labels would sit on the trace; the picture shows them above the paper.
    view->speedLab().hidden = true;
    view->gainLab().hidden = true;

    // The overlay takes the canvas's frame inside the same scroller, so the second labels keep
    // their place along the trace. It borrows the canvas by raw pointer, so the canvas must
    // outlive it.
    if (o.timeAxis && view->contentView()) {
        auto* canvas = view->contentView();
        auto overlay = std::make_shared<ui::DrawingView>(
            canvas->frame(), [canvas](ui::Canvas& c, ui::Rect) { canvas->drawTimeLine(c); });
        view->scrollerView().addSubview(overlay);
    }
    // The labels run from y 5 to 30, which leaves 5 points before the paper starts at 35.
    const double band = o.labels ? 35 : 0;
    auto picture = std::make_shared<ui::View>(ui::Rect{0, 0, width, height + band});
    picture->backgroundColor = ui::Color::white();
    if (o.labels) {
        const double labelWidth = 150;
        picture->addSubview(makeScaleLabel({10, 5, labelWidth, 25}, speedText(o.speed, o.language).c_str(),
                                           ui::Color::rgb255(7, 178, 253)));
        picture->addSubview(makeScaleLabel({std::max(10.0, width - 10 - labelWidth), 5, labelWidth, 25},
                                           gainText(o.gain, o.language).c_str(), ui::Color::rgb255(76, 185, 6)));
    }
    view->setFrameY(band);
    picture->addSubview(view);
    return {picture, view, mm};
}

}  // namespace zq
