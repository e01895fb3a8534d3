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
    : t_(thresholds), low1a_(Biquad::lowPass(1.0, kRate / 10.0)), low1b_(Biquad::lowPass(1.0, kRate / 10.0)) {
    const Biquad stages[4] = {Biquad::highPass(5.0, kRate / 2.0), Biquad::highPass(5.0, kRate / 2.0),
                              Biquad::lowPass(15.0, kRate / 2.0), Biquad::lowPass(15.0, kRate / 2.0)};
    for (int k = 0; k < 4; ++k) {
        double c[5];
        stages[k].coefficients(c);
        for (int i = 0; i < 5; ++i) bandCoefficients_[i][k] = static_cast<float>(c[i]);
    }
}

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

void SignalQuality::bands(std::int64_t first, const float* x, int n, bool last) {
    // The filters are a chain (each one's output the next one's input), one per lane: lane k
    // works on pair t - k while lane 0 works on pair t, so that the four steps of a time are one
    // vector step (the same float operations on each lane, whatever the block sizes); lane k's
    // output is k pairs late, the chain running on across blocks. out[t][k]: lane k's output at
    // step t, for pair first + t - k.
    BandLanes& st = bandLanes_;
    const auto& c = bandCoefficients_;
    alignas(16) float out[kRate / 2 + 4][4];
    alignas(16) float sums[4] = {0, 0, 0, 0};  // of the steps from the fourth: pairs from `first`
#if defined(__SSE2__)
    {
        const __m128 b0 = _mm_load_ps(c[0]), b1 = _mm_load_ps(c[1]), b2 = _mm_load_ps(c[2]), a1 = _mm_load_ps(c[3]),
                     a2 = _mm_load_ps(c[4]);
        __m128 x1 = _mm_load_ps(st.x1), x2 = _mm_load_ps(st.x2), y1 = _mm_load_ps(st.y1), y2 = _mm_load_ps(st.y2);
        __m128 squares = _mm_setzero_ps();
        // One step: the input of lane 0 from x, of the others from the lane below's last output;
        // the newest input and output replace the older ones (x2r, y2r), renamed by the caller.
        auto step = [&](int t, __m128 x1r, __m128& x2r, __m128 y1r, __m128& y2r) {
            const __m128 in = _mm_move_ss(_mm_shuffle_ps(y1r, y1r, _MM_SHUFFLE(2, 1, 0, 0)), _mm_load_ss(x + t));
            const __m128 y = _mm_sub_ps(
                _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, in), _mm_mul_ps(b1, x1r)), _mm_mul_ps(b2, x2r)),
                           _mm_mul_ps(a2, y2r)),
                _mm_mul_ps(a1, y1r));
            _mm_store_ps(out[t], y);
            x2r = in;
            y2r = y;
            return y;
        };
        // The first three steps (their squares one by one below), then the others two by two.
        int t = 0;
        for (; t < std::min(n, 3); ++t) {
            step(t, x1, x2, y1, y2);
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        for (; t + 1 < n; t += 2) {
            const __m128 ya = step(t, x1, x2, y1, y2);  // x2, y2 now the newest
            const __m128 yb = step(t + 1, x2, x1, y2, y1);  // x1, y1 again
            squares = _mm_add_ps(squares, _mm_add_ps(_mm_mul_ps(ya, ya), _mm_mul_ps(yb, yb)));
        }
        if (t < n) {
            const __m128 ya = step(t, x1, x2, y1, y2);
            squares = _mm_add_ps(squares, _mm_mul_ps(ya, ya));
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        _mm_store_ps(st.x1, x1);
        _mm_store_ps(st.x2, x2);
        _mm_store_ps(st.y1, y1);
        _mm_store_ps(st.y2, y2);
        _mm_store_ps(sums, squares);
    }
#else
    for (int t = 0; t < n; ++t) {
        const float in[4] = {x[t], st.y1[0], st.y1[1], st.y1[2]};
        for (int k = 0; k < 4; ++k) {
            const float y = (c[0][k] * in[k] + c[1][k] * st.x1[k] + c[2][k] * st.x2[k] - c[4][k] * st.y2[k]) - c[3][k] * st.y1[k];
            st.x2[k] = st.x1[k];
            st.x1[k] = in[k];
            st.y2[k] = st.y1[k];
            st.y1[k] = y;
            out[t][k] = y;
            if (t >= 3) sums[k] += y * y;
        }
    }
#endif
    // The squares of the whole band (lane 1) and the QRS band (lane 3) to the seconds of their
    // pairs: those of the first three steps one by one (their pairs may be in the second before,
    // or before the first pair; for the last pairs, lane 1's from `first` are past the end).
    const std::int64_t second = first / (kRate / 2), start = second * (kRate / 2);  // of pair `first`
    double wide[2] = {sums[1], 0}, qrs[2] = {sums[3], 0};  // this second, the one before
    for (int t = 0; t < std::min(n, 3); ++t) {
        const std::int64_t p1 = first + t - 1, p3 = first + t - 3;
        if (p1 >= 0 && !(last && p1 >= first)) wide[p1 < start] += static_cast<double>(out[t][1] * out[t][1]);
        if (p3 >= 0) qrs[p3 < start] += static_cast<double>(out[t][3] * out[t][3]);
    }
    for (int k = 0; k < 2; ++k) {
        Acc& a = acc_[static_cast<std::size_t>((second - k) & (kSeconds - 1))];
        if (a.second != second - k) continue;
        a.wide += wide[k];
        a.qrs += qrs[k];
    }
    // The QRS band to the detector (from pair 0), as doubles.
    double band[kRate / 2 + 4];
    int t = 0;
#if defined(__SSE2__)
    for (; t + 2 <= n; t += 2) {
        const __m128 two = _mm_unpackhi_ps(_mm_load_ps(out[t]), _mm_load_ps(out[t + 1]));  // lanes 2, 3 of each
        _mm_storeu_pd(band + t, _mm_cvtps_pd(_mm_movehl_ps(two, two)));
    }
#endif
    for (; t < n; ++t) band[t] = out[t][3];
    const int from = static_cast<int>(std::clamp<std::int64_t>(3 - first, 0, n));
    std::int64_t found[kRate / 2 + 4];
    const int nf = detector_.push(first + from - 3, std::span<const double>(band + from, static_cast<std::size_t>(n - from)), found);
    for (int k = 0; k < nf; ++k) detected_[static_cast<std::size_t>(detectedCount_++ & (kBeats - 1))] = 2 * found[k];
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
        // The signal as floats (the ring's values) in fv: the moments, the pair means and the
        // bands are taken from them, in float.
        const float* fv;
        alignas(16) float floats[kRate];
        if constexpr (kFiltered) {
            // Into the ring as floats, in place where the block does not wrap around it.
            double filtered[kRate];
            baseline->filter(x, n, filtered);
            const std::size_t at = static_cast<std::size_t>(index0) & mask;
            const bool whole = at + n <= mask + 1;
            float* r = whole ? ring + at : floats;
            std::size_t j = 0;
#if defined(__SSE2__)
            // Four at a time, each rounded to float as one by one.
            for (; j + 4 <= n; j += 4)
                _mm_storeu_ps(r + j, _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(filtered + j)),
                                                   _mm_cvtpd_ps(_mm_loadu_pd(filtered + j + 2))));
#endif
            for (; j < n; ++j) r[j] = static_cast<float>(filtered[j]);
            if (!whole)
                for (j = 0; j < n; ++j) ring[(at + j) & mask] = floats[j];
            fv = r;
        } else {
            for (std::size_t j = 0; j < n; ++j) floats[j] = static_cast<float>(fs[i + j]);
            fv = floats;
        }
        // The bands and the second detector run at 100 Hz on the means of sample pairs (an odd
        // index ends a pair); the pair mean and the 200 Hz record's own band keep the upper band
        // to about 40 Hz. The moments summed in float over the block (four sums, one per lane,
        // where the block is long enough), then in double.
        double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        alignas(16) float pairs[kRate / 2 + 4];
        const std::int64_t firstPair = index0 >> 1;  // the pair of the first odd index
        int np = 0;
        {
            float m1 = 0, m2 = 0, m3 = 0, m4 = 0;
            auto moments = [&](float v) {
                const float v2 = v * v;
                m1 += v;
                m2 += v2;
                m3 += v2 * v;
                m4 += v2 * v2;
            };
            std::size_t j = 0;
            if (n > 0 && (index0 & 1)) {  // the second sample of a pair begun before
                moments(fv[0]);
                pairs[np++] = 0.5f * (previousF_ + fv[0]);
                j = 1;
            }
#if defined(__SSE2__)
            if (j + 8 <= n) {
                __m128 v1 = _mm_setzero_ps(), v2 = v1, v3 = v1, v4 = v1;
                const __m128 half = _mm_set1_ps(0.5f);
                auto add = [&](__m128 v) {
                    const __m128 sq = _mm_mul_ps(v, v);
                    v1 = _mm_add_ps(v1, v);
                    v2 = _mm_add_ps(v2, sq);
                    v3 = _mm_add_ps(v3, _mm_mul_ps(sq, v));
                    v4 = _mm_add_ps(v4, _mm_mul_ps(sq, sq));
                };
                for (; j + 8 <= n; j += 8) {
                    const __m128 lo = _mm_loadu_ps(fv + j), hi = _mm_loadu_ps(fv + j + 4);
                    add(lo);
                    add(hi);
                    const __m128 even = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
                    const __m128 odd = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
                    _mm_storeu_ps(pairs + np, _mm_mul_ps(half, _mm_add_ps(even, odd)));
                    np += 4;
                }
                alignas(16) float l[4][4];
                _mm_store_ps(l[0], v1);
                _mm_store_ps(l[1], v2);
                _mm_store_ps(l[2], v3);
                _mm_store_ps(l[3], v4);
                m1 += (l[0][0] + l[0][1]) + (l[0][2] + l[0][3]);
                m2 += (l[1][0] + l[1][1]) + (l[1][2] + l[1][3]);
                m3 += (l[2][0] + l[2][1]) + (l[2][2] + l[2][3]);
                m4 += (l[3][0] + l[3][1]) + (l[3][2] + l[3][3]);
            }
#endif
            for (; j + 1 < n; j += 2) {
                moments(fv[j]);
                moments(fv[j + 1]);
                pairs[np++] = 0.5f * (fv[j] + fv[j + 1]);
            }
            if (j < n) {  // the first of a pair that ends later
                moments(fv[j]);
                previousF_ = fv[j];
            }
            s1 = m1;
            s2 = m2;
            s3 = m3;
            s4 = m4;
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
        bands(firstPair, pairs, np, false);
        a.n += static_cast<double>(n);
        a.s1 += s1;
        a.s2 += s2;
        a.s3 += s3;
        a.s4 += s4;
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
    // The band filters' last pairs, through the lanes still behind (lane 0 fed zeros past the
    // end), once.
    if (samples_ >= 2 && samples_ / 2 > bandsFinished_) {
        const float zeros[3] = {0, 0, 0};
        bands(samples_ / 2, zeros, 3, true);
        bandsFinished_ = samples_ / 2;
    }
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
