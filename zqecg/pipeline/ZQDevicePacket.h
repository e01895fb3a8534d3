#pragma once
// ZQDevicePacket: the per-block record of heart rate, run statistics and motion figures.
// Filled once by a factory; the next block's packet replaces it. The two 1000-entry history
// buffers are run-wide: the first packet of a run creates them and every later packet of the
// run shares them (shared ownership), so they go when the last packet of the run goes.
#include <array>
#include <cstdint>
#include <memory>

namespace zq {

using HeartRateHistory = std::array<std::int32_t, 1000>;
using MetHistory = std::array<float, 1000>;

// The factory's arguments, named as the factory names them, in its order.
struct ZQDevicePacketFields {
    std::int32_t offSet = 0;
    const std::int32_t* Data = nullptr;  // 64 samples; accepted, not kept
    std::int32_t HeartRate = 0;
    std::int32_t Maxhr = 0;
    std::int32_t Minhr = 0;
    std::int32_t AverHR = 0;
    std::int32_t Maxmotionhr = 0;
    std::int32_t Minmotionhr = 0;
    std::int32_t averMotionhr = 0;
    std::int32_t Maxstatichr = 0;
    std::int32_t Minstatichr = 0;
    std::int32_t Averstatichr = 0;
    std::int32_t AbnStates = 0;
    std::int16_t ActivityTag = -1;
    std::int32_t Lietime = 0;
    std::int32_t Stationtime = 0;
    std::int32_t Steptime = 0;
    std::int32_t Runtime = 0;
    std::int32_t Motiontime = 0;
    std::int32_t Topmotiontime = 0;
    std::int32_t Lowmotiontime = 0;
    std::int32_t Timeproportion = 0;
    double Intensity = 0;
    float MaxMET = 0;
    float MinMET = 0;
    float AverMET = 0;
    float TotleMET = 0;
    float Energy = 0;
    float Totalenergy = 0;
    std::int32_t StepRate = 0;
    std::int32_t Stepnum = 0;
    const std::int32_t* AccData = nullptr;  // 48 values; accepted, not kept
    float Metsltoet3 = 0;
    float Metsltoet5 = 0;
    float Metsltoet8 = 0;
    float Metsgt8 = 0;
    std::int32_t WalkDis = 0;
    double RealWalkDis = 0;
};

struct ZQDevicePacket {
    std::int32_t offset = 0;
    const std::int32_t* data = nullptr;  // never kept by the factories
    const std::int32_t* AccData = nullptr;
    std::int32_t heartRate = 0;
    std::int32_t maxhr = 0;
    std::int32_t minhr = 0;
    std::int32_t averhr = 0;
    std::int32_t maxmotionhr = 0;
    std::int32_t minmotionhr = 0;
    std::int32_t avermotionhr = 0;
    std::int32_t maxstatichr = 0;
    std::int32_t minstatichr = 0;
    std::int32_t averstatichr = 0;
    std::shared_ptr<HeartRateHistory> hrbuffer;
    std::int32_t abnStates = 0;
    std::int32_t motionTachycardia = 0;
    std::int16_t activityTag = -1;
    float energy = 0;
    float totalenergy = 0;
    double intensity = 0;
    float maxMET = 0;
    float minMET = 0;
    float averMET = 0;
    float totalMET = 0;
    std::shared_ptr<MetHistory> metbuffer;
    float metsltoet3 = 0;
    float metsltoet5 = 0;
    float metsltoet8 = 0;
    float metsgt8 = 0;
    std::int32_t motiontime = 0;
    std::int32_t topmotionhrtime = 0;
    std::int32_t lowmotionhrtime = 0;
    std::int32_t timeproportion = 0;
    std::int32_t lieTime = 0;
    std::int32_t stationTime = 0;
    std::int32_t stepTime = 0;
    std::int32_t runTime = 0;
    std::int32_t stepRate = 0;
    std::int32_t stepnum = 0;
    std::int32_t walkDis = 0;
    double realWalkDis = 0;

    // Short form: the first packet of a run; creates the history buffers.
    static ZQDevicePacket DevicePacketWithoffSet(const ZQDevicePacketFields& f);
    // Long form: later packets of a run, sharing the previous packet's buffers. A heart rate
    // of -999 (the kit's missing-value marker) is not stored in the history.
    static ZQDevicePacket DevicePacketWithoffSet(const ZQDevicePacketFields& f, std::shared_ptr<HeartRateHistory> Hrbuffer,
                                                 std::shared_ptr<MetHistory> Metbuffer);
};

}  // namespace zq
