#include "zqecg/interop/wfdb/PolyphaseResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "zqecg/interop/wfdb/Resampler.h"

namespace zq::interop {
namespace {

constexpr double kPi = std::numbers::pi;

std::vector<double> sine(double rate, double hz, double seconds, double phase = 0.0) {
    std::vector<double> x(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * kPi * hz * static_cast<double>(i) / rate + phase);
    return x;
}

// The least-squares sine at `hz` in y (sample k at time k / rate), away from both ends: its
// amplitude, its phase, and the RMS of what is left.
struct Fit {
    double amplitude, phase, residual;
};
Fit fitSine(const std::vector<double>& y, double rate, double hz) {
    const std::size_t from = y.size() / 10, to = y.size() - y.size() / 10;
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (std::size_t k = from; k < to; ++k) {
        const double w = 2 * kPi * hz * static_cast<double>(k) / rate, c = std::cos(w), s = std::sin(w);
        cc += c * c, ss += s * s, cs += c * s, yc += y[k] * c, ys += y[k] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;  // y ~ a cos + b sin
    double rest = 0;
    for (std::size_t k = from; k < to; ++k) {
        const double w = 2 * kPi * hz * static_cast<double>(k) / rate;
        rest += std::pow(y[k] - a * std::cos(w) - b * std::sin(w), 2);
    }
    return {std::hypot(a, b), std::atan2(a, b), std::sqrt(rest / static_cast<double>(to - from))};
}

double db(double ratio) { return 20 * std::log10(ratio); }

// Measured on the resampler itself: flat to 40 Hz, no images, and anything that would alias at
// least 80 dB down.
TEST(EcgResampler, PassesTheEcgBandAndStopsWhatWouldAlias) {
    struct Case {
        double from, to, hz;
        bool pass;
    } cases[] = {
        {360, 200, 5, true},   {360, 200, 20, true},  {360, 200, 40, true},  {250, 200, 40, true},
        {500, 200, 40, true},  {1000, 200, 40, true}, {2000, 200, 40, true}, {128, 200, 5, true},
        {128, 200, 40, true},
        // The nominal stopband edges (5 Hz below Nyquist) are the tightest.
        {360, 200, 95, false},  {128, 200, 59, false},  {250, 200, 95, false},  {360, 200, 101, false},
        {360, 200, 170, false}, {250, 200, 110, false}, {1000, 200, 450, false},
    };
    for (const auto& c : cases) {
        const auto y = resample(sine(c.from, c.hz, 20), c.from, c.to, ResamplerKind::Ecg);
        if (c.pass) {
            const Fit f = fitSine(y, c.to, c.hz);
            EXPECT_NEAR(db(f.amplitude), 0.0, 0.01) << c.from << " " << c.hz;
            EXPECT_LT(db(f.residual * std::sqrt(2.0)), -80.0) << c.from << " " << c.hz;  // images
        } else {
            double power = 0;
            for (std::size_t k = y.size() / 10; k < y.size() - y.size() / 10; ++k) power += y[k] * y[k];
            const double rms = std::sqrt(power / (static_cast<double>(y.size()) * 0.8));
            EXPECT_LT(db(rms * std::sqrt(2.0)), -80.0) << c.from << " " << c.hz;
        }
    }
}

// Output sample k lies at time k / to, as with soxr: a sine keeps its phase, and a step crosses
// its midpoint where soxr's does.
TEST(EcgResampler, KeepsSoxrsTiming) {
    for (double from : {360.0, 250.0, 128.0, 1000.0}) {
        for (auto kind : {ResamplerKind::Ecg, ResamplerKind::Exact}) {
            const auto y = resample(sine(from, 10, 20, 0.3), from, 200, kind);
            // A phase error of 2 pi 10 Hz dt: dt within 1 / 1000 of an output sample.
            const double dt = std::remainder(fitSine(y, 200, 10).phase - 0.3, 2 * kPi) / (2 * kPi * 10);
            EXPECT_LT(std::abs(dt) * 200, 1e-3) << from << " " << static_cast<int>(kind);
        }
        std::vector<double> step(static_cast<std::size_t>(from * 10), 0.0);
        std::fill(step.begin() + static_cast<std::ptrdiff_t>(from * 5) + 7, step.end(), 1.0);
        // Where the step crosses its midpoint: the sum of the samples of a band-limited step over
        // a window is the window's end less the crossing time.
        auto midpoint = [&](ResamplerKind kind) {
            const auto y = resample(step, from, 200, kind);
            double sum = 0;
            for (std::size_t k = 600; k <= 1400; ++k) sum += y[k];
            return 1400.5 - sum;
        };
        const double ecg = midpoint(ResamplerKind::Ecg), exact = midpoint(ResamplerKind::Exact);
        EXPECT_NEAR(ecg, exact, 0.01) << from;
        EXPECT_NEAR(ecg, (from * 5 + 6.5) * 200 / from, 0.01) << from;
    }
}

// Before its first sample the record is held at that sample: a level comes out as that level
// from the first output sample to the last, with no step from zero at the start.
TEST(EcgResampler, HoldsTheEndsSoARecordStartsClean) {
    for (double from : {360.0, 128.0, 1000.0}) {
        const auto y = resample(std::vector<double>(3000, -1.25), from, 200, ResamplerKind::Ecg);
        ASSERT_FALSE(y.empty());
        for (std::size_t k = 0; k < y.size(); ++k) ASSERT_NEAR(y[k], -1.25, 1e-6) << from << " " << k;
    }
}

// In pieces of any size the output is the whole signal's, bit for bit, and always
// round(n * to / from) samples, down to inputs of a sample or two.
TEST(EcgResampler, StreamingInPiecesEqualsTheWholeSignal) {
    std::vector<double> x(10007);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(0.01 * static_cast<double>(i)) + (i % 97 == 0 ? 1.0 : 0.0);
    const std::pair<double, double> rates[] = {{360, 200},  {128, 200}, {1000, 200},
                                               {2000, 200}, {250, 200}, {200, 360}};
    for (auto [from, to] : rates) {
        for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{40}, x.size()}) {
            const std::span<const double> in(x.data(), n);
            const auto whole = resample(in, from, to, ResamplerKind::Ecg);
            EXPECT_EQ(whole.size(), static_cast<std::size_t>(std::llround(static_cast<double>(n) * to / from)))
                << from << " " << n;
            for (std::size_t piece : {1, 63, 4096, 5000}) {
                StreamResampler r(from, to, ResampleFormat::Float64, ResamplerKind::Ecg);
                std::vector<double> out;
                for (std::size_t off = 0; off < n; off += piece)
                    r.process(in.subspan(off, std::min(piece, n - off)), out);
                r.finish(out);
                EXPECT_EQ(out, whole) << from << " " << n << " " << piece;
            }
        }
    }
}

// Only whole rates with a small ratio and room for the ECG band get the filter; every other pair
// is resampled exactly as by soxr.
TEST(EcgResampler, OtherRatesFallBackToSoxr) {
    struct Case {
        double from, to;
        std::uint32_t up, down;  // 0: no filter
    } cases[] = {
        {360, 200, 5, 9},      {360 + 1e-10, 200, 5, 9}, {250, 200, 4, 5},   {500, 200, 2, 5}, {128, 200, 25, 16},
        {1000, 200, 1, 5},     {359.5, 200, 0, 0},       {360.001, 200, 0, 0}, {1001, 200, 0, 0},
        {100, 200, 0, 0},      {360, 100, 0, 0},
    };
    const auto x = sine(1000, 7, 3);
    for (const auto& c : cases) {
        const auto ratio = ecgPolyphaseRatio(c.from, c.to);
        EXPECT_EQ(ratio ? ratio->up : 0, c.up) << c.from << " " << c.to;
        EXPECT_EQ(ratio ? ratio->down : 0, c.down) << c.from << " " << c.to;
        if (!ratio) {
            EXPECT_EQ(resample(x, c.from, c.to, ResamplerKind::Ecg), resample(x, c.from, c.to)) << c.from;
        }
    }
}

}  // namespace
}  // namespace zq::interop
