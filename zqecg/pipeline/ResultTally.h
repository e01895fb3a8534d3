#pragma once
// ResultTally: what a stream of results adds up to: how many there were and the last one (its
// steps and energy are the stream's), the range and mean of the heart rates the results report, the results in each motion state, and the beats of each rhythm event code
// (from the processor's ECG output at each result). The tool's and the Python module's
// summaries both read it; they name states and events from ResultNames.h.
#include <algorithm>
#include <map>

#include "zqecg/pipeline/ZQResult.h"

namespace zq {

struct ResultTally {
    long results = 0;
    ZQResult last;
    long hrCount = 0;  // results with a heart rate
    int hrMin = 0, hrMax = 0;
    double hrSum = 0;
    std::map<int, long> blocksPerState;  // motion state -> results
    std::map<int, long> eventsSeen;      // rhythm event code -> beats

    // One result, with the processor's lastEcgOutput() when it came.
    void add(const ZQResult& r, const int (&ecg)[3]) {
        ++results;
        last = r;
        if (r.heartRate > 0) addHeartRates(r.heartRate, r.heartRate, r.heartRate, 1);
        ++blocksPerState[r.motionState];
        if (ecg[1] > 0) ++eventsSeen[ecg[2]];
    }
    // Another tally's heart rates (totals over several streams).
    void addHeartRates(const ResultTally& other) {
        if (other.hrCount) addHeartRates(other.hrMin, other.hrMax, other.hrSum, other.hrCount);
    }
    // The steps and energy of the stream (the last result's; none below zero).
    int steps() const { return std::max(last.totalStep, 0); }
    double energy() const { return std::max(last.totalEnergy, 0.0); }
    // The mean heart rate; only when hrCount > 0.
    double hrAverage() const { return hrSum / static_cast<double>(hrCount); }

private:
    void addHeartRates(int low, int high, double sum, long count) {
        hrMin = hrCount ? std::min(hrMin, low) : low;
        hrMax = hrCount ? std::max(hrMax, high) : high;
        hrSum += sum;
        hrCount += count;
    }
};

}  // namespace zq
