#include "zqecg/stats/ZQHRMotionstatistics.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace zq {
namespace {

// One block of stream in seconds. A double constant, so every "add 0.32" is done in double
// and stored back into the float figure.
constexpr double kBlockSeconds = 0.32;
// totalMET adds the single-precision constant 0.32f widened to double: MET 3 gives
// 0.9599999785..., truncated away, and MET 3.125 gives 0.9999999776..., also truncated away.
constexpr float kBlockSecondsF = 0.32f;
// One corridor length in metres.
constexpr double kCorridorMetres = 20.0;

// Truncation toward zero that cannot overflow: NaN gives 0, values beyond the integer's range
// give its limits. Within the range it is the plain C++ conversion.
template <class Int, class F>
Int truncSaturating(F x) {
    if (std::isnan(x)) return 0;
    constexpr F lo = static_cast<F>(std::numeric_limits<Int>::min());  // -2^(n-1), exact
    if (x <= lo) return std::numeric_limits<Int>::min();
    if (x >= -lo) return std::numeric_limits<Int>::max();
    return static_cast<Int>(x);
}

// The motion code of an activity tag passed as a double: truncated toward zero. A NaN or
// out-of-range tag has no code and counts as "other" (0); *valid tells the caller.
std::int32_t activityCode(double tag, bool* valid) {
    *valid = std::isfinite(tag) && tag > -2147483649.0 && tag < 2147483648.0;
    return *valid ? static_cast<std::int32_t>(tag) : 0;
}

bool isMoving(std::int32_t code) { return code == 1 || code == 3; }
bool isStill(std::int32_t code) { return code == 2 || code == 4; }

// The MET band a value falls into, as the figure that holds its seconds.
float& metBand(ZQHRMotionstatistics& s, double met) {
    if (met <= 3) return s.metsltoet3;
    if (met <= 5) return s.metsltoet5;
    if (met <= 8) return s.metsltoet8;
    return s.metsgt8;
}

// A number in a message, written as the kit's log formats one ("{}"): the shortest text that
// reads back as the same double, fixed notation for exponents from -4 to 15, else scientific.
std::string numberText(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e = sci.find('e');
    if (e == std::string_view::npos) return std::string(sci);  // nan, inf
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    if (exponent < -4 || exponent >= 16) return std::string(sci);
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

ZQHRMotionstatistics::ZQHRMotionstatistics(EngineLog log) : log_(std::move(log)) {}

bool ZQHRMotionstatistics::reportOnce(Report kind) {
    if (reported_ & kind) return false;
    reported_ |= kind;
    return true;
}

void ZQHRMotionstatistics::HRMotionStatiWithHeartRate(std::int32_t heartRate, double stepRate,
                                                      double met, double energyTotal,
                                                      double activityTag,
                                                      std::int32_t exerciseTime, bool limitHr,
                                                      const ZQCalcResult& calcResult, TrainingZone zone) {
    HRMotionStatiWithHeartRate(heartRate, stepRate, met, energyTotal, activityTag, 0,
                               exerciseTime, limitHr, calcResult, zone);
}

void ZQHRMotionstatistics::HRMotionStatiWithHeartRate(std::int32_t heartRate, double stepRate,
                                                      double met, double energyTotal,
                                                      double activityTag, std::int32_t turnFlag,
                                                      std::int32_t exerciseTime, bool limitHr,
                                                      const ZQCalcResult& calcResult, TrainingZone zone) {
    // 1. The zone, as the caller read it for this block.
    const std::int64_t zoneMax = zone.max;
    const std::int64_t zoneMin = zone.min;

    // 2, 3. Heart rate, then activity time and steps.
    HRStatisticsWithHeartRate(heartRate, activityTag);
    motionStatisticsWithStepRate(stepRate, activityTag, calcResult);

    // 4. MET figures, from calls with MET >= 1 only. A NaN or infinite MET would poison the
    // mean and the total for the rest of the run: it is left out, and logged.
    if (!std::isfinite(met)) {
        if (reportOnce(kBadMet)) log_.error("statistics: MET " + numberText(met) + " left out of the run");
    } else if (met >= 1.0) {
        if (met > maxMET) maxMET = static_cast<float>(met);
        if (met < minMET) minMET = static_cast<float>(met);
        // Double arithmetic with 0.32f widened, truncated toward zero at every addition.
        totalMET = truncSaturating<std::int32_t>(static_cast<double>(totalMET) +
                                                 static_cast<double>(kBlockSecondsF) * met);
        ++metCount;
        // Running mean in single precision.
        averMET = (averMET * static_cast<float>(metCount - 1) + static_cast<float>(met)) /
                  static_cast<float>(metCount);
        float& band = metBand(*this, met);
        band = static_cast<float>(band + kBlockSeconds);
    }

    // 5. Energy: the argument is the running total.
    if (std::isfinite(energyTotal)) {
        energy = static_cast<float>(energyTotal - totalenergy);
        totalenergy = static_cast<float>(energyTotal);
    } else {
        // Keep the last good total, so the next good one gives the right increment.
        if (reportOnce(kBadEnergy))
            log_.error("statistics: energy total " + numberText(energyTotal) + " left out of the run");
        energy = 0;
    }

    // 6. Zone time: exactly one of the three figures grows by 0.32 per call. With the bounds
    // inverted (min > max) a heart rate between them counts as below the zone.
    if (!limitHr) {
        motiontime = static_cast<float>(motiontime + kBlockSeconds);
    } else {
        if (zoneMin > zoneMax && reportOnce(kInvertedZone))
            log_.warning("statistics: training zone min " + std::to_string(zoneMin) + " is above max " +
                         std::to_string(zoneMax));
        if (heartRate < zoneMin)
            lowmotionhrtime = static_cast<float>(lowmotionhrtime + kBlockSeconds);
        else if (heartRate > zoneMax)
            topmotionhrtime = static_cast<float>(topmotionhrtime + kBlockSeconds);
        else
            motiontime = static_cast<float>(motiontime + kBlockSeconds);
    }

    // 7. Per cent of the exercise time spent in the zone, in single precision. Without an
    // exercise time (the pipeline passes 0) there is nothing to divide by: the proportion is 0.
    if (exerciseTime > 0) {
        const auto seconds = static_cast<float>(static_cast<std::int64_t>(exerciseTime) * 60);
        timeproportion = truncSaturating<std::int32_t>(motiontime * 100.0f / seconds);
    } else {
        if (exerciseTime < 0 && reportOnce(kBadExerciseTime))
            log_.error("statistics: exercise time " + std::to_string(exerciseTime) +
                       " min is negative; proportion set to 0");
        timeproportion = 0;
    }

    // 8, 9. Corridor turns and distance.
    if (turnFlag == 1) {
        walkDis += 20;
        ++turns;
        stepCountLast = 0;
    }
    if (turns >= 1) realWalkDis = getDistanceWithStepPerTurn(stepCount / static_cast<float>(turns));
}

void ZQHRMotionstatistics::HRStatisticsWithHeartRate(std::int32_t heartRate, double activityTag) {
    if (heartRate < 0) return;  // no heart rate in this block
    if (count == 0) {
        // The first heart rate seeds every figure, the moving and still ones included.
        startHR = maxHR = minHR = heartRate;
        maxmotionhr = minmotionhr = maxstatichr = minstatichr = heartRate;
        averHR = avermotionhr = averstatichr = static_cast<float>(heartRate);
        count = motioncount = staticcount = 1;
    }
    endHR = heartRate;

    // Running means in single precision; each count is one ahead of the samples it holds.
    const float h = static_cast<float>(heartRate);
    averHR = (averHR * static_cast<float>(count - 1) + h) / static_cast<float>(count);
    ++count;
    if (heartRate > maxHR) maxHR = heartRate;
    if (heartRate < minHR) minHR = heartRate;

    bool validTag = true;
    const std::int32_t code = activityCode(activityTag, &validTag);
    if (!validTag && reportOnce(kBadTag))
        log_.error("statistics: activity tag " + numberText(activityTag) +
                   " is not a motion code; counted as other");
    if (isMoving(code)) {
        avermotionhr = (avermotionhr * static_cast<float>(motioncount - 1) + h) /
                       static_cast<float>(motioncount);
        ++motioncount;
        if (heartRate > maxmotionhr) maxmotionhr = heartRate;
        if (heartRate < minmotionhr) minmotionhr = heartRate;
    } else if (isStill(code)) {
        averstatichr = (averstatichr * static_cast<float>(staticcount - 1) + h) /
                       static_cast<float>(staticcount);
        ++staticcount;
        if (heartRate > maxstatichr) maxstatichr = heartRate;
        if (heartRate < minstatichr) minstatichr = heartRate;
    }
}

void ZQHRMotionstatistics::motionStatisticsWithStepRate(double /*stepRate*/, double activityTag,
                                                        const ZQCalcResult& calcResult) {
    bool validTag = true;
    // Times are truncate(counter x 0.32), in double.
    switch (activityCode(activityTag, &validTag)) {
        case 1:
            ++totalWalk;
            stepTime = static_cast<std::int32_t>(totalWalk * kBlockSeconds);
            break;
        case 2:
            ++totalStatic;
            stationTime = static_cast<std::int32_t>(totalStatic * kBlockSeconds);
            break;
        case 3:
            ++totalRun;
            runTime = static_cast<std::int32_t>(totalRun * kBlockSeconds);
            break;
        case 4:
            ++totalLie;
            lieTime = static_cast<std::int32_t>(totalLie * kBlockSeconds);
            break;
        default:
            ++totalOhter;
            otherTime = static_cast<std::int32_t>(totalOhter * kBlockSeconds);
            break;
    }
    if (!validTag && reportOnce(kBadTag))
        log_.error("statistics: activity tag " + numberText(activityTag) +
                   " is not a motion code; counted as other");

    stepCount = static_cast<float>(calcResult.totalStep);
    stepCountLast += calcResult.totalStep - lastStepCount;
    lastStepCount = stepCount;
}

double ZQHRMotionstatistics::getDistanceWithStepPerTurn(double stepPerTurn) const {
    if (turns < 1) return 0;
    // Without a usable mean (no steps yet) the current length's share is unknown: count the
    // completed lengths only rather than divide by zero.
    const double share = stepPerTurn > 0 ? stepCountLast / stepPerTurn : 0.0;
    return (share + turns) * kCorridorMetres;
}

void ZQHRMotionstatistics::resetMetsWithMETs(double mets, std::int64_t accCount) {
    if (!std::isfinite(mets)) {
        // A NaN falls into no band and would lose the band times.
        log_.error("statistics: re-basing on MET " + numberText(mets) + " refused; MET figures kept");
        return;
    }
    if (accCount < 0) {
        log_.error("statistics: re-basing on a block count of " + std::to_string(accCount) + "; counted as 0");
        accCount = 0;
    }
    // 1. All band time moves into the band of the new MET (summed in single precision).
    const float bandTotal = metsltoet3 + metsltoet5 + metsltoet8 + metsgt8;
    metsltoet3 = metsltoet5 = metsltoet8 = metsgt8 = 0;
    metBand(*this, mets) = bandTotal;
    // 2. Extremes and mean.
    averMET = maxMET = minMET = MET = static_cast<float>(mets);
    // 3. MET-seconds of accCount blocks, in double, truncated.
    totalMET = truncSaturating<std::int32_t>(mets * kBlockSeconds * static_cast<double>(accCount));
}

}  // namespace zq
