#pragma once
// One combined accelerometer/gyroscope sample as the block pipeline cuts it from the stream.
#include <cstdint>

namespace zq {

struct ZQMotionAnalyserAccGryData {
    std::int32_t indexPos = 0;  // index in the processor's motion stream (0 for the first)
    std::int32_t accX = 0;      // accelerometer, 11-bit counts (512 per g)
    std::int32_t accY = 0;
    std::int32_t accZ = 0;
    std::int32_t gryX = 0;      // gyroscope, the device's 16-bit words as sent
    std::int32_t gryY = 0;
    std::int32_t gryZ = 0;

    static ZQMotionAnalyserAccGryData motionAnalyerAccGryDataWith(std::int32_t indexPos, std::int32_t accX,
                                                                  std::int32_t accY, std::int32_t accZ,
                                                                  std::int32_t gryX, std::int32_t gryY,
                                                                  std::int32_t gryZ) {
        return {indexPos, accX, accY, accZ, gryX, gryY, gryZ};
    }

    friend bool operator==(const ZQMotionAnalyserAccGryData&, const ZQMotionAnalyserAccGryData&) = default;
};

}  // namespace zq
