#include "zqecg/interop/wfdb/Resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "zqecg/interop/wfdb/PolyphaseResampler.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"

namespace zq::interop {

StreamResampler::StreamResampler(double from, double to, ResampleFormat format, ResamplerKind kind)
    : from_(from), to_(to), format_(format) {
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to))
        throw WfdbError("resample: sampling rates must be positive");
    if (from == to) return;  // a copy
    if (kind == ResamplerKind::Ecg && ecgPolyphaseRatio(from, to)) {
        fir_ = std::make_unique<PolyphaseResampler>(from, to);
        return;
    }
    const soxr_datatype_t type = format == ResampleFormat::Float32 ? SOXR_FLOAT32_I : SOXR_FLOAT64_I;
    const soxr_io_spec_t io = soxr_io_spec(type, type);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_ = soxr_create(from, to, 1, &err, &io, &q, nullptr);
    if (err || !soxr_) throw WfdbError(std::string("resample: ") + (err ? err : "cannot create"));
}

StreamResampler::~StreamResampler() {
    if (soxr_) soxr_delete(soxr_);
}

void StreamResampler::checkFormat(ResampleFormat used) const {
    if (used != format_) throw WfdbError("resample: samples of the other format than the resampler was made for");
}

template <typename T>
void StreamResampler::emit(const T* data, std::size_t n, std::vector<T>& out) {
    // Never beyond the samples that the input so far covers (soxr may run a sample ahead).
    const auto bound = static_cast<std::uint64_t>(std::llround(static_cast<double>(inputs_) * to_ / from_));
    if (outputs_ + n > bound) n = static_cast<std::size_t>(bound > outputs_ ? bound - outputs_ : 0);
    out.insert(out.end(), data, data + n);
    outputs_ += n;
    if (n) last_ = static_cast<double>(data[n - 1]);
}

template <typename T, typename Run>
void StreamResampler::takeFir(std::vector<T>& out, Run&& run) {
    // The filter looks ahead, so it never gets beyond round(inputs * to / from). It gives double
    // samples that hold float values: as float they are exact.
    if constexpr (std::is_same_v<T, double>) {
        const std::size_t before = out.size();
        run(out);
        outputs_ += out.size() - before;
    } else {
        firOut_.clear();
        run(firOut_);
        outputs_ += firOut_.size();
        for (double v : firOut_) out.push_back(static_cast<T>(v));
    }
}

template <typename T>
void StreamResampler::processAs(std::span<const T> input, std::vector<T>& out, std::vector<T>& buffer) {
    inputs_ += input.size();
    if (fir_) {
        takeFir(out, [&](std::vector<double>& y) { fir_->process(input, y); });
        return;
    }
    if (!soxr_) {
        emit(input.data(), input.size(), out);
        return;
    }
    // Enough room for what the input makes available, so soxr keeps nothing back for want of space.
    buffer.resize(static_cast<std::size_t>(static_cast<double>(input.size()) * to_ / from_) + 64);
    std::size_t fed = 0;
    while (fed < input.size()) {
        std::size_t idone = 0, odone = 0;
        const soxr_error_t err = soxr_process(soxr_, input.data() + fed, input.size() - fed, &idone, buffer.data(),
                                              buffer.size(), &odone);
        if (err) throw WfdbError(std::string("resample: ") + err);
        if (idone == 0 && odone == 0) throw WfdbError("resample: the resampler stopped taking input");
        fed += idone;
        emit(buffer.data(), odone, out);
    }
}

template <typename T>
void StreamResampler::finishAs(std::vector<T>& out, std::vector<T>& buffer) {
    const auto total = static_cast<std::uint64_t>(std::llround(static_cast<double>(inputs_) * to_ / from_));
    if (fir_) {
        // It computes every sample up to the total itself, holding the last input beyond the end.
        takeFir(out, [&](std::vector<double>& y) { fir_->finish(total, y); });
    } else if (soxr_ && inputs_ > 0) {
        buffer.resize(4096);
        for (;;) {
            std::size_t odone = 0;
            const soxr_error_t err = soxr_process(soxr_, nullptr, 0, nullptr, buffer.data(), buffer.size(), &odone);
            if (err) throw WfdbError(std::string("resample: ") + err);
            if (odone == 0) break;
            emit(buffer.data(), odone, out);
        }
    }
    // soxr may hand back a sample less at the end: repeat the last one.
    while (outputs_ < total) {
        out.push_back(static_cast<T>(last_));
        ++outputs_;
    }
}

void StreamResampler::process(std::span<const double> input, std::vector<double>& out) {
    checkFormat(ResampleFormat::Float64);
    processAs(input, out, buffer_);
}

void StreamResampler::process(std::span<const float> input, std::vector<float>& out) {
    checkFormat(ResampleFormat::Float32);
    processAs(input, out, bufferFloat_);
}

void StreamResampler::finish(std::vector<double>& out) {
    checkFormat(ResampleFormat::Float64);
    finishAs(out, buffer_);
}

void StreamResampler::finish(std::vector<float>& out) {
    checkFormat(ResampleFormat::Float32);
    finishAs(out, bufferFloat_);
}

std::vector<double> resample(std::span<const double> input, double from, double to, ResamplerKind kind) {
    StreamResampler r(from, to, ResampleFormat::Float64, kind);
    const double total = std::round(static_cast<double>(input.size()) * to / from);
    // The output covers the input's duration; beyond what a recording can be, refuse it.
    if (total > kWfdbMaxRecordSeconds * to)
        throw WfdbError("resample: " + std::to_string(input.size()) + " samples at " + std::to_string(from) +
                        " Hz are longer than a recording can be");
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(total));
    r.process(input, out);
    r.finish(out);
    return out;
}

}  // namespace zq::interop
