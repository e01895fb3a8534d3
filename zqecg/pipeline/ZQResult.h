#pragma once
// The per-block result the application receives. Every number starts at -1: not set.
#include <cstdint>

namespace zq {

struct ZQResult {
    std::int64_t recordTime = -1;  // seconds since the current recording started, 0 when none runs
    double mets = -1.0;            // MET of the block, two decimals
    int heartRate = -1;            // smoothed heart rate, beats per minute
    int stepFrequence = -1;        // steps per minute
    int totalStep = -1;            // total steps of the run
    int motionState = -1;          // motion state code as in ZQCalcResult
    float rhythm = -1.0f;          // change of the last evaluated RR interval, per cent
    int rrInterval = -1;           // last evaluated RR interval, milliseconds (0 before the first)
    int battery = -1;              // lowest battery level reported by the recorder
    int turnCount = -1;            // turns detected
    double totalEnergy = -1.0;     // energy of the run, kcal
};

}  // namespace zq
