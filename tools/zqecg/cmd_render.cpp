// zqecg render: draws a stretch of a record file as the playback view shows it, into a PNG,
// PDF or SVG on true millimetre paper (only the stretch is read into memory); with --report, a
// printable A4 PDF of the record: a summary page and strips of its events (every row with
// --full-disclosure).
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "zqecg/display/EcgStrip.h"
#include "zqecg/display/RecordFrames.h"
#include "zqecg/display/cairo/CairoCanvas.h"
#include "zqecg/display/cairo/EcgReport.h"
#include "zqecg/profile/ConFunc.h"

namespace zq::tool {
namespace {

// Draws ECG records into files: option parsing fills one argument struct, and the subcommand's
// callback hands a copy of it to the function that does the work. That function settles the
// format, language and input identity, then takes one of two paths. The report path lets the
// report writer go through the input itself and shows its progress on a terminal. The picture path
// reads only the wanted frames, checks the resulting size against the format's limit, and then
// builds and renders a strip. Both paths write to a staging path and commit only after the drawing
// call has returned, so an exception on the way skips the commit.
struct RenderArgs {
    std::string input;
    std::string output;
    double start = 0;
    double seconds = 10;
    double speed = 25;
    double gain = 10;
    // Empty means no named screen: screenFor then describes a desktop display from dpi.
    std::string screen;
    // 0 stands for not given; screenFor turns it into 96.
    double dpi = 0;
    double height = 40;
    bool report = false;
    bool fullDisclosure = false;
    bool slider = false;
    // Empty leaves the choice to the environment.
    std::string lang;
    std::string recorder;
    bool secondsGiven = false;  // --seconds given (the report then stops there)
};

// The largest side of a PNG Cairo draws, and of a PDF page (200 inches) in points.
constexpr double kMaxPixels = 32767;
constexpr double kMaxPoints = 14400;

// The record's first frame: the file's modification time minus its length.
double recordStartSeconds(const std::string& path, std::size_t frames) {
    struct stat st {};
    // A file that cannot be examined gives 0 instead of an error, so drawing can still go on.
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Rounded down to a whole second: a file modified at 1000 s that holds 12.5 s starts at 987,
    // not 987.5.
    return std::floor(static_cast<double>(st.st_mtime) - static_cast<double>(frames) / kFramesPerSecond);
}

// A named screen wins over dpi. The width hint serves as both sides of the desktop description and
// plays no part for a named screen.
std::shared_ptr<FixedScreen> screenFor(const RenderArgs& a, double widthHint) {
    if (!a.screen.empty()) {
        auto d = namedScreen(a.screen);
        if (!d) throw UsageError("--screen: unknown screen '" + a.screen + "'");
        return std::make_shared<FixedScreen>(*d);
    }
    const double dpi = a.dpi > 0 ? a.dpi : 96;
    return std::make_shared<FixedScreen>(desktopScreenDescription(dpi, {widthHint, widthHint}));
}

// The ending of the --start error in runRender. The upper bound is exclusive, because a start
// equal to the length has no frame left to draw.
std::string holdsText(std::size_t frames) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "the record holds %.2f s (--start from 0 to below %.2f)",
                  static_cast<double>(frames) / kFramesPerSecond, static_cast<double>(frames) / kFramesPerSecond);
    return buf;
}

// A bar on a terminal, nothing elsewhere.
struct ProgressBar {
    bool on = ::isatty(2) == 1;
    // The percentage last drawn; -1 matches none, so even 0 % is drawn the first time.
    int shown = -1;
    void operator()(double done) {
        // done runs from 0 to 1. Calls that land on the percentage already shown return early, so
        // frequent progress calls do not flood the terminal.
        const int percent = static_cast<int>(done * 100);
        if (!on || percent == shown) return;
        shown = percent;
        // The bar is 30 characters wide: 50 % gives 15 filled and 15 dots. The carriage return
        // redraws it in place, and only 100 % ends the line.
        const int filled = percent * 30 / 100;
        std::fprintf(stderr, "\rrender: [%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                     std::string(static_cast<std::size_t>(30 - filled), '.').c_str(), percent);
        if (percent == 100) std::fputc('\n', stderr);
        std::fflush(stderr);
    }
};

void runRender(const RenderArgs& a) {
    const ui::CairoCachesRelease release;  // declared first: goes last
    ui::useCairoTextMetrics();
    ui::ImageFormat format;
    try {
        format = ui::imageFormatForPath(a.output);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("-o: ") + e.what());
    }
    // The option's check admits only en and zh, so whatever is neither empty nor zh is English
    // here.
    const Language language = a.lang.empty() ? languageFromEnvironment()
                              : a.lang == "zh"  ? Language::Chinese
                                                : Language::English;
    FileId input;
    // The span covers the id only when fileIdOf succeeded; otherwise it is empty, so an unfilled
    // id is never passed on. It points at the local variable and does not own it.
    const bool haveId = fileIdOf(a.input, input);
    const std::span<const FileId> inputs(&input, haveId ? 1 : 0);
    if (a.report) {
        if (format != ui::ImageFormat::Pdf) throw UsageError("--report writes a PDF, not " + a.output);
        ReportOptions o;
        o.title = std::filesystem::path(a.input).filename().string();
        o.speed = a.speed;
        o.gain = a.gain;
        o.startSeconds = a.start;
        // The default of 10 s is meant for pictures. Without an explicit --seconds the report gets
        // 0, which lets it run to the end of the record.
        o.seconds = a.secondsGiven ? a.seconds : 0;
        o.fullDisclosure = a.fullDisclosure;
        o.language = language;
        o.recorder = a.recorder;
        // The start time needs the record's length; the report's analysis pass counts it, and
        // the file's size gives it first (frames that do not fit are few).
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(a.input, ec);
        // Integer division leaves out a partial last frame. If the size cannot be read, the length
        // counts as 0 and the start becomes the modification time itself.
        o.recordStartSeconds = recordStartSeconds(a.input, ec ? 0 : bytes / kDeviceFrameBytes);
        ProgressBar bar;
        o.onProgress = [&bar](double done) { bar(done); };
        // Ends a bar line that is still open before printing the page count, then resets the bar
        // so that progress starting again from a low percentage is drawn.
        o.onPlan = [&bar](int pages) {
            if (bar.on && bar.shown >= 0) std::fputc('\n', stderr);
            bar.shown = -1;
            std::fprintf(stderr, "render: the report has %d page%s\n", pages, pages == 1 ? "" : "s");
        };
        auto out = CheckedOutput::forLibrary(a.output, inputs);
        int pages = 0;
        try {
            pages = writeEcgReport(out.stagingPath(), a.input, o);
        } catch (const std::invalid_argument& e) {
            // Only bad arguments become usage errors; other exceptions pass through unchanged.
            throw UsageError(e.what());
        }
        out.commit();
        std::fprintf(stderr, "render: %s, %d page%s\n", out.name().c_str(), pages, pages == 1 ? "" : "s");
        return;
    }
    // A time no record reaches is out of range as well (and would not convert to a frame index).
    if (!(std::isfinite(a.start) && a.start >= 0 && a.start < 1e12))
        throw UsageError(fmt::format("--start {:g}: not a time inside a record", a.start));
    if (!(std::isfinite(a.seconds) && a.seconds > 0 && a.seconds < 1e12))
        throw UsageError(fmt::format("--seconds {:g}: not a length of a record", a.seconds));
    // Only the stretch drawn is kept.
    const auto first = static_cast<std::size_t>(std::floor(a.start * kFramesPerSecond));
    // The extra frame makes up for rounding the start down. A stretch from frame 2.6 that is 1.6
    // frames long ends at 4.2: first is 2, the rounded length is 2, and only the third frame,
    // number 4, covers the end.
    const auto count = static_cast<std::size_t>(std::ceil(a.seconds * kFramesPerSecond)) + 1;
    RecordStretch stretch = readRecordStretch(a.input, first, count);
    // This test must come first: a record without frames also gives an empty stretch, but that is
    // the file's failing and not a wrong --start.
    if (stretch.totalFrames == 0) throw std::runtime_error(a.input + " holds no whole frame");
    if (stretch.ecg.empty()) throw UsageError(fmt::format("--start {:g}: {}", a.start, holdsText(stretch.totalFrames)));
    const double recordSeconds = static_cast<double>(stretch.totalFrames) / kFramesPerSecond;
    // Cut to what the record still holds: 10 s asked from second 5 of a 12 s record gives 7 s.
    const double shown = std::min(a.seconds, recordSeconds - static_cast<double>(first) / kFramesPerSecond);
    auto screen = screenFor(a, 2000);
    StripOptions o;
    o.seconds = shown;
    o.speed = a.speed;
    o.gain = a.gain;
    o.heightMM = a.height;
    // The strip begins at its first frame, so that frame's offset is added to the record's start.
    o.recordStartSeconds = recordStartSeconds(a.input, stretch.totalFrames) + static_cast<double>(first) / kFramesPerSecond;
    o.language = language;
    o.slider = a.slider;
    const double scale = format == ui::ImageFormat::Png ? pixelsPerPoint(*screen) : printPointsPerPoint(*screen);
    // Only a PNG has pixels; for PDF and SVG the strip is told 0.
    o.pixelsPerPoint = format == ui::ImageFormat::Png ? scale : 0;
    // A picture Cairo cannot hold is a request out of range.
    const double mm = ConFunc::getPtEveryMM(*screen);
    // Worked out from the options alone, so a request that is too large is refused before the
    // strip is built or the output opened.
    const double widthPx = std::round(shown * a.speed * mm) * pixelsPerPoint(*screen);
    const double heightPx = (std::round(a.height * mm) + 35) * pixelsPerPoint(*screen);
    if (format == ui::ImageFormat::Png && std::max(widthPx, heightPx) > kMaxPixels) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "the picture would be %.0f x %.0f pixels; the largest is %.0f on a side "
                      "(a lower --dpi, or fewer --seconds)", widthPx, heightPx, kMaxPixels);
        throw UsageError(buf);
    }
    const double widthPt = std::round(shown * a.speed * mm) * printPointsPerPoint(*screen);
    // The limit holds for SVG as well as PDF, and only the length is tested. At 72 points to the
    // inch, 14400 points are 5080 mm, about 203 s of paper at 25 mm/s.
    if (format != ui::ImageFormat::Png && widthPt > kMaxPoints) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "the picture would be %.0f mm long; the largest is %.0f mm (fewer --seconds, "
                      "or --report for a whole record)", widthPt / 72 * 25.4, kMaxPoints / 72 * 25.4);
        throw UsageError(buf);
    }
    // The samples are moved out of stretch here; the messages below use recordSeconds, which was
    // computed earlier.
    Strip strip = makeStrip(std::move(stretch.ecg), o, screen);
    auto out = CheckedOutput::forLibrary(a.output, inputs);
    ui::renderViewToFile(*strip.picture, out.stagingPath(), format, scale);
    out.commit();
    if (shown < a.seconds)
        std::fprintf(stderr, "render: the record ends at %.2f s: %.2f s shown\n", recordSeconds, shown);
    std::fprintf(stderr, "render: %s, %.0f x %.0f points at %.3f points/mm, scale %.3f\n", out.name().c_str(),
                 strip.picture->frameWidth(), strip.picture->frameHeight(), strip.pointsPerMM, scale);
}

Registration renderReg([](CommandLine& app) {
    // Shared because the options write into these fields when the command line is parsed, after
    // this function has returned; the callback's copy of the pointer keeps them alive.
    auto a = std::make_shared<RenderArgs>();
    auto cmd = app.add_subcommand("render", "Draw a record on ECG paper (PNG, PDF or SVG; --report: A4 PDF report)");
    addInputFile(cmd, a->input, "Record file (.bin)");
    cmd.add_option("-o,--output", a->output, "Picture to write: FILE.png, FILE.pdf or FILE.svg").required().type_name("FILE");
    addNumber(cmd, "--start", a->start, "First second shown (default 0)", nonNegative());
    addNumber(cmd, "--seconds", a->seconds, "Seconds shown (default 10; report: to the end)", positive());
    addNumber(cmd, "--speed", a->speed, "Paper speed, mm/s: 12.5, 25 or 50 (default 25)", positive())
        .check(Check::oneOf({12.5, 25.0, 50.0}).description(""));
    addNumber(cmd, "--gain", a->gain, "Gain, mm/mV: 5, 10 or 20 (default 10)", positive())
        .check(Check::oneOf({5.0, 10.0, 20.0}).description(""));
    auto screen = cmd.add_option("--screen", a->screen, "Draw for a phone or tablet screen")
                       .check(Check::oneOf(namedScreenNames()));
    // Cannot be combined with --screen, since screenFor ignores the dpi once a screen is named.
    addNumber(cmd, "--dpi", a->dpi, "Draw for a desktop display or printer of N dots per inch (default 96, at most 4800)",
              above(0, 4800))
        .excludes(screen);
    addNumber(cmd, "--height", a->height, "Height of the strip, mm (default 40)", between(10, 300));
    cmd.add_flag("--report", a->report,
                  "A4 landscape PDF: a summary page (heart rate, its trend, events) and strips of the events");
    cmd.add_flag("--full-disclosure", a->fullDisclosure, "With --report: every 10 s of the record as a strip")
        .needs("--report");
    cmd.add_flag("--slider", a->slider, "Draw the playback slider on the picture");
    cmd.add_option("--lang", a->lang, "Language of the texts drawn: en or zh (default: zh where $LANG is Chinese)")
        .check(Check::oneOf({"en", "zh"}));
    cmd.add_option("--recorder", a->recorder, "The recorder's device number, for the report's header")
        .needs("--report");
    cmd.callback([a, cmd] {
        RenderArgs args = *a;
        // Counting the option tells a typed --seconds 10 from the default of 10, which the value
        // alone cannot. It is set on the copy, so the shared arguments stay as parsed.
        args.secondsGiven = cmd.count("--seconds") > 0;
        runRender(args);
    });
});

}  // namespace
}  // namespace zq::tool
