#include "zqecg/motion/Main.h"

#include <cmath>
#include <climits>
#include <cstdlib>

namespace zq {

namespace {
// Truncation toward zero, held inside the int range for absurd inputs.
int truncToInt(double v) {
    if (!(v < 2147483647.0)) return INT_MAX;
    if (!(v > -2147483648.0)) return INT_MIN;
    return static_cast<int>(v);
}
}  // namespace

Main::Main() = default;

void Main::GetAccProcessing(const int* values, int count, double* out, int height, int weight, int age) {
    if (values == nullptr || count < 0) count = 0;
    // Axis split by position; 64-bit so that a huge count cannot overflow 2 * count.
    const std::int64_t firstEnd = count / 3;
    const std::int64_t zStart = (2 * static_cast<std::int64_t>(count)) / 3;
    for (int i = 0; i < count; ++i) {
        SampleQueue& queue = i < firstEnd ? accQueueX : (i >= zStart ? accQueueZ : accQueueY);
        droppedSampleCount += queue.push(values[i]);
    }

    int windowX[kWindowLength];
    int windowY[kWindowLength];
    int windowZ[kWindowLength];
    bool analyse = false;
    if (accQueueX.size() >= windowLength) {
        // Only X decides. When a caller's count was not a multiple of three, Y or Z may hold
        // fewer than a window; their missing tail repeats the last value they have (0 if none)
        // rather than reading past the queue.
        auto fill = [this](const SampleQueue& queue, int* window) {
            int last = 0;
            for (int i = 0; i < windowLength; ++i) {
                if (i < queue.size()) last = queue.at(i);
                window[i] = last;
            }
        };
        fill(accQueueX, windowX);
        fill(accQueueY, windowY);
        fill(accQueueZ, windowZ);
        accQueueX.popFront(windowLength / 2);
        accQueueY.popFront(windowLength / 2);
        accQueueZ.popFront(windowLength / 2);
        analyse = true;
    }
    accProcessing(windowX, windowY, windowZ, windowLength, analyse, out, height, weight, age);
}

void Main::accProcessing(int* x, int* y, int* z, int n, bool analyse, double* out, int /*height*/,
                         int weight, int /*age*/) {
    if (analyse && x != nullptr && y != nullptr && z != nullptr && n > 0) {
        activityLevel = classifier.final_level_classify(x, y, z, n, n, n);
        stepFrequency = classifier.GetStep_frequency();
        intensity = classifier.Geintensity();
        // Mean over the last five windows with steps; a still window discards the history.
        if (stepFrequency == 0) {
            stepFrequencyHistoryCount = 0;
        } else if (stepFrequencyHistoryCount < 5) {
            stepFrequencyHistory[stepFrequencyHistoryCount++] = stepFrequency;
            std::int64_t sum = 0;
            for (int i = 0; i < stepFrequencyHistoryCount; ++i) sum += stepFrequencyHistory[i];
            stepFrequency = static_cast<int>(sum / stepFrequencyHistoryCount);
        } else {
            if (stepFrequency < 55) stepFrequency = 55;  // floor only once the history is full
            for (int i = 0; i < 4; ++i) stepFrequencyHistory[i] = stepFrequencyHistory[i + 1];
            stepFrequencyHistory[4] = stepFrequency;
            std::int64_t sum = 0;
            for (int i = 0; i < 5; ++i) sum += stepFrequencyHistory[i];
            stepFrequency = static_cast<int>(sum / 5);
        }
        met = ActivityClassifier::GetMet(activityLevel, stepFrequency);
        energyPerMinute = ActivityClassifier::MotionAmountCalculation(met, weight);
    }
    if (out == nullptr) return;
    out[0] = activityLevel;
    out[1] = stepFrequency;
    out[2] = intensity;
    out[3] = met;
    out[4] = energyPerMinute;
    out[5] = classifier.getstepnum();
}

int Main::GetgayProcessing(const int* gx, const int* gy, const int* gz, int /*count*/) {
    constexpr int kNew = 16;
    if (gx == nullptr || gy == nullptr || gz == nullptr) return 0;
    const int keep = windowLength - kNew;
    for (int i = 0; i < keep; ++i) {
        gyroWindowX[i] = gyroWindowX[i + kNew];
        gyroWindowY[i] = gyroWindowY[i + kNew];
        gyroWindowZ[i] = gyroWindowZ[i + kNew];
    }
    for (int i = 0; i < kNew; ++i) {
        gyroWindowX[keep + i] = gx[i];
        gyroWindowY[keep + i] = gy[i];
        gyroWindowZ[keep + i] = gz[i];
    }
    return classifier.final_gayprecess(gyroWindowX, gyroWindowY, gyroWindowZ, windowLength);
}

int Main::Getmotionhr(const int* /*unused*/, int /*unusedCount*/, int heartRate, int activityType) {
    const int hr = heartRate;
    ++tickCounter;
    if (activityType == ActivityClassifier::kWalking || activityType == ActivityClassifier::kRunning) {
        ++motionTicks;
        restTicks = 0;
    } else {
        ++restTicks;
    }
    if (restTicks > 1000) motionTicks = 0;
    if (smoothedHeartRate == 0 && hr > 50) {
        smoothedHeartRate = hr;
        outputHeartRate = hr;
        heartRateStarted = 1;
    }
    if (tickCounter % 200 == 0) {
        if (heartRateStarted == 1) {
            tickCounter = 0;
            // Double precision throughout, truncated toward zero at the end.
            const double p0 = smoothedHeartRate;
            const double h = hr;
            const bool near = std::abs(static_cast<double>(hr) - p0) < 5;
            auto towards = [&](double k) { return h > p0 ? p0 + k * h : p0 - k * h; };
            double p;
            if (motionTicks <= 2000) {
                if (restTicks < 1000 && p0 < h) p = p0 - 1;
                else if (near) p = h;
                else p = towards(0.07);
            } else if (motionTicks < 12000) {
                if (hr < 125) p = near ? h : towards(0.05);
                else p = (125 + 0.2 * h + 0.8 * p0) / 2;
            } else if (motionTicks < 36000) {
                if (hr < 140) p = near ? h : 0.8 * h + 0.2 * p0;
                else p = (140 + 0.3 * h + 0.7 * p0) / 2;
            } else {
                if (hr < 155) p = near ? h : 0.8 * h + 0.2 * p0;
                else p = (155 + 0.2 * h + 0.8 * p0) / 2;
            }
            int next = truncToInt(p);
            // The output moves by at most 3 % of the new value per update.
            if (std::abs(static_cast<double>(outputHeartRate) - next) >= 5) {
                const double pn = next;
                next = truncToInt(outputHeartRate < next ? outputHeartRate + 0.03 * pn
                                                        : outputHeartRate - 0.03 * pn);
            }
            smoothedHeartRate = next;
            outputHeartRate = next;
        } else {
            // Only the residue modulo 200 matters until the filter starts; keep it from running
            // towards overflow on an endless stream of low rates.
            tickCounter = 0;
        }
    }
    return outputHeartRate;
}

}  // namespace zq
