#include "zqecg/interop/Resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

#include "zqecg/interop/WfdbRecord.h"

namespace zq::interop {

std::vector<double> resample(std::span<const double> input, double from, double to) {
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to))
        throw WfdbError("resample: sampling rates must be positive");
    if (input.empty()) return {};
    if (from == to) return {input.begin(), input.end()};
    const auto olen = static_cast<std::size_t>(std::llround(static_cast<double>(input.size()) * to / from));
    std::vector<double> out(olen);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t idone = 0, odone = 0;
    const soxr_error_t err = soxr_oneshot(from, to, 1, input.data(), input.size(), &idone, out.data(), olen,
                                          &odone, &io, &q, nullptr);
    if (err) throw WfdbError(std::string("resample: ") + err);
    out.resize(odone);
    out.resize(olen, odone ? out[odone - 1] : 0.0);  // soxr may hand back a sample less at the end
    return out;
}

}  // namespace zq::interop
