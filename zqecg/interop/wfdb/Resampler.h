#pragma once
// Sample-rate conversion, linear phase. The output is time-aligned with the input: output sample
// j lies at input time j * from / to, and n input samples always give round(n * to / from) output
// samples, never more: the output is bounded by the input's duration.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct soxr;

namespace zq::interop {

// The samples a StreamResampler takes and gives. At the quality used here soxr computes in single
// precision whatever the format: single-precision input (the double input rounded to float) gives
// exactly the values of double input, rounded to float, at half the memory traffic. The ECG
// filter computes in single precision too.
enum class ResampleFormat { Float64, Float32 };

class PolyphaseResampler;

enum class ResamplerKind {
    // soxr at high quality: flat to about 91 % of the lower Nyquist frequency, any pair of rates.
    Exact,
    // A polyphase FIR made for ECG (flat 0-40 Hz, 80 dB down from 5 Hz below the lower Nyquist
    // frequency, start and end held at the first and last sample), about a third of Exact's cost. Used
    // for whole rates whose ratio reduces to terms of at most 1000, with a lower rate of at least
    // 110 Hz; other pairs get Exact.
    Ecg,
};

// Streaming conversion in constant memory: feed the input a piece at a time, then finish().
// Not copyable. Throws WfdbError if a rate is not a positive finite number or soxr fails, and
// when fed samples of the other format than the one it was made for.
class StreamResampler {
public:
    StreamResampler(double from, double to, ResampleFormat format = ResampleFormat::Float64,
                    ResamplerKind kind = ResamplerKind::Exact);
    ~StreamResampler();
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    // Appends the output that `input` makes available to `out`.
    void process(std::span<const double> input, std::vector<double>& out);
    void process(std::span<const float> input, std::vector<float>& out);
    // Appends the rest of the output; the total is then round(inputs * to / from).
    void finish(std::vector<double>& out);
    void finish(std::vector<float>& out);

private:
    template <typename T>
    void processAs(std::span<const T> input, std::vector<T>& out, std::vector<T>& buffer);
    template <typename T>
    void finishAs(std::vector<T>& out, std::vector<T>& buffer);
    template <typename T>
    void emit(const T* data, std::size_t n, std::vector<T>& out);
    template <typename T, typename Run>
    void takeFir(std::vector<T>& out, Run&& run);
    void checkFormat(ResampleFormat used) const;
    double from_, to_;
    ResampleFormat format_;
    soxr* soxr_ = nullptr;
    std::unique_ptr<PolyphaseResampler> fir_;
    std::uint64_t inputs_ = 0, outputs_ = 0;
    double last_ = 0.0;
    std::vector<double> buffer_;
    std::vector<float> bufferFloat_;
    std::vector<double> firOut_;  // the ECG filter's output before it is given as float
};

// The whole signal at once: round(input.size() * to / from) samples, the same as a
// StreamResampler fed the same input in any pieces.
std::vector<double> resample(std::span<const double> input, double from, double to,
                             ResamplerKind kind = ResamplerKind::Exact);

}  // namespace zq::interop
