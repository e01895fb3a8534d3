#pragma once
// Per-window analysis of the real-time motion engine.
//
// ActivityClassifier works on 100-sample windows of signed accelerometer counts (512 counts per
// g, 50 Hz): spike suppression, movement intensity of the vertical (Y) axis, activity level,
// step frequency from the extremes of the smoothed Y signal, MET and energy per minute. For each
// gyroscope window it runs a turn test on the mean of the Y axis. All integer divisions truncate
// toward zero. Not thread-safe; Main owns exactly one and calls it from one context.

#include <cstdint>

namespace zq {

class ActivityClassifier {
public:
    // Activity levels, shared with the MET analyser's motion state codes.
    static constexpr int kWalking = 1;
    static constexpr int kUpright = 2;
    static constexpr int kRunning = 3;
    static constexpr int kLying = 4;

    ActivityClassifier() = default;

    // Classifies one window. Alters x, y and z in place (spike suppression) and y further
    // (smoothing inside the step-frequency estimate). Lengths below 1 are treated as empty.
    int final_level_classify(int* x, int* y, int* z, int nx, int ny, int nz);

    // Step frequency (steps per minute) from the extremes of y, smoothed in place first. The
    // fourth argument (the mean of y) is accepted for interface compatibility and not used.
    int GetStep_frequency_New(int* y, bool walking, int n, int meanY);

    // Trailing moving average of `width` samples, in place; v[0] is left unchanged.
    static void smooth_New(int* values, int width, int n);
    // Spike suppression in place: a jump of more than 950 counts repeats the previous value.
    static void new_acc(int* values, int n);
    // Integer mean (0 for n < 1).
    static int mean(const int* values, int n);
    // Integer mean absolute difference of neighbours (0 for n < 2).
    static int axis_sma(const int* values, int n);

    int GetStep_frequency() const { return stepFrequency; }
    double Geintensity() const { return intensity; }
    int getstepnum() const { return stepCount; }

    // MET of a level at a step frequency (steps per minute); computed in double.
    static float GetMet(int level, int stepFrequency);
    // kcal per minute; a body mass of 0 is taken as 60 kg.
    static float MotionAmountCalculation(float met, int mass);

    // Turn test on one gyroscope window; only gy is read. Returns 1 for a turn, else 0.
    int final_gayprecess(const int* gx, const int* gy, const int* gz, int n);

    // Running sum of (chosen step frequency / 60) per estimate, an estimate of steps taken.
    double stepEstimate() const { return stepNumberEstimate; }
    int currentLevel() const { return level; }
    int currentTurnCounter() const { return turnCounter; }

private:
    double intensity = 0;
    int stepFrequency = 0;
    int level = 1;
    int previousLevel = 1;
    int olderLevel = 1;
    int stepCount = 0;
    int gyroHistory[7] = {0, 0, 0, 0, 0, 0, 0};
    int turnCounter = 100;
    double stepNumberEstimate = 0;
};

}  // namespace zq
