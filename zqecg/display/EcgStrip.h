#pragma once
// A stretch of a record drawn as the playback view shows it, for pictures and print: the
// screens the views can be drawn for, and the scale that makes a millimetre of ECG paper a
// true millimetre in a PNG (pixels) or a PDF/SVG (points of 1/72 inch).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqecg/display/RecordFrames.h"
#include "zqecg/display/ZQEcgPlayBackView.h"
#include "zqecg/platform/Screen.h"

namespace zq {

// Phone and tablet screens by name ("iphone8", "iphonex", "ipad", "ipadmini", ...): their
// points, native pixel height and a machine identifier of that model. Empty for other names.
std::optional<ScreenDescription> namedScreen(std::string_view name);
std::vector<std::string> namedScreenNames();

// Pixels per point of a screen (native height over the long side in points; 1 when unknown).
double pixelsPerPoint(const Screen& screen);
// Points of 1/72 inch per view point for true millimetres on paper.
double printPointsPerPoint(const Screen& screen);

struct StripOptions {
    double startSeconds = 0;
    double seconds = 10;
    double speed = 25;  // mm/s: 12.5, 25 or 50
    double gain = 10;   // mm/mV: 5, 10 or 20
    double heightMM = 40;
    double recordStartSeconds = 0;  // seconds since 1970 of the record's first frame
    bool timeAxis = true;
};

struct Strip {
    std::shared_ptr<ZQEcgPlayBackView> view;
    float pointsPerMM = 0;
};

// A playback view of options.seconds of paper at the speed, options.heightMM high, showing the
// record from options.startSeconds (scrolled there as a user would; held inside the record).
// With timeAxis, the canvas's second labels are drawn over it. Throws std::invalid_argument
// for a speed or gain the view does not offer.
Strip makeStrip(std::vector<FrameEcg> frames, const StripOptions& options, const std::shared_ptr<Screen>& screen);

// Sample rate of the ECG and frames per second of a record.
inline constexpr double kEcgSamplesPerSecond = 200;
inline constexpr double kFramesPerSecond = kEcgSamplesPerSecond / 12;

}  // namespace zq
