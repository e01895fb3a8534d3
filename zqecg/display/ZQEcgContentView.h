#pragma once
// ZQEcgContentView: the canvas inside the playback view's scroll area, three screens wide. It
// draws the ECG paper grid fixed to the scroll content (its x inside the content shifts the
// grid) and the trace of the display samples it is given, in a shape layer that keeps the last
// trace until a new one replaces it. Its pinch handler turns two-finger gestures into speed or
// gain steps of the shared display scale (PlaybackScale) and reports them through
// pinchTouchBlock. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zqecg/display/toolkit/Gestures.h"
#include "zqecg/display/toolkit/Layer.h"
#include "zqecg/display/toolkit/View.h"
#include "zqecg/platform/Clock.h"

namespace zq {

// ECG paper as it looks printed, for pictures and print: light 1 mm lines, darker and wider
// 5 mm lines drawn over them, and the trace above both. Widths are in view points.
struct PaperGrid {
    ui::Color minor = ui::Color::rgb255(250, 200, 190);
    ui::Color major = ui::Color::rgb255(228, 110, 92);
    double minorWidth = 0.3;
    double majorWidth = 0.6;
    double traceWidth = 0.6;
    // View points per output pixel for a raster picture (0: vector output). The lines are then
    // put on whole pixels, so that each is crisp and none runs into the next at a low dpi.
    double pixel = 0;
};

class ZQEcgContentView : public ui::View {
public:
    using PinchTouchBlock = std::function<void(int sampleIndex, bool enlarge, bool vertical, double x)>;

    explicit ZQEcgContentView(ui::Rect frame = {});

    // Display samples (converter scale, mid-scale 2048). Storing them redraws.
    void setShowData(std::vector<std::int32_t> samples);
    const std::vector<std::int32_t>& showData() const { return showData_; }

    // Recomputes centerCount, asks for the grid's redraw and redraws the trace.
    void setNeedsDisplay() override;

    void drawGrid(ui::Canvas& canvas);
    void drawCurve();
    void pinView(ui::PinchGestureRecognizer& gesture);
    // Second labels along the middle of the canvas (the canvas's own drawing does not call it).
    void drawTimeLine(ui::Canvas& canvas);

    static double labelWidthWithString(const std::string& text, const ui::Font& font);
    // Whole calendar days between the two moments' local dates (seconds since 1970).
    static long numberOfDaysWithFromDate(double fromSeconds, double toSeconds, const Clock& clock);

    int centerCount() const { return centerCount_; }
    const std::shared_ptr<ui::ShapeLayer>& shapeLayer() const { return shapeLayer_; }
    ui::Color backLineColor = ui::Color::rgb255(255, 87, 34);
    std::optional<ui::Color> lineColor;  // black when unset
    // Unset: the view's own grid (every line in backLineColor, 0.2 and 0.1 points wide).
    std::optional<PaperGrid> paperGrid;
    double pinchOriX = 0;
    bool vertical = false;
    double startTime = 0;  // record start, seconds since 1970
    double contentSizeWidth = 0;
    PinchTouchBlock pinchTouchBlock;
    // Local time for the time axis; the installed Platform's clock when unset.
    std::shared_ptr<Clock> clock;

protected:
    void drawRect(ui::Canvas& canvas, ui::Rect rect) override;

private:
    void drawPaperGrid(ui::Canvas& canvas, const PaperGrid& paper);
    std::vector<std::int32_t> showData_;
    int centerCount_ = 0;
    std::shared_ptr<ui::ShapeLayer> shapeLayer_;
};

}  // namespace zq
