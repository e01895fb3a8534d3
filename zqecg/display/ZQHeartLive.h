#pragma once
// ZQHeartLive: the live ECG monitor. The host feeds it 64-byte device frames; each frame's
// twelve ECG samples become millivolts and, one drawing step per sample on the kit's run loop,
// points of the shared container's translation buffer: the newest value at the right edge,
// older ones to its left, on ECG paper at 25 mm/s and 10 mm/mV with a 1 mV calibration mark.
//
// drawLineWithOriginData may be called from any thread: the samples are handed to the run loop
// with the drawing steps, so only the loop's thread touches ecgDataArray, the point buffers and
// the view. Everything else is for the loop's thread. A view that is gone when its steps run is
// simply not drawn.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zqecg/display/PointContainer.h"
#include "zqecg/display/toolkit/Label.h"
#include "zqecg/display/toolkit/View.h"
#include "zqecg/platform/RunLoop.h"
#include "zqecg/platform/Screen.h"

namespace zq {

class ZQHeartLive : public ui::View {
public:
    struct Environment {
        std::shared_ptr<PointContainer> container;  // default: PointContainer::sharedContainer()
        std::shared_ptr<Screen> screen;             // default: the installed Platform's
        std::shared_ptr<RunLoop> runLoop;           // default: the installed Platform's
    };

    static std::shared_ptr<ZQHeartLive> initWithFrame(ui::Rect frame, Environment env = {});
    // For make_shared only: a view made this way has no subviews yet; use initWithFrame.
    ZQHeartLive(ui::Rect frame, Environment env);

    // Feeds one device frame; anything but 64 bytes is ignored.
    void drawLineWithOriginData(std::span<const std::uint8_t> data);
    // The oldest waiting sample as a screen point; (0, 0) when none waits.
    ui::Point bubbleRefreshPoint();
    static std::vector<std::uint8_t> getDataWithLength(int length, std::vector<std::uint8_t>& data);
    void fireDrawingWithPoints(const ui::Point* points, std::int64_t count);
    // Hides the trace; grid and calibration mark stay.
    void clearCurve();

    const ui::Point* points() const { return points_; }
    void setPoints(const ui::Point* points);
    std::int64_t currentPointsCount() const { return currentPointsCount_; }
    void setCurrentPointsCount(std::int64_t n) { currentPointsCount_ = n; }
    bool isClean() const { return isClean_; }
    void setIsClean(bool clean) { isClean_ = clean; }
    std::deque<double>& ecgDataArray() { return ecgDataArray_; }
    std::optional<ui::Color> backLineColor;  // red when unset
    std::optional<ui::Color> lineColor;      // black when unset

    ui::Label& speedLabel() { return *speedLab_; }
    ui::Label& gainLabel() { return *gainLab_; }
    PointContainer& container() { return *container_; }

    void drawGrid(ui::Canvas& canvas);
    void drawBaseline(ui::Canvas& canvas);
    void drawCurve(ui::Canvas& canvas);

protected:
    void drawRect(ui::Canvas& canvas, ui::Rect rect) override;

private:
    float pointsPerMM() const;
    void drawingStep();

    std::shared_ptr<PointContainer> container_;
    std::shared_ptr<Screen> screen_;
    std::shared_ptr<RunLoop> runLoop_;
    std::shared_ptr<ui::Label> speedLab_, gainLab_;
    const ui::Point* points_ = nullptr;
    std::int64_t currentPointsCount_ = 0;
    bool isClean_ = false;
    std::deque<double> ecgDataArray_;
};

}  // namespace zq
