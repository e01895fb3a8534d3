/*
 * Writes a PDF report of a recorded ECG: a summary page with rhythm figures, trend and event list,
 * then pages of ECG strips. writeEcgReport reads the record twice. The first pass feeds
 * ReportAnalysis, whose beats give the Stats and, through chooseRows, the rows and the page count;
 * the second gathers each row's frames and has ReportWriter draw it as soon as they are complete.
 * Beat and row times are seconds from the record's start, not from the reported stretch. Page
 * positions are millimetres from the top left, turned into PDF points when drawn, while font sizes
 * are already in points.
 */
#include "zqecg/display/cairo/EcgReport.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "zqecg/clinical/AfDetector.h"
#include "zqecg/clinical/AtrialActivity.h"
#include "zqecg/clinical/Hrv.h"
#include "zqecg/display/DisplayScale.h"
#include "zqecg/display/cairo/CairoCanvas.h"
#include "zqecg/display/cairo/SurfaceFile.h"
#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/ResultNames.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/storage/RecordReplay.h"
#include "zqecg/platform/Platform.h"

namespace zq {
namespace {

constexpr double kPt = 72.0 / 25.4;  // PDF points per millimetre
constexpr double kPageWidthMM = 297, kPageHeightMM = 210;  // A4 landscape
constexpr double kMarginMM = 8;
constexpr double kHeaderMM = 8;      // the header line of every page
constexpr double kRowTextMM = 5;     // a row's line above its strip
// The paper of a row: 36 mm, four rows to a page; above 10 mm/mV 51 mm, three to a page, so
// that the calibration pulse (the gain's height) and the QRS fit on it.
double stripMM(double gain) { return gain > 10 ? 51 : 36; }
int rowsPerPage(double gain) { return gain > 10 ? 3 : 4; }
constexpr double kMarksMM = 3.5;     // elapsed-time marks below it
constexpr double kRowGapMM = 1;
constexpr double kCalibrationMM = 10;  // paper before the strip, with the calibration pulse
constexpr int kExamplesPerEvent = 3;   // strips of each kind of event without full disclosure
constexpr std::size_t kListedEvents = 120;
// The strips are laid out at 150 points per inch and scaled down: their views are then taller
// than 230 points, where the calibration mark sits on the zero line.
constexpr double kLayoutDpi = 150;

const ui::Color kInk = ui::Color::rgb255(38, 46, 79);
const ui::Color kMarker = ui::Color::rgb255(25, 90, 200);

// Cuts to whole seconds and shows negative times as zero: 3725.9 gives 1:02:05. Hours are not
// wrapped into days.
std::string elapsedText(double seconds) {
    const long s = static_cast<long>(std::floor(std::max(0.0, seconds)));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

// The time is shown in the time zone of the process, so the same record prints other clock times
// on a machine set to another zone.
std::string clockText(double since1970, const char* format) {
    const auto t = static_cast<std::time_t>(std::floor(since1970));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Picks one of two texts by language. Several pairs are used as printf formats, so both texts of
// such a pair must take the same arguments in the same order and types.
struct Texts {
    Language lang;
    const char* operator()(const char* en, const char* zh) const { return lang == Language::Chinese ? zh : en; }
};

// Covers t0 up to but not including t1, so a beat exactly on the border of two rows is counted and
// marked in the later one.
struct Row {
    double t0 = 0, t1 = 0;  // seconds from the record's start
    std::string why;        // why this strip is shown (empty in full disclosure)
};

// What one pass over the beats of the stretch yields. eventBeats points into the vector given to
// statsOf, which must stay alive and unchanged as long as the Stats are used.
struct Stats {
    std::size_t beats = 0;
    // hrMax stays 0 when no beat in the stretch carried a heart rate; summaryPage and chooseRows
    // test for that before they use the other heart-rate figures.
    int hrMin = 0, hrMax = 0;
    double hrMinAt = 0, hrMaxAt = 0, hrMean = 0;
    std::map<int, int> events;
    std::vector<const ReportBeat*> eventBeats;
};

// A beat without a heart rate still counts as a beat but stays out of the mean, the minimum and
// the maximum: rates of 60, 0 and 80 give 3 beats and a mean of 70.
Stats statsOf(const std::vector<ReportBeat>& beats, double start, double end) {
    Stats s;
    double sum = 0;
    int n = 0;
    for (const auto& b : beats) {
        if (b.seconds < start || b.seconds >= end) continue;
        ++s.beats;
        if (b.heartRate > 0) {
            // The first measured beat seeds both extremes, whatever the initial zeros say. The
            // strict comparison keeps the earliest beat when several share the same extreme.
            if (!n || b.heartRate < s.hrMin) s.hrMin = b.heartRate, s.hrMinAt = b.seconds;
            if (!n || b.heartRate > s.hrMax) s.hrMax = b.heartRate, s.hrMaxAt = b.seconds;
            sum += b.heartRate;
            ++n;
        }
        if (b.event != 0) {
            ++s.events[b.event];
            s.eventBeats.push_back(&b);
        }
    }
    // The mean is per beat, not per unit of time, so fast stretches weigh more in it. With no
    // measured rate it is 0 instead of a division by zero.
    s.hrMean = n ? sum / n : 0;
    return s;
}

// Draws onto the current page of one Cairo context. Nothing here goes back to an earlier page, so
// calls must come in page order with showPage after each page. The options are held by reference
// and must outlive the writer.
class ReportWriter {
public:
    ReportWriter(cairo_t* cr, const ReportOptions& o, double start, double end, double recordSeconds)
        : cr_(cr), page_(cr), o_(o), tr_{o.language}, start_(start), end_(end), recordSeconds_(recordSeconds) {}

    // For right-aligned text xmm is the right edge and the box reaches wmm to the left of it;
    // otherwise xmm is the left edge.
    void text(const std::string& s, double xmm, double ymm, double size, ui::Color color = ui::Color::black(),
              ui::TextAlignment align = ui::TextAlignment::Left, double wmm = 200) {
        page_.setColor(color);
        const double x = align == ui::TextAlignment::Right ? xmm - wmm : xmm;
        page_.drawText(s, {x * kPt, ymm * kPt, wmm * kPt, size * 1.4}, ui::Font::systemFontOfSize(size), align);
    }
    void line(double x0, double y0, double x1, double y1, double widthMM, ui::Color color) {
        page_.setColor(color);
        page_.setLineWidth(widthMM * kPt);
        page_.moveTo({x0 * kPt, y0 * kPt});
        page_.lineTo({x1 * kPt, y1 * kPt});
        page_.stroke();
    }

    std::string startText() const {
        return clockText(o_.recordStartSeconds + start_, "%Y-%m-%d %H:%M:%S");
    }
    // Takes seconds from the record's start, as the beats carry them, and gives the clock time
    // followed by the elapsed time.
    std::string momentText(double t) const {
        return clockText(o_.recordStartSeconds + t, "%H:%M:%S") + " (" + elapsedText(t) + ")";
    }

    void pageHeader(int page, int pages) {
        char buf[512];
        // snprintf bounds the line to the buffer, so a very long title costs the end of the header
        // line and does not overrun the buffer.
        std::snprintf(buf, sizeof buf, "%s    %s %s    %s %s    %s    %s    %s    %s", o_.title.c_str(),
                      tr_("start", "开始"), startText().c_str(), tr_("recorder", "记录仪"), recorderText().c_str(),
                      tr_("single lead", "单导联"), tr_("no filter", "未滤波"), speedText(o_.speed, o_.language).c_str(),
                      gainText(o_.gain, o_.language).c_str());
        text(buf, kMarginMM, kMarginMM, 8.5, kInk);
        std::snprintf(buf, sizeof buf, tr_("page %d of %d", "第 %d 页，共 %d 页"), page, pages);
        text(buf, kPageWidthMM - kMarginMM, kMarginMM, 8.5, kInk, ui::TextAlignment::Right, 60);
    }

    std::string recorderText() const {
        return o_.recorder.empty() ? tr_("not stored in the record file", "记录文件中未保存") : o_.recorder;
    }

    // The left column is laid out by moving y down as lines are added, so the rhythm analysis sits
    // lower the more kinds of event there are. The trend and the event list start at fixed places
    // from x = 110 mm and do not depend on y.
    void summaryPage(const std::vector<ReportBeat>& beats, const Stats& s, int pages) {
        pageHeader(1, pages);
        double y = kMarginMM + kHeaderMM;
        text(tr_("ECG record report", "心电记录报告"), kMarginMM, y, 16, kInk);
        y += 9;
        const double duration = end_ - start_;
        const std::pair<const char*, std::string> header[] = {
            {tr_("Record", "记录"), o_.title},
            {tr_("Start", "开始时间"), startText() + (start_ > 0 ? "  (" + elapsedText(start_) + tr_(" into the record)", " 起)") : "")},
            {tr_("Duration", "时长"), elapsedText(duration) + (o_.seconds > 0 || start_ > 0
                                                                   ? std::string(tr_(" of ", "，全长 ")) + elapsedText(recordSeconds_)
                                                                   : "")},
            {tr_("Recorder", "记录仪"), recorderText()},
            {tr_("Lead", "导联"), tr_("single chest lead", "单导联（胸前）")},
            {tr_("Filters", "滤波"), tr_("none (the recorder's signal, 200 samples/s)",
                                       "无（记录仪原始信号，200 采样/秒）")},
            {tr_("Speed, gain", "走速、增益"), speedText(o_.speed, o_.language) + ", " + gainText(o_.gain, o_.language)},
        };
        for (const auto& [k, v] : header) {
            text(k, kMarginMM, y, 9, kInk);
            text(v, kMarginMM + 28, y, 9);
            y += 4.6;
        }
        y += 3;
        text(tr_("Heart rate", "心率"), kMarginMM, y, 11, kInk);
        y += 6;
        char buf[256];
        // Without any measured heart rate the beat count is left out too, since it shares a line
        // with the mean.
        if (s.hrMax > 0) {
            std::snprintf(buf, sizeof buf, tr_("%zu beats    mean %.0f bpm", "%zu 次心搏    平均 %.0f 次/分"), s.beats, s.hrMean);
            text(buf, kMarginMM, y, 9);
            y += 4.6;
            std::snprintf(buf, sizeof buf, tr_("minimum %d bpm at %s", "最低 %d 次/分，%s"), s.hrMin, momentText(s.hrMinAt).c_str());
            text(buf, kMarginMM, y, 9);
            y += 4.6;
            std::snprintf(buf, sizeof buf, tr_("maximum %d bpm at %s", "最高 %d 次/分，%s"), s.hrMax, momentText(s.hrMaxAt).c_str());
            text(buf, kMarginMM, y, 9);
        } else {
            text(tr_("no heart rate was measured", "未测得心率"), kMarginMM, y, 9);
        }
        y += 8;
        text(tr_("Rhythm events", "心律事件"), kMarginMM, y, 11, kInk);
        y += 6;
        if (s.events.empty()) text(tr_("none", "无"), kMarginMM, y, 9);
        // The map is ordered by code, so the events are listed by rising code and not by how often
        // they occur.
        for (const auto& [code, count] : s.events) {
            std::snprintf(buf, sizeof buf, "%2d  %s", code, rhythmEventName(code).c_str());
            text(buf, kMarginMM, y, 9);
            text(std::to_string(count), kMarginMM + 75, y, 9, ui::Color::black(), ui::TextAlignment::Right, 20);
            y += 4.4;
        }
        rhythmSummary(beats, y + 4);
        trend(beats, s, 110, kMarginMM + kHeaderMM + 9, kPageWidthMM - kMarginMM - 110, 62);
        eventList(s, 110, kMarginMM + kHeaderMM + 80);
    }

    // Atrial fibrillation and heart-rate variability over the stretch, from the engine's beats
    // (the clinical layer's analyses, as zqecg analyze --rhythm gives them).
    void rhythmSummary(const std::vector<ReportBeat>& beats, double y) {
        // Beat times are made relative to the start of the stretch, because the analyses below are
        // given a duration or sample range that begins at 0. Beats outside the stretch would
        // otherwise shift the figures.
        std::vector<clinical::RhythmBeat> rhythm;
        for (const auto& b : beats)
            if (b.seconds >= start_ && b.seconds < end_)
                rhythm.push_back({b.seconds - start_, clinical::beatClassOfEngine(b.beatClass), false, false, b.atrial});
        const double duration = end_ - start_;
        // The 300 s belong to the words "5-minute mean" printed further down; change them
        // together.
        const auto rows = clinical::hrvAnalysis(rhythm, 300.0, duration);
        // The figures printed are those of the last row, so hrvAnalysis has to return at least one
        // row, also for a stretch with few or no beats.
        const clinical::HrvFigures& h = rows.back();
        const auto episodes =
            clinical::detectAfEpisodes(rhythm, kEcgSamplesPerSecond, clinical::afOptionsWithoutQualityMarks());
        text(tr_("Rhythm analysis", "节律分析"), kMarginMM, y, 11, kInk);
        y += 6;
        char buf[256];
        if (episodes.empty()) {
            text(tr_("no atrial fibrillation found", "未发现房颤"), kMarginMM, y, 9);
        } else {
            // The burden is taken over samples 0 to the end of the stretch, the same zero as the
            // beats pushed above, and comes as a fraction that is printed as a percentage.
            const auto samples = static_cast<std::int64_t>(std::llround(duration * kEcgSamplesPerSecond));
            std::snprintf(buf, sizeof buf, tr_("atrial fibrillation: %zu episodes, burden %.1f %%, longest %s",
                                               "房颤：%zu 次发作，负荷 %.1f %%，最长 %s"),
                          episodes.size(), 100.0 * clinical::afBurden(episodes, 0, samples),
                          elapsedText(static_cast<double>(clinical::longestEpisode(episodes)) / kEcgSamplesPerSecond).c_str());
            text(buf, kMarginMM, y, 9);
        }
        y += 4.6;
        // The figures need at least two NN intervals and a finite RMSSD; otherwise a sentence
        // stands in for them, so no "nan" gets into the report. LF/HF has its own finite check for
        // the same reason.
        if (h.nnCount >= 2 && std::isfinite(h.rmssd)) {
            std::snprintf(buf, sizeof buf, tr_("HRV: SDNN %.0f ms, RMSSD %.0f ms, pNN50 %.1f %%",
                                               "心率变异性：SDNN %.0f ms，RMSSD %.0f ms，pNN50 %.1f %%"),
                          h.sdnn, h.rmssd, h.pnn50);
            text(buf, kMarginMM, y, 9);
            y += 4.6;
            std::snprintf(buf, sizeof buf, tr_("%d NN intervals (%.0f %% of the intervals kept)", "%d 个 NN 间期（保留 %.0f %% 的间期）"),
                          h.nnCount, 100.0 * h.kept);
            text(buf, kMarginMM, y, 9);
            y += 4.6;
            if (rows.size() > 1 && std::isfinite(h.lfHf)) {
                std::snprintf(buf, sizeof buf, tr_("LF %.0f, HF %.0f ms², LF/HF %.2f (5-minute mean)",
                                                   "LF %.0f，HF %.0f ms²，LF/HF %.2f（5 分钟平均）"),
                              h.lf, h.hf, h.lfHf);
                text(buf, kMarginMM, y, 9);
            }
        } else {
            text(tr_("HRV: too few normal beats", "心率变异性：正常心搏过少"), kMarginMM, y, 9);
        }
    }

    // Heart rate over the stretch: the mean of bins of 5 s or more (at most 400), joined across
    // gaps of up to a minute, with event ticks below.
    void trend(const std::vector<ReportBeat>& beats, const Stats& s, double x, double y, double w, double h) {
        text(tr_("Heart-rate trend", "心率趋势"), x, y - 1, 11, kInk);
        const double top = y + 9, bottom = y + h - 6;
        // The top of the scale is at least 160 bpm and leaves 10 bpm or more above the maximum,
        // rounded up to a multiple of 20: a maximum of 155 gives 165 / 20 = 8.25, rounded up to 9,
        // so 180.
        const double lo = 30, hi = std::max(160.0, std::ceil((s.hrMax + 10) / 20.0) * 20);
        // Page y grows downwards, so rates are measured up from the bottom. Rates outside the
        // scale are drawn on its edge: with a scale of 30 to 160, 95 bpm lies halfway up and 20
        // bpm lies on the bottom line.
        auto yOf = [&](double bpm) { return bottom - (std::clamp(bpm, lo, hi) - lo) / (hi - lo) * (bottom - top); };
        for (double bpm = 40; bpm <= hi; bpm += 20) {
            line(x + 10, yOf(bpm), x + w, yOf(bpm), 0.08, ui::Color::rgb255(200, 200, 200));
            text(std::to_string(static_cast<int>(bpm)), x + 8, yOf(bpm) - 1.6, 6.5, kInk, ui::TextAlignment::Right, 10);
        }
        text(tr_("bpm", "次/分"), x + 8, top - 3.6, 6, kInk, ui::TextAlignment::Right, 10);
        const double duration = end_ - start_;
        // A minute gives 12 bins of 5 s; an hour would give 720 and is held to 400 bins of 9 s.
        // The lower bound keeps the division valid for very short stretches: 8 s still get 2 bins,
        // of 4 s each.
        const int bins = std::clamp(static_cast<int>(duration / 5), 2, 400);
        const double binSeconds = duration / bins;
        std::vector<double> sum(bins, 0);
        std::vector<int> n(bins, 0);
        for (const auto& b : beats) {
            if (b.seconds < start_ || b.seconds >= end_ || b.heartRate <= 0) continue;
            // The min guards the last index: for a beat just before the end the quotient can round
            // up to 1, which would give the index one past the last bin.
            const int i = std::min(bins - 1, static_cast<int>((b.seconds - start_) / duration * bins));
            sum[i] += b.heartRate;
            ++n[i];
        }
        const double x0 = x + 10, pw = w - 10;
        page_.setColor(ui::Color::rgb255(200, 30, 30));
        page_.setLineWidth(0.25 * kPt);
        int last = -1;
        for (int i = 0; i < bins; ++i) {
            if (!n[i]) continue;
            const ui::Point p{(x0 + (i + 0.5) / bins * pw) * kPt, yOf(sum[i] / n[i]) * kPt};
            // Neighbouring bins stay joined however wide they are, thanks to the 1.5. Over 24
            // hours a bin is 216 s, more than a minute, but the limit is then 324 s; one empty bin
            // makes the distance 432 s and breaks the curve.
            const bool joined = last >= 0 && (i - last) * binSeconds <= std::max(60.0, 1.5 * binSeconds);
            // Stroking draws and clears the path so far, so the next piece starts on its own. The
            // last piece has no later gap to trigger this and is stroked after the loop.
            if (last >= 0 && !joined) page_.stroke();
            if (joined) page_.lineTo(p);
            else page_.moveTo(p);
            // A lone bin still shows: a dot of the line's width.
            if (!joined) page_.lineTo({p.x + 0.3 * kPt, p.y});
            last = i;
        }
        if (last >= 0) page_.stroke();
        for (const auto* b : s.eventBeats) {
            const double ex = x0 + (b->seconds - start_) / duration * pw;
            line(ex, bottom + 0.5, ex, bottom + 2.5, 0.15, kMarker);
        }
        line(x0, bottom, x + w, bottom, 0.15, kInk);
        // Five times at the quarters of the stretch. The last is right-aligned so that it ends at
        // the edge of the plot instead of running past it.
        for (int k = 0; k <= 4; ++k) {
            const double t = start_ + duration * k / 4;
            text(elapsedText(t), x0 + pw * k / 4, bottom + 2.5, 6.5, kInk,
                 k == 4 ? ui::TextAlignment::Right : ui::TextAlignment::Left, k == 4 ? 30 : 30);
        }
    }

    void eventList(const Stats& s, double x, double y) {
        text(tr_("Event list", "事件列表"), x, y, 11, kInk);
        y += 6;
        if (s.eventBeats.empty()) {
            text(tr_("no rhythm events", "无心律事件"), x, y, 8);
            return;
        }
        const double colWidth = 62, lineMM = 3.6;
        // From the place summaryPage gives, y is 102 here, so (210 - 8 - 8 - 102) / 3.6 = 25.6
        // gives 25 lines to a column and 75 events in the three columns.
        const int perColumn = static_cast<int>((kPageHeightMM - kMarginMM - 8 - y) / lineMM);
        const std::size_t shown = std::min<std::size_t>({s.eventBeats.size(), kListedEvents, static_cast<std::size_t>(3 * perColumn)});
        for (std::size_t i = 0; i < shown; ++i) {
            const auto* b = s.eventBeats[i];
            // The list fills one column before it starts the next: with 25 lines to a column, i =
            // 26 is the second line of the second column.
            const double cx = x + colWidth * static_cast<double>(i / static_cast<std::size_t>(perColumn));
            const double cy = y + lineMM * static_cast<double>(i % static_cast<std::size_t>(perColumn));
            text(clockText(o_.recordStartSeconds + b->seconds, "%H:%M:%S") + " (" + elapsedText(b->seconds) + ")", cx, cy, 7);
            text(std::to_string(b->event) + "  " + rhythmEventName(b->event), cx + 23, cy, 7);
        }
        // Says how many events were dropped, so that a full list is not taken for a complete one.
        // The note goes just below the longest column.
        if (shown < s.eventBeats.size()) {
            char buf[128];
            std::snprintf(buf, sizeof buf, tr_("the first %zu of %zu events are listed", "列出前 %zu 个事件，共 %zu 个"), shown,
                          s.eventBeats.size());
            text(buf, x, y + lineMM * perColumn + 1, 7.5, kInk);
        }
    }

    // Paper at (x, y) mm of w x h mm, as the strips have it.
    void paper(double x, double y, double w, double h) {
        const PaperGrid g;
        page_.save();
        // The clip cuts off the outer half of the lines that lie on the border, so the paper ends
        // exactly at its rectangle. The restore at the end undoes the clip and the line cap.
        page_.clipRect({x * kPt, y * kPt, w * kPt, h * kPt}, 0);
        page_.setLineCap(ui::LineCap::Butt);
        // Two passes, minor lines first, so that the darker major lines lie on top where they
        // cross.
        for (const bool major : {false, true}) {
            page_.setColor(major ? g.major : g.minor);
            page_.setLineWidth((major ? 0.25 : 0.1) * kPt);
            // Line i is i mm from the edge and is drawn only in the pass of its own kind: i = 10
            // is a multiple of 5 and waits for the major pass.
            for (int i = 0; i <= static_cast<int>(w); ++i)
                if ((i % 5 == 0) == major) {
                    page_.moveTo({(x + i) * kPt, y * kPt});
                    page_.lineTo({(x + i) * kPt, (y + h) * kPt});
                    page_.stroke();
                }
            for (int j = 0; j <= static_cast<int>(h); ++j)
                if ((j % 5 == 0) == major) {
                    page_.moveTo({x * kPt, (y + j) * kPt});
                    page_.lineTo({(x + w) * kPt, (y + j) * kPt});
                    page_.stroke();
                }
        }
        page_.restore();
    }

    // Draws one row at the given slot, counted from 0 at the top of the page. frames begins at
    // firstFrameSeconds, which may lie slightly before r.t0 because frames are kept whole; beats
    // is the whole record's list and is filtered here.
    void row(int slot, const Row& r, std::vector<FrameEcg> frames, double firstFrameSeconds,
             const std::vector<ReportBeat>& beats) {
        const double kStripMM = stripMM(o_.gain);
        // At 10 mm/mV slot 2 begins at 16 + 2 x 45.5 = 107 mm.
        const double top = kMarginMM + kHeaderMM + slot * (kRowTextMM + kStripMM + kMarksMM + kRowGapMM);
        // The row's line: its time, heart rate and events.
        int hrMin = 0, hrMax = 0, hrCount = 0;
        double hrSum = 0;
        std::map<int, int> events;
        std::vector<const ReportBeat*> marks;
        for (const auto& b : beats) {
            if (b.seconds < r.t0 || b.seconds >= r.t1) continue;
            if (b.heartRate > 0) {
                // hrCount is still 0 for the first measured beat, which therefore sets both
                // limits; it is raised only after both lines.
                hrMin = hrCount ? std::min(hrMin, b.heartRate) : b.heartRate;
                hrMax = hrCount ? std::max(hrMax, b.heartRate) : b.heartRate;
                hrSum += b.heartRate;
                ++hrCount;
            }
            if (b.event != 0) {
                ++events[b.event];
                marks.push_back(&b);
            }
        }
        std::string lineText = clockText(o_.recordStartSeconds + r.t0, "%H:%M:%S") + "  (" + elapsedText(r.t0) + ")    ";
        char buf[128];
        if (hrCount) {
            std::snprintf(buf, sizeof buf, tr_("HR %.0f bpm (%d-%d)", "心率 %.0f 次/分 (%d-%d)"), hrSum / hrCount, hrMin, hrMax);
            lineText += buf;
        } else {
            lineText += tr_("HR -", "心率 -");
        }
        for (const auto& [code, count] : events)
            lineText += "    " + std::to_string(code) + " " + rhythmEventName(code) + " x" + std::to_string(count);
        if (!r.why.empty()) lineText += "    [" + r.why + "]";
        text(lineText, kMarginMM, top, 8);

        const double stripTop = top + kRowTextMM;
        const double rowSeconds = r.t1 - r.t0;
        // Paper and the 1 mV x 200 ms pulse before the strip.
        paper(kMarginMM, stripTop, kCalibrationMM, kStripMM);
        StripOptions so;
        so.seconds = rowSeconds;
        so.speed = o_.speed;
        so.gain = o_.gain;
        so.heightMM = kStripMM;
        // The strip's clock begins with its first frame, not with the row, since that is where its
        // samples begin.
        so.recordStartSeconds = o_.recordStartSeconds + firstFrameSeconds;
        so.timeAxis = false;
        so.labels = false;
        // The frames are handed over to the strip and are not used after this.
        Strip strip = makeStrip(std::move(frames), so, screen_);
        auto& v = *strip.view;
        // The row draws its own calibration pulse on the paper to the left, so the strip's mark
        // would show it a second time.
        if (v.baselineMark()) v.baselineMark()->hidden = true;
        // Layout points per millimetre. The zero line lies centerCount big squares of 5 mm down
        // the content; what is scrolled off the top is subtracted and the result divided back into
        // millimetres, so that pulse and trace share one baseline.
        const double mm = strip.pointsPerMM;
        // 72 / 150 = 0.48 takes the strip's layout points to PDF points, which restores its true
        // size in millimetres.
        const double scale = 72.0 / kLayoutDpi;
        // The strip's zero line, in mm from its top.
        const double zero =
            v.contentView() ? (v.contentView()->centerCount() * 5 * mm - v.scrollerView().contentOffset().y) / mm : kStripMM / 2;
        {
            page_.save();
            page_.clipRect({kMarginMM * kPt, stripTop * kPt, kCalibrationMM * kPt, kStripMM * kPt}, 0);
            // The pulse is as tall as 1 mV at the gain and as wide as 200 ms at the speed: 10 mm
            // by 5 mm at 10 mm/mV and 25 mm/s. Its baseline runs on to the edge where the strip
            // begins.
            const double x = kMarginMM + 2, y = stripTop + zero, up = o_.gain, wide = 0.2 * o_.speed;
            page_.setColor(ui::Color::black());
            page_.setLineWidth(0.3 * kPt);
            page_.moveTo({x * kPt, y * kPt});
            page_.lineTo({(x + 1.5) * kPt, y * kPt});
            page_.lineTo({(x + 1.5) * kPt, (y - up) * kPt});
            page_.lineTo({(x + 1.5 + wide) * kPt, (y - up) * kPt});
            page_.lineTo({(x + 1.5 + wide) * kPt, y * kPt});
            page_.lineTo({(kMarginMM + kCalibrationMM) * kPt, y * kPt});
            page_.stroke();
            page_.restore();
        }
        const double left = kMarginMM + kCalibrationMM;
        // The strip starts at a whole frame; its first sample sits at firstFrameSeconds.
        const double shift = (firstFrameSeconds - r.t0) * o_.speed;
        page_.save();
        // The clip comes before the translation and the scaling, so it is given in page
        // coordinates. It hides the parts of the first and last frames that lie outside the row.
        page_.clipRect({left * kPt, stripTop * kPt, rowSeconds * o_.speed * kPt, kStripMM * kPt}, 0);
        // The shift is zero or negative. With frames of 60 ms a row from 0.10 s begins with the
        // frame at 0.06 s, so at 25 mm/s the strip moves 1 mm to the left and 0.10 s falls on the
        // left edge.
        page_.translate((left + shift) * kPt, stripTop * kPt);
        // The scale is set on the context itself, which page_ draws on as well, so it holds for
        // the render below and ends with the restore.
        cairo_scale(cr_, scale, scale);
        v.render(page_);
        // Back to page coordinates, which the markers and time marks below rely on; drawn after
        // the strip, they also lie on top of it.
        page_.restore();
        // Event markers: a triangle at the top of the paper over the beat, with its code.
        for (const auto* b : marks) {
            const double x = left + (b->seconds - r.t0) * o_.speed;
            page_.setColor(kMarker);
            page_.moveTo({(x - 1.2) * kPt, stripTop * kPt});
            page_.lineTo({(x + 1.2) * kPt, stripTop * kPt});
            page_.lineTo({x * kPt, (stripTop + 2) * kPt});
            page_.closePath();
            page_.fill();
            text(std::to_string(b->event), x + 1.4, stripTop + 0.1, 6.5, kMarker, ui::TextAlignment::Left, 10);
        }
        // Elapsed-time marks every second (every two at 12.5 mm/s).
        const double step = o_.speed < 20 ? 2 : 1;
        const double marksTop = stripTop + kStripMM;
        // Starts at the first multiple of the step within the row, so a row from 7.3 s gets its
        // first mark at 8 s. The small tolerance keeps a mark at the very end in spite of rounding
        // in the sums.
        for (double t = std::ceil(r.t0 / step) * step; t <= r.t1 + 1e-9; t += step) {
            const double x = left + (t - r.t0) * o_.speed;
            line(x, marksTop, x, marksTop + 1, 0.15, kInk);
            text(elapsedText(t), x + 0.5, marksTop + 0.3, 6, kInk, ui::TextAlignment::Left, 20);
        }
    }

    void showPage() { cairo_show_page(cr_); }

private:
    cairo_t* cr_;
    ui::CairoCanvas page_;
    const ReportOptions& o_;
    Texts tr_;
    double start_, end_, recordSeconds_;
    // One screen serves all rows. Its density is the one the scale in row() divides by, so both
    // must use kLayoutDpi.
    std::shared_ptr<FixedScreen> screen_ =
        std::make_shared<FixedScreen>(desktopScreenDescription(kLayoutDpi, {1000, 1000}));
};

// The rows to draw: every row of the stretch, or the strips that show it.
std::vector<Row> chooseRows(const ReportOptions& o, const Stats& s, double start, double end, double rowSeconds,
                            Language lang) {
    const Texts tr{lang};
    std::vector<Row> rows;
    if (o.fullDisclosure) {
        // A last row of less than half a second is left out.
        const int n = std::max(1, static_cast<int>(std::ceil((end - start) / rowSeconds - 0.05)));
        // With rows of 10 s, 60.4 s give 6 rows and 60.6 s give 7, the last cut at the end of the
        // stretch. The tolerance is a twentieth of a row, so with rows of 20 s it is a whole
        // second. A short stretch still gets one row.
        for (int i = 0; i < n; ++i) rows.push_back({start + i * rowSeconds, std::min(end, start + (i + 1) * rowSeconds), ""});
        return rows;
    }
    // Centres a row on t but keeps it inside the stretch: for 0 to 60 s and rows of 10 s, t = 3
    // gives 0 to 10 and t = 58 gives 50 to 60. The inner max keeps the clamp's bounds in order
    // when the stretch is shorter than a row.
    auto around = [&](double t, std::string why) {
        double t0 = std::clamp(t - rowSeconds / 2, start, std::max(start, end - rowSeconds));
        rows.push_back({t0, std::min(end, t0 + rowSeconds), std::move(why)});
    };
    // Added whatever the beats are, so the result is not empty even for a stretch without beats.
    rows.push_back({start, std::min(end, start + rowSeconds), tr("start", "开始")});
    if (s.hrMax > 0) {
        around(s.hrMinAt, std::string(tr("slowest heart rate", "最低心率")));
        around(s.hrMaxAt, std::string(tr("fastest heart rate", "最高心率")));
    }
    std::map<int, int> shown;
    // Counts per code, so the first three events of each kind, in the order of the beats, get a
    // strip.
    for (const auto* b : s.eventBeats)
        if (shown[b->event]++ < kExamplesPerEvent) around(b->seconds, rhythmEventName(b->event));
    // The merging below compares with the last kept row only, and writeEcgReport opens the rows
    // while it reads the record forwards; both need them in time order.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.t0 < b.t0; });
    // One strip for what falls in one: reasons are joined.
    std::vector<Row> merged;
    for (auto& r : rows) {
        // The distance is taken from the row that was kept, so close rows do not chain: starts at
        // 10.0, 10.4 and 10.8 s give rows at 10.0 and 10.8. Rows further apart than this may still
        // overlap.
        if (!merged.empty() && r.t0 < merged.back().t0 + 0.5) {
            // A reason already in the text is not added again, as when two events of one kind fall
            // into the same strip.
            if (merged.back().why.find(r.why) == std::string::npos) merged.back().why += ", " + r.why;
            continue;
        }
        merged.push_back(std::move(r));
    }
    return merged;
}

}  // namespace

// Both members see every frame and must stay in step, as the beats of one are looked up by sample
// number in the other.
struct ReportAnalysis::Impl {
    RecordReplay replay;  // the kit's default profile
    // The lead as the frames carry it, for the atrial activity before each beat (the processor
    // numbers samples as the frames bring them; its beats come after their samples).
    clinical::AtrialActivity atrial{kEcgSamplesPerSecond};
};

// The observer captures this, so the object has to stay at its address while frames are fed. It
// runs inside feed and appends to beats_.
ReportAnalysis::ReportAnalysis() : impl_(std::make_unique<Impl>()) {
    impl_->replay.processor().setBeatObserver([this](const EcgBeat& b) {
        // A beat is reported some samples after it happened; subtracting the delay dates it back.
        // At 200 samples a second, index 1000 with a delay of 40 gives sample 960, which is 4.8 s.
        const std::int64_t r = b.sampleIndex - b.output[kOutDetectionDelay];
        const bool normal = clinical::beatClassOfEngine(b.output[kOutBeatClass]) == clinical::BeatClass::N;
        beats_.push_back({static_cast<double>(r) / kEcgSamplesPerSecond, b.output[kOutHeartRate], b.output[kOutEvent],
                          b.output[kOutBeatClass], impl_->atrial.beat(r, normal)});
    });
}

// Defined here and not in the class, because unique_ptr can only delete Impl where the type is
// complete.
ReportAnalysis::~ReportAnalysis() = default;

// The samples go to the atrial analysis before the frame goes to the replay: feeding can report a
// beat at once, and the observer then asks for the activity at samples that must already be there.
void ReportAnalysis::add(const DeviceFrame& frame) {
    std::array<int, kFrameEcgBytes / 2> samples{};
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = converterValue(readInt16LE(frame.data() + kFrameHeaderBytes + 2 * i));
    impl_->atrial.push(samples);
    impl_->replay.feed(frame);
}

std::vector<ReportBeat> analyseRecordBeats(std::span<const DeviceFrame> frames) {
    ReportAnalysis a;
    for (const auto& f : frames) a.add(f);
    return a.beats();
}

// Returns the number of pages, the summary included. Options and record are checked before the
// output is opened, so a bad request does not touch the target.
int writeEcgReport(const std::filesystem::path& pdf, const std::filesystem::path& record, const ReportOptions& o) {
    if (!(std::isfinite(o.speed) && o.speed > 0) || !(std::isfinite(o.gain) && o.gain > 0))
        throw std::invalid_argument("the report needs a positive speed and gain");
    std::error_code ec;
    // The size serves only to estimate progress. If it cannot be read the estimate is one frame,
    // and the clamp in progress holds the fraction at 1.
    const auto bytes = std::filesystem::file_size(record, ec);
    const double expectedFrames = ec ? 1 : std::max(1.0, static_cast<double>(bytes) / kDeviceFrameBytes);
    auto progress = [&o](double done) {
        if (o.onProgress) o.onProgress(std::clamp(done, 0.0, 1.0));
    };

    // First pass: the analysis.
    ReportAnalysis analysis;
    std::size_t seen = 0;
    const std::size_t frames = forEachRecordFrame(record, [&](const DeviceFrame& f) {
        analysis.add(f);
        // The first pass accounts for the first half of the progress and reports every 4096
        // frames: 8192 of 16384 expected frames give 0.25.
        if (++seen % 4096 == 0) progress(0.5 * static_cast<double>(seen) / expectedFrames);
        return true;
    });
    if (frames == 0) throw std::runtime_error(record.string() + " holds no whole frame");
    const double recordSeconds = static_cast<double>(frames) / kFramesPerSecond;
    char holds[160];
    std::snprintf(holds, sizeof holds, "the record holds %.2f s (0 to %.2f)", recordSeconds, recordSeconds);
    // Written as a negation so that a start that is not a number is refused too. It also ensures
    // that the stretch is longer than zero, which the divisions by its duration rely on.
    if (!(o.startSeconds >= 0 && o.startSeconds < recordSeconds))
        throw std::invalid_argument(fmt::format("--start {:g} is outside the record: {}", o.startSeconds, holds));
    const double start = o.startSeconds;
    // A length of zero or less means up to the record's end, and a longer one is cut there.
    const double end = o.seconds > 0 ? std::min(recordSeconds, start + o.seconds) : recordSeconds;
    // A row is as many whole 5 s as the page holds at the speed (10 s at 25 mm/s, 20 s at
    // 12.5, 5 s at 50), at most 20 s.
    const double fits = (kPageWidthMM - 2 * kMarginMM - kCalibrationMM - 2) / o.speed;
    // The page leaves 269 mm for the strip. At 25 mm/s that is 10.76 s, so 10 s; at 100 mm/s it is
    // 2.69 s, less than 5, so whole seconds are used and the row is 2 s. One second is the least.
    const double rowSeconds = std::min(20.0, fits >= 5 ? std::floor(fits / 5) * 5 : std::max(1.0, std::floor(fits)));

    const auto& beats = analysis.beats();
    // The stats keep pointers into the beats of the analysis, which therefore gets no more frames
    // from here on.
    const Stats stats = statsOf(beats, start, end);
    const std::vector<Row> rows = chooseRows(o, stats, start, end, rowSeconds, o.language);
    const std::size_t kRowsPerPage = static_cast<std::size_t>(rowsPerPage(o.gain));
    // The summary page plus the strip pages, rounded up: 9 rows at 4 to a page make 1 + 3 = 4.
    const int pages = 1 + static_cast<int>((rows.size() + kRowsPerPage - 1) / kRowsPerPage);
    if (o.onPlan) o.onPlan(pages);

    ui::SurfaceFile file(pdf);
    cairo_surface_t* surface = cairo_pdf_surface_create(file.drawPath().c_str(), kPageWidthMM * kPt, kPageHeightMM * kPt);
    // Checked before a context is made on the surface, so a target that cannot be created is
    // reported before any drawing.
    file.checkCreated(surface);
    cairo_t* cr = cairo_create(surface);
    try {
        ReportWriter w(cr, o, start, end, recordSeconds);
        w.summaryPage(beats, stats, pages);
        w.showPage();

        // Second pass: the strips, in time order, each drawn as soon as its frames are in.
        struct Pending {
            std::size_t row, f0, f1;
            std::vector<FrameEcg> ecg;
        };
        // Rows chosen around events can overlap, so several can be open at once and a frame is
        // copied to each that covers it. Only open rows hold frames, which keeps memory small for
        // long records.
        std::vector<Pending> pending;
        std::size_t nextRow = 0, drawn = 0, index = 0;
        // upTo is the number of frames read so far. Only the front row is tested, so rows are
        // drawn in their order even if a later one is complete first.
        auto drawReady = [&](std::size_t upTo) {
            while (!pending.empty() && pending.front().f1 <= upTo) {
                auto& p = pending.front();
                const int slot = static_cast<int>(drawn % kRowsPerPage);
                // The first slot of a page brings the page's header. With 4 rows to a page, the
                // fifth row has drawn = 4 and opens page 3, after the summary and the first strip
                // page.
                if (slot == 0) w.pageHeader(2 + static_cast<int>(drawn / kRowsPerPage), pages);
                w.row(slot, rows[p.row], std::move(p.ecg), static_cast<double>(p.f0) / kFramesPerSecond, beats);
                ++drawn;
                // A page ends when its last slot is filled or the rows run out, so a partly filled
                // last page is still put out and no empty page follows a full one.
                if (drawn % kRowsPerPage == 0 || drawn == rows.size()) w.showPage();
                pending.erase(pending.begin());
            }
        };
        // The tolerance keeps a time that lies on a frame border in its own frame when the product
        // comes out just below the whole number.
        auto frameOf = [](double t) { return static_cast<std::size_t>(std::floor(t * kFramesPerSecond + 1e-9)); };
        forEachRecordFrame(record, [&](const DeviceFrame& f) {
            // Rows are opened before the frame is handed out, so a row that starts in this frame
            // receives it. The loop takes several rows that start in the same frame.
            while (nextRow < rows.size() && frameOf(rows[nextRow].t0) <= index) {
                const std::size_t f0 = frameOf(rows[nextRow].t0);
                // Rounded up so that the frame holding the row's end is included, and at least one
                // frame, so the strip is not empty.
                const std::size_t f1 = std::max(f0 + 1, static_cast<std::size_t>(std::ceil(rows[nextRow].t1 * kFramesPerSecond)));
                pending.push_back({nextRow++, f0, f1, {}});
            }
            for (auto& p : pending)
                if (index >= p.f0 && index < p.f1) p.ecg.push_back(frameEcg(f));
            ++index;
            // index has just been raised and is now the count of frames read, which is what
            // drawReady compares with f1.
            drawReady(index);
            if (index % 4096 == 0) progress(0.5 + 0.5 * static_cast<double>(index) / static_cast<double>(frames));
            return drawn < rows.size();  // the rest of the record is not needed
        });
        // Rounding can put the last f1 one above the number of frames, so that row would wait for
        // a frame that does not come. The largest possible count releases whatever is still open.
        drawReady(static_cast<std::size_t>(-1));  // rows that reach the record's end
        // Rows are drawn only once opened, and a row opens only when its first frame arrives. A
        // record that became shorter between the passes leaves some undrawn, and the report is
        // given up instead of lacking them.
        if (drawn != rows.size()) throw std::runtime_error(record.string() + " changed while the report was written");
    } catch (...) {
        // The context and surface are plain C objects without an owner, so each way out has to
        // release them: here on an exception, below on success.
        cairo_destroy(cr);
        cairo_surface_finish(surface);
        cairo_surface_destroy(surface);
        throw;  // the file's temporary goes with it
    }
    progress(1);
    // Cairo keeps the first error of a context and ignores later drawing, so this one check covers
    // all pages. It has to be read before the context is destroyed.
    const cairo_status_t st = cairo_status(cr);
    cairo_destroy(cr);
    file.finish(surface, st);
    return pages;
}

}  // namespace zq
