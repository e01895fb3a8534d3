#include "zqecg/display/EcgStrip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "zqecg/display/DisplayScale.h"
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
    const double longSide = std::max(size.width, size.height);
    const double native = screen.nativeHeightPixels();
    return longSide > 0 && native > 0 ? native / longSide : 1;
}

double printPointsPerPoint(const Screen& screen) {
    const double ptPerMM = ConFunc::getPtEveryMM(screen);
    return ptPerMM > 0 ? 72.0 / 25.4 / ptPerMM : 1;
}

Strip makeStrip(std::vector<FrameEcg> frames, const StripOptions& o, const std::shared_ptr<Screen>& screen) {
    if (o.speed != 12.5 && o.speed != 25 && o.speed != 50)
        throw std::invalid_argument("paper speed must be 12.5, 25 or 50 mm/s");
    if (o.gain != 5 && o.gain != 10 && o.gain != 20) throw std::invalid_argument("gain must be 5, 10 or 20 mm/mV");
    if (!(o.seconds > 0)) throw std::invalid_argument("the stretch must last more than 0 s");
    const float mm = ConFunc::getPtEveryMM(*screen);
    const double width = std::round(o.seconds * o.speed * mm);
    const double height = std::round(o.heightMM * mm);
    auto view = ZQEcgPlayBackView::initWithFrame({0, 0, width, height}, screen);
    view->startTime = o.recordStartSeconds * 1000;
    // Scale first, then the record: the screens are cut at the chosen speed.
    if (o.speed != 25) view->changeSpeedRegulation(o.speed);
    if (o.gain != 10) view->changeGainRegulation(o.gain);
    char text[64];
    std::snprintf(text, sizeof text, "走速%.1fmm/s", o.speed);
    view->speedLab().setText(text);
    std::snprintf(text, sizeof text, "增益%.1fmm/mv", o.gain);
    view->gainLab().setText(text);
    view->mappingFrames(std::move(frames));

    // Scroll to the start as a user would, a screen at a time, so the canvas follows.
    auto& scroll = view->scrollerView();
    const double T = playbackScale().OnePointTranslation;
    const double target = std::max(0.0, std::floor(o.startSeconds * kEcgSamplesPerSecond) * T);
    const double y = scroll.contentOffset().y;
    for (double x = scroll.contentOffset().x; x < target;) {
        x = std::min(target, x + width);
        scroll.userScrollTo({x, y});
        if (scroll.contentOffset().x < x) break;  // the record's end
    }
    if (o.timeAxis && view->contentView()) {
        auto* canvas = view->contentView();
        auto overlay = std::make_shared<ui::DrawingView>(
            canvas->frame(), [canvas](ui::Canvas& c, ui::Rect) { canvas->drawTimeLine(c); });
        scroll.addSubview(overlay);
    }
    return {view, mm};
}

}  // namespace zq
