// zqecg live: plays a record file into the live ECG monitor as the recorder would stream it,
// one frame every 60 ms of stream time, and writes a picture of the monitor every --every
// seconds (live-0001.png, ...), so the live view can be looked at frame by frame.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "zqecg/display/EcgStrip.h"
#include "zqecg/display/RecordFrames.h"
#include "zqecg/display/ZQHeartLive.h"
#include "zqecg/display/cairo/CairoCanvas.h"
#include "zqecg/platform/ManualRunLoop.h"
#include "zqecg/profile/ConFunc.h"

namespace zq::tool {
namespace {

struct LiveArgs {
    std::string input;
    std::string outDir;
    std::string screen = "iphone8";
    double dpi = 0;
    double every = 1;
    double seconds = 30;
    double height = 40;
    std::string lang;
};

// The desktop window of --dpi, in points: as wide as this, as high as --height.
constexpr double kWindowWidth = 1200;

void runLive(const LiveArgs& a) {
    const ui::CairoCachesRelease release;  // declared first: goes last
    ui::useCairoTextMetrics();
    const std::vector<FileId> inputs = fileIdsOf(std::vector<std::filesystem::path>{a.input});
    std::shared_ptr<FixedScreen> screen;
    if (a.dpi > 0) {
        screen = std::make_shared<FixedScreen>(desktopScreenDescription(a.dpi, {kWindowWidth, 800}));
    } else {
        auto d = namedScreen(a.screen);
        if (!d) throw std::invalid_argument("unknown screen '" + a.screen + "'");
        // The monitor runs in landscape.
        std::swap(d->bounds.width, d->bounds.height);
        screen = std::make_shared<FixedScreen>(*d);
    }
    std::filesystem::create_directories(a.outDir);
    auto loop = std::make_shared<ManualRunLoop>();
    ZQHeartLive::Environment env{std::make_shared<PointContainer>(*screen), screen, loop};
    const float mm = ConFunc::getPtEveryMM(*screen);
    auto live = ZQHeartLive::initWithFrame({0, 0, screen->boundsSize().width, std::round(a.height * mm)}, env);
    const double scale = pixelsPerPoint(*screen);
    const Language language = a.lang.empty() ? languageFromEnvironment()
                              : a.lang == "zh"  ? Language::Chinese
                                                : Language::English;
    live->speedLabel().setText(speedText(25, language));
    live->gainLabel().setText(gainText(10, language));

    const double frameSeconds = 12 / kEcgSamplesPerSecond;
    double streamTime = 0, nextPicture = a.every;
    int pictures = 0;
    // The record is read a frame at a time, as far as it is played.
    forEachRecordFrame(a.input, [&](const DeviceFrame& frame) {
        if (streamTime >= a.seconds) return false;
        live->drawLineWithOriginData(frame);
        loop->runUntilIdle();
        streamTime += frameSeconds;
        if (streamTime + 1e-9 >= nextPicture) {
            char name[32];
            std::snprintf(name, sizeof name, "live-%04d.png", ++pictures);
            auto out = CheckedOutput::forLibrary((std::filesystem::path(a.outDir) / name).string(), inputs);
            ui::renderViewToFile(*live, out.stagingPath(), ui::ImageFormat::Png, scale);
            out.commit();
            nextPicture += a.every;
        }
        return true;
    });
    std::fprintf(stderr, "live: %d picture%s of %.0f x %.0f points in %s\n", pictures, pictures == 1 ? "" : "s",
                 live->frameWidth(), live->frameHeight(), a.outDir.c_str());
}

Registration liveReg([](CommandLine& app) {
    auto a = std::make_shared<LiveArgs>();
    auto cmd = app.add_subcommand("live", "Stream a record into the live monitor and write a PNG every second");
    addInputFile(cmd, a->input, "Record file (.bin)");
    cmd.add_option("-o,--output", a->outDir, "Directory for live-0001.png, ...").required().type_name("DIR");
    auto screen = cmd.add_option("--screen", a->screen, "A phone or tablet screen, in landscape (default iphone8)")
                       .check(Check::oneOf(namedScreenNames()));
    addNumber(cmd, "--dpi", a->dpi, "A desktop window 1200 points wide and --height mm high at N dots per inch instead",
              positive())
        .excludes(screen);
    addNumber(cmd, "--every", a->every, "Seconds of stream between pictures (default 1)", positive());
    addNumber(cmd, "--seconds", a->seconds, "Seconds of stream to play (default 30)", positive());
    addNumber(cmd, "--height", a->height, "Height of the monitor, mm (default 40)", between(10, 300));
    cmd.add_option("--lang", a->lang, "Language of the labels drawn: en or zh (default: zh where $LANG is Chinese)")
        .check(Check::oneOf({"en", "zh"}));
    cmd.callback([a] { runLive(*a); });
});

}  // namespace
}  // namespace zq::tool
