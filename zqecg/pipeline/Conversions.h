#pragma once
// The two sample conversions every stage shares: the ECG sample on the converter scale
// (mid-scale 2048) and the accelerometer word as 11-bit motion counts (512 per g).
#include <cstdint>

namespace zq {

// Raw ECG units per millivolt of the recorder (so that the converter scale reads true mV).
inline constexpr double kRawUnitsPerMillivolt = 226.0;

// c = trunc(9 * v / 2047 / 0.0016 + 2048). The product 9 * v is an integer; everything after
// it is single precision, in this order, truncated toward zero at the end.
inline int converterValue(std::int16_t v) {
    float x = static_cast<float>(9 * static_cast<int>(v));
    x = x / 2047.0f;
    x = x / 0.0016f;
    x = x + 2048.0f;
    return static_cast<int>(x);
}

// Accelerometer (and gyroscope) word shifted right by 5 bits with sign extension.
inline int motionCount(std::int16_t word) { return static_cast<int>(word) >> 5; }

// Little-endian signed 16-bit word at p.
inline std::int16_t readInt16LE(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace zq
