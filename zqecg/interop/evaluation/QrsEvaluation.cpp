/*
 * Streams a record through the ECG engine, turns the engine's beats into annotations at the
 * record's own sample rate and scores them against the reference, by position and by class. One
 * matcher does the scoring: it walks two time-ordered beat sources and looks at most two beats
 * ahead in each, so the reference can come from memory or straight from a file. Each walk over the
 * reference opens a pass of its own, because a pass runs forwards once. The counts can be added up
 * over records, and the rates are worked out from them.
 */
#include "zqecg/interop/evaluation/QrsEvaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/interop/wfdb/WfdbAnnotations.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/zqyl.h"

namespace zq::interop {

namespace {

constexpr int kVfOn = 32, kVfOff = 33;

// Feeds converter values to a fresh zqyl in blocks of 64, the last shorter block as it is, and
// collects the samples in which a beat ended.
class EngineRunner {
public:
    // Whole blocks are run straight from `values`; only a block cut by the end of `values` is
    // gathered first.
    void push(std::span<const int> values) {
        // `i` counts the values already used. With 40 waiting and 100 arriving, 24 complete the
        // block, one block of 64 runs straight from `values`, and 12 are kept.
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
    // Moves the beats out but resets neither the engine nor offset_, so a runner serves one lead.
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
        // A positive RR interval marks the sample in which a beat ended. Its index counts from the
        // start of the lead, so offset_ moves on after the loop.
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

// Empty rather than 0 when there is nothing to divide by, so that having no such beats differs
// from getting all of them wrong.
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

// The mapping changes only the escape beats. Codes not listed give no class, which is how
// annotations that are not beats drop out of the scoring.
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

int annotationCodeForBeatClass(int engineClass) {
    if (engineClass == 2) return 5;  // V
    if (engineClass == 3) return 8;  // A
    return kAnnotationNormal;
}

// Adds raw counts, the unpaired row and column included, so a rate taken from the sum weighs
// records by their beats: 9 of 10 and 50 of 100 give 59 of 110, about 53.6 %.
MatchCounts& MatchCounts::operator+=(const MatchCounts& o) {
    tp += o.tp;
    fn += o.fn;
    fp += o.fp;
    for (std::size_t i = 0; i < classes.size(); ++i)
        for (std::size_t j = 0; j < classes[i].size(); ++j) classes[i][j] += o.classes[i][j];
    return *this;
}

namespace {

// Beats of a span, looked at through the two-beat window the matcher needs.
class SpanBeats {
public:
    explicit SpanBeats(std::span<const ScoredBeat> beats) : beats_(beats) {}
    const ScoredBeat* peek(std::size_t k) const { return i_ + k < beats_.size() ? &beats_[i_ + k] : nullptr; }
    void pop() { ++i_; }

private:
    std::span<const ScoredBeat> beats_;
    std::size_t i_ = 0;
};

// The scored reference beats of a pass (flutter beats left out), two at a time.
class StreamedBeats {
public:
    StreamedBeats(AnnotationPass pass, ClassMapping mapping) : pass_(std::move(pass)), mapping_(mapping) {}
    // `k` may be 0 or 1, as ahead_ holds two beats. The pointer refers to ahead_, whose content
    // moves at pop(), so a beat needed longer has to be copied, as matchSources does.
    const ScoredBeat* peek(std::size_t k) {
        while (count_ <= k && pull()) {}
        return k < count_ ? &ahead_[k] : nullptr;
    }
    // Needs a beat present: at 0 the unsigned count would wrap round. matchSources pops only after
    // peek(0) has found a beat.
    void pop() {
        ahead_[0] = ahead_[1];
        --count_;
    }

private:
    bool pull() {
        for (WfdbAnnotation a; !ended_;) {
            if (!pass_(a)) {
                ended_ = true;
                break;
            }
            // The marks are handled before the skip, so a closing mark is seen although it lies
            // inside the episode, and the beats after it are scored again.
            if (a.code == kVfOn) inFlutter_ = true;
            if (a.code == kVfOff) inFlutter_ = false;
            if (inFlutter_) continue;
            if (const auto cls = aamiClass(a.code, mapping_)) {
                ahead_[count_++] = {a.sample, *cls};
                return true;
            }
        }
        return false;
    }
    AnnotationPass pass_;
    ClassMapping mapping_;
    std::array<ScoredBeat, 2> ahead_{};
    std::size_t count_ = 0;
    bool inFlutter_ = false;
    bool ended_ = false;
};

// Whether times (asked in increasing order) lie in a flutter episode of a pass: from its VFON
// through its VFOFF, or to the end when none follows.
class EpisodeTracker {
public:
    explicit EpisodeTracker(AnnotationPass pass) : pass_(std::move(pass)) {}
    // Reads on through the annotations up to t and keeps the first later one for the next call, so
    // t must not go back. With marks at 1000 and 2000, 999 is outside, 1000 and 2000 are inside,
    // and 2001 is outside.
    bool inside(std::int64_t t) {
        for (;;) {
            if (!haveAhead_) {
                if (ended_ || !pass_(ahead_)) {
                    ended_ = true;
                    break;
                }
                haveAhead_ = true;
            }
            if (ahead_.sample > t) break;
            // A repeated opening mark, or a closing one with no episode open, changes nothing, as
            // in flutterEpisodes.
            if (ahead_.code == kVfOn && !open_) {
                open_ = true;
            } else if (ahead_.code == kVfOff && open_) {
                open_ = false;
                closedAt_ = ahead_.sample;
            }
            haveAhead_ = false;
        }
        // open_ is already false at the closing sample itself; closedAt_ keeps that sample inside.
        return open_ || closedAt_ == t;
    }

private:
    AnnotationPass pass_;
    WfdbAnnotation ahead_;
    bool haveAhead_ = false;
    bool ended_ = false;
    bool open_ = false;
    std::int64_t closedAt_ = std::numeric_limits<std::int64_t>::min();
};

// Each round settles the earlier of the two front beats for good, alone or as a pair, so both
// sources must be in time order and a beat is used in at most one pair.
template <class Ref, class Det>
MatchCounts matchSources(Ref& ref, Det& det, std::int64_t window, std::int64_t start) {
    MatchCounts c;
    // Beats before `start` are matched like the others and merely not counted. A pair goes by its
    // reference beat's time: with start 1000, reference 1002 and detection 998 count, reference
    // 998 and detection 1002 do not.
    auto pair = [&](const ScoredBeat& r, const ScoredBeat& d) {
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
    while (ref.peek(0) && det.peek(0)) {
        const ScoredBeat r = *ref.peek(0), d = *det.peek(0);
        const std::int64_t T = r.time, t = d.time;
        if (T <= t) {
            // The reference beat is the earlier: paired unless the next reference beat is closer to t.
            const ScoredBeat* r1 = ref.peek(1);
            // With window 54, reference beats 100 and 160 and a detection at 140, 100 is within
            // reach but 160 is only 20 away. So 100 is missed and the detection waits for the next
            // round, where it pairs with 160. At equal distance the earlier beat wins.
            const bool nextCloser = r1 && std::llabs(r1->time - t) < t - T;
            if (t - T <= window && !nextCloser) {
                pair(r, d);
                det.pop();
            } else {
                missed(r);
            }
            ref.pop();
        } else {
            // The detection is the earlier: paired unless the next detection is closer to T.
            const ScoredBeat* d1 = det.peek(1);
            // The same with the roles swapped: for a reference beat at 100, detection 90 gives way
            // to 105 and counts as false.
            const bool nextCloser = d1 && std::llabs(d1->time - T) < T - t;
            if (T - t <= window && !nextCloser) {
                pair(r, d);
                ref.pop();
            } else {
                falsePositive(d);
            }
            det.pop();
        }
    }
    // One source is used up here, so at most one of these two loops does anything.
    for (; ref.peek(0); ref.pop()) missed(*ref.peek(0));
    for (; det.peek(0); det.pop()) falsePositive(*det.peek(0));
    return c;
}

}  // namespace

// Both spans must already be in time order; nothing sorts them here.
MatchCounts matchBeats(std::span<const ScoredBeat> ref, std::span<const ScoredBeat> det, std::int64_t window,
                       std::int64_t start) {
    SpanBeats r(ref), d(det);
    return matchSources(r, d, window, start);
}

// All beats are given class N, so tp, fn and fp carry the result and the matrix tells nothing
// about classes.
MatchCounts matchBeats(std::span<const std::int64_t> reference, std::span<const std::int64_t> detected,
                       std::int64_t window, std::int64_t start) {
    std::vector<ScoredBeat> r, d;
    r.reserve(reference.size());
    d.reserve(detected.size());
    for (auto t : reference) r.push_back({t, kClassN});
    for (auto t : detected) d.push_back({t, kClassN});
    return matchBeats(r, d, window, start);
}

// Expects time order. The first opening mark sets the start, and an episode still open at the end
// runs to the largest value.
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

MatchCounts scoreAnnotationStream(const std::function<AnnotationPass()>& openPass,
                                  std::span<const WfdbAnnotation> detected, std::int64_t window, std::int64_t start,
                                  ClassMapping mapping) {
    std::vector<WfdbAnnotation> sorted(detected.begin(), detected.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const WfdbAnnotation& x, const WfdbAnnotation& y) { return x.sample < y.sample; });
    // Detections inside an episode are left out; both walks are in time order.
    EpisodeTracker episodes(openPass());
    std::vector<ScoredBeat> det;
    for (const auto& a : sorted) {
        const auto cls = aamiClass(a.code, mapping);
        // Detections without a class or within flutter never reach the matcher, so they cannot
        // count as false; the reference beats there are left out as well.
        if (!cls || episodes.inside(a.sample)) continue;
        det.push_back({a.sample, *cls});
    }
    // A second pass from the beginning, as the tracker has its own place in the first.
    StreamedBeats ref(openPass(), mapping);
    SpanBeats d(det);
    return matchSources(ref, d, window, start);
}

MatchCounts scoreAnnotations(std::span<const WfdbAnnotation> reference, std::span<const WfdbAnnotation> detected,
                             std::int64_t window, std::int64_t start, ClassMapping mapping) {
    std::vector<WfdbAnnotation> sorted(reference.begin(), reference.end());
    // Stable, so that annotations on the same sample keep their given order, which decides whether
    // a beat there comes before or after a flutter mark.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const WfdbAnnotation& x, const WfdbAnnotation& y) { return x.sample < y.sample; });
    auto openPass = [&sorted]() -> AnnotationPass {
        // Each pass has its own position `i` but refers to the one sorted copy, which lives until
        // the scoring returns.
        return [&sorted, i = std::size_t{0}](WfdbAnnotation& a) mutable {
            if (i == sorted.size()) return false;
            a = sorted[i++];
            return true;
        };
    };
    return scoreAnnotationStream(openPass, detected, window, start, mapping);
}

AnnotationPass annotationFilePass(const std::filesystem::path& record, const std::string& annotator) {
    auto reader = std::make_shared<WfdbAnnotationReader>(record, annotator);
    return [reader, last = std::numeric_limits<std::int64_t>::min()](WfdbAnnotation& a) mutable {
        if (!reader->next(a)) return false;
        // The walks over a pass never step back, so disorder is an error here; equal samples are
        // allowed.
        if (a.sample < last)
            throw WfdbError(reader->name() + ": byte " + std::to_string(reader->offset()) + ": annotation at sample " +
                            std::to_string(a.sample) + " is earlier than the one before it (" + std::to_string(last) +
                            "): not in time order");
        last = a.sample;
        return true;
    };
}

std::optional<double> sensitivityOf(const MatchCounts& c) { return percent(c.tp, static_cast<long>(c.tp) + c.fn); }
std::optional<double> positivePredictivityOf(const MatchCounts& c) {
    return percent(c.tp, static_cast<long>(c.tp) + c.fp);
}

namespace {
long cell(const MatchCounts& c, int r, int d) { return c.classes[static_cast<std::size_t>(r)][static_cast<std::size_t>(d)]; }
long row(const MatchCounts& c, int r) {
    long s = 0;
    for (int d = 0; d <= kUnpaired; ++d) s += cell(c, r, d);
    return s;
}
}  // namespace

std::optional<double> vebSensitivity(const MatchCounts& c) { return percent(cell(c, kClassV, kClassV), row(c, kClassV)); }
std::optional<double> vebPositivePredictivity(const MatchCounts& c) {
    const long vv = cell(c, kClassV, kClassV);
    // Reference beats of class F and Q called V are left out of the denominator, neither right nor
    // wrong. With 90 true, 6 from N, 2 from S and 2 unpaired the result is 90 %.
    return percent(vv, vv + cell(c, kClassN, kClassV) + cell(c, kClassS, kClassV) + cell(c, kUnpaired, kClassV));
}
// Over paired N and S reference beats only; a detection without a reference beat is not counted. 5
// called V against 995 called otherwise give 0.5 %.
std::optional<double> vebFalsePositiveRate(const MatchCounts& c) {
    const long fpV = cell(c, kClassN, kClassV) + cell(c, kClassS, kClassV);
    long tnV = 0;
    for (int r : {kClassN, kClassS})
        for (int d : {kClassN, kClassS, kClassF, kClassQ}) tnV += cell(c, r, d);
    return percent(fpV, tnV + fpV);
}
std::optional<double> svebSensitivity(const MatchCounts& c) { return percent(cell(c, kClassS, kClassS), row(c, kClassS)); }
std::optional<double> svebPositivePredictivity(const MatchCounts& c) {
    long den = 0;
    // Unlike for V, reference beats of class F count as errors here; only Q is left out.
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

// Throws std::invalid_argument. A recordSeconds of 0 stands for a length not known yet and skips
// the last check.
void checkEvaluationOptions(const EvaluationOptions& o, double recordSeconds) {
    if (!std::isfinite(o.windowSeconds) || !(o.windowSeconds > 0) || o.windowSeconds > 1.0)
        throw std::invalid_argument("window: " + seconds(o.windowSeconds) + " is out of range (more than 0, at most 1 s)");
    if (!std::isfinite(o.skipSeconds) || !(o.skipSeconds >= 0))
        throw std::invalid_argument("skip: " + seconds(o.skipSeconds) + " is out of range (0 or more)");
    // A skip equal to the length is refused too, as it would pass over the whole record: for 1805
    // s, 1804 is accepted and 1805 is not.
    if (recordSeconds > 0 && !(o.skipSeconds < recordSeconds))
        throw std::invalid_argument("skip: " + seconds(o.skipSeconds) + " is not shorter than the record (" +
                                    seconds(recordSeconds) + ")");
}

namespace {

RecordEvaluation evaluateRecordOf(const std::filesystem::path& record, const EvaluationOptions& options) {
    checkEvaluationOptions(options, 0);
    auto openPass = [&] { return annotationFilePass(record, options.annotator); };
    // Read through once before the engine runs: a damaged file fails at once.
    {
        AnnotationPass check = openPass();
        for (WfdbAnnotation a; check(a);) {}
    }

    RecordEvaluation ev;
    ev.name = record.filename().string();
    EngineRunner engine;
    std::vector<int> converter;
    const EcgStreamInfo info = streamLeadOf(
        record, options.signal,
        [&](std::span<const std::int16_t> raw) {
            converter.resize(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) converter[i] = converterValue(raw[i]);
            engine.push(converter);
        },
        options.resampler);
    checkEvaluationOptions(options, static_cast<double>(info.sourceLength) / info.sourceRate);
    ev.sourceRate = info.sourceRate;
    const double rate = info.sourceRate;
    auto toSource = [rate](double i) { return std::llround(i * rate / kDeviceEcgRate); };

    struct Scored {
        std::int64_t time;
        int heartRate;
        std::size_t beat;  // index among the beats, to sum the errors in the beats' order
    };
    std::vector<Scored> scored;
    const auto beats = engine.finish();
    const std::int64_t start = std::llround(options.skipSeconds * rate);
    for (const auto& b : beats) {
        const std::int64_t t = toSource(static_cast<double>(b.rPosition()));
        WfdbAnnotation d;
        d.sample = t;
        d.code = annotationCodeForBeatClass(b.out[kOutBeatClass]);
        ev.detections.push_back(d);
        // scored.size() is read before the beat is added, so it is the beat's own index, later
        // used in `errors`.
        if (t >= start && b.out[kOutHeartRate] > 0) scored.push_back({t, b.out[kOutHeartRate], scored.size()});
    }
    // Heart-rate error at scored beats once a heart rate exists, against the mean of the last 8
    // reference RR intervals up to the beat: the reference is walked once, in time order.
    std::vector<Scored> byTime = scored;
    std::stable_sort(byTime.begin(), byTime.end(), [](const Scored& x, const Scored& y) { return x.time < y.time; });
    // -1 means that no error was measured; a measured one is never negative.
    std::vector<double> errors(scored.size(), -1.0);
    {
        AnnotationPass pass = openPass();
        std::array<std::int64_t, 9> last{};  // the last nine reference beats up to the time asked
        std::uint64_t count = 0;
        WfdbAnnotation a;
        bool have = pass(a);
        for (const Scored& s : byTime) {
            for (; have && a.sample <= s.time; have = pass(a))
                if (isBeatAnnotation(a.code)) last[count++ % 9] = a.sample;
            // Eight intervals need nine beats; before that there is no reference rate to compare
            // with.
            if (count < 9) continue;
            // Newest minus oldest of the nine beats. At count 12 these are slots 2 and 3; 2304
            // samples between them at 360 Hz give a mean of 288, and 60 * 360 / 288 is 75 beats a
            // minute.
            const double meanRR = static_cast<double>(last[(count - 1) % 9] - last[(count - 9) % 9]) / 8.0;
            const double refRate = 60.0 * rate / meanRR;
            errors[s.beat] = std::fabs(s.heartRate - refRate);
        }
    }
    // Summed in the engine's order rather than by time, since a floating-point sum can depend on
    // the order of its terms.
    for (double e : errors)
        if (e >= 0) {
            ev.heartRateErrorSum += e;
            ++ev.heartRateCount;
        }
    std::stable_sort(ev.detections.begin(), ev.detections.end(),
                     [](const WfdbAnnotation& x, const WfdbAnnotation& y) { return x.sample < y.sample; });
    const auto window = static_cast<std::int64_t>(std::llround(options.windowSeconds * rate));
    ev.counts = scoreAnnotationStream(openPass, ev.detections, window, start, options.classes);
    return ev;
}

}  // namespace

Result<RecordEvaluation> evaluateRecord(const std::filesystem::path& record, const EvaluationOptions& options) {
    try {
        return catchWfdb([&] { return evaluateRecordOf(record, options); });
    } catch (const std::invalid_argument& e) {
        // The option checks throw; here that becomes a Status with the same message, so the caller
        // need not catch it.
        return Status::invalidArgument(e.what());
    }
}

}  // namespace zq::interop
