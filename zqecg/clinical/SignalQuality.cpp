#include "zqecg/clinical/SignalQuality.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zq::clinical {

const char* qualityName(QualityLevel level) {
    switch (level) {
        case QualityLevel::Good: return "good";
        case QualityLevel::Noisy: return "noisy";
        case QualityLevel::Unreadable: return "unreadable";
    }
    return "unreadable";
}

QualityLevel classify(const SecondQuality& q, const QualityThresholds& t) {
    if (q.leadsOff || q.flat || q.saturated >= t.saturatedUnreadable) return QualityLevel::Unreadable;
    const bool k = q.kSQI < t.kSqiGood;
    const bool p = q.pSQI < t.pSqiLow || q.pSQI > t.pSqiHigh;
    const bool bas = q.basSQI < t.basSqiGood;
    const bool b = q.bSQI < t.bSqiGood;
    const int failing = int{b} + int{k} + int{p} + int{bas};
    if (failing >= 3 || (q.bSQI < t.bSqiUnreadable && failing >= 2)) return QualityLevel::Unreadable;
    if (failing > 0 || q.saturated >= t.saturatedNoisy) return QualityLevel::Noisy;
    return QualityLevel::Good;
}

void QualityTally::add(QualityLevel level) {
    if (level == QualityLevel::Good) ++good;
    else if (level == QualityLevel::Noisy) ++noisy;
    else ++unreadable;
}

double QualityTally::coverage() const {
    const auto n = seconds();
    return n ? static_cast<double>(good + noisy) / static_cast<double>(n) : 1.0;
}

QualityTally& QualityTally::operator+=(const QualityTally& o) {
    good += o.good;
    noisy += o.noisy;
    unreadable += o.unreadable;
    return *this;
}

SignalQuality::SignalQuality(const QualityThresholds& thresholds)
    : t_(thresholds),
      high5a_(Biquad::highPass(5.0, kRate / 2.0)),
      high5b_(Biquad::highPass(5.0, kRate / 2.0)),
      low15a_(Biquad::lowPass(15.0, kRate / 2.0)),
      low15b_(Biquad::lowPass(15.0, kRate / 2.0)),
      low1a_(Biquad::lowPass(1.0, kRate / 10.0)),
      low1b_(Biquad::lowPass(1.0, kRate / 10.0)) {}

void SignalQuality::push(std::int64_t index, int converter, double f,
                         const std::function<void(const SecondQuality&)>& done) {
    push(index, std::span<const int>(&converter, 1), std::span<const double>(&f, 1), done);
}

void SignalQuality::push(std::int64_t first, std::span<const int> xs, std::span<const double> fs,
                         const std::function<void(const SecondQuality&)>& done) {
    run<false>(first, xs, fs, nullptr, nullptr, 0, done);
}

void SignalQuality::push(std::int64_t first, std::span<const int> xs, Biquad& baseline, float* ring, std::size_t mask,
                         const std::function<void(const SecondQuality&)>& done) {
    run<true>(first, xs, {}, &baseline, ring, mask, done);
}

namespace {
// Samples j of x[0..n) at v with the one before also at v (the one before x[0] is `before`).
int repeats(const int* x, std::size_t n, int v, int before) {
    int count = n > 0 && x[0] == v && before == v;
    std::size_t j = 1;
#if defined(__SSE2__)
    // Four at a time: each equality is -1 or 0, their AND taken from the count.
    const __m128i value = _mm_set1_epi32(v);
    __m128i counts = _mm_setzero_si128();
    for (; j + 4 <= n; j += 4) {
        const __m128i here = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j)), value);
        const __m128i before4 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j - 1)), value);
        counts = _mm_sub_epi32(counts, _mm_and_si128(here, before4));
    }
    alignas(16) int lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counts);
    count += lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; j < n; ++j) count += static_cast<int>(x[j] == v) & static_cast<int>(x[j - 1] == v);
    return count;
}

// The largest and smallest of x[0..n) (n >= 1) and the sum of their squares (exact).
std::int64_t extremesAndSquares(const int* x, std::size_t n, int& hi, int& lo) {
    std::size_t j = 0;
    std::int64_t squares = 0;
    int h = x[0], l = x[0];
#if defined(__SSE2__)
    // Eight at a time as 16-bit values (saturated where they do not fit): their extremes, and
    // the squares of pairs summed in 32 bits, then in 64. Where an extreme reaches the 16-bit
    // limits a value may have been saturated: then all of them again, one by one.
    if (n >= 8) {
        __m128i vh = _mm_set1_epi16(-32768), vl = _mm_set1_epi16(32767);
        __m128i sum = _mm_setzero_si128();
        const __m128i zero = _mm_setzero_si128();
        for (; j + 8 <= n; j += 8) {
            const __m128i v = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j + 4)));
            vh = _mm_max_epi16(vh, v);
            vl = _mm_min_epi16(vl, v);
            const __m128i sq = _mm_madd_epi16(v, v);  // below 2^31 unless a value was saturated
            sum = _mm_add_epi64(sum, _mm_add_epi64(_mm_unpacklo_epi32(sq, zero), _mm_unpackhi_epi32(sq, zero)));
        }
        alignas(16) std::int16_t th[8], tl[8];
        alignas(16) std::int64_t ts[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(th), vh);
        _mm_store_si128(reinterpret_cast<__m128i*>(tl), vl);
        _mm_store_si128(reinterpret_cast<__m128i*>(ts), sum);
        int bh = th[0], bl = tl[0];
        for (int k = 1; k < 8; ++k) {
            bh = std::max(bh, static_cast<int>(th[k]));
            bl = std::min(bl, static_cast<int>(tl[k]));
        }
        if (bh < 32767 && bl > -32768) {
            h = std::max(h, bh);
            l = std::min(l, bl);
            squares = ts[0] + ts[1];
        } else {
            j = 0;
        }
    }
#endif
    for (; j < n; ++j) {
        squares += static_cast<std::int64_t>(x[j]) * x[j];
        h = std::max(h, x[j]);
        l = std::min(l, x[j]);
    }
    hi = h;
    lo = l;
    return squares;
}
}  // namespace

void SignalQuality::bandFilters(const double* x, int n, double* wide, double* band, double& wideSum, double& bandSum) {
    // The filters are a chain (each one's output the next one's input); stage k works on pair
    // t - 2k while stage 0 works on pair t, so that the four steps of a time are independent
    // (and each takes its input from two steps back, which keeps the chain of one step to the
    // next short): two by two in vector registers where there are (the same operations on each
    // lane as one filter alone, so the same results bit for bit), with the first and last pairs
    // of the block one filter at a time. wide (the second's output) may be x.
    // The histories in local variables (s0..s3), so that the steps one at a time keep them in
    // registers.
    Stage s0 = bandStages_[0], s1 = bandStages_[1], s2 = bandStages_[2], s3 = bandStages_[3];
    auto step = [](const Biquad& filter, Stage& st, double in) {
        const double y = filter.next(in, st.x1, st.x2, st.y1, st.y2);
        st.x2 = st.x1;
        st.x1 = in;
        st.y2 = st.y1;
        st.y1 = y;
        return y;
    };
    auto save = [&] {
        bandStages_[0] = s0;
        bandStages_[1] = s1;
        bandStages_[2] = s2;
        bandStages_[3] = s3;
    };
    int t = 0;
#if defined(__SSE2__)
    if (n >= 7) {
        double a[kRate / 2 + 1], c[kRate / 2 + 1];
        // Stage 0 on pairs 0..5, stage 1 on 0..3, stage 2 on 0..1: then all four are due together.
        for (int i = 0; i < 6; ++i) a[i] = step(high5a_, s0, x[i]);
        for (int i = 0; i < 4; ++i) wide[i] = step(high5b_, s1, a[i]);
        for (int i = 0; i < 4; ++i) wideSum += wide[i] * wide[i];
        for (int i = 0; i < 2; ++i) c[i] = step(low15a_, s2, wide[i]);
        double k0[5], k1[5], k2[5], k3[5];
        high5a_.coefficients(k0);
        high5b_.coefficients(k1);
        low15a_.coefficients(k2);
        low15b_.coefficients(k3);
        const __m128d b0AB = _mm_setr_pd(k0[0], k1[0]), b1AB = _mm_setr_pd(k0[1], k1[1]), b2AB = _mm_setr_pd(k0[2], k1[2]),
                      a1AB = _mm_setr_pd(k0[3], k1[3]), a2AB = _mm_setr_pd(k0[4], k1[4]);
        const __m128d b0CD = _mm_setr_pd(k2[0], k3[0]), b1CD = _mm_setr_pd(k2[1], k3[1]), b2CD = _mm_setr_pd(k2[2], k3[2]),
                      a1CD = _mm_setr_pd(k2[3], k3[3]), a2CD = _mm_setr_pd(k2[4], k3[4]);
        __m128d x1AB = _mm_setr_pd(s0.x1, s1.x1), x2AB = _mm_setr_pd(s0.x2, s1.x2), y1AB = _mm_setr_pd(s0.y1, s1.y1),
                y2AB = _mm_setr_pd(s0.y2, s1.y2);
        __m128d x1CD = _mm_setr_pd(s2.x1, s3.x1), x2CD = _mm_setr_pd(s2.x2, s3.x2), y1CD = _mm_setr_pd(s2.y1, s3.y1),
                y2CD = _mm_setr_pd(s2.y2, s3.y2);
        // One step at time t: the new input and output go to the older history's registers
        // (x2, y2), so that two steps with the roles swapped need no moves. Stage 0's and stage
        // 2's outputs are kept only for the last pairs, from the histories after the loop.
        // The sums of squares of both outputs, in their order (wide's from its fifth pair).
        __m128d sums = _mm_setr_pd(wideSum, bandSum);
        auto stepAt = [&](int at, __m128d& x1AB_, __m128d& x2AB_, __m128d& y1AB_, __m128d& y2AB_, __m128d& x1CD_,
                          __m128d& x2CD_, __m128d& y1CD_, __m128d& y2CD_) {
            // Inputs: pair t and stage 0's output of two steps back; stages 1's and 2's of two
            // steps back.
            const __m128d inAB = _mm_unpacklo_pd(_mm_load_sd(x + at), y2AB_);
            const __m128d inCD = _mm_shuffle_pd(y2AB_, y2CD_, 1);
            const __m128d yAB = _mm_sub_pd(
                _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(b0AB, inAB), _mm_mul_pd(b1AB, x1AB_)), _mm_mul_pd(b2AB, x2AB_)),
                           _mm_mul_pd(a2AB, y2AB_)),
                _mm_mul_pd(a1AB, y1AB_));
            const __m128d yCD = _mm_sub_pd(
                _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(b0CD, inCD), _mm_mul_pd(b1CD, x1CD_)), _mm_mul_pd(b2CD, x2CD_)),
                           _mm_mul_pd(a2CD, y2CD_)),
                _mm_mul_pd(a1CD, y1CD_));
            x2AB_ = inAB;
            y2AB_ = yAB;
            x2CD_ = inCD;
            y2CD_ = yCD;
            _mm_storeh_pd(wide + at - 2, yAB);
            _mm_storeh_pd(band + at - 6, yCD);
            const __m128d out = _mm_unpackhi_pd(yAB, yCD);  // wide[at - 2], band[at - 6]
            sums = _mm_add_pd(sums, _mm_mul_pd(out, out));
        };
        for (t = 6; t + 1 < n; t += 2) {
            stepAt(t, x1AB, x2AB, y1AB, y2AB, x1CD, x2CD, y1CD, y2CD);
            stepAt(t + 1, x2AB, x1AB, y2AB, y1AB, x2CD, x1CD, y2CD, y1CD);
        }
        if (t < n) {
            stepAt(t, x1AB, x2AB, y1AB, y2AB, x1CD, x2CD, y1CD, y2CD);
            std::swap(x1AB, x2AB);
            std::swap(y1AB, y2AB);
            std::swap(x1CD, x2CD);
            std::swap(y1CD, y2CD);
            ++t;
        }
        _mm_storel_pd(a + n - 2, y2AB);
        _mm_storel_pd(a + n - 1, y1AB);
        _mm_storel_pd(c + n - 6, y2CD);
        _mm_storel_pd(c + n - 5, y1CD);
        double v[2];
        _mm_storeu_pd(v, x1AB), s0.x1 = v[0], s1.x1 = v[1];
        _mm_storeu_pd(v, x2AB), s0.x2 = v[0], s1.x2 = v[1];
        _mm_storeu_pd(v, y1AB), s0.y1 = v[0], s1.y1 = v[1];
        _mm_storeu_pd(v, y2AB), s0.y2 = v[0], s1.y2 = v[1];
        _mm_storeu_pd(v, x1CD), s2.x1 = v[0], s3.x1 = v[1];
        _mm_storeu_pd(v, x2CD), s2.x2 = v[0], s3.x2 = v[1];
        _mm_storeu_pd(v, y1CD), s2.y1 = v[0], s3.y1 = v[1];
        _mm_storeu_pd(v, y2CD), s2.y2 = v[0], s3.y2 = v[1];
        // The last pairs of stages 1 to 3.
        for (int i = n - 2; i < n; ++i) wide[i] = step(high5b_, s1, a[i]);
        for (int i = n - 4; i < n; ++i) c[i] = step(low15a_, s2, wide[i]);
        for (int i = n - 6; i < n; ++i) band[i] = step(low15b_, s3, c[i]);
        wideSum = _mm_cvtsd_f64(sums);
        bandSum = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
        for (int i = n - 2; i < n; ++i) wideSum += wide[i] * wide[i];
        for (int i = n - 6; i < n; ++i) bandSum += band[i] * band[i];
        save();
        return;
    }
#endif
    for (; t < n; ++t) {
        const double av = step(high5a_, s0, x[t]);
        const double bv = step(high5b_, s1, av);
        wide[t] = bv;
        band[t] = step(low15b_, s3, step(low15a_, s2, bv));
        wideSum += wide[t] * wide[t];
        bandSum += band[t] * band[t];
    }
    save();
}

template <bool kFiltered>
void SignalQuality::run(std::int64_t first, std::span<const int> xs, std::span<const double> fs, Biquad* baseline,
                        float* ring, std::size_t mask, const std::function<void(const SecondQuality&)>& done) {
    // Reports due up to this second (deferred when kFiltered), -1: none.
    std::int64_t due = -1;
    auto reportDue = [&] {
        while (reported_ + kLookahead <= due) report(reported_++, done);
        due = -1;
    };
    std::size_t i = 0;
    while (i < xs.size()) {
        const std::int64_t index0 = first + static_cast<std::int64_t>(i);
        if (index0 == 0) {
            low1a_.settle(xs[0]);
            low1b_.settle(xs[0]);
        }
        const std::int64_t s = second_;
        Acc& a = acc_[static_cast<std::size_t>(s & (kSeconds - 1))];
        if (a.second != s) {
            a = Acc{};
            a.second = s;
            a.minX = a.maxX = a.last = xs[i];
        }
        // The samples of this block within the current second, in four passes over them: the
        // signal (the baseline filter, latency-bound), its moments and pair means, the
        // converter's extremes and sum of squares, and its 10-sample means. The converter's sums
        // are of integers: exact in 64 bits, and so in a double as well, in any order.
        const std::size_t n = std::min<std::size_t>(xs.size() - i, static_cast<std::size_t>(kRate - phase_));
        const int* x = xs.data() + i;
        const double* f;
        double filtered[kRate];
        if constexpr (kFiltered) {
            // Into the ring as floats, in place where the block does not wrap around it.
            const std::size_t at = static_cast<std::size_t>(index0) & mask;
            if (at + n <= mask + 1) {
                baseline->run(
                    n, [&](std::size_t j) { return static_cast<double>(x[j]); },
                    [&](std::size_t j, double y) { filtered[j] = y; });
                float* r = ring + at;
                std::size_t j = 0;
#if defined(__SSE2__)
                // Four at a time, each rounded to float as one by one.
                for (; j + 4 <= n; j += 4)
                    _mm_storeu_ps(r + j, _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(filtered + j)),
                                                       _mm_cvtpd_ps(_mm_loadu_pd(filtered + j + 2))));
#endif
                for (; j < n; ++j) r[j] = static_cast<float>(filtered[j]);
            } else {
                baseline->run(
                    n, [&](std::size_t j) { return static_cast<double>(x[j]); },
                    [&](std::size_t j, double y) {
                        filtered[j] = y;
                        ring[(at + j) & mask] = static_cast<float>(y);
                    });
            }
            f = filtered;
        } else {
            f = fs.data() + i;
        }
        // The bands and the second detector run at 100 Hz on the means of sample pairs (an odd
        // index ends a pair); the pair mean and the 200 Hz record's own band keep the upper band
        // to about 40 Hz.
        double s1 = 0, s2 = 0, s3 = 0, s4 = 0, qrs = 0, wide = 0;
        double pairs[kRate / 2 + 1];
        const std::int64_t firstPair = index0 >> 1;  // the pair of the first odd index
        int np = 0;
        {
            auto moments = [&](double v) {
                const double v2 = v * v;
                s1 += v;
                s2 += v2;
                s3 += v2 * v;
                s4 += v2 * v2;
            };
            std::size_t j = 0;
            if (n > 0 && (index0 & 1)) {  // the second sample of a pair begun before
                moments(f[0]);
                pairs[np++] = 0.5 * (previousF_ + f[0]);
                j = 1;
            }
            for (; j + 1 < n; j += 2) {
                moments(f[j]);
                moments(f[j + 1]);
                pairs[np++] = 0.5 * (f[j] + f[j + 1]);
            }
            if (j < n) {  // the first of a pair that ends later
                moments(f[j]);
                previousF_ = f[j];
            }
        }
        int hi, lo;
        const std::int64_t x2 = extremesAndSquares(x, n, hi, lo);
        // Below 1 Hz: fourth order on 10-sample means (20 Hz), weighted back to the count. The
        // block's sum from the same pieces.
        std::int64_t x1 = 0;
        {
            Biquad l1a = low1a_, l1b = low1b_;
            double l1 = a.l1, l2 = a.l2, nl = a.nl;
            std::int64_t decimated = decimated_;
            int tenth = tenth_;
            // Ten values within +-2^27 sum exactly in 32 bits.
            const bool small = hi < (1 << 27) && lo > -(1 << 27);
            for (std::size_t j = 0; j < n;) {
                const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(10 - tenth), n - j);
                std::int64_t piece = 0;
                if (take == 10 && small) {
                    const int* y = x + j;
#if defined(__SSE2__)
                    __m128i v = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 4)));
                    v = _mm_add_epi32(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + 8)));
                    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
                    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
                    piece = _mm_cvtsi128_si32(v);
#else
                    piece = ((y[0] + y[1]) + (y[2] + y[3])) + ((y[4] + y[5]) + (y[6] + y[7])) + (y[8] + y[9]);
#endif
                } else {
                    for (std::size_t k = 0; k < take; ++k) piece += x[j + k];
                }
                x1 += piece;
                decimated += piece;
                j += take;
                tenth += static_cast<int>(take);
                if (tenth == 10) {
                    tenth = 0;
                    const double l = l1b(l1a(static_cast<double>(decimated) / 10.0));
                    decimated = 0;
                    l1 += 10 * l;
                    l2 += 10 * l * l;
                    nl += 10;
                }
            }
            low1a_ = l1a;
            low1b_ = l1b;
            a.l1 = l1;
            a.l2 = l2;
            a.nl = nl;
            decimated_ = decimated;
            tenth_ = tenth;
        }
        // Plateaus at the second's running extremes (a clipped signal), the converter's limits.
        // The block's extremes (hi, lo) first; only where they reach the second's running
        // extremes or a limit are the samples looked at one by one.
        if (hi > a.maxX) {
            // A new maximum: the run counts from the first sample at it.
            const std::size_t f = static_cast<std::size_t>(std::find(x, x + n, hi) - x);
            a.maxX = hi;
            a.maxRun = repeats(x + f, n - f, hi, hi) - 1;
        } else if (hi == a.maxX) {
            a.maxRun += repeats(x, n, hi, a.last);
        }
        if (lo < a.minX) {
            const std::size_t f = static_cast<std::size_t>(std::find(x, x + n, lo) - x);
            a.minX = lo;
            a.minRun = repeats(x + f, n - f, lo, lo) - 1;
        } else if (lo == a.minX) {
            a.minRun += repeats(x, n, lo, a.last);
        }
        if (lo <= t_.converterMin || hi >= t_.converterMax)
            for (std::size_t j = 0; j < n; ++j) a.rails += x[j] <= t_.converterMin || x[j] >= t_.converterMax;
        a.last = x[n - 1];
        // Fourth-order bands: above 5 Hz (the whole band), and 5-15 Hz (the QRS).
        double band[kRate / 2 + 1];
        bandFilters(pairs, np, pairs, band, wide, qrs);
        std::int64_t found[kRate / 2 + 1];
        const int nf = detector_.push(firstPair, std::span<const double>(band, static_cast<std::size_t>(np)), found);
        for (int k = 0; k < nf; ++k) detected_[static_cast<std::size_t>(detectedCount_++ & (kBeats - 1))] = 2 * found[k];
        a.n += static_cast<double>(n);
        a.s1 += s1;
        a.s2 += s2;
        a.s3 += s3;
        a.s4 += s4;
        a.qrs += qrs;
        a.wide += wide;
        a.x1 += static_cast<double>(x1);
        a.x2 += static_cast<double>(x2);
        i += n;
        samples_ = first + static_cast<std::int64_t>(i);
        phase_ += static_cast<int>(n);
        // Second s is complete: report the one `kLookahead` before it.
        if (phase_ == kRate) {
            phase_ = 0;
            ++second_;
            if constexpr (kFiltered) reportDue();
            due = s;
            if constexpr (!kFiltered) reportDue();
        }
    }
    reportDue();
}

void SignalQuality::addEngineBeat(std::int64_t r) {
    engine_[static_cast<std::size_t>(engineCount_++ & (kBeats - 1))] = r;
}

void SignalQuality::finish(const std::function<void(const SecondQuality&)>& done) {
    const std::int64_t seconds = samples_ / kRate;  // whole seconds only
    while (reported_ < seconds) report(reported_++, done);
}

int SignalQuality::detectorDistance(std::int64_t r, int tolerance) const {
    int best = -1;
    const std::int64_t n = std::min<std::int64_t>(detectedCount_, kBeats);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t p = detected_[static_cast<std::size_t>((detectedCount_ - 1 - i) & (kBeats - 1))];
        const std::int64_t d = p > r ? p - r : r - p;
        if (d <= tolerance && (best < 0 || d < best)) best = static_cast<int>(d);
        if (p < r - tolerance) break;
    }
    return best;
}

std::int64_t SignalQuality::lastDetectorBeat() const {
    return detectedCount_ ? detected_[static_cast<std::size_t>((detectedCount_ - 1) & (kBeats - 1))] : -1;
}

double SignalQuality::agreement(std::int64_t from, std::int64_t to) const {
    // Both rings hold positions in time order; walk the part in [from, to).
    auto collect = [&](const std::array<std::int64_t, kBeats>& ring, std::int64_t count, std::int64_t* out) {
        // From the newest back to the first before `from`, then in time order.
        const std::int64_t first = std::max<std::int64_t>(0, count - kBeats);
        std::int64_t i = count;
        while (i > first && ring[static_cast<std::size_t>((i - 1) & (kBeats - 1))] >= from) --i;
        int n = 0;
        for (; i < count; ++i) {
            const std::int64_t p = ring[static_cast<std::size_t>(i & (kBeats - 1))];
            if (p < to) out[n++] = p;
        }
        return n;
    };
    std::int64_t e[kBeats], d[kBeats];
    const int ne = collect(engine_, engineCount_, e), nd = collect(detected_, detectedCount_, d);
    if (ne + nd == 0) return 0.0;
    int matched = 0, j = 0;
    constexpr std::int64_t tol = 30;  // 150 ms
    for (int i = 0; i < ne; ++i) {
        while (j < nd && d[j] < e[i] - tol) ++j;
        if (j < nd && d[j] <= e[i] + tol) {
            ++matched;
            ++j;
        }
    }
    return static_cast<double>(matched) / static_cast<double>(ne + nd - matched);
}

void SignalQuality::report(std::int64_t s, const std::function<void(const SecondQuality&)>& done) {
    SecondQuality q;
    q.second = s;
    Acc sum{};
    for (std::int64_t k = s - 2; k <= s + 2; ++k) {
        if (k < 0) continue;
        const Acc& a = acc_[static_cast<std::size_t>(k & (kSeconds - 1))];
        if (a.second != k) continue;
        sum.n += a.n;
        sum.s1 += a.s1;
        sum.s2 += a.s2;
        sum.s3 += a.s3;
        sum.s4 += a.s4;
        sum.qrs += a.qrs;
        sum.wide += a.wide;
        sum.x1 += a.x1;
        sum.x2 += a.x2;
        sum.l1 += a.l1;
        sum.l2 += a.l2;
        sum.nl += a.nl;
    }
    if (sum.n > 0) {
        const double m = sum.s1 / sum.n, e2 = sum.s2 / sum.n, e3 = sum.s3 / sum.n, e4 = sum.s4 / sum.n;
        const double var = e2 - m * m;
        const double m4 = e4 - 4 * m * e3 + 6 * m * m * e2 - 3 * m * m * m * m;
        q.kSQI = var > 1e-9 ? static_cast<float>(m4 / (var * var)) : 0.0f;
        q.pSQI = sum.wide > 0 ? static_cast<float>(sum.qrs / sum.wide) : 0.0f;
        const double vx = sum.x2 / sum.n - (sum.x1 / sum.n) * (sum.x1 / sum.n);
        const double vl = sum.nl > 0 ? sum.l2 / sum.nl - (sum.l1 / sum.nl) * (sum.l1 / sum.nl) : 0.0;
        q.basSQI = vx > 1e-9 ? static_cast<float>(1.0 - std::min(1.0, std::max(0.0, vl) / vx)) : 0.0f;
    }
    q.bSQI = static_cast<float>(agreement((s - 4) * kRate, (s + 6) * kRate));
    const Acc& a = acc_[static_cast<std::size_t>(s & (kSeconds - 1))];
    if (a.second == s && a.n > 0) {
        const double pp = a.maxX - a.minX;
        q.flat = pp < t_.flatMillivolts * kConverterPerMillivolt;
        q.leadsOff = a.rails >= t_.leadsOffShare * a.n;
        const double stuck = q.flat ? 0.0 : a.maxRun + a.minRun;
        q.saturated = static_cast<float>(std::max(stuck, static_cast<double>(a.rails)) / a.n);
    }
    q.level = classify(q, t_);
    done(q);
}

}  // namespace zq::clinical
