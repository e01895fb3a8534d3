/*
 * Runs the ECG engine over a record and scores its beats against reference annotations. Samples
 * are streamed into the engine in blocks, and the beats found are moved to R positions in the
 * record's own sample numbers. Scoring drops beats in flutter episodes, maps annotation codes to
 * classes and pairs both time-sorted lists in one pass. The result is a count table from which the
 * rate functions compute percentages, giving no value when the denominator is zero.
 */
#include "zqecg/interop/QrsEvaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "zqecg/ecg/zqyl.h"
#include "zqecg/interop/EcgImport.h"
#include "zqecg/interop/WfdbAnnotations.h"
#include "zqecg/pipeline/Conversions.h"

namespace zq::interop {

namespace {

// The annotation codes that open and close a ventricular flutter or fibrillation episode.
constexpr int kVfOn = 32, kVfOff = 33;

// Feeds converter values to a fresh zqyl in blocks of 64, the last shorter block as it is, and
// collects the samples in which a beat ended.
class EngineRunner {
public:
    // Whole blocks are run straight from `values`; only a block cut by the end of `values` is
    // gathered first.
    void push(std::span<const int> values) {
        // Between calls fill_ stays below 64. A push of 100 values runs 64 and keeps 36; a
        // following push of 50 takes 28 to complete that block and keeps 22. The engine thus sees
        // the same blocks however the caller cuts the stream.
        std::size_t i = 0;
        if (fill_) {
            const std::size_t take = std::min(kBlock - fill_, values.size());
            std::copy_n(values.data(), take, block_ + fill_);
            fill_ += take;
            i = take;
            if (fill_ < kBlock) return;
            run(block_, kBlock);
            fill_ = 0;
        }
        for (; values.size() - i >= kBlock; i += kBlock) run(values.data() + i, kBlock);
        std::copy(values.begin() + static_cast<std::ptrdiff_t>(i), values.end(), block_);
        fill_ = values.size() - i;
    }
    // Call this once, after the last push: it runs the short block, which must be the last one,
    // and moves the collected beats out.
    std::vector<EngineBeat> finish() {
        if (fill_) run(block_, fill_);
        fill_ = 0;
        return std::move(beats_);
    }

private:
    static constexpr std::size_t kBlock = 64;
    void run(const int* block, std::size_t count) {
        EcgEngineOutput perSample[kBlock];
        int result[3] = {0, 0, 0};
        facade_.ecgProcessing(block, static_cast<int>(count), result, perSample);
        // A positive RR interval marks the sample in which a beat ended. offset_ counts the
        // samples of earlier blocks, so the stored index refers to the whole stream.
        for (std::size_t i = 0; i < count; ++i)
            if (perSample[i][kOutRRInterval] > 0)
                beats_.push_back({static_cast<std::int64_t>(offset_ + i), perSample[i]});
        offset_ += count;
    }
    zqyl facade_;
    int block_[kBlock] = {};
    std::size_t fill_ = 0;
    std::uint64_t offset_ = 0;
    std::vector<EngineBeat> beats_;
};

// No value, rather than 0, tells an undefined rate from one that is really 0 %.
std::optional<double> percent(long num, long den) {
    if (den <= 0) return std::nullopt;
    return 100.0 * static_cast<double>(num) / static_cast<double>(den);
}

}  // namespace

std::vector<EngineBeat> runEcgEngine(std::span<const int> converter) {
    EngineRunner r;
    r.push(converter);
    return r.finish();
}

// Escape beats count as S under the standard mapping and as N otherwise. Codes that are not beats
// give no class, which scoreAnnotations uses to skip them.
std::optional<AamiClass> aamiClass(int code, ClassMapping mapping) {
    switch (code) {
        case 34: case 11: case 35:  // e j n: escape beats
            return mapping == ClassMapping::Standard ? kClassS : kClassN;
        case 1: case 2: case 3: case 25:  // N L R B
            return kClassN;
        case 8: case 4: case 7: case 9:  // A a J S
            return kClassS;
        case 5: case 10: case 41:  // V E r
            return kClassV;
        case 6:  // F
            return kClassF;
        case 12: case 38: case 13: case 30:  // / f Q ?
            return kClassQ;
        default:
            return std::nullopt;
    }
}

// The codes chosen for classes 2 and 3 are those that aamiClass turns back into V and S, so engine
// beats and reference beats go through the same mapping.
int annotationCodeForBeatClass(int engineClass) {
    if (engineClass == 2) return 5;  // V
    if (engineClass == 3) return 8;  // A
    return kAnnotationNormal;
}

MatchCounts& MatchCounts::operator+=(const MatchCounts& o) {
    tp += o.tp;
    fn += o.fn;
    fp += o.fp;
    for (std::size_t i = 0; i < classes.size(); ++i)
        for (std::size_t j = 0; j < classes[i].size(); ++j) classes[i][j] += o.classes[i][j];
    return *this;
}

// Both lists must be sorted by time. Each step settles the earlier of the two current beats, as
// paired or as unmatched. With a window of 30, references at 100 and 140 and a detection at 135,
// the beat at 100 is missed because 140 is closer, and then 140 pairs with 135.
MatchCounts matchBeats(std::span<const ScoredBeat> ref, std::span<const ScoredBeat> det, std::int64_t window,
                       std::int64_t start) {
    MatchCounts c;
    auto pair = [&](const ScoredBeat& r, const ScoredBeat& d) {
        // The reference time alone decides whether a pair counts. A detection just after start
        // that pairs with a reference just before it is therefore neither a match nor a false
        // positive.
        if (r.time < start) return;
        ++c.tp;
        ++c.classes[r.cls][d.cls];
    };
    auto missed = [&](const ScoredBeat& r) {
        if (r.time < start) return;
        ++c.fn;
        ++c.classes[r.cls][kUnpaired];
    };
    auto falsePositive = [&](const ScoredBeat& d) {
        if (d.time < start) return;
        ++c.fp;
        ++c.classes[kUnpaired][d.cls];
    };
    std::size_t i = 0, j = 0;
    while (i < ref.size() && j < det.size()) {
        const std::int64_t T = ref[i].time, t = det[j].time;
        if (T <= t) {
            // The reference beat is the earlier: paired unless the next reference beat is closer to t.
            const bool nextCloser = i + 1 < ref.size() && std::llabs(ref[i + 1].time - t) < t - T;
            if (t - T <= window && !nextCloser) {
                pair(ref[i], det[j]);
                ++j;
            } else {
                missed(ref[i]);
            }
            ++i;
        } else {
            // The detection is the earlier: paired unless the next detection is closer to T.
            const bool nextCloser = j + 1 < det.size() && std::llabs(det[j + 1].time - T) < T - t;
            if (T - t <= window && !nextCloser) {
                pair(ref[i], det[j]);
                ++i;
            } else {
                falsePositive(det[j]);
            }
            ++j;
        }
    }
    // Once one list has run out, nothing is left to pair with, so the rest of the other is
    // unmatched.
    for (; i < ref.size(); ++i) missed(ref[i]);
    for (; j < det.size(); ++j) falsePositive(det[j]);
    return c;
}

MatchCounts matchBeats(std::span<const std::int64_t> reference, std::span<const std::int64_t> detected,
                       std::int64_t window, std::int64_t start) {
    // With every beat in class N, only tp, fn and fp carry information here; the class table shows
    // just matched and unpaired beats.
    std::vector<ScoredBeat> r, d;
    r.reserve(reference.size());
    d.reserve(detected.size());
    for (auto t : reference) r.push_back({t, kClassN});
    for (auto t : detected) d.push_back({t, kClassN});
    return matchBeats(r, d, window, start);
}

// A second opening code inside an episode and a closing code without an opening one are ignored.
// An episode still open at the end lasts to the largest possible sample number.
std::vector<std::pair<std::int64_t, std::int64_t>> flutterEpisodes(std::span<const WfdbAnnotation> reference) {
    std::vector<std::pair<std::int64_t, std::int64_t>> episodes;
    bool open = false;
    std::int64_t from = 0;
    for (const auto& a : reference) {
        if (a.code == kVfOn && !open) {
            open = true;
            from = a.sample;
        } else if (a.code == kVfOff && open) {
            open = false;
            episodes.emplace_back(from, a.sample);
        }
    }
    if (open) episodes.emplace_back(from, std::numeric_limits<std::int64_t>::max());
    return episodes;
}

MatchCounts scoreAnnotations(std::span<const WfdbAnnotation> reference, std::span<const WfdbAnnotation> detected,
                             std::int64_t window, std::int64_t start, ClassMapping mapping) {
    const auto episodes = flutterEpisodes(reference);
    std::vector<ScoredBeat> ref, det;
    bool inFlutter = false;
    for (const auto& a : reference) {
        // Reference beats are dropped by their place in the annotation list, while the detections
        // below are dropped by time, using the episodes.
        if (a.code == kVfOn) inFlutter = true;
        if (a.code == kVfOff) inFlutter = false;
        if (inFlutter) continue;
        if (const auto cls = aamiClass(a.code, mapping)) ref.push_back({a.sample, *cls});
    }
    // The input is a read-only view, so a copy is sorted. The episode index e only moves forward
    // and would skip episodes if detections came out of order.
    std::vector<WfdbAnnotation> sorted(detected.begin(), detected.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const WfdbAnnotation& x, const WfdbAnnotation& y) { return x.sample < y.sample; });
    std::size_t e = 0;
    for (const auto& a : sorted) {
        const auto cls = aamiClass(a.code, mapping);
        if (!cls) continue;
        // Episodes are in time order and do not overlap; detections are in time order.
        while (e < episodes.size() && episodes[e].second < a.sample) ++e;
        // Both ends belong to the episode: for one from 1000 to 2000, a detection at 2000 is
        // dropped and one at 2001 is kept.
        if (e < episodes.size() && episodes[e].first <= a.sample) continue;
        det.push_back({a.sample, *cls});
    }
    auto byTime = [](const ScoredBeat& x, const ScoredBeat& y) { return x.time < y.time; };
    std::stable_sort(ref.begin(), ref.end(), byTime);
    return matchBeats(ref, det, window, start);
}

std::optional<double> sensitivityOf(const MatchCounts& c) { return percent(c.tp, static_cast<long>(c.tp) + c.fn); }
std::optional<double> positivePredictivityOf(const MatchCounts& c) {
    return percent(c.tp, static_cast<long>(c.tp) + c.fp);
}

namespace {
long cell(const MatchCounts& c, int r, int d) { return c.classes[static_cast<std::size_t>(r)][static_cast<std::size_t>(d)]; }
long row(const MatchCounts& c, int r) {
    long s = 0;
    // The unpaired column is included, so missed beats count in the sensitivity denominators. The
    // loop relies on kUnpaired being the highest index.
    for (int d = 0; d <= kUnpaired; ++d) s += cell(c, r, d);
    return s;
}
}  // namespace

std::optional<double> vebSensitivity(const MatchCounts& c) { return percent(cell(c, kClassV, kClassV), row(c, kClassV)); }
// Reference beats of class F or Q that were detected as V are left out of the denominator, so they
// neither help nor harm this figure. Unpaired V detections do count.
std::optional<double> vebPositivePredictivity(const MatchCounts& c) {
    const long vv = cell(c, kClassV, kClassV);
    return percent(vv, vv + cell(c, kClassN, kClassV) + cell(c, kClassS, kClassV) + cell(c, kUnpaired, kClassV));
}
std::optional<double> vebFalsePositiveRate(const MatchCounts& c) {
    // Only paired N and S reference beats enter this rate. With 2 of them detected as V and 198 as
    // another class, it is 2 / 200, or 1 %.
    const long fpV = cell(c, kClassN, kClassV) + cell(c, kClassS, kClassV);
    long tnV = 0;
    for (int r : {kClassN, kClassS})
        for (int d : {kClassN, kClassS, kClassF, kClassQ}) tnV += cell(c, r, d);
    return percent(fpV, tnV + fpV);
}
std::optional<double> svebSensitivity(const MatchCounts& c) { return percent(cell(c, kClassS, kClassS), row(c, kClassS)); }
std::optional<double> svebPositivePredictivity(const MatchCounts& c) {
    long den = 0;
    // Reference beats of class Q detected as S are left out; all other S detections count,
    // including unpaired ones.
    for (int r : {kClassS, kClassN, kClassV, kClassF, kUnpaired}) den += cell(c, r, kClassS);
    return percent(cell(c, kClassS, kClassS), den);
}

namespace {
std::string seconds(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g s", v);
    return buf;
}
}  // namespace

// A recordSeconds of 0 means the length is not known yet, so only the options themselves are
// checked. The finite test comes first because NaN and infinity cannot give a usable sample count.
void checkEvaluationOptions(const EvaluationOptions& o, double recordSeconds) {
    if (!std::isfinite(o.windowSeconds) || !(o.windowSeconds > 0) || o.windowSeconds > 1.0)
        throw std::invalid_argument("window: " + seconds(o.windowSeconds) + " is out of range (more than 0, at most 1 s)");
    if (!std::isfinite(o.skipSeconds) || !(o.skipSeconds >= 0))
        throw std::invalid_argument("skip: " + seconds(o.skipSeconds) + " is out of range (0 or more)");
    if (recordSeconds > 0 && !(o.skipSeconds < recordSeconds))
        throw std::invalid_argument("skip: " + seconds(o.skipSeconds) + " is not shorter than the record (" +
                                    seconds(recordSeconds) + ")");
}

RecordEvaluation evaluateRecord(const std::filesystem::path& record, const EvaluationOptions& options) {
    checkEvaluationOptions(options, 0);
    const auto annotations = readWfdbAnnotations(record, options.annotator);

    RecordEvaluation ev;
    ev.name = record.filename().string();
    EngineRunner engine;
    std::vector<int> converter;
    const EcgStreamInfo info = streamEcg(
        record, options.signal,
        [&](std::span<const std::int16_t> raw) {
            // The buffer is reused from one chunk to the next; push runs or copies the values
            // before it returns. Chunks may have any size.
            converter.resize(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) converter[i] = converterValue(raw[i]);
            engine.push(converter);
        },
        options.resampler);
    // The skip time can be compared with the record only now that streaming has given its length
    // and rate.
    checkEvaluationOptions(options, static_cast<double>(info.sourceLength) / info.sourceRate);
    ev.sourceRate = info.sourceRate;
    const double rate = info.sourceRate;
    // Converts an engine sample number to the record's rate. In a 360 Hz record, engine sample
    // 1000, at 5 s, becomes sample 1800.
    auto toSource = [rate](double i) { return std::llround(i * rate / kDeviceEcgRate); };

    std::vector<std::int64_t> reference;
    for (const auto& a : annotations)
        if (isBeatAnnotation(a.code)) reference.push_back(a.sample);
    std::sort(reference.begin(), reference.end());

    const auto beats = engine.finish();
    const std::int64_t start = std::llround(options.skipSeconds * rate);
    for (const auto& b : beats) {
        // Every beat is stored, even before start, because matchBeats needs the early ones for
        // pairing near the boundary and applies the limit itself.
        const std::int64_t t = toSource(static_cast<double>(b.rPosition()));
        WfdbAnnotation d;
        d.sample = t;
        d.code = annotationCodeForBeatClass(b.out[kOutBeatClass]);
        ev.detections.push_back(d);
        // Heart-rate error at scored beats once a heart rate exists.
        if (t < start || b.out[kOutHeartRate] <= 0) continue;
        // k is the number of reference beats at or before t. Eight RR intervals need nine beats,
        // so earlier detections are left out of the heart-rate error.
        const auto k = std::upper_bound(reference.begin(), reference.end(), t) - reference.begin();
        if (k < 9) continue;
        const double meanRR = static_cast<double>(reference[static_cast<std::size_t>(k - 1)] -
                                                  reference[static_cast<std::size_t>(k - 9)]) / 8.0;
        // If the nine beats span 2400 samples at 360 Hz, the mean RR is 300 samples and the rate
        // is 60 * 360 / 300 = 72 bpm.
        const double refRate = 60.0 * rate / meanRR;
        ev.heartRateErrorSum += std::fabs(b.out[kOutHeartRate] - refRate);
        ++ev.heartRateCount;
    }
    // Beats arrive in the order in which they ended, but each has its own detection delay
    // subtracted, so their R positions may be out of order.
    std::stable_sort(ev.detections.begin(), ev.detections.end(),
                     [](const WfdbAnnotation& x, const WfdbAnnotation& y) { return x.sample < y.sample; });
    // The window is in the record's samples, like all times compared: 0.150 s at 360 Hz is 54.
    const auto window = static_cast<std::int64_t>(std::llround(options.windowSeconds * rate));
    ev.counts = scoreAnnotations(annotations, ev.detections, window, start, options.classes);
    return ev;
}

}  // namespace zq::interop
