#pragma once
// Numeric options of the commands. Every option that takes a number is declared through
// addNumber (or addNumberFunction): the text must be a finite number (NaN and infinities
// refused), a whole one for an integer option, within the option's limits. A refused value is a
// usage error (exit 2) naming the option, as CLI11 names it in its message. The check carries
// the name kCheckedNumber, so a test can walk every command's options and find one that
// bypasses it.
#include <functional>
#include <limits>
#include <string>
#include <type_traits>

#include "CommandLine.h"
#include "zqecg/interop/wfdb/Resampler.h"
#include "zqecg/profile/DefaultProfile.h"

namespace zq::tool {

inline constexpr const char* kCheckedNumber = "checked number";
inline constexpr double kNoBound = std::numeric_limits<double>::max();

// [lo, hi]; with lowOpen, lo itself is refused too ((lo, hi]).
struct NumberLimits {
    double lo = -kNoBound;
    double hi = kNoBound;
    bool lowOpen = false;
};
inline constexpr NumberLimits between(double lo, double hi) { return {lo, hi, false}; }
inline constexpr NumberLimits above(double lo, double hi = kNoBound) { return {lo, hi, true}; }
inline constexpr NumberLimits positive() { return {0, kNoBound, true}; }
inline constexpr NumberLimits nonNegative() { return {0, kNoBound, false}; }
inline constexpr NumberLimits anyNumber() { return {}; }

// The check itself (whole: an integer option, so 175.5 is refused as well).
Check checkedNumber(NumberLimits limits, bool whole);

template <typename T>
Option addNumber(Command& cmd, const std::string& name, T& value, const std::string& description, NumberLimits limits) {
    static_assert(std::is_arithmetic_v<T>);
    return cmd.add_option(name, value, description).check(checkedNumber(limits, std::is_integral_v<T>));
}

template <typename T>
Option addNumberFunction(Command& cmd, const std::string& name, std::function<void(const T&)> fn,
                         const std::string& description, NumberLimits limits) {
    static_assert(std::is_arithmetic_v<T>);
    return cmd.add_option_function<T>(name, std::move(fn), description)
        .check(checkedNumber(limits, std::is_integral_v<T>));
}

// What a wearer can be, for the commands that take a body profile: whole numbers.
inline constexpr NumberLimits bodyLimits(BodyLimit limit) { return between(limit.lowest, limit.highest); }
inline constexpr NumberLimits kHeightCm = bodyLimits(kHeightLimit);
inline constexpr NumberLimits kWeightKg = bodyLimits(kWeightLimit);
inline constexpr NumberLimits kAgeYears = bodyLimits(kAgeLimit);

// The input file of a command: the positional FILE, an existing file.
Option addInputFile(Command& cmd, std::string& path, const std::string& description);

// --resampler ecg|hq for the commands that bring a WFDB record to 200 Hz: the ECG filter (flat
// 0-40 Hz, the default) or soxr at high quality (flat to about 91 Hz, some three times the cost).
Option addResamplerOption(Command& cmd, interop::ResamplerKind& kind);

}  // namespace zq::tool
