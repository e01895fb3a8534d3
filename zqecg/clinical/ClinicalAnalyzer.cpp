#include "zqecg/clinical/ClinicalAnalyzer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zqecg/clinical/AfDetector.h"
#include "zqecg/clinical/BeatModel.h"

namespace zq::clinical {

namespace {
constexpr double kMinPP = 0.05 * kConverterPerMillivolt;  // floor of a template's size
constexpr double kDefaultRR = 160;                         // 0.8 s until the rhythm is known
constexpr double kClusterMatch = 0.9;                      // a beat of a cluster correlates at least this
float clampF(double v, double lo, double hi) { return static_cast<float>(std::min(hi, std::max(lo, v))); }

// The largest and smallest of x[0..n) (n >= 1): the values a plain loop with std::max and
// std::min gives (four lanes at a time; only the sign of a zero extreme could differ, and no
// result depends on it).
void rangeOf(const float* x, int n, float& hi, float& lo) {
    int i = 0;
    float h = x[0], l = x[0];
#if defined(__SSE2__)
    if (n >= 4) {
        __m128 vh = _mm_loadu_ps(x), vl = vh;
        for (i = 4; i + 4 <= n; i += 4) {
            const __m128 v = _mm_loadu_ps(x + i);
            vh = _mm_max_ps(v, vh);
            vl = _mm_min_ps(v, vl);
        }
        float th[4], tl[4];
        _mm_storeu_ps(th, vh);
        _mm_storeu_ps(tl, vl);
        h = std::max(std::max(th[0], th[1]), std::max(th[2], th[3]));
        l = std::min(std::min(tl[0], tl[1]), std::min(tl[2], tl[3]));
    }
#endif
    for (; i < n; ++i) {
        h = std::max(h, x[i]);
        l = std::min(l, x[i]);
    }
    hi = h;
    lo = l;
}

#if defined(__SSE2__)
// x[k..k + 4) with zeros beyond x[n - 1] (k < n).
inline __m128 load4(const float* x, int k, int n) {
    if (k + 4 <= n) return _mm_loadu_ps(x + k);
    alignas(16) float t[4] = {0, 0, 0, 0};
    for (int i = k; i < n; ++i) t[i - k] = x[i];
    return _mm_load_ps(t);
}
#endif

// t[i] += float(a * (x[i] - t[i])) for i < n: the float difference, its product in double and
// the float sum, four at a time where there are vector registers (the same operations on each
// lane).
void moveToward(float* t, const float* x, int n, double a) {
    int i = 0;
#if defined(__SSE2__)
    const __m128d va = _mm_set1_pd(a);
    for (; i + 4 <= n; i += 4) {
        const __m128 tv = _mm_loadu_ps(t + i);
        const __m128 d = _mm_sub_ps(_mm_loadu_ps(x + i), tv);
        const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(va, _mm_cvtps_pd(d)));
        const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(va, _mm_cvtps_pd(_mm_movehl_ps(d, d))));
        _mm_storeu_ps(t + i, _mm_add_ps(tv, _mm_movelh_ps(lo, hi)));
    }
#endif
    for (; i < n; ++i) t[i] += static_cast<float>(a * (x[i] - t[i]));
}

// The correlation coefficient from the sums of n pairs.
double correlationOf(double sab, double sa, double sb, double saa, double sbb, int n) {
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    if (va <= 1e-9 || vb <= 1e-9) return 0.0;
    return (sab - sa * sb / n) / std::sqrt(va * vb);
}

// bestCorrelation's choice from the whole sums (a the beat, b the template, n samples; cm and
// cp the products at shifts -1 and +1 over n - 1 samples): each shift over the overlap, the
// whole sums less the sample it leaves out.
double bestOfShifts(const float* a, const float* b, int n, double sa, double sb, double saa, double sbb, double c0,
                    double cm, double cp, int& shift) {
    const float a0 = a[0], aN = a[n - 1], b0 = b[0], bN = b[n - 1];
    const double r[3] = {
        correlationOf(cm, sa - aN, sb - b0, saa - aN * aN, sbb - b0 * b0, n - 1),
        correlationOf(c0, sa, sb, saa, sbb, n),
        correlationOf(cp, sa - a0, sb - bN, saa - a0 * a0, sbb - bN * bN, n - 1),
    };
    int k = 1;  // no shift unless another is better
    if (r[0] > r[k]) k = 0;
    if (r[2] > r[k]) k = 2;
    shift = k - 1;
    return r[k];
}

// The sum of x[0..n) and of its squares (float products), in the order qrsCorrelations sums them.
void sumsOf(const float* x, int n, double& sum, double& squares) {
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        s1 += x[i];
        s2 += x[i] * x[i];
    }
    sum = s1;
    squares = s2;
}

// A beat's QRS a against the dominant template d and the second one s (bestCorrelation of
// each) and against the previous beat's QRS q (correlation), in one pass: the beat's own sums
// once, each sum in the same order as in the separate loops, side by side in vector registers.
// The sums of s and q and of their squares come from the caller (sumsOf, or the previous beat's
// own: the same data in the same order); the beat's own go to sa, saa.
void qrsCorrelations(const float* a, const float* d, const float* s, const float* q, int n, double ss, double sss,
                     double sq, double sqq, double& rd, int& shiftD, double& rs, int& shiftS, double& rq, double& sa,
                     double& saa) {
    double sd = 0, sdd = 0;
    sa = 0;
    saa = 0;
    double c0d = 0, cmd = 0, cpd = 0, c0s = 0, cms = 0, cps = 0, caq = 0;
    bool vectorised = false;
#if defined(__SSE2__)
    // First the float products, four samples at a time, laid out in the pairs the sums take
    // (lane 0, lane 1); then the sums, each pair from memory as two doubles.
    constexpr int kMax = 64;
    if (n <= kMax && n % 4 == 0) {
        alignas(16) float pq[kMax];
        alignas(16) float pairs[5][2 * kMax];
        auto put = [&](int k, int i, __m128 lane0, __m128 lane1) {
            _mm_store_ps(pairs[k] + 2 * i, _mm_unpacklo_ps(lane0, lane1));
            _mm_store_ps(pairs[k] + 2 * i + 4, _mm_unpackhi_ps(lane0, lane1));
        };
        for (int i = 0; i < n; i += 4) {
            const __m128 A = _mm_loadu_ps(a + i), D = _mm_loadu_ps(d + i), S = _mm_loadu_ps(s + i), Q = _mm_loadu_ps(q + i);
            const __m128 A1 = load4(a, i + 1, n), D1 = load4(d, i + 1, n), S1 = load4(s, i + 1, n);
            put(0, i, A, D);                                   // sa, sd
            put(1, i, _mm_mul_ps(A, A), _mm_mul_ps(D, D));     // saa, sdd
            put(2, i, _mm_mul_ps(A, D), _mm_mul_ps(A, S));     // c0d, c0s
            put(3, i, _mm_mul_ps(A, D1), _mm_mul_ps(A1, D));   // cmd, cpd
            put(4, i, _mm_mul_ps(A, S1), _mm_mul_ps(A1, S));   // cms, cps
            _mm_store_ps(pq + i, _mm_mul_ps(A, Q));            // caq
        }
        // The five pairs of sums in named registers (an array of them would live in memory).
        auto pairAt = [&](int k, int i) {
            return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(pairs[k] + 2 * i))));
        };
        __m128d acc0 = _mm_setzero_pd(), acc1 = acc0, acc2 = acc0, acc3 = acc0, acc4 = acc0;
        for (int i = 0; i + 1 < n; ++i) {
            acc0 = _mm_add_pd(acc0, pairAt(0, i));
            acc1 = _mm_add_pd(acc1, pairAt(1, i));
            acc2 = _mm_add_pd(acc2, pairAt(2, i));
            acc3 = _mm_add_pd(acc3, pairAt(3, i));
            acc4 = _mm_add_pd(acc4, pairAt(4, i));
            caq += pq[i];
        }
        auto lanes = [](__m128d v, double& lane0, double& lane1) {
            lane0 = _mm_cvtsd_f64(v);
            lane1 = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
        };
        lanes(acc0, sa, sd);
        lanes(acc1, saa, sdd);
        lanes(acc2, c0d, c0s);
        lanes(acc3, cmd, cpd);
        lanes(acc4, cms, cps);
        vectorised = true;
    }
#endif
    if (!vectorised) {
        for (int i = 0; i + 1 < n; ++i) {
            sa += a[i];
            saa += a[i] * a[i];
            sd += d[i];
            sdd += d[i] * d[i];
            c0d += a[i] * d[i];
            c0s += a[i] * s[i];
            cmd += a[i] * d[i + 1];  // shift -1: beat i with template i + 1
            cpd += a[i + 1] * d[i];  // shift +1: beat i + 1 with template i
            cms += a[i] * s[i + 1];
            cps += a[i + 1] * s[i];
            caq += a[i] * q[i];
        }
    }
    const int l = n - 1;
    sa += a[l];
    saa += a[l] * a[l];
    sd += d[l];
    sdd += d[l] * d[l];
    c0d += a[l] * d[l];
    c0s += a[l] * s[l];
    caq += a[l] * q[l];
    rd = bestOfShifts(a, d, n, sa, sd, saa, sdd, c0d, cmd, cpd, shiftD);
    rs = bestOfShifts(a, s, n, sa, ss, saa, sss, c0s, cms, cps, shiftS);
    rq = correlationOf(caq, sa, sq, saa, sqq, n);
}
// x less its mean, over its length (n a multiple of 4), into out; returns that length (the sum of
// squares' root). Four partial sums in a fixed order, so the same on every target.
float centred(const float* x, int n, float* out) {
    float s[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; i += 4)
        for (int j = 0; j < 4; ++j) s[j] += x[i + j];
    const float mean = ((s[0] + s[1]) + (s[2] + s[3])) / static_cast<float>(n);
    float q[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; i += 4)
        for (int j = 0; j < 4; ++j) {
            out[i + j] = x[i + j] - mean;
            q[j] += out[i + j] * out[i + j];
        }
    return std::sqrt((q[0] + q[1]) + (q[2] + q[3]));
}

// The dot product of two windows (n a multiple of 4), four partial sums in a fixed order.
float dot(const float* a, const float* b, int n) {
    float s[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; i += 4)
        for (int j = 0; j < 4; ++j) s[j] += a[i + j] * b[i + j];
    return (s[0] + s[1]) + (s[2] + s[3]);
}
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
            int i = 0;
#if defined(__SSE2__)
            // Four at a time (the same float difference on each lane); every second sample from
            // two loads, the even lanes of each.
            const __m128 b = _mm_set1_ps(base);
            if (step == 1) {
                for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_sub_ps(_mm_loadu_ps(w + i), b));
            } else if (step == 2) {
                for (; i + 4 <= n; i += 4) {
                    const __m128 even = _mm_shuffle_ps(_mm_loadu_ps(w + 2 * i), _mm_loadu_ps(w + 2 * i + 4), _MM_SHUFFLE(2, 0, 2, 0));
                    _mm_storeu_ps(out + i, _mm_sub_ps(even, b));
                }
            }
#endif
            for (; i < n; ++i) out[i] = w[static_cast<std::ptrdiff_t>(step) * i] - base;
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
    float hi, lo;
    rangeOf(w, 25, hi, lo);
    return hi - lo;
}

void ClinicalAnalyzer::shape(std::int64_t p, std::array<float, kQrs>& qrs, std::array<float, kWide>& wide) const {
    const float base = 0.5f * (at(p - 24) + at(p - 18));
    copy(p - kQrsBefore, 1, kQrs, base, qrs.data());
    copy(p - kWideBefore, 2, kWide, base, wide.data());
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
    return bestOfShifts(a, b, n, sa, sb, saa, sbb, c0, cm, cp, shift);
}

void ClinicalAnalyzer::learn(Template& t, const std::array<float, kQrs>& qrs, const std::array<float, kWide>& wide,
                             double pp, double width, double slope) {
    const double a = 1.0 / std::min(t.beats + 1, 16);
    moveToward(t.qrs.data(), qrs.data(), kQrs, a);
    moveToward(t.wide.data(), wide.data(), kWide, a);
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
    const std::span<const RhythmBeat> recent(beats.data(), static_cast<std::size_t>(n));
    if (!rrIrregularityMayExceed(recent, o)) return false;  // the usual case, at a small part of the cost
    const auto irregularity = rrIrregularity(recent, o);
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

    // refine() of the next detection, found when the one before it was decided, is that
    // detection's own where the ring still holds its window (the same samples).
    const auto ringHolds = [&](std::int64_t r) { return r - 24 >= 0 && r - 24 > samples_ - kRing && r + 10 < samples_; };
    ClinicalBeat b;
    b.engineR = d.r;
    const std::int64_t p = refinedR_ == d.r && ringHolds(d.r) ? refinedP_ : refine(d.r);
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
    refinedR_ = haveNext && ringHolds(next.r) ? next.r : -1;
    refinedP_ = pn;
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
        irregular += std::fabs(localRR_[(localNext_ - i + 8) & 7] - localRR_[(localNext_ - i - 1 + 8) & 7]);
    F[kIrregularity] = localCount_ > 1 ? clampF(irregular / (localCount_ - 1) / local, 0, 10) : 0.0f;
    F[kLongIrregularity] = clampF(longIrregularity_, 0, 10);

    // Shape against the dominant template.
    std::array<float, kQrs> qrs;
    std::array<float, kWide> wide;
    shape(p, qrs, wide);
    // Height, steepest step and width (from the first to the last step steeper than 15 % of
    // the steepest), without a branch on the samples.
    float hi, lo;
    rangeOf(qrs.data(), kQrs, hi, lo);
    float steps[kQrs];
    steps[0] = 0;
    float stepHi = 0;  // the steepest step (the start at 0 below every step)
    auto stepAt = [&](int i) { return std::fabs(qrs[static_cast<std::size_t>(i)] - qrs[static_cast<std::size_t>(i - 1)]); };
#if defined(__SSE2__)
    // From the fourth step on four at a time (the same float difference, its sign cleared).
    static_assert(kQrs % 4 == 0);
    // The largest of them as they are made: steps are never negative, so any order of taking
    // the largest gives the same value.
    for (int i = 1; i < 4; ++i) stepHi = std::max(stepHi, steps[i] = stepAt(i));
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 steepest = _mm_setzero_ps();
    for (int i = 4; i < kQrs; i += 4) {
        const __m128 v = _mm_and_ps(_mm_sub_ps(_mm_loadu_ps(qrs.data() + i), _mm_loadu_ps(qrs.data() + i - 1)), magnitude);
        _mm_storeu_ps(steps + i, v);
        steepest = _mm_max_ps(steepest, v);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, steepest);
    stepHi = std::max(std::max(stepHi, std::max(lanes[0], lanes[1])), std::max(lanes[2], lanes[3]));
#else
    for (int i = 1; i < kQrs; ++i) stepHi = std::max(stepHi, steps[i] = stepAt(i));
#endif
    const double maxSlope = stepHi;
    const double pp = hi - lo;
    const double steep = 0.15 * maxSlope;
    // A float exceeds steep exactly when it exceeds the largest float not above it.
    float steepF = static_cast<float>(steep);
    if (static_cast<double>(steepF) > steep) steepF = std::nextafter(steepF, -HUGE_VALF);
    std::uint64_t steepSteps = 0;
#if defined(__SSE2__)
    static_assert(kQrs % 4 == 0);
    const __m128 limit = _mm_set1_ps(steepF);
    for (int i = 0; i < kQrs; i += 4)
        steepSteps |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(steps + i), limit))) << i;
    steepSteps &= ~std::uint64_t{1};  // steps[0] is no step
#else
    for (int i = 1; i < kQrs; ++i) steepSteps |= static_cast<std::uint64_t>(steps[i] > steepF) << i;
#endif
    const double width =
        steepSteps ? (63 - std::countl_zero(steepSteps)) - std::countr_zero(steepSteps) + 1 : 0;
    if (dominant_.beats == 0) learn(dominant_, qrs, wide, pp, width, maxSlope);
    const double tpp = std::max(kMinPP, dominant_.pp);
    int shift = 0, shift2 = 0;
    double corr = 0, corr2 = 0, corrPrevious = 0;
    if (!secondSumsKnown_) {
        sumsOf(second_.qrs.data(), kQrs, secondSums_[0], secondSums_[1]);
        secondSumsKnown_ = true;
    }
    double qrsSum = 0, qrsSquares = 0;
    qrsCorrelations(qrs.data(), dominant_.qrs.data(), second_.qrs.data(), previousQrs_.data(), kQrs, secondSums_[0],
                    secondSums_[1], previousSums_[0], previousSums_[1], corr, shift, corr2, shift2, corrPrevious, qrsSum,
                    qrsSquares);
    if (second_.beats == 0) corr2 = 0;
    // The wide window against the template's. The QRS's best shift (a sample at most) is under
    // half of the wide window's step of 2 samples: the wide windows are compared as they stand.
    const float* tw = dominant_.wide.data();
    // The template's QRS at the best shift (its ends repeated).
    std::array<float, kQrs> shiftedQrs;
    const float* tq = dominant_.qrs.data();
    if (shift > 0) {
        shiftedQrs[0] = tq[0];
        std::copy(tq, tq + kQrs - 1, shiftedQrs.begin() + 1);
    } else if (shift < 0) {
        std::copy(tq + 1, tq + kQrs, shiftedQrs.begin());
        shiftedQrs[kQrs - 1] = tq[kQrs - 1];
    } else {
        shiftedQrs = dominant_.qrs;
    }
    // In one pass (independent sums side by side, each in its own order): the wide window's
    // correlation, the P wave region's (its first 30 steps), the RMS difference of the QRS and
    // the T wave's area and difference (200 to 400 ms after the peak).
    constexpr int kPTo = 30, kTFrom = 45;  // P wave region: 250 to 90 ms before the peak
    double wa = 0, wb = 0, waa = 0, wbb = 0, wab = 0;
    double pa = 0, pb = 0, paa = 0, pbb = 0, pab = 0;
    double rms = 0, twa = 0, twd = 0;
#if defined(__SSE2__)
    // The float values, products and differences first, four samples at a time, in the pairs
    // the sums take (lane 0, lane 1); then the sums, each pair from memory as two doubles.
    constexpr int kPad = (kWide + 3) / 4 * 4;
    alignas(16) float xy[kPad], e[kQrs];
    alignas(16) float values[2 * kPad], squares[2 * kPad], tPairs[2 * kPad];
    auto put = [](float* to, int k, __m128 lane0, __m128 lane1) {
        _mm_store_ps(to + 2 * k, _mm_unpacklo_ps(lane0, lane1));
        _mm_store_ps(to + 2 * k + 4, _mm_unpackhi_ps(lane0, lane1));
    };
    for (int k = 0; k < kPad; k += 4) {
        const __m128 X = load4(wide.data(), k, kWide), Y = load4(tw, k, kWide);
        put(values, k, X, Y);                              // wa, wb
        put(squares, k, _mm_mul_ps(X, X), _mm_mul_ps(Y, Y));  // waa, wbb
        put(tPairs, k, X, _mm_sub_ps(X, Y));               // twa, twd
        _mm_store_ps(xy + k, _mm_mul_ps(X, Y));             // wab
    }
    static_assert(kQrs % 4 == 0);
    for (int k = 0; k < kQrs; k += 4)
        _mm_store_ps(e + k, _mm_sub_ps(_mm_loadu_ps(qrs.data() + k), _mm_loadu_ps(shiftedQrs.data() + k)));
    auto pairAt = [](const float* from, int k) {
        return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(from + 2 * k))));
    };
    __m128d s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), st = _mm_setzero_pd();
    auto wideStep = [&](int k) {
        s1 = _mm_add_pd(s1, pairAt(values, k));
        s2 = _mm_add_pd(s2, pairAt(squares, k));
        wab += xy[k];
    };
    auto wideSums = [&](double& sa, double& sb, double& saa, double& sbb) {
        double t[2];
        _mm_storeu_pd(t, s1);
        sa = t[0];
        sb = t[1];
        _mm_storeu_pd(t, s2);
        saa = t[0];
        sbb = t[1];
    };
    auto rmsStep = [&](int k) {
        const double ek = e[k];
        rms += ek * ek;
    };
    auto tStep = [&](int k) { st = _mm_add_pd(st, pairAt(tPairs, k)); };
#else
    auto wideStep = [&](int k) {
        const float u = wide[static_cast<std::size_t>(k)], v = tw[k];
        wa += u;
        wb += v;
        waa += u * u;
        wbb += v * v;
        wab += u * v;
    };
    auto wideSums = [&](double& sa, double& sb, double& saa, double& sbb) {
        sa = wa;
        sb = wb;
        saa = waa;
        sbb = wbb;
    };
    auto rmsStep = [&](int k) {
        const double ek = qrs[static_cast<std::size_t>(k)] - shiftedQrs[static_cast<std::size_t>(k)];
        rms += ek * ek;
    };
    auto tStep = [&](int k) {
        twa += wide[static_cast<std::size_t>(k)];
        twd += wide[static_cast<std::size_t>(k)] - tw[k];
    };
#endif
    int i = 0;
    for (; i < kPTo; ++i) {
        wideStep(i);
        rmsStep(i);
    }
    wideSums(pa, pb, paa, pbb);
    pab = wab;
    for (; i < kTFrom; ++i) {
        wideStep(i);
        rmsStep(i);
    }
    for (; i < kQrs; ++i) {
        wideStep(i);
        rmsStep(i);
        tStep(i);
    }
    for (; i < kWide; ++i) {
        wideStep(i);
        tStep(i);
    }
    wideSums(wa, wb, waa, wbb);
#if defined(__SSE2__)
    double tSums[2];
    _mm_storeu_pd(tSums, st);
    twa = tSums[0];
    twd = tSums[1];
#endif
    rms = std::sqrt(rms / kQrs);
    F[kCorrelation] = clampF(corr, -1, 1);
    F[kWideCorrelation] = clampF(correlationOf(wab, wa, wb, waa, wbb, kWide), -1, 1);
    F[kPeakToPeak] = clampF(pp / tpp, 0, 50);
    F[kWidthRatio] = clampF(width / std::max(1.0, dominant_.width), 0, 50);
    F[kSlopeRatio] = clampF(maxSlope / std::max(1.0, dominant_.slope), 0, 50);
    F[kRmsDifference] = clampF(rms / tpp, 0, 50);
    F[kTWave] = clampF(twa / 20 / tpp, -50, 50);
    // The P wave's region: its height and its likeness to the dominant beat's (absent or
    // different before a supraventricular premature beat).
    float pHi, pLo;
    rangeOf(wide.data(), kPTo, pHi, pLo);
    F[kPWave] = clampF((pHi - pLo) / tpp, 0, 50);
    F[kPWaveCorrelation] = clampF(correlationOf(pab, pa, pb, paa, pbb, kPTo), -1, 1);
    F[kTWaveDifference] = clampF(twd / 20 / tpp, -50, 50);
    F[kPreviousCorrelation] = havePrevious_ ? clampF(corrPrevious, -1, 1) : 1.0f;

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
    float tqHi, tqLo;
    rangeOf(dominant_.qrs.data(), kQrs, tqHi, tqLo);
    const double tHi = std::max(0.0, static_cast<double>(tqHi)), tLo = std::min(0.0, static_cast<double>(tqLo));
    F[kPolarity] = ((hi > -lo) == (tHi > -tLo)) ? 1.0f : -1.0f;
    F[kSecondCorrelation] = clampF(corr2, -1, 1);

    // The cluster the beat's shape matches (correlation over the QRS, a sample's shift either way).
    // (Each cluster keeps its shape centred and of unit length: a correlation is one product.)
    static_assert(kQrs % 4 == 0);
    std::array<float, kQrs> qrsCentred;
    const float qrsLength = centred(qrs.data(), kQrs, qrsCentred.data());
    int cluster = -1;
    double clusterCorr = 0, topShare = 0;
    for (int c = 0; c < kClusters; ++c) {
        const Cluster& k = clusters_[static_cast<std::size_t>(c)];
        if (k.beats == 0) continue;
        topShare = std::max(topShare, k.share);
        const double r = qrsLength > 1e-3f ? dot(qrsCentred.data(), k.unit.data(), kQrs) / qrsLength : 0.0;
        if (r > clusterCorr && pp > 0.7 * k.pp && pp < 1.4 * k.pp) {
            clusterCorr = r;
            cluster = c;
        }
    }
    const bool inCluster = cluster >= 0 && clusterCorr >= kClusterMatch;
    const Cluster* matched = inCluster ? &clusters_[static_cast<std::size_t>(cluster)] : nullptr;
    F[kClusterCorrelation] = clampF(clusterCorr, -1, 1);
    F[kClusterShare] = matched ? clampF(matched->share, 0, 1) : 0.0f;
    F[kClusterDominance] = matched && topShare > 0 ? clampF(matched->share / topShare, 0, 1) : 0.0f;
    F[kClusterPrematurity] = matched ? clampF(matched->prematurity, 0, 10) : 0.0f;
    F[kClusterWidth] = matched ? clampF(matched->width / std::max(1.0, dominant_.width), 0, 50) : 0.0f;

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
    double beatV = 0;  // the model's probability of V among the beat classes
    const TreesView& model = options_.model ? *options_.model : beatModel();
    const TreesView* classModel = options_.model ? options_.classModel : &beatClassModel();
    constexpr int kArtefact = static_cast<int>(BeatClass::Artefact);
    if (classModel && (classModel->trees == 0 || classModel->features > kFeatureCount || classModel->classes != kArtefact))
        classModel = nullptr;
    if (model.trees > 0 && model.features <= kFeatureCount && model.classes == kBeatClasses) {
        float sc[kBeatClasses];
        model.scores(F.data(), sc);
        softmax(sc, kBeatClasses);
        const float threshold =
            b.quality == QualityLevel::Good ? options_.artefactThresholdGood : options_.artefactThreshold;
        const bool artefact = (sc[kArtefact] >= threshold && !beatOfPair) || dominated;
        // A kept beat's class: the class model's where there is one (its probabilities scaled to
        // the beat model's share of beats).
        float cs[kBeatClasses];
        if (classModel && !artefact) {
            classModel->scores(F.data(), cs);
            softmax(cs, kArtefact);
            const float beat = 1.0f - sc[kArtefact];
            for (int k = 0; k < kArtefact; ++k) cs[k] *= beat;
            cs[kArtefact] = sc[kArtefact];
        } else {
            std::copy(sc, sc + kBeatClasses, cs);
        }
        // The beat's cluster's view: the probability of V moves towards the mean its beats had
        // (what it gives up goes to N, what it gains comes from every other class alike).
        constexpr int kV = static_cast<int>(BeatClass::V);
        const float beatShare = std::max(1e-6f, 1.0f - cs[kArtefact]);
        beatV = cs[kV] / beatShare;
        const double smoothing = options_.clusterSmoothing;
        if (!artefact && matched && matched->beats >= options_.clusterSmoothingBeats && smoothing > 0) {
            const double pv = (1 - smoothing) * cs[kV] + smoothing * matched->ventricular * beatShare;
            if (pv < cs[kV]) {
                cs[static_cast<int>(BeatClass::N)] += static_cast<float>(cs[kV] - pv);
            } else {
                const double rest = beatShare - cs[kV];
                const double scale = rest > 1e-6 ? (beatShare - pv) / rest : 1.0;
                for (int k = 0; k < kArtefact; ++k)
                    if (k != kV) cs[k] = static_cast<float>(cs[k] * scale);
            }
            cs[kV] = static_cast<float>(pv);
        }
        int best = 0;
        for (int k = 1; k < kArtefact; ++k)
            if (cs[k] > cs[best]) best = k;
        if (!artefact && best == static_cast<int>(BeatClass::V) && F[kCorrelation] >= options_.notVLikeTemplate &&
            F[kPreRRLocal] >= options_.notVOnTime) {
            best = static_cast<int>(BeatClass::N);
            if (cs[static_cast<int>(BeatClass::Q)] > cs[best]) best = static_cast<int>(BeatClass::Q);
        }
        // No beat is S in a rhythm irregular as in AF (for a dropped detection as well: the rhythm
        // guard may take it back with this class).
        if (best == static_cast<int>(BeatClass::S) && options_.afIrregularity > 0 && irregularRhythm()) {
            best = static_cast<int>(BeatClass::N);
            for (int k = 2; k < kArtefact; ++k)
                if (cs[k] > cs[best]) best = k;
        }
        b.beatClass = static_cast<BeatClass>(best);
        b.artefact = dominated ? 1.0f : sc[kArtefact];
        if (artefact) best = kArtefact;
        b.cls = static_cast<BeatClass>(best);
        b.confidence = cs[best];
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
        previousSums_[0] = qrsSum;
        previousSums_[1] = qrsSquares;
        havePrevious_ = true;
        // The clusters: every share decays, the matched one gains (or the least frequent is
        // replaced by a new one).
        int join = inCluster ? cluster : -1;
        if (join < 0) {
            join = 0;
            for (int c = 1; c < kClusters; ++c)
                if (clusters_[static_cast<std::size_t>(c)].share < clusters_[static_cast<std::size_t>(join)].share) join = c;
            clusters_[static_cast<std::size_t>(join)] = Cluster{};
        }
        for (auto& k : clusters_) k.share -= k.share / 64.0;
        Cluster& k = clusters_[static_cast<std::size_t>(join)];
        const double a = 1.0 / std::min(k.beats + 1, 16);
        for (int i = 0; i < kQrs; ++i)
            k.qrs[static_cast<std::size_t>(i)] += static_cast<float>(a * (qrs[static_cast<std::size_t>(i)] - k.qrs[static_cast<std::size_t>(i)]));
        const float length = centred(k.qrs.data(), kQrs, k.unit.data());
        for (float& v : k.unit) v = length > 1e-3f ? v / length : 0.0f;
        k.pp += a * (pp - k.pp);
        k.width += a * (width - k.width);
        k.share += 1.0 / 64.0;
        k.prematurity += (std::min(2.0, pre / local) - k.prematurity) / std::min(k.beats + 1, 32);
        k.ventricular += (beatV - k.ventricular) / std::min(k.beats + 1, 32);
        ++k.beats;
        // The dominant template follows the beats like it; a run of other beats alike takes over.
        const bool like = corr >= 0.85 && pp > 0.6 * tpp && pp < 1.6 * tpp;
        dominantHits_ += ((like ? 1.0 : 0.0) - dominantHits_) / 32.0;
        if (like) {
            learn(dominant_, qrs, wide, pp, width, maxSlope);
        } else if (second_.beats > 0 && corr2 >= 0.85) {
            learn(second_, qrs, wide, pp, width, maxSlope);
            secondSumsKnown_ = false;
        } else {
            second_ = Template{};
            learn(second_, qrs, wide, pp, width, maxSlope);
            secondSumsKnown_ = false;
        }
        if (dominantHits_ < 0.3 && second_.beats >= 8) {
            std::swap(dominant_, second_);
            second_ = Template{};
            secondSumsKnown_ = false;
            dominantHits_ = 0.5;
        }
    }
    guard_.push(b);
}

}  // namespace zq::clinical
