#include "zqecg/clinical/SignalQuality.h"

#include <algorithm>
#include <cmath>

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
      high5a_(Biquad::highPass(5.0, kRate)),
      high5b_(Biquad::highPass(5.0, kRate)),
      low15a_(Biquad::lowPass(15.0, kRate)),
      low15b_(Biquad::lowPass(15.0, kRate)),
      low40_(Biquad::lowPass(40.0, kRate)),
      low1a_(Biquad::lowPass(1.0, kRate / 10.0)),
      low1b_(Biquad::lowPass(1.0, kRate / 10.0)) {}

void SignalQuality::push(std::int64_t index, int converter, double f,
                         const std::function<void(const SecondQuality&)>& done) {
    if (index == 0) {
        low1a_.settle(converter);
        low1b_.settle(converter);
    }
    const std::int64_t s = index / kRate;
    Acc& a = acc_[static_cast<std::size_t>(s & (kSeconds - 1))];
    if (a.second != s) {
        a = Acc{};
        a.second = s;
        a.minX = a.maxX = a.last = converter;
    }
    a.n += 1;
    const double f2 = f * f;
    a.s1 += f;
    a.s2 += f2;
    a.s3 += f2 * f;
    a.s4 += f2 * f2;
    // Fourth-order bands: 5-15 Hz (the QRS) and 5-40 Hz.
    const double h = high5b_(high5a_(f));
    const double q = low15b_(low15a_(h)), w = low40_(h);
    a.qrs += q * q;
    a.wide += w * w;
    const double x = converter;
    a.x1 += x;
    a.x2 += x * x;
    // Below 1 Hz: fourth order on 10-sample means (20 Hz), weighted back to the sample count.
    decimated_ += x;
    if (index % 10 == 9) {
        const double l = low1b_(low1a_(decimated_ / 10.0));
        decimated_ = 0;
        a.l1 += 10 * l;
        a.l2 += 10 * l * l;
        a.nl += 10;
    }
    // Plateaus at the second's running extremes (a clipped signal), and the converter's limits.
    if (converter > a.maxX) {
        a.maxX = converter;
        a.maxRun = 0;
    } else if (converter == a.maxX && converter == a.last) {
        ++a.maxRun;
    }
    if (converter < a.minX) {
        a.minX = converter;
        a.minRun = 0;
    } else if (converter == a.minX && converter == a.last) {
        ++a.minRun;
    }
    if (converter <= t_.converterMin || converter >= t_.converterMax) ++a.rails;
    a.last = converter;

    const std::int64_t r = detector_.push(index, q);
    if (r >= 0) detected_[static_cast<std::size_t>(detectedCount_++ & (kBeats - 1))] = r;
    samples_ = index + 1;
    // Second s is complete when sample 200 (s + 1) - 1 arrived; report s - lookahead.
    if ((index + 1) % kRate == 0)
        while (reported_ + kLookahead <= s) report(reported_++, done);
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
        int n = 0;
        const std::int64_t first = std::max<std::int64_t>(0, count - kBeats);
        for (std::int64_t i = first; i < count; ++i) {
            const std::int64_t p = ring[static_cast<std::size_t>(i & (kBeats - 1))];
            if (p >= from && p < to && n < kBeats) out[n++] = p;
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
