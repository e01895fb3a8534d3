#pragma once
// A streaming polyphase FIR resampler for an exact rational ratio L/M, designed for ECG: flat
// from 0 to 40 Hz, at least 80 dB down from 5 Hz below the lower Nyquist frequency upwards, unity
// gain at DC, zero phase (output sample k lies at input time k * M / L, exactly), the start and
// the end of the signal held at the first and the last sample.
//
// The kernel is a Kaiser-windowed sinc; its L phases are tabulated once, in float, K taps each
// (K a multiple of 4), and each output sample is one K-long dot product over the input history.
// Float is plenty: the sources are 11 to 16-bit ADC samples and the result is the recorder's
// 16-bit raw units, while float's 24-bit mantissa rounds some 140 dB below full scale, far under
// the 80 dB stopband; and an SSE2 register holds four floats against two doubles.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zq::interop {

struct RationalRatio {
    std::uint32_t up = 1, down = 1;  // to / from = up / down, in lowest terms
};

// The ratio when both rates are whole numbers (to 1e-9), the reduced terms are at most 1000
// and the lower rate leaves room for a 40 Hz passband; otherwise nothing.
std::optional<RationalRatio> ecgPolyphaseRatio(double from, double to);

class PolyphaseResampler {
public:
    // `from` and `to` must be whole rates with ecgPolyphaseRatio(from, to) set.
    PolyphaseResampler(double from, double to);

    // Appends every output sample whose input window the input so far fills.
    void process(std::span<const double> input, std::vector<double>& out);
    void process(std::span<const float> input, std::vector<double>& out);
    // Appends the output samples up to `total` in all, holding the last input sample beyond the end.
    void finish(std::uint64_t total, std::vector<double>& out);

    // The output loop for `count` samples into y; K is the filter length, or 0 for k_.
    template <std::size_t K>
    void run(std::size_t count, double* y);

private:
    template <typename T>
    void append(const T* x, std::size_t n);
    template <typename T>
    void processAs(std::span<const T> input, std::vector<double>& out);
    void pad(std::size_t n);
    void produce(std::uint64_t limit, std::vector<double>& out);
    void compact();

    std::uint32_t l_, m_;
    std::size_t k_, half_;
    std::vector<float> taps_;  // l_ phases of k_ taps
    // Input history: buf_[i] is input sample base_ + i; the first half_ - 1 are the held start.
    std::vector<float> buf_;
    std::size_t len_ = 0;
    std::int64_t base_ = 0;
    bool started_ = false;
    float last_ = 0.0f;
    // The next output sample: number, its input sample floor(k * M / L) and phase (k * M) mod L.
    std::uint64_t next_ = 0;
    std::int64_t at_ = 0;
    std::uint32_t phase_ = 0;
    void (PolyphaseResampler::*run_)(std::size_t, double*) = nullptr;
};

}  // namespace zq::interop
