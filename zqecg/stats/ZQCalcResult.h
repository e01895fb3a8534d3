#pragma once
// The MET analyser's figures after a batch: built by the algorithm adaptor's getCalcInfo, read
// by the block pipeline and by the run statistics (which is why it sits here, below both).
#include <string>

namespace zq {

struct ZQCalcResult {
    double mets = 0;              // MET of the last batch
    double stepFrequence = 0;     // steps per second
    double stepVelocity = 0;      // metres per second
    int totalStep = 0;            // steps since the analyser was reset
    int motionState = 0;          // 1 walking, 2 upright and still, 3 running, 4 lying
    std::string motionStateDesc;  // name of motionState (UTF-8)
    int turnCount = 0;            // turns detected
    float totalEnergy = 0;        // kcal since the analyser was reset
    double totalDistance = 0;     // step length x totalStep, metres
};

}  // namespace zq
