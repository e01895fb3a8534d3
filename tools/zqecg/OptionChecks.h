#pragma once
// Checks of numeric options shared by the commands: a value that is not a finite number in its
// range is refused with the option's name (CLI11 names the option in its message), exit code 2
// as for every usage error.
#include <CLI/CLI.hpp>

#include "zqecg/interop/Resampler.h"

namespace zq::tool {

// A finite decimal number in [lo, hi] (NaN and infinities refused); with lowOpen, lo itself is
// refused too ((lo, hi]).
CLI::Validator finiteRange(double lo, double hi, bool lowOpen = false);

// What a wearer can be, for the commands that take a body profile.
inline constexpr int kMinHeightCm = 50, kMaxHeightCm = 280;
inline constexpr int kMinWeightKg = 10, kMaxWeightKg = 500;
inline constexpr int kMinAgeYears = 1, kMaxAgeYears = 150;

// Whole numbers in those ranges, for --height, --weight and --age.
inline CLI::Range heightCheck() { return CLI::Range(kMinHeightCm, kMaxHeightCm); }
inline CLI::Range weightCheck() { return CLI::Range(kMinWeightKg, kMaxWeightKg); }
inline CLI::Range ageCheck() { return CLI::Range(kMinAgeYears, kMaxAgeYears); }

// --resampler ecg|hq for the commands that bring a WFDB record to 200 Hz: the ECG filter (flat
// 0-40 Hz, the default) or soxr at high quality (flat to about 91 Hz, some three times the cost).
CLI::Option* addResamplerOption(CLI::App* cmd, interop::ResamplerKind& kind);

}  // namespace zq::tool
