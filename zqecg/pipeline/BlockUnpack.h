#pragma once
// Unpacking of one processing block into the engines' arrays, exactly as the block pipeline
// does it: ECG words to converter values; motion words to the three acceleration planes and
// the scaled gyroscope arrays, with the device's first two axes exchanged for the engines,
// and one motion sample record per sample that keeps the device's own axes.
#include <array>
#include <cstdint>
#include <span>

#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ZQMotionAnalyserAccGryData.h"

namespace zq {

struct UnpackedBlock {
    int ecgInput[kBlockEcgSamples] = {};       // converter values
    int accInput[3 * kBlockMotionSamples] = {};  // engine X plane, Y plane, Z plane
    int gyroX[kBlockMotionSamples] = {};
    int gyroY[kBlockMotionSamples] = {};
    int gyroZ[kBlockMotionSamples] = {};
    std::array<ZQMotionAnalyserAccGryData, kBlockMotionSamples> records{};
};

// Fills out from block. indexPos is the index given to the next motion sample record; it is
// advanced by 16.
void unpackBlock(std::span<const std::uint8_t, kBlockBytes> block, int& indexPos, UnpackedBlock& out);

inline UnpackedBlock unpackBlock(std::span<const std::uint8_t, kBlockBytes> block, int& indexPos) {
    UnpackedBlock out;
    unpackBlock(block, indexPos, out);
    return out;
}

}  // namespace zq
