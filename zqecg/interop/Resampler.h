#pragma once
// Sample-rate conversion of a whole signal with soxr (high quality, linear phase). The output
// is time-aligned with the input: output sample j lies at input time j * from / to.
#include <span>
#include <vector>

namespace zq::interop {

// round(input.size() * to / from) samples. Throws WfdbError if soxr reports an error or a rate
// is not positive.
std::vector<double> resample(std::span<const double> input, double from, double to);

}  // namespace zq::interop
