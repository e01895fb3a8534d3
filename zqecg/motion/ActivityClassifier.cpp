#include "zqecg/motion/ActivityClassifier.h"

#include <climits>
#include <cstdint>

namespace zq {

namespace {

// Sums and differences are formed in 64 bits so that no input, however wild, overflows; for the
// recorder's 11-bit counts the results are those of plain int arithmetic.
int clampToInt(std::int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

std::int64_t absDiff(int a, int b) {
    std::int64_t d = static_cast<std::int64_t>(a) - b;
    return d < 0 ? -d : d;
}

struct Extreme {
    int position = 0;
    int value = 0;
};

// Rate of c extremes, steps per minute: 3000 samples per minute, one step per interval.
int extremesRate(const Extreme* e, int c) {
    switch (c) {
        case 2: return 3000 / (e[1].position - e[0].position);
        case 3: return 6000 / (e[2].position - e[0].position);
        case 4: return 9000 / (e[3].position - e[0].position);
        default: return 0;
    }
}

int distance(int a, int b) { return a > b ? a - b : b - a; }

}  // namespace

int ActivityClassifier::mean(const int* values, int n) {
    if (values == nullptr || n < 1) return 0;
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += values[i];
    return clampToInt(sum / n);
}

int ActivityClassifier::axis_sma(const int* values, int n) {
    if (values == nullptr || n < 2) return 0;
    std::int64_t sum = 0;
    for (int i = 0; i + 1 < n; ++i) sum += absDiff(values[i + 1], values[i]);
    return clampToInt(sum / (n - 1));
}

void ActivityClassifier::new_acc(int* values, int n) {
    if (values == nullptr) return;
    // Compared with the already corrected predecessor: a run of wild values is flattened.
    for (int i = 1; i < n; ++i) {
        if (absDiff(values[i], values[i - 1]) > 950) values[i] = values[i - 1];
    }
}

void ActivityClassifier::smooth_New(int* values, int width, int n) {
    if (values == nullptr || width <= 0 || n < 2) return;
    // Trailing mean over the unsmoothed values. Walking from the end backwards, every value the
    // window needs is still unsmoothed, so no copy of the input is needed.
    auto windowStart = [width](int i) { return i - width + 1 > 0 ? i - width + 1 : 0; };
    std::int64_t sum = 0;
    int last = n - 1;
    for (int j = windowStart(last); j <= last; ++j) sum += values[j];
    for (int i = last; i >= 1; --i) {
        int original = values[i];
        int divisor = i < width ? i + 1 : width;
        values[i] = clampToInt(sum / divisor);
        // Slide to i - 1: drop original v[i], take in v[i - width] (still unsmoothed).
        sum -= original;
        if (i - width >= 0) sum += values[i - width];
    }
}

int ActivityClassifier::final_level_classify(int* x, int* y, int* z, int nx, int ny, int nz) {
    new_acc(x, nx);
    new_acc(y, ny);
    new_acc(z, nz);
    int meanY = mean(y, ny);
    intensity = static_cast<double>(axis_sma(y, ny));
    if (intensity < 10) {
        // Still: the level history is left as it was.
        std::int64_t absMean = meanY < 0 ? -static_cast<std::int64_t>(meanY) : meanY;
        level = absMean >= 350 ? kUpright : kLying;
        stepFrequency = 0;
        return level;
    }
    int raw = intensity > 50 ? kRunning : kWalking;
    stepFrequency = GetStep_frequency_New(y, raw == kWalking, ny, meanY);
    int p1 = previousLevel;
    int p2 = olderLevel;
    // A single window that deviates from two agreeing ones does not change the level.
    int result = (p1 != raw && p2 != raw && p1 == p2) ? p1 : raw;
    olderLevel = p1;
    previousLevel = raw;
    level = result;
    return level;
}

int ActivityClassifier::GetStep_frequency_New(int* y, bool walking, int n, int /*meanY*/) {
    int width = walking ? 10 : 7;
    int spacing = walking ? 20 : 10;
    smooth_New(y, width, n);
    Extreme valleys[4];
    Extreme peaks[4];
    int valleyCount = 0;
    int peakCount = 0;
    if (y != nullptr) {
        for (int k = 1; k + 1 < n; ++k) {
            int v = y[k];
            if (v <= y[k + 1] && v <= y[k - 1]) {
                // Merging compares with the earlier entry's current (possibly moved) position.
                if (valleyCount > 0 && k - valleys[valleyCount - 1].position < spacing) {
                    if (v < valleys[valleyCount - 1].value) valleys[valleyCount - 1] = {k, v};
                } else {
                    valleys[valleyCount++] = {k, v};
                }
            }
            if (v >= y[k + 1] && v >= y[k - 1]) {
                if (peakCount > 0 && k - peaks[peakCount - 1].position < spacing) {
                    if (v >= peaks[peakCount - 1].value) peaks[peakCount - 1] = {k, v};  // ties: later
                } else {
                    peaks[peakCount++] = {k, v};
                }
            }
            if (valleyCount == 4 || peakCount == 4) break;
        }
    }
    int fv = extremesRate(valleys, valleyCount);
    int fp = extremesRate(peaks, peakCount);
    int result;
    if (fv >= 60 && fp >= 60) {
        result = distance(fv, stepFrequency) <= distance(fp, stepFrequency) ? fv : fp;
    } else {
        result = fv > fp ? fv : fp;
    }
    stepFrequency = result;
    stepNumberEstimate += result / 60.0;
    return result;
}

float ActivityClassifier::GetMet(int level, int stepFrequency) {
    double f = stepFrequency;
    if (level == kWalking) return static_cast<float>((3.5 + 0.6 * (0.1 * f)) / 3.5);
    if (level == kRunning) return static_cast<float>((3.5 + 0.8 * (0.2 * f)) / 3.5);
    return 1.0f;
}

float ActivityClassifier::MotionAmountCalculation(float met, int mass) {
    if (mass == 0) mass = 60;
    return static_cast<float>(static_cast<double>(met) * 3.5 * mass / 200);
}

int ActivityClassifier::final_gayprecess(const int* /*gx*/, const int* gy, const int* /*gz*/, int n) {
    ++turnCounter;
    if (turnCounter > 1000000) turnCounter = 1000000;  // only ">= 15" is ever asked
    // The starting maximum is the entry about to leave the history.
    int maximum = gyroHistory[0];
    int maxPosition = 0;
    std::int64_t m = mean(gy, n);
    if (m < 0) m = -m;
    for (int i = 0; i < 6; ++i) gyroHistory[i] = gyroHistory[i + 1];
    gyroHistory[6] = clampToInt(m);
    std::int64_t sum = 0;
    for (int i = 0; i < 7; ++i) {
        if (gyroHistory[i] > maximum) {
            maximum = gyroHistory[i];
            maxPosition = i;
        }
        sum += gyroHistory[i];
    }
    if (turnCounter >= 15 && sum / 7 >= 13 && maxPosition == 3 && maximum >= 20) {
        turnCounter = 0;
        return 1;
    }
    std::int64_t middle = static_cast<std::int64_t>(gyroHistory[1]) + gyroHistory[2] + gyroHistory[3] +
                          gyroHistory[4];
    if (turnCounter >= 15 && level == kRunning && maxPosition == 3 && maximum >= 30 && middle / 5 >= 13) {
        turnCounter = 0;
        return 1;
    }
    return 0;
}

}  // namespace zq
