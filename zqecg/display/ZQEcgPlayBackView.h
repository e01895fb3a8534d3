#pragma once
// ZQEcgPlayBackView: a recorded ECG as a horizontally scrollable strip on ECG paper. The host
// hands it a record's bytes (mappingData); the view converts the record's device frames into
// display samples a screen at a time as the user scrolls, lays out a scroll area as wide as the
// whole record and draws only a three-screen canvas (ZQEcgContentView) that it moves and
// refills. A slider (ZQSlider) mirrors and sets the scroll position. Speed and gain change on
// request or by pinching. A requested speed is any positive number (a request moves the speed
// only while it is below 50 mm/s for a rise, above 12.5 mm/s for a fall, but the value itself
// is applied: from 25 mm/s a request for 100 gives 100); a requested gain g gives the whole
// factor yScale = trunc(2g / 10) (gain 5 x yScale mm/mV), so any g from 5 mm/mV is taken.
// What cannot be drawn (a speed that is not a positive finite number, a gain below 5 mm/mV) is
// refused and logged. Every scale change the user makes is reported through changeScaleBlock.
//
// The display scale is process-wide (PlaybackScale): creating a view resets it to 25 mm/s and
// 10 mm/mV. Main thread only.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zqecg/display/RecordFrames.h"
#include "zqecg/display/ZQEcgContentView.h"
#include "zqecg/display/ZQSlider.h"
#include "zqecg/display/toolkit/Label.h"
#include "zqecg/display/toolkit/ScrollView.h"
#include "zqecg/platform/Screen.h"

namespace zq {

class ZQEcgPlayBackView : public ui::View {
public:
    // kind 0: gain in mm/mV; kind 1: speed in mm/s.
    using ChangeScaleBlock = std::function<void(int kind, float value)>;
    // lastOffSet's marker for "refresh on the next backward scroll".
    static constexpr double kBackwardMarker = std::numeric_limits<float>::max();

    // Measures the millimetre on screen (the installed Platform's when null).
    static std::shared_ptr<ZQEcgPlayBackView> initWithFrame(ui::Rect frame, std::shared_ptr<Screen> screen = {});
    // For make_shared only: a view made this way has no subviews yet; use initWithFrame.
    ZQEcgPlayBackView(ui::Rect frame, const Screen& screen);

    // Shows a record (its bytes as the record file holds them) from its start.
    void mappingData(std::span<const std::uint8_t> record);
    // The same with the record's frames already read.
    void mappingFrames(std::vector<FrameEcg> frames);
    void setAllData(std::vector<std::int32_t> samples);
    void loadMoreData(const std::vector<std::int32_t>& samples);
    void appendDrawData();

    // Paper speed in mm/s (any positive number; see above for the step rule).
    void changeSpeedRegulation(double speed);
    // Gain in mm/mV (from 5; yScale = trunc(2g / 10)).
    void changeGainRegulation(double gain);
    void resetOnePointX(int index, double x);

    void setupSlideView();
    void setProgress(ZQSlider& slider);
    void scrollViewDidScroll(ui::ScrollView& scroll);
    void drawBaseline();
    void removeView();
    static std::vector<std::uint8_t> getDataWithLength(int length, std::vector<std::uint8_t>& data);

    ui::ScrollView& scrollerView() { return *scrollerView_; }
    ZQEcgContentView* contentView() { return contentView_.get(); }
    ZQSlider* slideView() { return slideView_.get(); }
    ui::Label& speedLab() { return *speedLab_; }
    ui::Label& gainLab() { return *gainLab_; }
    // The red calibration marker on the left edge.
    const std::shared_ptr<ui::View>& baselineMark() const { return baseline_; }
    int oneScreenPoint() const { return oneScreenPoint_; }
    float totalScreens() const { return totalScreens_; }
    int oneScreenBagAmount() const { return oneScreenBagAmount_; }
    int drawScreenBagAmount() const { return drawScreenBagAmount_; }
    double lastOffSet() const { return lastOffSet_; }
    void setLastOffSet(double v) { lastOffSet_ = v; }
    bool reloadData() const { return reloadData_; }
    const std::vector<std::int32_t>& allData() const { return allData_; }
    std::size_t frameCount() const { return originFrames_.size(); }

    std::optional<ui::Color> backLineColor;
    std::optional<ui::Color> lineColor;
    std::optional<PaperGrid> paperGrid;  // passed to the canvas (pictures and print)
    ChangeScaleBlock changeScaleBlock;
    double startTime = 0;  // record start, milliseconds since 1970

private:
    double W() const { return scrollerView_->frameWidth(); }
    double H() const { return scrollerView_->frameHeight(); }
    double canvasHeight() const;
    double quarterOffset() const;
    // Content size by the width and height rules, passed on to canvas and slider.
    void applyContentSize();
    // The canvas at x with three screens of samples from sample `first`.
    void showCanvas(double x, std::size_t first);
    void scrollTo(ui::Point offset);
    std::vector<std::int32_t> convertFrames(std::size_t first, std::size_t count) const;
    void pinchTouched(int index, bool enlarge, bool vertical, double x);

    std::shared_ptr<ui::ScrollView> scrollerView_;
    std::shared_ptr<ZQEcgContentView> contentView_;
    std::shared_ptr<ZQSlider> slideView_;
    std::shared_ptr<ui::Label> speedLab_, gainLab_;
    std::shared_ptr<ui::View> baseline_;
    std::vector<FrameEcg> originFrames_;
    std::vector<std::int32_t> allData_;
    int oneScreenPoint_ = 0;
    float totalScreens_ = 0;
    int oneScreenBagAmount_ = 0;
    int drawScreenBagAmount_ = 0;
    double lastOffSet_ = 0;
    bool reloadData_ = true;
};

}  // namespace zq
