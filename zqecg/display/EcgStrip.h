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

// The language of the texts the tool and the report draw (the views' own labels are the
// views'): Chinese, or English.
enum class Language { Chinese, English };
// Chinese where the environment's language (LC_ALL, LC_MESSAGES, LANG, in that order) is
// Chinese ("zh..."), English otherwise.
Language languageFromEnvironment();
// "走速25.0mm/s" / "Speed 25.0 mm/s" and "增益10.0mm/mV" / "Gain 10.0 mm/mV".
std::string speedText(double speed, Language language);
std::string gainText(double gain, Language language);

struct StripOptions {
    double seconds = 10;
    double speed = 25;  // mm/s (any the playback view applies)
    double gain = 10;   // mm/mV (a whole multiple of 5, as the playback view draws it)
    double heightMM = 40;
    double recordStartSeconds = 0;  // seconds since 1970 of the first frame shown
    bool timeAxis = true;
    // The picture's labels: speed and gain in a band above the paper, clear of the trace.
    bool labels = true;
    Language language = Language::English;
    bool slider = false;  // the playback slider (off: a picture has nothing to drag)
    // Output pixels per view point for a raster picture, 0 for PDF/SVG: the paper's lines and
    // the trace are then at least one and two pixels wide, so they stay crisp at any dpi.
    double pixelsPerPoint = 0;
};

struct Strip {
    std::shared_ptr<ui::View> picture;         // the whole picture: label band and paper
    std::shared_ptr<ZQEcgPlayBackView> view;   // the paper
    float pointsPerMM = 0;
};

// A playback view of options.seconds of paper at the speed, options.heightMM high, on ECG
// paper as it is printed (light 1 mm lines, darker 5 mm lines, black trace; see PaperGrid),
// showing frames from its left edge (the caller passes the stretch to show). With timeAxis,
// the canvas's second labels are drawn over it. Throws std::invalid_argument for a speed or
// gain the view does not apply as asked.
Strip makeStrip(std::vector<FrameEcg> frames, const StripOptions& options, const std::shared_ptr<Screen>& screen);

// Sample rate of the ECG and frames per second of a record.
inline constexpr double kEcgSamplesPerSecond = 200;
inline constexpr double kFramesPerSecond = kEcgSamplesPerSecond / 12;

}  // namespace zq
