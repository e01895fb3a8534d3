// The ECG views: one live drawing step (a sample through the translation buffer and a redraw of
// a phone-wide monitor), a user's scroll step through a 10-minute record in the playback view,
// and a 10 s strip rendered to PNG by Cairo.
#include <benchmark/benchmark.h>

#include <cairo.h>

#include <cmath>
#include <memory>

#include "zqecg/display/EcgStrip.h"
#include "zqecg/display/ZQHeartLive.h"
#include "zqecg/display/cairo/CairoCanvas.h"
#include "zqecg/display/toolkit/RecordingCanvas.h"
#include "zqecg/platform/ManualRunLoop.h"

namespace {

// The phase runs on from frame to frame (f * 12 + i), so the trace has no jump at a frame edge.
// One period is about 126 samples, and the peak of 200 fits the 16-bit sample.
std::vector<zq::FrameEcg> sineFrames(std::size_t frames) {
    std::vector<zq::FrameEcg> out(frames);
    for (std::size_t f = 0; f < frames; ++f)
        for (int i = 0; i < 12; ++i)
            out[f][i] = static_cast<std::int16_t>(200 * std::sin(0.05 * static_cast<double>(f * 12 + i)));
    return out;
}

void BM_LiveDrawingStep(benchmark::State& state) {
    auto screen = std::make_shared<zq::FixedScreen>(zq::ScreenDescription{{667, 375}, 1334, "iPhone10,1"});
    auto loop = std::make_shared<zq::ManualRunLoop>();
    auto live = zq::ZQHeartLive::initWithFrame({0, 0, 667, 256},
                                               {std::make_shared<zq::PointContainer>(*screen), screen, loop});
    std::vector<std::uint8_t> frame(64, 0);
    for (auto _ : state) {
        live->drawLineWithOriginData(frame);
        // A manual loop runs nothing by itself: whatever the frame queued on it has to be run
        // here, inside the timed iteration and before the render.
        loop->runUntilIdle();
        zq::ui::RecordingCanvas c;
        live->render(c);  // the redraw the twelve steps asked for
        benchmark::DoNotOptimize(c.paths().size());
    }
    state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_LiveDrawingStep);

void BM_PlaybackScrollStep(benchmark::State& state) {
    auto screen = std::make_shared<zq::FixedScreen>(zq::ScreenDescription{{667, 375}, 1334, "iPhone10,1"});
    auto view = zq::ZQEcgPlayBackView::initWithFrame({0, 0, 667, 300}, screen);
    view->mappingFrames(sineFrames(10000));  // 10 minutes
    auto& scroll = view->scrollerView();
    double x = 0;
    for (auto _ : state) {
        x += 40;  // a finger's step
        // The last offset that still fills the 667-point view is the content width less 667. With
        // a width of 1000 the steps reach 320, and the next, 360, is past 333 and starts again at
        // 0.
        if (x > scroll.contentSize().width - 667) x = 0;
        scroll.userScrollTo({x, 0});
        zq::ui::RecordingCanvas c;
        view->render(c);
        benchmark::DoNotOptimize(c.paths().size());
    }
}
BENCHMARK(BM_PlaybackScrollStep);

void BM_RenderStripPng(benchmark::State& state) {
    zq::ui::useCairoTextMetrics();
    auto screen = std::make_shared<zq::FixedScreen>(zq::desktopScreenDescription(96, {2000, 2000}));
    zq::StripOptions o;
    o.seconds = 10;
    for (auto _ : state) {
        // Making the 2000 frames and laying out the strip are timed together with the drawing.
        zq::Strip strip = zq::makeStrip(sineFrames(2000), o, screen);
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(strip.view->frameWidth()),
                                                        static_cast<int>(strip.view->frameHeight()));
        cairo_t* cr = cairo_create(s);
        {
            // The inner scope ends the canvas before the context it draws through is destroyed.
            // Context and surface are released in each iteration, or every pass would leak an
            // image.
            zq::ui::CairoCanvas canvas(cr);
            strip.view->render(canvas);
        }
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
}
BENCHMARK(BM_RenderStripPng)->Unit(benchmark::kMillisecond);

}  // namespace
