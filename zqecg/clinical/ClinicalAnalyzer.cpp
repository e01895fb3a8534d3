#include "zqecg/clinical/ClinicalAnalyzer.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zqecg/clinical/AfDetector.h"
#include "zqecg/clinical/BeatModel.h"

namespace zq::clinical {

namespace {
constexpr double kMinPP = 0.05 * kConverterPerMillivolt;  // floor of a template's size
constexpr double kDefaultRR = 160;                         // 0.8 s until the rhythm is known
float clampF(double v, double lo, double hi) { return static_cast<float>(std::min(hi, std::max(lo, v))); }
}  // namespace

char beatClassLetter(BeatClass c) {
    static constexpr char kLetters[] = {'N', 'S', 'V', 'F', 'Q', 'X'};
    return kLetters[static_cast<int>(c)];
}

int beatClassAnnotationCode(BeatClass c) {
    static constexpr int kCodes[] = {1, 8, 5, 6, 13, 0};
    return kCodes[static_cast<int>(c)];
}

ClinicalAnalyzer::ClinicalAnalyzer(BeatSink beats, SecondSink seconds, const ClinicalOptions& options)
    : beats_(std::move(beats)),
      seconds_(std::move(seconds)),
      options_(options),
      guard_(beats_, options.guard),
      quality_(options.quality),
      baseline_(Biquad::highPass(0.5, kRate)) {}

const float* ClinicalAnalyzer::window(std::int64_t from, int n, float* scratch) const {
    const std::int64_t last = from + n - 1;
    if (from >= 0 && from > samples_ - kRing && last < samples_ && (from & (kRing - 1)) + n <= kRing)
        return ring_.data() + (from & (kRing - 1));
    for (int i = 0; i < n; ++i) scratch[i] = at(from + i);
    return scratch;
}

void ClinicalAnalyzer::copy(std::int64_t from, int step, int n, float base, float* out) const {
    const std::int64_t last = from + static_cast<std::int64_t>(step) * (n - 1);
    if (from >= 0 && from > samples_ - kRing && last < samples_) {
        // All within the ring: no clamping; in one piece unless the ring wraps within.
        const auto at = static_cast<std::size_t>(from & (kRing - 1));
        if (at + static_cast<std::size_t>(last - from) < kRing) {
            const float* w = ring_.data() + at;
            if (step == 1) {
                for (int i = 0; i < n; ++i) out[i] = w[i] - base;
            } else {
                for (int i = 0; i < n; ++i) out[i] = w[static_cast<std::ptrdiff_t>(step) * i] - base;
            }
            return;
        }
        for (int i = 0; i < n; ++i)
            out[i] = ring_[static_cast<std::size_t>((from + static_cast<std::int64_t>(step) * i) & (kRing - 1))] - base;
        return;
    }
    for (int i = 0; i < n; ++i) out[i] = at(from + static_cast<std::int64_t>(step) * i) - base;
}

void ClinicalAnalyzer::push(std::span<const int> converter) {
    const std::function<void(const SecondQuality&)> sink = [this](const SecondQuality& q) { onSecond(q); };
    // In pieces of 64: the baseline filter runs with the quality's sums, straight into the ring,
    // and the seconds completed in a piece are reported once the whole piece is in the ring.
    for (std::size_t i = 0; i < converter.size(); i += 64) {
        const std::size_t n = std::min<std::size_t>(64, converter.size() - i);
        if (samples_ == 0) baseline_.settle(converter[0]);
        const std::int64_t first = samples_;
        samples_ = first + static_cast<std::int64_t>(n);
        quality_.push(first, converter.subspan(i, n), baseline_, ring_.data(), kRing - 1, sink);
    }
}

void ClinicalAnalyzer::addDetection(const EngineDetection& d) {
    // Beyond the reach of the ring (its second is reported already): nothing to look at.
    if (d.r < samples_ - (SignalQuality::kLookahead - 1) * kRate) return;
    if (pendingEnd_ - pendingFirst_ == kPending) finalizeFront();  // a flood: decide the oldest now
    pending_[static_cast<std::size_t>(pendingEnd_++ & (kPending - 1))] = d;
    quality_.addEngineBeat(d.r);
}

void ClinicalAnalyzer::finish() {
    quality_.finish([this](const SecondQuality& q) { onSecond(q); });
    while (pendingFirst_ < pendingEnd_) finalizeFront();
    guard_.finish();
}

void ClinicalAnalyzer::onSecond(const SecondQuality& q) {
    secondRing_[static_cast<std::size_t>(q.second & 15)] = q;
    lastSecond_ = q;
    anySecond_ = true;
    if (seconds_) seconds_(q);
    finalizeBefore((q.second + 1) * kRate);
}

void ClinicalAnalyzer::finalizeBefore(std::int64_t limit) {
    while (pendingFirst_ < pendingEnd_ && pending_[static_cast<std::size_t>(pendingFirst_ & (kPending - 1))].r < limit)
        finalizeFront();
}

std::int64_t ClinicalAnalyzer::refine(std::int64_t r) const {
    // The largest deviation from the level just before the QRS, within 50 ms of the engine's R.
    float scratch[35];
    const float* w = window(r - 24, 35, scratch);  // r - 24 .. r + 10
    const double base = 0.5 * (w[0] + w[6]);
    std::int64_t best = r;
    double bestAbs = -1;
    for (int i = 0; i <= 20; ++i) {
        const double a = std::fabs(w[14 + i] - base);
        if (a > bestAbs) {
            bestAbs = a;
            best = r - 10 + i;
        }
    }
    return best;
}

double ClinicalAnalyzer::peakToPeak(std::int64_t p) const {
    float scratch[25];
    const float* w = window(p - 12, 25, scratch);  // p - 12 .. p + 12
    float lo = w[0], hi = lo;
    for (int i = 1; i < 25; ++i) {
        lo = std::min(lo, w[i]);
        hi = std::max(hi, w[i]);
    }
    return hi - lo;
}

void ClinicalAnalyzer::shape(std::int64_t p, std::array<float, kQrs>& qrs, std::array<float, kWide>& wide) const {
    const float base = 0.5f * (at(p - 24) + at(p - 18));
    copy(p - kQrsBefore, 1, kQrs, base, qrs.data());
    copy(p - kWideBefore, 2, kWide, base, wide.data());
}

double ClinicalAnalyzer::correlation(const float* a, const float* b, int n) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
#if defined(__SSE2__)
    // a's and b's sums two by two in vector registers: on each lane the same operations in the
    // same order as the plain loop below (the squares in float, the sums in double).
    __m128d s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd();
    for (int i = 0; i < n; ++i) {
        const __m128 v = _mm_unpacklo_ps(_mm_load_ss(a + i), _mm_load_ss(b + i));
        s1 = _mm_add_pd(s1, _mm_cvtps_pd(v));
        s2 = _mm_add_pd(s2, _mm_cvtps_pd(_mm_mul_ps(v, v)));
        sab += a[i] * b[i];
    }
    double t[2];
    _mm_storeu_pd(t, s1);
    sa = t[0];
    sb = t[1];
    _mm_storeu_pd(t, s2);
    saa = t[0];
    sbb = t[1];
#else
    for (int i = 0; i < n; ++i) {
        sa += a[i];
        sb += b[i];
        saa += a[i] * a[i];
        sbb += b[i] * b[i];
        sab += a[i] * b[i];
    }
#endif
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    if (va <= 1e-9 || vb <= 1e-9) return 0.0;
    return (sab - sa * sb / n) / std::sqrt(va * vb);
}

double ClinicalAnalyzer::bestCorrelation(const std::array<float, kQrs>& beat, const Template& t, int& shift) const {
    // Shifts of up to a sample either way (both are aligned on their peaks), each over the
    // overlap; the three in one pass: whole sums, less the sample each shift leaves out.
    const float* a = beat.data();
    const float* b = t.qrs.data();
    constexpr int n = kQrs;
    double sa = 0, saa = 0, sb = 0, sbb = 0, c0 = 0, cm = 0, cp = 0;
    // One loop for the seven sums (each in its own order, as in separate loops).
#if defined(__SSE2__)
    // Two by two in vector registers (sa and sb, saa and sbb, cm and cp): on each lane the same
    // operations in the same order as the plain loop below.
    __m128d s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    for (int i = 0; i + 1 < n; ++i) {
        const __m128 v = _mm_unpacklo_ps(_mm_load_ss(a + i), _mm_load_ss(b + i));
        s1 = _mm_add_pd(s1, _mm_cvtps_pd(v));
        s2 = _mm_add_pd(s2, _mm_cvtps_pd(_mm_mul_ps(v, v)));
        c0 += a[i] * b[i];
        const __m128 x = _mm_unpacklo_ps(_mm_load_ss(a + i), _mm_load_ss(a + i + 1));
        const __m128 y = _mm_unpacklo_ps(_mm_load_ss(b + i + 1), _mm_load_ss(b + i));
        s3 = _mm_add_pd(s3, _mm_cvtps_pd(_mm_mul_ps(x, y)));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, s1);
    sa = lanes[0];
    sb = lanes[1];
    _mm_storeu_pd(lanes, s2);
    saa = lanes[0];
    sbb = lanes[1];
    _mm_storeu_pd(lanes, s3);
    cm = lanes[0];
    cp = lanes[1];
#else
    for (int i = 0; i + 1 < n; ++i) {
        sa += a[i];
        saa += a[i] * a[i];
        sb += b[i];
        sbb += b[i] * b[i];
        c0 += a[i] * b[i];
        cm += a[i] * b[i + 1];  // shift -1: beat i with template i + 1
        cp += a[i + 1] * b[i];  // shift +1: beat i + 1 with template i
    }
#endif
    sa += a[n - 1];
    saa += a[n - 1] * a[n - 1];
    sb += b[n - 1];
    sbb += b[n - 1] * b[n - 1];
    c0 += a[n - 1] * b[n - 1];
    auto corr = [](double sab, double sa, double sb, double saa, double sbb, int m) {
        const double va = saa - sa * sa / m, vb = sbb - sb * sb / m;
        if (va <= 1e-9 || vb <= 1e-9) return 0.0;
        return (sab - sa * sb / m) / std::sqrt(va * vb);
    };
    const float a0 = a[0], aN = a[n - 1], b0 = b[0], bN = b[n - 1];
    const double r[3] = {
        corr(cm, sa - aN, sb - b0, saa - aN * aN, sbb - b0 * b0, n - 1),
        corr(c0, sa, sb, saa, sbb, n),
        corr(cp, sa - a0, sb - bN, saa - a0 * a0, sbb - bN * bN, n - 1),
    };
    int k = 1;  // no shift unless another is better
    if (r[0] > r[k]) k = 0;
    if (r[2] > r[k]) k = 2;
    shift = k - 1;
    return r[k];
}

void ClinicalAnalyzer::learn(Template& t, const std::array<float, kQrs>& qrs, const std::array<float, kWide>& wide,
                             double pp, double width, double slope) {
    const double a = 1.0 / std::min(t.beats + 1, 16);
    for (int i = 0; i < kQrs; ++i)
        t.qrs[static_cast<std::size_t>(i)] += static_cast<float>(a * (qrs[static_cast<std::size_t>(i)] - t.qrs[static_cast<std::size_t>(i)]));
    for (int i = 0; i < kWide; ++i)
        t.wide[static_cast<std::size_t>(i)] += static_cast<float>(a * (wide[static_cast<std::size_t>(i)] - t.wide[static_cast<std::size_t>(i)]));
    t.pp += a * (pp - t.pp);
    t.width += a * (width - t.width);
    t.slope += a * (slope - t.slope);
    ++t.beats;
}

bool ClinicalAnalyzer::irregularRhythm() const {
    // The irregularity at the latest beat that has one (the window of the median ends at the
    // last beats: nothing after this beat is known yet).
    const int n = static_cast<int>(std::min<std::int64_t>(rhythmCount_, kRhythm));
    AfDetectorOptions o;
    o.threshold = options_.afIrregularity;
    if (n < o.window + 2) return false;
    std::array<RhythmBeat, kRhythm> beats;
    for (int i = 0; i < n; ++i)
        beats[static_cast<std::size_t>(i)] = rhythm_[static_cast<std::size_t>((rhythmCount_ - n + i) % kRhythm)];
    const auto irregularity = rrIrregularity(std::span<const RhythmBeat>(beats.data(), static_cast<std::size_t>(n)), o);
    for (auto it = irregularity.rbegin(); it != irregularity.rend(); ++it)
        if (!std::isnan(*it)) return *it > o.threshold;
    return false;
}

void ClinicalAnalyzer::updateLongRR(double pre) {
    // Normally a slow mean of about 256 beats, so that a premature beat stands out against the
    // wearer's rhythm. But the sinus rate itself changes for minutes with exercise and rest, and a
    // mean that lagged then would make every beat of a run look premature. So where the local
    // mean (the last 8 RRs) has moved more than 10 % from the long one and stays on that side,
    // and it got there gradually as a sinus rate does (no RR of the window more than 15 % from the
    // one before; an isolated early beat and its pause do not count), the long mean follows the
    // local one, halving the gap each beat, once the side has held for 6 beats and the local
    // mean has moved the same way 6 beats in a row (or the side has held for 32 beats). A change
    // that begins with a jump (an ectopic rhythm) is followed only after a minute.
    constexpr double kBand = 0.10, kJump = 0.15, kAbruptSeconds = 60;
    constexpr int kWarmup = 16, kMinBeats = 6, kTrendBeats = 6, kSustainedBeats = 32;
    double local = 0;
    for (int i = 0; i < localCount_; ++i) local += localRR_[i];
    local /= std::max(1, localCount_);
    // The first beats: the long mean is the local one (a first RR spanning a dropped beat or a
    // pause would otherwise hold it off for minutes).
    if (++rrCount_ <= kWarmup) {
        longRR_ = local;
        previousLocal_ = local;
        return;
    }
    if (local != previousLocal_)
        localTrend_ = local < previousLocal_ ? std::min(localTrend_, 0) - 1 : std::max(localTrend_, 0) + 1;
    previousLocal_ = local;
    const double ratio = local / longRR_;
    const int side = ratio < 1 - kBand ? -1 : ratio > 1 + kBand ? 1 : 0;
    if (side != 0 && side != rateSide_) {
        rateSide_ = side;
        rateSideBeats_ = 0;
        rateSideSeconds_ = 0;
        rateSideAbrupt_ = false;
        rateFollowing_ = false;
    } else if (rateSide_ != 0 && (ratio - 1) * rateSide_ <= 0) {
        rateSide_ = 0;  // the two agree again
        rateFollowing_ = false;
    }
    if (rateSide_ != 0 && rateSideBeats_ < 2) {
        // At the beat the change began and the next: the RRs of the window, oldest first (a short
        // last one is judged at the next beat, when its follower is known).
        double rr[8];
        for (int i = 0; i < localCount_; ++i) rr[i] = localRR_[(localNext_ - localCount_ + i + 8) % 8];
        double before = rr[0];  // the RR each one is compared with
        for (int i = 1; i < localCount_; ++i) {
            if (rr[i] < (1 - kJump) * before) {
                if (i + 1 == localCount_) break;
                if (rr[i + 1] > (1 + kJump) * before) {
                    ++i;  // an early beat and its pause: the next RR is compared with the one before them
                    continue;
                }
            }
            if (std::fabs(rr[i] - before) > kJump * before) rateSideAbrupt_ = true;
            before = rr[i];
        }
    }
    if (rateSide_ != 0) {
        ++rateSideBeats_;
        rateSideSeconds_ += pre / kRate;
    }
    const bool gradual = rateSideBeats_ >= kMinBeats &&
                         (rateFollowing_ || localTrend_ * rateSide_ >= kTrendBeats || rateSideBeats_ >= kSustainedBeats);
    rateFollowing_ = rateSide_ != 0 && (rateSideAbrupt_ ? rateSideSeconds_ >= kAbruptSeconds : gradual);
    longRR_ += rateFollowing_ ? (local - longRR_) / 2 : (pre - longRR_) / 256.0;
}

void ClinicalAnalyzer::finalizeFront() {
    const EngineDetection d = pending_[static_cast<std::size_t>(pendingFirst_++ & (kPending - 1))];
    const bool haveNext = pendingFirst_ < pendingEnd_;
    const EngineDetection next = haveNext ? pending_[static_cast<std::size_t>(pendingFirst_ & (kPending - 1))] : d;

    ClinicalBeat b;
    b.engineR = d.r;
    const std::int64_t p = refine(d.r);
    b.r = p;
    const std::int64_t s = p / kRate;
    const SecondQuality& q =
        secondRing_[static_cast<std::size_t>(s & 15)].second == s ? secondRing_[static_cast<std::size_t>(s & 15)] : lastSecond_;
    b.quality = anySecond_ ? q.level : QualityLevel::Good;

    // Timing.
    double local = 0;
    for (int i = 0; i < localCount_; ++i) local += localRR_[i];
    local = localCount_ ? local / localCount_ : kDefaultRR;
    const double longRR = longRR_ > 0 ? longRR_ : local;
    const double pre = lastBeat_ >= 0 ? static_cast<double>(p - lastBeat_) : local;
    const std::int64_t pn = haveNext ? refine(next.r) : p + static_cast<std::int64_t>(local);
    const double post = std::max<double>(1.0, static_cast<double>(pn - p));
    auto& F = b.features;
    F[kPreRRLocal] = clampF(pre / local, 0, 10);
    F[kPostRRLocal] = clampF(post / local, 0, 10);
    F[kPreRRLong] = clampF(pre / longRR, 0, 10);
    F[kPostRRLong] = clampF(post / longRR, 0, 10);
    F[kPreOverPost] = clampF(pre / post, 0, 20);
    F[kPreRRSeconds] = clampF(pre / kRate, 0, 20);
    F[kPostRRSeconds] = clampF(post / kRate, 0, 20);
    F[kLocalOverLong] = clampF(local / longRR, 0, 10);
    F[kPreviousPreRRLocal] = clampF(previousPreRR_, 0, 10);
    // Irregularity of the recent rhythm (atrial fibrillation makes every beat "early" or "late"):
    // mean absolute difference of successive RR intervals, against the local mean.
    double irregular = 0;
    for (int i = 1; i < localCount_; ++i)
        irregular += std::fabs(localRR_[(localNext_ - i + 8) % 8] - localRR_[(localNext_ - i - 1 + 8) % 8]);
    F[kIrregularity] = localCount_ > 1 ? clampF(irregular / (localCount_ - 1) / local, 0, 10) : 0.0f;
    F[kLongIrregularity] = clampF(longIrregularity_, 0, 10);

    // Shape against the dominant template.
    std::array<float, kQrs> qrs;
    std::array<float, kWide> wide;
    shape(p, qrs, wide);
    float hi = qrs[0], lo = qrs[0];
    double maxSlope = 0;
    for (int i = 0; i < kQrs; ++i) {
        const float v = qrs[static_cast<std::size_t>(i)];
        hi = std::max(hi, v);
        lo = std::min(lo, v);
        if (i > 0) maxSlope = std::max(maxSlope, static_cast<double>(std::fabs(v - qrs[static_cast<std::size_t>(i - 1)])));
    }
    const double pp = hi - lo;
    int first = -1, last = -1;
    for (int i = 1; i < kQrs; ++i)
        if (std::fabs(qrs[static_cast<std::size_t>(i)] - qrs[static_cast<std::size_t>(i - 1)]) > 0.15 * maxSlope) {
            if (first < 0) first = i;
            last = i;
        }
    const double width = first >= 0 ? last - first + 1 : 0;
    if (dominant_.beats == 0) learn(dominant_, qrs, wide, pp, width, maxSlope);
    const double tpp = std::max(kMinPP, dominant_.pp);
    int shift = 0;
    const double corr = bestCorrelation(qrs, dominant_, shift);
    // The wide window against the template's, at the QRS's best shift (in steps of 2 samples).
    std::array<float, kWide> shiftedWide;
    for (int i = 0; i < kWide; ++i)
        shiftedWide[static_cast<std::size_t>(i)] =
            dominant_.wide[static_cast<std::size_t>(std::clamp(i - shift / 2, 0, kWide - 1))];
    double rms = 0;
    for (int i = 0; i < kQrs; ++i) {
        const int j = std::clamp(i - shift, 0, kQrs - 1);
        const double e = qrs[static_cast<std::size_t>(i)] - dominant_.qrs[static_cast<std::size_t>(j)];
        rms += e * e;
    }
    rms = std::sqrt(rms / kQrs);
    F[kCorrelation] = clampF(corr, -1, 1);
    F[kWideCorrelation] = clampF(correlation(wide.data(), shiftedWide.data(), kWide), -1, 1);
    F[kPeakToPeak] = clampF(pp / tpp, 0, 50);
    F[kWidthRatio] = clampF(width / std::max(1.0, dominant_.width), 0, 50);
    F[kSlopeRatio] = clampF(maxSlope / std::max(1.0, dominant_.slope), 0, 50);
    F[kRmsDifference] = clampF(rms / tpp, 0, 50);
    double tw = 0, twd = 0;
    for (int i = 45; i < kWide; ++i) {  // 200 to 400 ms after the peak
        tw += wide[static_cast<std::size_t>(i)];
        twd += wide[static_cast<std::size_t>(i)] - shiftedWide[static_cast<std::size_t>(i)];
    }
    F[kTWave] = clampF(tw / 20 / tpp, -50, 50);
    // The P wave's region, 250 to 90 ms before the peak: its height and its likeness to the
    // dominant beat's (absent or different before a supraventricular premature beat).
    constexpr int kPFrom = 0, kPTo = 30;
    float pHi = wide[kPFrom], pLo = wide[kPFrom];
    for (int i = kPFrom; i < kPTo; ++i) {
        pHi = std::max(pHi, wide[static_cast<std::size_t>(i)]);
        pLo = std::min(pLo, wide[static_cast<std::size_t>(i)]);
    }
    F[kPWave] = clampF((pHi - pLo) / tpp, 0, 50);
    F[kPWaveCorrelation] = clampF(correlation(wide.data() + kPFrom, shiftedWide.data() + kPFrom, kPTo - kPFrom), -1, 1);
    F[kTWaveDifference] = clampF(twd / 20 / tpp, -50, 50);
    F[kPreviousCorrelation] = havePrevious_ ? clampF(correlation(qrs.data(), previousQrs_.data(), kQrs), -1, 1) : 1.0f;

    // The neighbouring detections, whatever the guard made of them.
    const double nextPP = haveNext ? peakToPeak(pn) : pp;
    F[kOverPrevious] = clampF(lastDetection_ >= 0 ? pp / std::max(1.0, lastDetectionPP_) : 1.0, 0, 50);
    F[kOverNext] = clampF(pp / std::max(1.0, nextPP), 0, 50);
    const double gapPrev = lastDetection_ >= 0 ? static_cast<double>(p - lastDetection_) : local;
    F[kNearestNeighbour] = clampF(std::min(gapPrev, post) / local, 0, 10);
    const int dist = quality_.detectorDistance(p, 30);
    F[kDetectorDistance] = static_cast<float>(dist < 0 ? 40 : dist);

    F[kBSqi] = anySecond_ ? q.bSQI : 1.0f;
    F[kKSqi] = anySecond_ ? clampF(q.kSQI, 0, 100) : 10.0f;
    F[kPSqi] = anySecond_ ? q.pSQI : 0.6f;
    F[kBasSqi] = anySecond_ ? q.basSQI : 1.0f;
    F[kEngineClass] = static_cast<float>(d.engineClass);
    F[kTemplateBeats] = static_cast<float>(std::min(dominant_.beats, 50));
    double tHi = 0, tLo = 0;
    for (float v : dominant_.qrs) {
        tHi = std::max(tHi, static_cast<double>(v));
        tLo = std::min(tLo, static_cast<double>(v));
    }
    F[kPolarity] = ((hi > -lo) == (tHi > -tLo)) ? 1.0f : -1.0f;
    int shift2 = 0;
    const double corr2 = second_.beats ? bestCorrelation(qrs, second_, shift2) : 0.0;
    F[kSecondCorrelation] = clampF(corr2, -1, 1);

    // A detection within 300 ms of this one (the P wave before an R, the T wave after it, a
    // double detection): how much more like a beat it looks than this one.
    F[kNeighbourCorrelation] = 0;
    F[kNeighbourSlope] = 1;
    // Two beats within 300 ms hardly happen (the ventricles are refractory): where a neighbour
    // has at least twice the slope and looks like the wearer's beat, this one is its P or T wave
    // or a second detection of it.
    bool dominated = false, beatOfPair = false;
    if (lastDetection_ >= 0 && p - lastDetection_ < 60) {
        F[kNeighbourCorrelation] = clampF(lastDetectionCorr_ - corr, -2, 2);
        F[kNeighbourSlope] = clampF(lastDetectionSlope_ / std::max(1.0, maxSlope), 0, 50);
        dominated = lastDetectionKept_ && lastDetectionSlope_ >= 2 * maxSlope && lastDetectionCorr_ >= std::max(corr, 0.7);
        // The other way round: a kept neighbour far less like the wearer's beat than this one was
        // the wave; this one is the beat, whatever its timing says.
        beatOfPair = lastDetectionKept_ && corr >= 0.8 && lastDetectionCorr_ < corr - 0.3;
    }
    // Up to 400 ms after a kept beat like the wearer's, a detection much smaller and shallower
    // than that beat and nothing like the wearer's beat is its T wave.
    if (lastDetection_ >= 0 && p - lastDetection_ < 80 && lastDetectionKept_ && lastDetectionCorr_ >= 0.8 &&
        lastDetectionSlope_ >= 2 * maxSlope && corr < 0.5 && pp < 0.5 * tpp)
        dominated = true;
    if (haveNext && pn - p < 60) {
        std::array<float, kQrs> nq;
        std::array<float, kWide> nw;
        shape(pn, nq, nw);
        double ns = 0;
        for (int i = 1; i < kQrs; ++i)
            ns = std::max(ns, static_cast<double>(std::fabs(nq[static_cast<std::size_t>(i)] - nq[static_cast<std::size_t>(i - 1)])));
        int nshift = 0;
        const double ncorr = bestCorrelation(nq, dominant_, nshift);
        const double nc = ncorr - corr;
        const double nr = ns / std::max(1.0, maxSlope);
        if (nc > F[kNeighbourCorrelation]) F[kNeighbourCorrelation] = clampF(nc, -2, 2);
        if (nr > F[kNeighbourSlope]) F[kNeighbourSlope] = clampF(nr, 0, 50);
        dominated = dominated || (ns >= 2 * maxSlope && ncorr >= std::max(corr, 0.7)) ||
                    (ns >= maxSlope && ncorr >= 0.8 && ncorr > corr + 0.3);
    }

    // The decision.
    const TreesView& model = options_.model ? *options_.model : beatModel();
    if (model.trees > 0 && model.features == kFeatureCount && model.classes == kBeatClasses) {
        float sc[kBeatClasses];
        model.scores(F.data(), sc);
        softmax(sc, kBeatClasses);
        constexpr int kArtefact = static_cast<int>(BeatClass::Artefact);
        int best = 0;
        for (int k = 1; k < kArtefact; ++k)
            if (sc[k] > sc[best]) best = k;
        const float threshold =
            b.quality == QualityLevel::Good ? options_.artefactThresholdGood : options_.artefactThreshold;
        if ((sc[kArtefact] >= threshold && !beatOfPair) || dominated) {
            best = kArtefact;
        } else if (best == static_cast<int>(BeatClass::S) && options_.afIrregularity > 0 && irregularRhythm()) {
            best = static_cast<int>(BeatClass::N);
            for (int k = 2; k < kArtefact; ++k)
                if (sc[k] > sc[best]) best = k;
        }
        b.cls = static_cast<BeatClass>(best);
        b.confidence = sc[best];
    } else {
        b.cls = BeatClass::N;
        b.confidence = 0;
    }
    const bool accepted = teacher_ ? teacher_(d.r) : b.cls != BeatClass::Artefact;

    lastDetection_ = p;
    lastDetectionPP_ = pp;
    lastDetectionCorr_ = corr;
    lastDetectionSlope_ = maxSlope;
    lastDetectionKept_ = b.cls != BeatClass::Artefact;
    if (accepted) {
        if (lastBeat_ >= 0) {
            localRR_[localNext_] = pre;
            localNext_ = (localNext_ + 1) % 8;
            localCount_ = std::min(localCount_ + 1, 8);
            updateLongRR(pre);
            const double lastRR = localRR_[(localNext_ + 6) % 8];  // the one before `pre`
            if (localCount_ > 1) longIrregularity_ += (std::fabs(pre - lastRR) / pre - longIrregularity_) / 32.0;
        }
        previousPreRR_ = pre / local;
        rhythm_[static_cast<std::size_t>(rhythmCount_++ % kRhythm)] =
            RhythmBeat{static_cast<double>(p) / kRate, b.cls == BeatClass::Artefact ? BeatClass::N : b.cls,
                       b.quality == QualityLevel::Unreadable, false};
        lastBeat_ = p;
        previousQrs_ = qrs;
        havePrevious_ = true;
        // The dominant template follows the beats like it; a run of other beats alike takes over.
        const bool like = corr >= 0.85 && pp > 0.6 * tpp && pp < 1.6 * tpp;
        dominantHits_ += ((like ? 1.0 : 0.0) - dominantHits_) / 32.0;
        if (like) {
            learn(dominant_, qrs, wide, pp, width, maxSlope);
        } else if (second_.beats > 0 && corr2 >= 0.85) {
            learn(second_, qrs, wide, pp, width, maxSlope);
        } else {
            second_ = Template{};
            learn(second_, qrs, wide, pp, width, maxSlope);
        }
        if (dominantHits_ < 0.3 && second_.beats >= 8) {
            std::swap(dominant_, second_);
            second_ = Template{};
            dominantHits_ = 0.5;
        }
    }
    guard_.push(b);
}

}  // namespace zq::clinical
