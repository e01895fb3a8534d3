#pragma once
// The real-time motion engine beside the ECG engine.
//
// Main receives the recorder's accelerometer stream in small blocks (laid out by axis: the
// first third X, then Y, then Z; signed counts, 512 per g, 50 Hz), analyses windows of 100
// samples advancing by 50 with its ActivityClassifier, and writes six figures per call:
//   out[0] activity level (-1 before the first window; 1 walking, 2 upright, 3 running, 4 lying)
//   out[1] step frequency, steps per minute (smoothed over the last five windows with steps)
//   out[2] intensity, out[3] MET, out[4] energy per minute (kcal)
//   out[5] the classifier's step count (getstepnum), which nothing advances: always 0
// It also keeps 100-sample gyroscope windows advancing by 16 and reports a turn flag, and offers
// a heart-rate filter for periods of motion. Not thread-safe, not copyable; there is no reset:
// a new Main starts afresh. No allocation: the sample queues are fixed-size.

#include <cstdint>

#include "zqecg/motion/ActivityClassifier.h"
#include "zqecg/motion/SampleQueue.h"

namespace zq {

class Main {
public:
    static constexpr int kWindowLength = 100;
    static constexpr int kOutputCount = 6;

    Main();
    Main(const Main&) = delete;
    Main& operator=(const Main&) = delete;

    // Appends `count` values (first count/3 to X, from (2*count)/3 on to Z, the rest to Y) and
    // analyses a window once the X queue holds 100 values. Writes six doubles to out (the caller
    // provides at least six). The caller's array is never altered. A negative count is empty.
    void GetAccProcessing(const int* values, int count, double* out, int height, int weight, int age);

    // Second half of GetAccProcessing: analyses the windows (altering them in place) when
    // `analyse` is true, and writes the six outputs in every case.
    void accProcessing(int* x, int* y, int* z, int n, bool analyse, double* out, int height,
                       int weight, int age);

    // Slides the gyroscope windows by exactly 16 new samples per axis (count is not consulted;
    // each array must hold 16 values) and returns 1 when the turn test fires, else 0.
    int GetgayProcessing(const int* gx, const int* gy, const int* gz, int count);

    // Motion heart-rate filter: feeds one heart rate with the current activity type and
    // returns the smoothed value (0 until a heart rate above 50 was seen). The first two
    // arguments are not read.
    int Getmotionhr(const int* unused, int unusedCount, int heartRate, int activityType);

    // Read-only views for diagnostics and tests.
    const ActivityClassifier& getClassifier() const { return classifier; }
    int queuedSamples() const { return accQueueX.size(); }
    // Samples dropped because a caller pushed more than the queues hold between two windows.
    std::int64_t droppedSamples() const { return droppedSampleCount; }

private:
    ActivityClassifier classifier;
    int gyroWindowX[kWindowLength] = {};
    int gyroWindowY[kWindowLength] = {};
    int gyroWindowZ[kWindowLength] = {};
    SampleQueue accQueueX;
    SampleQueue accQueueY;
    SampleQueue accQueueZ;
    int windowLength = kWindowLength;
    int activityLevel = -1;
    int stepFrequency = 0;
    int stepFrequencyHistoryCount = 0;
    int stepFrequencyHistory[10] = {};
    double intensity = 0;
    float met = 0;
    float energyPerMinute = 0;
    int smoothedHeartRate = 0;
    std::int64_t motionTicks = 0;
    std::int64_t restTicks = 0;
    int outputHeartRate = 0;
    int tickCounter = 0;
    int heartRateStarted = 0;
    std::int64_t droppedSampleCount = 0;
};

}  // namespace zq
