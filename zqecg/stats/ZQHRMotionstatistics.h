#pragma once
// ZQHRMotionstatistics: the heart-rate and motion statistics of one run.
//
// Every call of HRMotionStatiWithHeartRate stands for one processing block, 0.32 s of stream
// (16 motion samples at 50 Hz); all time figures are sums of 0.32 s per call, in seconds. The
// block pipeline creates one instance per run, calls it once per gated block and copies the
// public figures below into the block's device packet. Nothing resets an instance: a new run
// gets a new one.
//
// The aerobic training zone comes with every call, as a value: the pipeline reads it afresh
// for each block from the user defaults (zqecg/pipeline/TrainingZoneReader.h), so the
// application may change it during a run. The statistics read no platform service; their
// diagnostics go to the EngineLog they are given.
//
// Bad input never faults: a NaN or infinite MET, energy or activity tag is logged and left
// out, the proportion of an exercise time of 0 is 0, and every float-to-int truncation
// saturates instead of overflowing.
//
// Threading: not thread-safe. One instance belongs to the block pipeline's thread.
#include <cstdint>

#include "zqecg/ecg/EngineLog.h"
#include "zqecg/stats/ZQCalcResult.h"

namespace zq {

// The wearer's aerobic training zone in beats per minute; 0 for a bound the application has
// not set.
struct TrainingZone {
    std::int64_t max = 0;
    std::int64_t min = 0;
};

class ZQHRMotionstatistics {
public:
    // The statistics of a new run; log receives its diagnostics (empty: they are dropped).
    explicit ZQHRMotionstatistics(EngineLog log = {});

    // One block: heart rate (beats per minute; negative = none), step rate (not used), MET,
    // energy (the running total, kcal), activity tag (motion code as a double: 1 walking,
    // 2 upright and still, 3 running, 4 lying, else other), turn flag (1 = a turn in this
    // block), exercise time (minutes; 0 or less gives timeproportion 0), limitHr (apply the
    // training zone), the block's calculation result (totalStep is read) and the training zone
    // in force for this block.
    void HRMotionStatiWithHeartRate(std::int32_t heartRate, double stepRate, double met,
                                    double energy, double activityTag, std::int32_t turnFlag,
                                    std::int32_t exerciseTime, bool limitHr,
                                    const ZQCalcResult& calcResult, TrainingZone zone = {});
    // The same with turn flag 0 (the form the block pipeline uses).
    void HRMotionStatiWithHeartRate(std::int32_t heartRate, double stepRate, double met,
                                    double energy, double activityTag,
                                    std::int32_t exerciseTime, bool limitHr,
                                    const ZQCalcResult& calcResult, TrainingZone zone = {});

    // The heart-rate part of a block: overall, moving (tags 1, 3) and still (tags 2, 4)
    // start/end, extremes and means. A negative heart rate changes nothing.
    void HRStatisticsWithHeartRate(std::int32_t heartRate, double activityTag);
    // The activity-time and step part of a block.
    void motionStatisticsWithStepRate(double stepRate, double activityTag,
                                      const ZQCalcResult& calcResult);

    // Corridor distance in metres (20 m per length): completed lengths plus the share of the
    // current length estimated from stepCountLast against stepPerTurn. 0 before the first
    // turn; with stepPerTurn not a positive number, the completed lengths only.
    double getDistanceWithStepPerTurn(double stepPerTurn) const;

    // Rewrites the MET figures as if every one of accCount blocks so far had MET mets: the
    // band times move into the band of mets, the MET extremes and mean become mets, and
    // totalMET becomes truncate(mets x 0.32 x accCount). A NaN or infinite MET changes nothing
    // and a negative count counts as 0 (both are logged).
    void resetMetsWithMETs(double mets, std::int64_t accCount);

    // The run's figures (read-write, as the pipeline and callers use them).
    std::int32_t startHR = 0;        // first heart rate
    std::int32_t endHR = 0;          // last heart rate
    float averHR = 0;                // mean heart rate
    std::int32_t maxHR = 0;
    std::int32_t minHR = 0;
    std::int32_t maxmotionhr = 0;    // extremes while walking or running
    std::int32_t minmotionhr = 0;
    float avermotionhr = 0;          // mean while walking or running
    std::int32_t maxstatichr = 0;    // extremes while upright-still or lying
    std::int32_t minstatichr = 0;
    float averstatichr = 0;          // mean while upright-still or lying
    float metsltoet3 = 0;            // seconds with MET <= 3
    float metsltoet5 = 0;            // seconds with 3 < MET <= 5
    float metsltoet8 = 0;            // seconds with 5 < MET <= 8
    float metsgt8 = 0;               // seconds with MET > 8
    std::int32_t lieTime = 0;        // seconds lying
    std::int32_t stationTime = 0;    // seconds upright and still
    std::int32_t stepTime = 0;       // seconds walking
    std::int32_t runTime = 0;        // seconds running
    std::int32_t otherTime = 0;      // seconds otherwise
    std::int32_t walkDis = 0;        // metres: 20 per turn
    double realWalkDis = 0;          // metres: turns plus the share of the current length
    float stepCount = 0;             // steps, from the calculation result
    float averMET = 1.0f;            // mean MET of the calls with MET >= 1
    float maxMET = 1.0f;
    float minMET = 10.0f;            // lowest MET of the calls with MET >= 1
    float MET = 0;                   // set by resetMetsWithMETs
    std::int32_t totalMET = 0;       // MET-seconds, truncated at every addition
    float motiontime = 0;            // seconds in the zone (all seconds without the zone)
    float topmotionhrtime = 0;       // seconds above the zone
    float lowmotionhrtime = 0;       // seconds below the zone
    std::int32_t timeproportion = 0; // per cent of the exercise time spent in motiontime
    float energy = 0;                // energy added since the previous call
    float totalenergy = 0;           // energy total passed with the last call
    std::int32_t totalRun = 0;       // calls counted as running, walking, still, lying, other
    std::int32_t totalWalk = 0;
    std::int32_t totalStatic = 0;
    std::int32_t totalLie = 0;
    std::int32_t totalOhter = 0;
    std::int32_t count = 0;          // heart rates seen plus one (0 before the first)
    std::int32_t motioncount = 0;    // moving heart rates seen plus one
    std::int32_t staticcount = 0;    // still heart rates seen plus one
    std::int32_t metCount = 0;       // calls with MET >= 1
    std::int32_t wolknum = 0;        // kept for callers; the statistics do not use it
    std::int32_t turns = 0;          // turns reported
    double stepCountLast = 0;        // steps since the last turn
    double lastStepCount = 0;        // stepCount at the previous call
    double lastTotalEnergy = 0;      // kept for callers; the statistics do not use it

private:
    // Kinds of bad input, each logged once per run so a faulty source cannot flood the log.
    enum Report : unsigned {
        kBadMet = 1u << 0,
        kBadEnergy = 1u << 1,
        kBadTag = 1u << 2,
        kBadExerciseTime = 1u << 3,
        kInvertedZone = 1u << 4,
        kBadAccCount = 1u << 5,
    };
    bool reportOnce(Report kind);

    EngineLog log_;
    unsigned reported_ = 0;
};

}  // namespace zq
