/*
 * Splits one block into ECG words and the motion samples behind them. Each motion sample goes out
 * twice: scaled and with two axes exchanged for the engines, and as a record with unscaled
 * gyroscope words in the device's order. The caller's indexPos numbers the records, so its value
 * must be carried from block to block.
 */
#include "zqecg/pipeline/BlockUnpack.h"

#include "zqecg/pipeline/Conversions.h"

namespace zq {
namespace {

// trunc((w >> 5) * 0.28): a double product truncated toward zero.
int scaledGyro(std::int16_t w) { return static_cast<int>(static_cast<double>(motionCount(w)) * 0.28); }

}  // namespace

void unpackBlock(std::span<const std::uint8_t, kBlockBytes> block, int& indexPos, UnpackedBlock& out) {
    const std::uint8_t* p = block.data();
    for (std::size_t j = 0; j < kBlockEcgSamples; ++j) out.ecgInput[j] = converterValue(readInt16LE(p + 2 * j));

    const std::uint8_t* m = p + kBlockEcgBytes;
    for (std::size_t i = 0; i < kBlockMotionSamples; ++i) {
        const std::uint8_t* s = m + i * kMotionSampleBytes;
        std::int16_t w0 = readInt16LE(s), w1 = readInt16LE(s + 2), w2 = readInt16LE(s + 4);
        std::int16_t w3 = readInt16LE(s + 6), w4 = readInt16LE(s + 8), w5 = readInt16LE(s + 10);
        out.gyroY[i] = scaledGyro(w0);
        out.gyroX[i] = scaledGyro(w1);
        out.gyroZ[i] = scaledGyro(w2);
        // Each plane is 16 long, so the device's X word lands in the engine's Y plane and its Y
        // word in the X plane, matching the gyroscope exchange above.
        out.accInput[16 + i] = motionCount(w3);
        out.accInput[i] = motionCount(w4);
        out.accInput[32 + i] = motionCount(w5);
        out.records[i] = ZQMotionAnalyserAccGryData{indexPos, motionCount(w3), motionCount(w4), motionCount(w5),
                                                    w0, w1, w2};
        ++indexPos;
    }
}

}  // namespace zq
