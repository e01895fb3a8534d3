// Rhythm event rules, the atrial-fibrillation analysis and the noise operations of
// DataProcessing.
#include <cstdint>
#include <initializer_list>

#include "zqecg/ecg/DataProcessing.h"

namespace zq {

namespace {
inline int iabs(int v) { return v < 0 ? -v : v; }
// Callers widen to 64 bits before subtracting, so the difference of two extreme ints cannot
// overflow.
inline std::int64_t labs64(std::int64_t v) { return v < 0 ? -v : v; }

// There is no bounds check: from plus the pattern length must not exceed the ten history entries.
// The patterns below all end at entry 9, the newest.
bool classesAre(const int* C, int from, std::initializer_list<int> pattern) {
    int i = from;
    for (int c : pattern)
        if (C[i++] != c) return false;
    return true;
}
}  // namespace

int DataProcessing::ECG_Judge_event(int /*delay*/, int /*hr*/) {
    const int* C = classHistory;
    const int* R = rrHistory;  // still the preceding beats: R[9] is the previous interval
    // Intervals from index `from` to the newest have all been measured.
    auto measuredFrom = [&](int from) {
        for (int i = from; i < 10; ++i)
            if (R[i] <= 0) return false;
        return true;
    };
    auto balanced = [&](int a, int b) {
        // Compares the two newest intervals with an earlier pair. For 120, 200, 125, 190 in R[6]
        // to R[9] the sums are 315 and 320, which differ by 5 and so balance.
        return measuredFrom(a < b ? a : b) && iabs(R[9] + R[8] - R[a] - R[b]) < 20;
    };

    int code = 0;
    // Order matters: the longer patterns end in the shorter ones, so {2, 1, 2, 1} would otherwise
    // be taken as {1, 2, 1}. A longer pattern that matches but is not balanced gives 0 and does
    // not fall through to the shorter rule.
    if (classesAre(C, 6, {2, 1, 2, 1})) {
        code = balanced(7, 6) ? 4 : 0;
    } else if (classesAre(C, 3, {1, 1, 2, 1, 1, 2, 1})) {
        code = balanced(6, 5) ? 5 : 0;
    } else if (classesAre(C, 6, {3, 1, 3, 1})) {
        code = balanced(7, 6) ? 9 : 0;
    } else if (classesAre(C, 3, {1, 1, 3, 1, 1, 3, 1})) {
        code = balanced(6, 5) ? 10 : 0;
    } else if (classesAre(C, 7, {1, 2, 1})) {
        code = 1;
    } else if (classesAre(C, 6, {1, 2, 2, 1})) {
        code = 2;
    } else if (classesAre(C, 7, {1, 3, 1})) {
        code = 6;
    } else if (classesAre(C, 6, {1, 3, 3, 1})) {
        code = 7;
    } else {
        int twos = 0, threes = 0;
        for (int i = 0; i < 10; ++i) {
            twos += C[i] == 2;
            threes += C[i] == 3;
        }
        const bool fast = heartRate >= 120;
        // Provisional: the class-3 rule and the two interval rules below can still replace code 3.
        code = (fast && (classesAre(C, 6, {2, 2, 2, 2}) || twos >= 6)) ? 3 : 0;
        if (fast && threes >= 3) {
            // Code 8 ends the rules: the pause rule below is not applied after it.
            lastEvent = 8;
            return 8;
        }
        if (!measuredFrom(6)) {
            // Fewer than four intervals so far: neither a fast nor a slow rate.
        } else if (R[6] <= 100 && R[7] <= 100 && R[8] <= 100 && R[9] <= 100) {
            if (motionType != 1 && motionType != 3) code = 15;
        } else if (R[6] >= 220 && R[7] >= 220 && R[8] >= 220 && R[9] >= 220) {
            code = 16;
        }
    }
    // Replaces whatever code was found above, matched patterns included.
    if (R[9] >= 500) code = 11;
    lastEvent = code;
    return code;
}

int DataProcessing::atrialFibrillation(int /*ignored*/, int isBeat, int cls) {
    // Serves as the clock, advancing on every call whether or not there is a beat, so the
    // intervals are counted in calls.
    ++afSampleCounter;
    // 3 and the values from 10 to 19 last for a single call: 3 drops to 0 and the others become 2,
    // the lasting state.
    if (afState == 3)
        afState = 0;
    else if (afState > 2)
        afState = 2;

    // The first beat only sets the starting mark, since there is no interval yet.
    if (afLastBeatMark == -1 && isBeat == 1) {
        afLastBeatMark = afSampleCounter;
        afPreviousClass = cls;
        return 0;
    }
    // Between beats the result is 0 whatever the state, so a caller sees the state only on beat
    // calls.
    if (isBeat != 1) return 0;
    if (afPreviousClass == 2 || cls == 2) {
        // Intervals touching a class-2 beat are skipped.
        afLastBeatMark = afSampleCounter;
        afPreviousClass = cls;
        return afState;
    }

    dataProcessingGlobals().SEMR = 0;
    ++afAnalysedBeats;
    const int interval = afSampleCounter - afLastBeatMark;
    // Newest first: index 0 takes the current interval and the thirtieth oldest drops out.
    // entropyestimate relies on this order to tell newer from older.
    for (int i = 29; i > 0; --i) {
        afIntervals[i] = afIntervals[i - 1];
        afClasses[i] = afClasses[i - 1];
    }
    afIntervals[0] = interval;
    afClasses[0] = cls;
    afLastBeatMark = afSampleCounter;

    // Analysis runs at 20, 30, 40, ... analysed beats, over at most the 30 stored intervals.
    if (afAnalysedBeats >= 20 && afAnalysedBeats % 10 == 0) {
        const int n = afAnalysedBeats < 30 ? afAnalysedBeats : 30;
        if (entropyestimate(afIntervals, afClasses, nullptr, n) == 1)
            afState = afState == 0 ? (afSampleCounter % 10) + 10 : 2;
        else if (afState != 0)
            afState = 3;
    }
    // Only intervals outside an episode feed the reference, which entropyestimate uses once it has
    // more than 400 of them.
    if (afState == 0 && afAnalysedBeats >= 30) {
        afReferenceSum += interval;
        ++afReferenceCount;
    }
    afPreviousClass = cls;
    return afState;
}

int DataProcessing::entropyestimate(const int* intervals, const int* /*classes*/, const int* /*ignored*/, int n) {
    if (n <= 0) return 0;
    auto& shortCount = dataProcessingGlobals().temptpe;
    const int reference = afReferenceCount == 0 ? 0 : static_cast<int>(afReferenceSum / afReferenceCount);
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += intervals[i];
    const std::int64_t meanInterval = sum / n;
    const std::int64_t perMinute = 60 * static_cast<std::int64_t>(ecgHZ);
    // The interval length at 70 per minute: at 200 Hz, 12000 / 70 = 171 samples.
    std::int64_t limit = perMinute / 70;
    // reference > 0 keeps a zero rate setting from dividing by zero.
    if (afReferenceCount > 400 && reference >= limit && reference > 0)
        limit = perMinute / (perMinute / reference + 15);
    for (int j = 0; j + 1 < n; ++j) {
        // Single precision: the newer interval more than 10 % shorter than the older one.
        const float q = static_cast<float>(intervals[j]) / static_cast<float>(intervals[j + 1]);
        if (q < 0.9f) ++shortCount;
    }
    // Ten shortenings are enough alone; a lower count, from afThresholdCount up, also needs a mean
    // interval no longer than the limit.
    return (shortCount >= 10 || (shortCount >= afThresholdCount && meanInterval <= limit)) ? 1 : 0;
}

int DataProcessing::AFstart(const int* v, int n) const {
    // Searches from the end, so it returns the last index that differs by more than 20 from both
    // values before it. For 100, 100, 150, 150 that is 2; with fewer than three values it is -1.
    for (int a = n - 1; a >= 2; --a)
        if (labs64(static_cast<std::int64_t>(v[a]) - v[a - 1]) > 20 &&
            labs64(static_cast<std::int64_t>(v[a]) - v[a - 2]) > 20)
            return a;
    return -1;
}

int DataProcessing::AFend(const int* v, int n) const {
    if (n < 3) return 0;  // three values are needed
    auto close = [](int a, int b) { return labs64(static_cast<std::int64_t>(a) - b) < 20; };
    // All three pairs are tested because 100, 115, 130 has close neighbours but ends 30 apart.
    return (close(v[0], v[1]) && close(v[0], v[2]) && close(v[1], v[2])) ? 1 : 0;
}

int DataProcessing::F_waveCalculation(const int* v, int n, const int*, int) const {
    int counted = 0;
    // Values left over after the last full group of 30 are ignored.
    const int segments = n / 30;
    for (int seg = 0; seg < segments; ++seg) {
        const int first = seg * 30;
        int minimum = v[first];
        // Starting at 0 means only positive local maxima count as a peak. With a highest one of 60
        // and a minimum of 10 the swing is 50 and the segment counts.
        int peak = 0;
        for (int i = first; i < first + 30; ++i) {
            if (i == 0 || i == n - 1) continue;        // needs both neighbours
            if (seg == 29 && i == first + 29) continue;  // the thirtieth segment skips its last
            if (v[i] >= v[i - 1] && v[i] >= v[i + 1] && v[i] > peak) peak = v[i];
            if (v[i] < minimum) minimum = v[i];
        }
        const std::int64_t swing = static_cast<std::int64_t>(peak) - minimum;
        if (swing >= 41 && swing <= 149) ++counted;
    }
    return counted;
}

int DataProcessing::noise(const int* v, int n) {
    int count = 0;
    for (int i = 1; i + 1 < n; ++i) {
        // The comparisons accept equality, so each sample of a flat top counts: 2000, 2900, 2900,
        // 2000 gives 2, enough to set noiseState.
        if (v[i] >= v[i - 1] && v[i] >= v[i + 1] && v[i] >= 2800) ++count;
        if (v[i] <= v[i - 1] && v[i] <= v[i + 1] && v[i] <= 1100) ++count;
    }
    noiseState = count >= 2 ? 1 : 0;
    return count;
}

int DataProcessing::deletenoise(const int* v, int n) const {
    if (n <= 0) return 0;
    std::int64_t largest = 0;
    for (int i = 0; i + 1 < n; ++i) {
        const std::int64_t d = labs64(static_cast<std::int64_t>(v[i + 1]) - v[i]);
        if (d > largest) largest = d;
    }
    // A jump of 50 or more between neighbours would distort the mean, so a single value just past
    // the middle is used, v[6] for n = 10. Calmer series return their mean.
    if (largest >= 50) {
        const int idx = n / 2 + 1;
        return v[idx < n ? idx : n - 1];  // short series: the last value instead of reading past it
    }
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += v[i];
    return static_cast<int>(sum / n);
}

}  // namespace zq
