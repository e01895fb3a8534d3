#pragma once
// Arithmetic helpers shared by the ECG engine. The engine's integers are 32-bit and wrap the way
// two's-complement hardware does; to keep that defined for any input (a wildly out-of-range
// sample must never be undefined behaviour) the few sums that can leave the 32-bit range are
// formed in 64 bits and folded back modulo 2^32 (a defined conversion in C++20). For realistic
// converter values nothing ever wraps, so the results are exactly the plain 32-bit ones.
#include <cmath>
#include <cstdint>
#include <limits>

namespace zq::ecgmath {

inline int wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// |x| as 32-bit hardware computes it: |INT_MIN| stays INT_MIN.
inline int wrapAbs(int x) { return x < 0 ? wrap32(-static_cast<std::int64_t>(x)) : x; }

// Truncation toward zero of a double / float into an int. Inside the int range this is exactly
// static_cast<int>; outside it (only reachable with absurd input) it saturates instead of being
// undefined, and NaN gives 0.
inline int truncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}
inline int truncToInt(float v) { return truncToInt(static_cast<double>(v)); }

}  // namespace zq::ecgmath
