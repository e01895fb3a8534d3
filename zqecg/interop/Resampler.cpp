#include "zqecg/interop/Resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

#include "zqecg/interop/PolyphaseResampler.h"
#include "zqecg/interop/WfdbRecord.h"

namespace zq::interop {

StreamResampler::StreamResampler(double from, double to, ResamplerKind kind) : from_(from), to_(to) {
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to))
        throw WfdbError("resample: sampling rates must be positive");
    if (from == to) return;  // a copy
    if (kind == ResamplerKind::Ecg && ecgPolyphaseRatio(from, to)) {
        fir_ = std::make_unique<PolyphaseResampler>(from, to);
        return;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_ = soxr_create(from, to, 1, &err, &io, &q, nullptr);
    if (err || !soxr_) throw WfdbError(std::string("resample: ") + (err ? err : "cannot create"));
}

StreamResampler::~StreamResampler() {
    if (soxr_) soxr_delete(soxr_);
}

void StreamResampler::emit(const double* data, std::size_t n, std::vector<double>& out) {
    // Never beyond the samples that the input so far covers (soxr may run a sample ahead).
    const auto bound = static_cast<std::uint64_t>(std::llround(static_cast<double>(inputs_) * to_ / from_));
    if (outputs_ + n > bound) n = static_cast<std::size_t>(bound > outputs_ ? bound - outputs_ : 0);
    out.insert(out.end(), data, data + n);
    outputs_ += n;
    if (n) last_ = data[n - 1];
}

void StreamResampler::process(std::span<const double> input, std::vector<double>& out) {
    inputs_ += input.size();
    if (fir_) {
        // The filter's look-ahead keeps it behind round(inputs * to / from).
        const std::size_t before = out.size();
        fir_->process(input, out);
        outputs_ += out.size() - before;
        return;
    }
    if (!soxr_) {
        emit(input.data(), input.size(), out);
        return;
    }
    // Enough room for what the input makes available, so soxr keeps nothing back for want of space.
    buffer_.resize(static_cast<std::size_t>(static_cast<double>(input.size()) * to_ / from_) + 64);
    std::size_t fed = 0;
    while (fed < input.size()) {
        std::size_t idone = 0, odone = 0;
        const soxr_error_t err = soxr_process(soxr_, input.data() + fed, input.size() - fed, &idone, buffer_.data(),
                                              buffer_.size(), &odone);
        if (err) throw WfdbError(std::string("resample: ") + err);
        if (idone == 0 && odone == 0) throw WfdbError("resample: the resampler stopped taking input");
        fed += idone;
        emit(buffer_.data(), odone, out);
    }
}

void StreamResampler::finish(std::vector<double>& out) {
    const auto total = static_cast<std::uint64_t>(std::llround(static_cast<double>(inputs_) * to_ / from_));
    if (fir_) {
        // It computes every sample up to the total itself, holding the last input beyond the end.
        const std::size_t before = out.size();
        fir_->finish(total, out);
        outputs_ += out.size() - before;
    } else if (soxr_ && inputs_ > 0) {
        buffer_.resize(4096);
        for (;;) {
            std::size_t odone = 0;
            const soxr_error_t err = soxr_process(soxr_, nullptr, 0, nullptr, buffer_.data(), buffer_.size(), &odone);
            if (err) throw WfdbError(std::string("resample: ") + err);
            if (odone == 0) break;
            emit(buffer_.data(), odone, out);
        }
    }
    // soxr may hand back a sample less at the end: repeat the last one.
    while (outputs_ < total) {
        out.push_back(last_);
        ++outputs_;
    }
}

std::vector<double> resample(std::span<const double> input, double from, double to, ResamplerKind kind) {
    StreamResampler r(from, to, kind);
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
