#include "zqecg/display/cairo/EcgReport.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "zqecg/display/EcgStrip.h"
#include "zqecg/display/cairo/CairoCanvas.h"
#include "zqecg/display/cairo/SurfaceFile.h"
#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/platform/Platform.h"

namespace zq {
namespace {

constexpr double kPointsPerMM = 72.0 / 25.4;
constexpr double kPageWidthMM = 297, kPageHeightMM = 210;  // A4 landscape
constexpr double kMarginMM = 8;
constexpr double kRowHeightMM = 40;
constexpr double kRowTextMM = 5;
// The strips are laid out at 150 points per inch and scaled down: their views are then taller
// than 230 points, where the calibration mark sits on the zero line.
constexpr double kLayoutDpi = 150;

std::string clockText(double seconds) {
    const long s = static_cast<long>(std::floor(seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

}  // namespace

std::string rhythmEventName(int code) {
    switch (code) {
        case 1: return "premature beat";
        case 2: return "paired premature beats";
        case 3: return "run of premature beats";
        case 4: return "bigeminy";
        case 5: return "trigeminy";
        case 6: return "wide premature beat";
        case 7: return "paired wide beats";
        case 8: return "run of wide beats";
        case 9: return "wide-beat bigeminy";
        case 10: return "wide-beat trigeminy";
        case 11: return "pause";
        case 15: return "tachycardia";
        case 16: return "bradycardia";
        default: return "event " + std::to_string(code);
    }
}

std::vector<ReportBeat> analyseRecordBeats(std::span<const DeviceFrame> frames) {
    std::vector<ReportBeat> beats;
    ZqBleProcessor processor(std::make_shared<ZqBleQueues>());
    processor.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
    processor.setProfileSource([] { return ProfileTexts{"170", "65", "25"}; });
    processor.setBeatObserver([&beats](const EcgBeat& b) {
        const double sample = static_cast<double>(b.sampleIndex) - b.output[kOutDetectionDelay];
        beats.push_back({sample / kEcgSamplesPerSecond, b.output[kOutHeartRate], b.output[kOutEvent]});
    });
    for (const auto& f : frames) processor.processBleData(f);
    return beats;
}

int writeEcgReport(const std::filesystem::path& pdf, std::vector<FrameEcg> frames, const std::vector<ReportBeat>& beats,
                   const ReportOptions& o) {
    const double recordSeconds = static_cast<double>(frames.size()) / kFramesPerSecond;
    const double rowSeconds = std::min(10.0, 250.0 / o.speed);
    const double start = std::clamp(o.startSeconds, 0.0, recordSeconds);
    const double end = o.seconds > 0 ? std::min(recordSeconds, start + o.seconds) : recordSeconds;
    if (end <= start) throw std::invalid_argument("nothing to report: the stretch is empty");
    // A last row of less than half a second is left out.
    const int rows = std::max(1, static_cast<int>(std::ceil((end - start) / rowSeconds - 0.05)));
    const int rowsPerPage =
        static_cast<int>((kPageHeightMM - 2 * kMarginMM - 6) / (kRowHeightMM + kRowTextMM + 1.5));
    const int pages = (rows + rowsPerPage - 1) / rowsPerPage;

    ui::SurfaceFile file(pdf);
    cairo_surface_t* surface =
        cairo_pdf_surface_create(file.drawPath().c_str(), kPageWidthMM * kPointsPerMM, kPageHeightMM * kPointsPerMM);
    file.checkCreated(surface);
    cairo_t* cr = cairo_create(surface);
    ui::CairoCanvas page(cr);
    page.setThinLineFactor(3);
    auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(kLayoutDpi, {1000, 1000}));
    const double layoutScale = 72.0 / kLayoutDpi;

    for (int p = 0; p < pages; ++p) {
        char header[256];
        std::snprintf(header, sizeof header, "%s    %.1f mm/s    %.0f mm/mV    page %d of %d", o.title.c_str(), o.speed,
                      o.gain, p + 1, pages);
        page.setColor(ui::Color::rgb255(38, 46, 79));
        page.drawText(header, {kMarginMM * kPointsPerMM, kMarginMM * kPointsPerMM, 600, 14},
                      ui::Font::systemFontOfSize(10), ui::TextAlignment::Left);
        for (int r = 0; r < rowsPerPage; ++r) {
            const int row = p * rowsPerPage + r;
            if (row >= rows) break;
            const double t0 = start + row * rowSeconds;
            const double t1 = std::min(end, t0 + rowSeconds);
            const double top = (kMarginMM + 6 + r * (kRowHeightMM + kRowTextMM + 1.5)) * kPointsPerMM;
            // Heart rate and events of the row.
            int hrMin = 0, hrMax = 0;
            double hrSum = 0;
            int hrCount = 0;
            std::map<int, int> events;
            std::string firstEvents;
            for (const auto& b : beats) {
                if (b.seconds < t0 || b.seconds >= t1) continue;
                if (b.heartRate > 0) {
                    hrMin = hrCount ? std::min(hrMin, b.heartRate) : b.heartRate;
                    hrMax = hrCount ? std::max(hrMax, b.heartRate) : b.heartRate;
                    hrSum += b.heartRate;
                    ++hrCount;
                }
                if (b.event != 0) ++events[b.event];
            }
            std::string line = clockText(t0) + " – " + clockText(t1) + "    ";
            char buf[96];
            if (hrCount) {
                std::snprintf(buf, sizeof buf, "HR %.0f bpm (%d–%d)", hrSum / hrCount, hrMin, hrMax);
                line += buf;
            } else {
                line += "HR –";
            }
            line += "    events: ";
            if (events.empty()) line += "none";
            bool first = true;
            for (const auto& [code, count] : events) {
                line += (first ? "" : ", ") + rhythmEventName(code) + " (" + std::to_string(code) + ") ×" +
                        std::to_string(count);
                first = false;
            }
            page.setColor(ui::Color::black());
            page.drawText(line, {kMarginMM * kPointsPerMM, top, 800, kRowTextMM * kPointsPerMM},
                          ui::Font::systemFontOfSize(9), ui::TextAlignment::Left);

            // The strip: this row's frames only, drawn from its start.
            const auto f0 = static_cast<std::size_t>(std::floor(t0 * kFramesPerSecond));
            const auto f1 = std::min(frames.size(), static_cast<std::size_t>(std::ceil(t1 * kFramesPerSecond)));
            StripOptions so;
            so.seconds = rowSeconds;
            so.speed = o.speed;
            so.gain = o.gain;
            so.heightMM = kRowHeightMM;
            so.recordStartSeconds = o.recordStartSeconds + static_cast<double>(f0) / kFramesPerSecond;
            Strip strip = makeStrip(std::vector<FrameEcg>(frames.begin() + static_cast<std::ptrdiff_t>(f0),
                                                          frames.begin() + static_cast<std::ptrdiff_t>(f1)),
                                    so, screen);
            // The labels stay on screen only.
            strip.view->speedLab().hidden = true;
            strip.view->gainLab().hidden = true;
            if (strip.view->slideView()) strip.view->slideView()->hidden = true;
            page.save();
            page.translate(kMarginMM * kPointsPerMM, top + kRowTextMM * kPointsPerMM);
            cairo_scale(cr, layoutScale, layoutScale);
            strip.view->render(page);
            page.restore();
        }
        cairo_show_page(cr);
    }
    const cairo_status_t st = cairo_status(cr);
    cairo_destroy(cr);
    file.finish(surface, st);
    return pages;
}

}  // namespace zq
