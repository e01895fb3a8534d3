/*
 * Turns a beat series into heart-rate-variability figures, one row per complete window plus a
 * closing row for the record. hrvAnalysis derives the NN intervals once, slices them by time, and
 * hands each slice to a time-domain and a frequency-domain pass. The two passes fill separate
 * fields of the same HrvFigures, so neither depends on the other having run. NaN marks a figure
 * that is undefined, and the record's spectral averages rely on it to skip windows.
 */
#include "zqecg/clinical/Hrv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

namespace zq::clinical {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Mean and sample standard deviation (n - 1), two passes for accuracy.
struct Moments {
    double mean = kNaN, sd = kNaN;
};
// The NaN defaults carry the short cases: an empty vector gives NaN for both, and a single 800
// gives mean 800 with sd NaN, so callers need no size checks of their own.
Moments moments(const std::vector<double>& v) {
    Moments m;
    if (v.empty()) return m;
    double sum = 0;
    for (double x : v) sum += x;
    m.mean = sum / static_cast<double>(v.size());
    if (v.size() < 2) return m;
    double ss = 0;
    for (double x : v) ss += (x - m.mean) * (x - m.mean);
    m.sd = std::sqrt(ss / static_cast<double>(v.size() - 1));
    return m;
}

// Classic Lomb-Scargle periodogram at angular frequency w of mean-removed y at times t.
double lombScargle(const std::vector<double>& t, const std::vector<double>& y, double w) {
    double s2 = 0, c2 = 0;
    for (double ti : t) {
        s2 += std::sin(2 * w * ti);
        c2 += std::cos(2 * w * ti);
    }
    // This time shift makes the cosine and sine sums orthogonal at the uneven sample times, which
    // is why the two projections below can simply be added. It divides by w, so w must not be 0.
    const double tau = std::atan2(s2, c2) / (2 * w);
    double yc = 0, ys = 0, cc = 0, ss = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double c = std::cos(w * (t[i] - tau));
        const double s = std::sin(w * (t[i] - tau));
        yc += y[i] * c;
        ys += y[i] * s;
        cc += c * c;
        ss += s * s;
    }
    double p = 0;
    // If every sample falls on a zero of the cosine or the sine, that sum of squares is 0;
    // skipping the term avoids 0/0.
    if (cc > 0) p += yc * yc / cc;
    if (ss > 0) p += ys * ys / ss;
    return 0.5 * p;
}

}  // namespace

std::vector<std::string> hrvFigureNames() {
    // Made on each call: the clinical layer keeps no writable globals.
    return {"nn_count", "kept", "mean_nn_ms", "sdnn_ms", "rmssd_ms", "sdsd_ms", "pnn50", "pnn20", "mean_hr",
            "tri_index", "vlf", "lf", "hf", "lf_hf", "total_power", "sd1_ms", "sd2_ms"};
}

// Values pair with hrvFigureNames() by position alone, so a figure added or moved here must be
// added or moved there too.
std::vector<double> hrvFigureValues(const HrvFigures& f) {
    return {static_cast<double>(f.nnCount), f.kept, f.meanNn, f.sdnn, f.rmssd, f.sdsd, f.pnn50, f.pnn20,
            f.meanHr, f.triIndex, f.vlf, f.lf, f.hf, f.lfHf, f.totalPower, f.sd1, f.sd2};
}

void hrvTimeDomain(std::span<const NnInterval> nn, HrvFigures& out) {
    std::vector<double> v;
    v.reserve(nn.size());
    for (const auto& x : nn) v.push_back(x.ms);
    out.nnCount = static_cast<int>(nn.size());
    const Moments m = moments(v);
    out.meanNn = m.mean;
    out.sdnn = m.sd;
    out.meanHr = std::isnan(m.mean) ? kNaN : 60000.0 / m.mean;

    // Only pairs flagged `follows` enter, so no difference bridges a removed beat or a gap. The
    // flag on the first interval is never read.
    std::vector<double> diffs, minor, major;
    for (std::size_t i = 1; i < nn.size(); ++i)
        if (nn[i].follows) {
            diffs.push_back(nn[i].ms - nn[i - 1].ms);
            minor.push_back((nn[i].ms - nn[i - 1].ms) / std::numbers::sqrt2);
            major.push_back((nn[i].ms + nn[i - 1].ms) / std::numbers::sqrt2);
        }
    if (diffs.empty()) {
        out.rmssd = out.sdsd = out.pnn50 = out.pnn20 = kNaN;
    } else {
        double sq = 0;
        int over50 = 0, over20 = 0;
        // Beat times carry rounding of a few picoseconds: a difference of exactly 50 ms (18
        // samples at 360 Hz) must not count as more than 50.
        constexpr double kRounding = 1e-6;
        for (double d : diffs) {
            sq += d * d;
            over50 += std::fabs(d) > 50.0 + kRounding;
            over20 += std::fabs(d) > 20.0 + kRounding;
        }
        const auto n = static_cast<double>(diffs.size());
        out.rmssd = std::sqrt(sq / n);
        // Taken around the mean with n - 1, whereas rmssd is taken around zero with n: a single
        // difference gives a defined rmssd but a NaN sdsd.
        out.sdsd = moments(diffs).sd;
        out.pnn50 = 100.0 * over50 / n;
        out.pnn20 = 100.0 * over20 / n;
    }
    out.sd1 = moments(minor).sd;
    out.sd2 = moments(major).sd;

    if (v.empty()) {
        out.triIndex = kNaN;
    } else {
        // Keyed by bin number, so only occupied bins exist. For 800, 800, 800, 850 the bins are
        // 102 (three) and 108 (one), giving 4 / 3. At least one interval is present here, so
        // `fullest` is never 0.
        std::map<long long, int> bins;
        int fullest = 0;
        // An interval on a bin edge (875 ms at 1000 Hz) belongs to the bin above it, however the
        // beat times rounded: 1e-6 of a bin is far below any sampling step.
        for (double x : v)
            fullest = std::max(fullest, ++bins[static_cast<long long>(std::floor(x / 7.8125 + 1e-6))]);
        out.triIndex = static_cast<double>(v.size()) / fullest;
    }
}

void hrvFrequencyDomain(std::span<const NnInterval> nn, double gridSeconds, HrvFigures& out) {
    // Set first so that each early return leaves the figures undefined instead of zero.
    out.vlf = out.lf = out.hf = out.totalPower = out.lfHf = kNaN;
    // Written as a negated comparison so that a NaN step is refused as well.
    if (nn.size() < 3 || !(gridSeconds > 0)) return;
    const double span = nn.back().time - nn.front().time;
    if (!(span > 0)) return;
    std::vector<double> t, y;
    double mean = 0;
    for (const auto& x : nn) mean += x.ms;
    mean /= static_cast<double>(nn.size());
    for (const auto& x : nn) {
        t.push_back(x.time - nn.front().time);
        y.push_back(x.ms - mean);
    }
    const double df = 1.0 / (4.0 * gridSeconds);
    const double scale = 2.0 * span / static_cast<double>(nn.size());  // to a one-sided ms²/Hz
    double vlf = 0, lf = 0, hf = 0;
    // Starting at 1 keeps the angular frequency above 0. With a 300 s grid the step is 1/1200 Hz,
    // so k = 4 (0.00333 Hz) is the first to count.
    for (long k = 1;; ++k) {
        const double f = static_cast<double>(k) * df;
        if (f > HrvBands::kHfHigh) break;
        if (f < HrvBands::kVlfLow) continue;
        const double power = scale * lombScargle(t, y, 2 * std::numbers::pi * f) * df;
        // A frequency exactly on an inner band edge goes to the upper band.
        if (f < HrvBands::kLfLow)
            vlf += power;
        else if (f < HrvBands::kHfLow)
            lf += power;
        else
            hf += power;
    }
    out.vlf = vlf;
    out.lf = lf;
    out.hf = hf;
    out.totalPower = vlf + lf + hf;
    out.lfHf = hf > 0 ? lf / hf : kNaN;
}

std::vector<HrvFigures> hrvAnalysis(std::span<const RhythmBeat> beats, double windowSeconds, double recordSeconds) {
    std::vector<double> allEnds;
    const std::vector<NnInterval> nn = nnIntervals(beats, &allEnds);
    if (!(recordSeconds > 0)) recordSeconds = beats.empty() ? 0 : beats.back().time;
    std::vector<HrvFigures> rows;
    // Rounds down, so 651 s in 300 s windows gives 2. A window length of 0 or less gives none,
    // which leads to the whole-series spectrum below.
    const long windows = windowSeconds > 0 ? static_cast<long>(std::floor(recordSeconds / windowSeconds)) : 0;
    // Both indices only move forward across windows, which needs the interval times and end times
    // in ascending order.
    std::size_t a = 0, e = 0;
    for (long w = 0; w < windows; ++w) {
        HrvFigures f;
        f.window = static_cast<int>(w);
        f.startS = static_cast<double>(w) * windowSeconds;
        f.endS = f.startS + windowSeconds;
        while (a < nn.size() && nn[a].time < f.startS) ++a;
        std::size_t b = a;
        while (b < nn.size() && nn[b].time < f.endS) ++b;
        std::size_t total = 0;
        while (e < allEnds.size() && allEnds[e] < f.startS) ++e;
        while (e < allEnds.size() && allEnds[e] < f.endS) ++e, ++total;
        // A copy, because its first flag is changed next; `nn` keeps its flags, so the record's
        // row still counts differences that straddle a window boundary.
        std::vector<NnInterval> piece(nn.begin() + static_cast<std::ptrdiff_t>(a), nn.begin() + static_cast<std::ptrdiff_t>(b));
        if (!piece.empty()) piece.front().follows = false;  // its partner lies in the window before
        hrvTimeDomain(piece, f);
        // Passing the window length, not the slice's own span, puts every window on the same
        // frequency grid, so their bands can be averaged.
        hrvFrequencyDomain(piece, windowSeconds, f);
        f.kept = total ? static_cast<double>(piece.size()) / static_cast<double>(total) : kNaN;
        rows.push_back(f);
        a = b;
    }
    HrvFigures r;
    r.wholeRecord = true;
    r.startS = 0;
    r.endS = recordSeconds;
    hrvTimeDomain(nn, r);
    r.kept = allEnds.empty() ? kNaN : static_cast<double>(nn.size()) / static_cast<double>(allEnds.size());
    if (rows.empty()) {
        hrvFrequencyDomain(nn, recordSeconds, r);
    } else {
        // Mean over the windows whose spectrum exists.
        double vlf = 0, lf = 0, hf = 0, lfHf = 0;
        // Counted apart because a window with no HF power has a spectrum but no ratio. The
        // record's lf_hf is the mean of ratios: windows of 2/1 and 1/2 give 1.25, not 3/3 = 1.
        int n = 0, nRatio = 0;
        for (const auto& w : rows) {
            if (std::isnan(w.totalPower)) continue;
            vlf += w.vlf;
            lf += w.lf;
            hf += w.hf;
            ++n;
            if (!std::isnan(w.lfHf)) lfHf += w.lfHf, ++nRatio;
        }
        r.vlf = n ? vlf / n : kNaN;
        r.lf = n ? lf / n : kNaN;
        r.hf = n ? hf / n : kNaN;
        r.totalPower = n ? (vlf + lf + hf) / n : kNaN;
        r.lfHf = nRatio ? lfHf / nRatio : kNaN;
    }
    rows.push_back(r);
    return rows;
}

}  // namespace zq::clinical
