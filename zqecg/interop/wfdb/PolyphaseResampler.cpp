#include "zqecg/interop/wfdb/PolyphaseResampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <utility>

namespace zq::interop {
namespace {

// What an ECG needs kept: everything up to 40 Hz, flat.
constexpr double kPassbandHz = 40.0;
// The stopband starts this far below the lower Nyquist frequency. Only what lies at or above
// Nyquist can alias (and what folds into 0-40 Hz comes from far above it), but Kaiser's length
// formula is an estimate that lands within about a dB of the target at the nominal edge; with
// the edge below Nyquist, everything from Nyquist up is at least 80 dB down with room to spare.
// It costs a tenth of the length (36 taps instead of 32 at 360 Hz).
constexpr double kStopMarginHz = 5.0;
// 80 dB is the aim; the design asks for 2 dB more, which the estimate's error at the edge eats.
constexpr double kStopbandDb = 82.0;
// The narrowest transition band worth a filter of its own: below it (rates under 110 Hz) the
// general resampler does the work.
constexpr double kMinTransitionHz = 10.0;
constexpr std::uint32_t kMaxTerm = 1000;
constexpr std::size_t kLanes = 4;  // an SSE2 register of floats
constexpr std::size_t kBlock = 4096;

std::optional<std::uint64_t> wholeRate(double r) {
    const double n = std::round(r);
    if (!(std::abs(r - n) <= 1e-9) || n < 1 || n > 1e9) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// The modified Bessel function of the first kind, order 0 (its power series).
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
    }
    return sum;
}

// Four lanes of floats: an SSE2 register on baseline x86-64 (two NEON ones elsewhere), written
// with the compiler's vector extension rather than left to the auto-vectoriser, which at -O3
// unrolls such a loop fully first and then leaves it scalar.
typedef float Lanes __attribute__((vector_size(16)));

inline Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);  // an unaligned load
    return v;
}

// Two independent accumulators of four lanes, each lane a plain chain of multiplies and adds
// (no reassociation), summed in a fixed order: the result depends on the inputs alone, so
// chunking cannot change it. Every phase of the taps starts on a 16-byte boundary. K is the
// length where it is known at compile time, 0 for a length `k` known only at run time (long
// filters of high source rates).
template <std::size_t K>
inline float dot(const float* __restrict taps, const float* __restrict x, std::size_t k) {
    static_assert(K % 4 == 0);
    const std::size_t n = K ? K : k;
    const auto* h = static_cast<const float*>(__builtin_assume_aligned(taps, 16));
    Lanes a = {}, b = {};
    std::size_t i = 0;
#pragma GCC unroll 16
    for (; i + 8 <= n; i += 8) {
        a += load(h + i) * load(x + i);
        b += load(h + i + 4) * load(x + i + 4);
    }
    if (i < n) a += load(h + i) * load(x + i);
    a += b;
    return (a[0] + a[2]) + (a[1] + a[3]);
}

}  // namespace

// The output loop, with the filter length a constant where it is one of the usual ones.
template <std::size_t K>
void PolyphaseResampler::run(std::size_t count, double* y) {
    const std::uint32_t l = l_, stepWhole = m_ / l_, stepPart = m_ % l_;
    const std::size_t k = K ? K : k_;
    const float* taps = taps_.data();
    // The window of the output sample at input sample `at` starts at at - half + 1.
    const float* hist = buf_.data() + (at_ - static_cast<std::int64_t>(half_) + 1 - base_);
    std::uint32_t phase = phase_;
    std::int64_t at = at_;
    for (std::size_t c = 0; c < count; ++c) {
        const float* h = taps + static_cast<std::size_t>(phase) * k;
        y[c] = dot<K>(h, hist, k);
        hist += stepWhole;
        at += stepWhole;
        phase += stepPart;
        if (phase >= l) {
            phase -= l;
            ++hist;
            ++at;
        }
    }
    phase_ = phase;
    at_ = at;
}

namespace {
constexpr std::size_t kMaxFixed = 128;
template <std::size_t... I>
constexpr auto runTable(std::index_sequence<I...>) {
    return std::array<void (PolyphaseResampler::*)(std::size_t, double*), sizeof...(I)>{
        &PolyphaseResampler::run<(I + 2) * 4>...};
}
constexpr auto kRuns = runTable(std::make_index_sequence<kMaxFixed / 4 - 1>{});  // K = 8, 12, ... 128
}  // namespace

std::optional<RationalRatio> ecgPolyphaseRatio(double from, double to) {
    const auto f = wholeRate(from), t = wholeRate(to);
    if (!f || !t) return std::nullopt;
    const std::uint64_t g = std::gcd(*f, *t);
    const std::uint64_t up = *t / g, down = *f / g;
    if (up > kMaxTerm || down > kMaxTerm) return std::nullopt;
    const double nyquist = static_cast<double>(std::min(*f, *t)) / 2.0;
    if (nyquist - kStopMarginHz - kPassbandHz < kMinTransitionHz) return std::nullopt;
    return RationalRatio{static_cast<std::uint32_t>(up), static_cast<std::uint32_t>(down)};
}

PolyphaseResampler::PolyphaseResampler(double from, double to) {
    const RationalRatio r = ecgPolyphaseRatio(from, to).value();
    l_ = r.up;
    m_ = r.down;
    const double rateIn = std::round(from);
    const double stop = std::min(std::round(from), std::round(to)) / 2.0 - kStopMarginHz;
    // Kaiser's design: the window's beta for the attenuation, the length for the transition
    // width, both in input samples (the kernel runs on the input's time axis).
    const double beta = 0.1102 * (kStopbandDb - 8.7);
    const double width = 2.0 * std::numbers::pi * (stop - kPassbandHz) / rateIn;
    const auto n = static_cast<std::size_t>(std::ceil((kStopbandDb - 7.95) / (2.285 * width))) + 1;
    k_ = (n + kLanes - 1) / kLanes * kLanes;
    half_ = k_ / 2;
    const double cutoff = (kPassbandHz + stop) / rateIn;  // twice the mid-transition frequency, per input sample
    const double span = static_cast<double>(half_);
    const double i0beta = besselI0(beta);
    auto kernel = [&](double t) {
        if (std::abs(t) >= span) return 0.0;
        const double u = t / span;
        const double w = besselI0(beta * std::sqrt(1.0 - u * u)) / i0beta;
        const double a = std::numbers::pi * cutoff * t;
        return cutoff * (t == 0.0 ? 1.0 : std::sin(a) / a) * w;
    };
    // Phase p holds the weights of input samples at - half + 1 ... at + half for an output sample
    // that lies p / L of an input sample after `at`; each phase sums to exactly one in double.
    taps_.resize(static_cast<std::size_t>(l_) * k_);
    std::vector<double> h(k_);
    for (std::uint32_t p = 0; p < l_; ++p) {
        double sum = 0.0;
        for (std::size_t i = 0; i < k_; ++i) {
            h[i] = kernel(static_cast<double>(p) / l_ + static_cast<double>(half_) - 1.0 - static_cast<double>(i));
            sum += h[i];
        }
        for (std::size_t i = 0; i < k_; ++i) taps_[p * k_ + i] = static_cast<float>(h[i] / sum);
    }
    buf_.resize(kBlock + k_);
    run_ = k_ <= kMaxFixed ? kRuns[k_ / 4 - 2] : &PolyphaseResampler::run<0>;
}

template <typename T>
void PolyphaseResampler::append(const T* x, std::size_t n) {
    float* dst = buf_.data() + len_;
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(x[i]);
    len_ += n;
    last_ = dst[n - 1];
}

void PolyphaseResampler::pad(std::size_t n) {
    std::fill_n(buf_.data() + len_, n, last_);
    len_ += n;
}

void PolyphaseResampler::produce(std::uint64_t limit, std::vector<double>& out) {
    // Output k is ready when its last input sample, floor(k M / L) + half, is in.
    const std::int64_t ready = base_ + static_cast<std::int64_t>(len_) - static_cast<std::int64_t>(half_);
    if (ready <= 0) return;
    const std::uint64_t upTo =
        std::min<std::uint64_t>((static_cast<std::uint64_t>(ready) * l_ + m_ - 1) / m_, limit);
    if (upTo <= next_) return;
    const std::size_t count = static_cast<std::size_t>(upTo - next_);
    const std::size_t first = out.size();
    out.resize(first + count);
    (this->*run_)(count, out.data() + first);
    next_ = upTo;
}

void PolyphaseResampler::compact() {
    // Keep from the next output's first input sample on (at most k_ - 1 samples).
    const std::int64_t start = at_ - static_cast<std::int64_t>(half_) + 1;
    const auto len = static_cast<std::int64_t>(len_);
    const auto drop = static_cast<std::size_t>(std::clamp<std::int64_t>(start - base_, 0, len));
    if (drop == 0) return;
    std::memmove(buf_.data(), buf_.data() + drop, (len_ - drop) * sizeof(float));
    len_ -= drop;
    base_ += static_cast<std::int64_t>(drop);
}

void PolyphaseResampler::process(std::span<const double> input, std::vector<double>& out) { processAs(input, out); }
void PolyphaseResampler::process(std::span<const float> input, std::vector<double>& out) { processAs(input, out); }

template <typename T>
void PolyphaseResampler::processAs(std::span<const T> input, std::vector<double>& out) {
    if (input.empty()) return;
    if (!started_) {
        // The first sample held before the start: a record that begins off zero begins clean.
        std::fill_n(buf_.data(), half_ - 1, static_cast<float>(input[0]));
        len_ = half_ - 1;
        base_ = -static_cast<std::int64_t>(len_);
        started_ = true;
    }
    std::size_t done = 0;
    while (done < input.size()) {
        const std::size_t n = std::min(input.size() - done, buf_.size() - len_);
        append(input.data() + done, n);
        done += n;
        produce(UINT64_MAX, out);
        compact();
    }
}

void PolyphaseResampler::finish(std::uint64_t total, std::vector<double>& out) {
    if (!started_ || next_ >= total) return;
    // The last output's window ends at floor((total - 1) M / L) + half: hold the last sample to there.
    const auto lastAt = static_cast<std::int64_t>((total - 1) * m_ / l_);
    while (next_ < total) {
        const std::int64_t end = base_ + static_cast<std::int64_t>(len_);
        const std::int64_t need = lastAt + static_cast<std::int64_t>(half_) + 1 - end;
        pad(static_cast<std::size_t>(std::clamp<std::int64_t>(need, 0, static_cast<std::int64_t>(buf_.size() - len_))));
        produce(total, out);
        compact();
    }
}

}  // namespace zq::interop
