// zqecg render: draws a stretch of a record file as the playback view shows it, into a PNG,
// PDF or SVG on true millimetre paper; with --report, a printable A4 PDF of the whole record in
// rows of 10 s with the heart rate and rhythm events of the analysis above each row.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

struct RenderArgs {
    std::string input;
    std::string output;
    double start = 0;
    double seconds = 10;
    double speed = 25;
    double gain = 10;
    std::string screen;
    double dpi = 0;
    double height = 40;
    bool report = false;
    bool secondsGiven = false;  // --seconds given (the report then stops there)
};

// The record's first frame: the file's modification time minus its length.
double recordStartSeconds(const std::string& path, std::size_t frames) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return std::floor(static_cast<double>(st.st_mtime) - static_cast<double>(frames) / kFramesPerSecond);
}

std::shared_ptr<FixedScreen> screenFor(const RenderArgs& a, double widthHint) {
    if (!a.screen.empty()) {
        auto d = namedScreen(a.screen);
        if (!d) throw std::invalid_argument("unknown screen '" + a.screen + "'");
        return std::make_shared<FixedScreen>(*d);
    }
    const double dpi = a.dpi > 0 ? a.dpi : 96;
    return std::make_shared<FixedScreen>(desktopScreenDescription(dpi, {widthHint, widthHint}));
}

void runRender(const RenderArgs& a) {
    const ui::CairoCachesRelease release;  // declared first: goes last
    ui::useCairoTextMetrics();
    FileId input;
    const bool haveId = fileIdOf(a.input, input);
    const std::span<const FileId> inputs(&input, haveId ? 1 : 0);
    const auto deviceFrames = readRecordDeviceFrames(a.input);
    auto frames = ecgOfFrames(deviceFrames);
    if (frames.empty()) throw std::runtime_error(a.input + " holds no whole frame");
    const double startTime = recordStartSeconds(a.input, frames.size());
    if (a.report) {
        if (ui::imageFormatForPath(a.output) != ui::ImageFormat::Pdf)
            throw std::invalid_argument("--report writes a PDF: " + a.output);
        ReportOptions o;
        o.title = std::filesystem::path(a.input).filename().string();
        o.recordStartSeconds = startTime;
        o.speed = a.speed;
        o.gain = a.gain;
        o.startSeconds = a.start;
        o.seconds = a.secondsGiven ? a.seconds : 0;
        const auto beats = analyseRecordBeats(deviceFrames);
        auto out = CheckedOutput::forLibrary(a.output, inputs);
        const int pages = writeEcgReport(out.stagingPath(), std::move(frames), beats, o);
        out.commit();
        std::fprintf(stderr, "render: %s, %d page%s\n", out.name().c_str(), pages, pages == 1 ? "" : "s");
        return;
    }
    const ui::ImageFormat format = ui::imageFormatForPath(a.output);
    auto screen = screenFor(a, 2000);
    StripOptions o;
    o.startSeconds = a.start;
    o.seconds = a.seconds;
    o.speed = a.speed;
    o.gain = a.gain;
    o.heightMM = a.height;
    o.recordStartSeconds = startTime;
    Strip strip = makeStrip(std::move(frames), o, screen);
    const double scale = format == ui::ImageFormat::Png ? pixelsPerPoint(*screen) : printPointsPerPoint(*screen);
    auto out = CheckedOutput::forLibrary(a.output, inputs);
    ui::renderViewToFile(*strip.view, out.stagingPath(), format, scale);
    out.commit();
    std::fprintf(stderr, "render: %s, %.0f x %.0f points at %.3f points/mm, scale %.3f\n", out.name().c_str(),
                 strip.view->frameWidth(), strip.view->frameHeight(), strip.pointsPerMM, scale);
}

Registration renderReg([](CLI::App& app) {
    auto a = std::make_shared<RenderArgs>();
    auto* cmd = app.add_subcommand("render", "Draw a record on ECG paper (PNG, PDF or SVG; --report: A4 PDF report)");
    addInputFile(cmd, a->input, "Record file (.bin)");
    cmd->add_option("-o,--output", a->output, "Picture to write: FILE.png, FILE.pdf or FILE.svg")->required()->type_name("FILE");
    addNumber(cmd, "--start", a->start, "First second shown (default 0)", nonNegative());
    addNumber(cmd, "--seconds", a->seconds, "Seconds shown (default 10; report: to the end)", positive());
    addNumber(cmd, "--speed", a->speed, "Paper speed, mm/s: 12.5, 25 or 50 (default 25)", positive())
        ->check(CLI::IsMember({12.5, 25.0, 50.0}).description(""));
    addNumber(cmd, "--gain", a->gain, "Gain, mm/mV: 5, 10 or 20 (default 10)", positive())
        ->check(CLI::IsMember({5.0, 10.0, 20.0}).description(""));
    auto* screen = cmd->add_option("--screen", a->screen, "Draw for a phone or tablet screen")
                       ->check(CLI::IsMember(namedScreenNames()));
    addNumber(cmd, "--dpi", a->dpi, "Draw for a desktop display or printer of N dots per inch (default 96)", positive())
        ->excludes(screen);
    addNumber(cmd, "--height", a->height, "Height of the strip, mm (default 40)", between(10, 300));
    cmd->add_flag("--report", a->report, "A4 landscape PDF: rows of 10 s strips with heart rate and events");
    cmd->callback([a, cmd] {
        RenderArgs args = *a;
        args.secondsGiven = cmd->count("--seconds") > 0;
        runRender(args);
    });
});

}  // namespace
}  // namespace zq::tool
