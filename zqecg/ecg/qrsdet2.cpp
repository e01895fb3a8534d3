#include "zqecg/ecg/qrsdet2.h"

#include <cstdint>

#include "zqecg/ecg/EngineMath.h"
#include "zqecg/ecg/qrsfilt.h"

namespace zq {

namespace {
// The default context's instance, and the one the calling thread's current context uses.
QrsDetectorState gDefaultDetector;
thread_local QrsDetectorState* tDet [[gnu::tls_model("initial-exec")]] = &gDefaultDetector;
// Inlined in this file (the public accessor is not: it may be interposed).
inline QrsDetectorState& current() { return *tDet; }

constexpr int kSecond = 200;        // one-second windows
constexpr int kPreBlank = 30;       // 150 ms
constexpr int kWindowWidth = 16;    // integration window, 80 ms
constexpr int kFilterDelay = 47;
constexpr int kMs360 = 72;
constexpr int kDerDelay = 83;       // DDBuffer length
constexpr int kMs220 = 44;
constexpr int kMs150 = 30;
constexpr int kMs95 = 19;

void pushFront(int (&buf)[8], int v) {
    for (int i = 7; i > 0; --i) buf[i] = buf[i - 1];
    buf[0] = v;
}
}  // namespace

QrsDetectorState& qrsDetectorState() { return current(); }

QrsDetectorState* useQrsDetectorState(QrsDetectorState* state) {
    QrsDetectorState* previous = tDet;
    tDet = state != nullptr ? state : &gDefaultDetector;
    return previous;
}

int mean(const int* values, int n) {
    if (n <= 0) return 0;
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += values[i];
    return static_cast<int>(sum / n);
}

namespace {
int peakOf(QrsDetectorState::PeakState& s, int x, int init) {
    if (init) s.max = s.timeSinceMax = 0;
    // The rules below in selects rather than jumps (the filtered signal turns too often for the
    // branch predictor): a rise above the held maximum holds x (and starts the clock when x > 2);
    // otherwise a fall below half of it, or 95 ms since it, reports it and clears it.
    int since = s.timeSinceMax + (s.timeSinceMax > 0 ? 1 : 0);
    const bool rise = (x > s.lastDatum) & (x > s.max);
    const bool report = !rise & ((x < (s.max >> 1)) | (since > kMs95));
    const int pk = report ? s.max : 0;
    since = rise ? (x > 2 ? 1 : since) : (report ? 0 : since);
    s.max = rise ? x : (report ? 0 : s.max);
    s.timeSinceMax = since;
    s.lastDatum = x;
    return pk;
}

int thresholdOf(const QrsDetectorState& d, int qmean, int nmean) {
    // The difference is a 32-bit int in the kit; formed wide it stays defined.
    const double v = static_cast<double>(ecgmath::wrap32(static_cast<std::int64_t>(qmean) - nmean)) * d.TH;
    return ecgmath::wrap32(static_cast<std::int64_t>(nmean) + ecgmath::truncToInt(v));
}
}  // namespace

int thresh(int qmean, int nmean) { return thresholdOf(current(), qmean, nmean); }
int Peak(int x, int init) { return peakOf(current().peak, x, init); }

int BLSCheck(const int* dBuf, int i, int* maxder) {
    i %= kDerDelay;
    if (i < 0) i += kDerDelay;
    int max = 0, min = 0, tmax = 0, tmin = 0;
    // A new maximum, else a new minimum, with its time; in selects, as the slopes come in any order.
    auto take = [&](int x, int t) {
        const bool above = x > max;
        const bool below = !above & (x < min);
        max = above ? x : max;
        tmax = above ? t : tmax;
        min = below ? x : min;
        tmin = below ? t : tmin;
    };
    const int first = kDerDelay - i < kMs220 ? kDerDelay - i : kMs220;  // before the ring wraps
    for (int t = 0; t < first; ++t) take(dBuf[i + t], t);
    for (int t = first; t < kMs220; ++t) take(dBuf[t - first], t);
    *maxder = max;
    min = ecgmath::wrap32(-static_cast<std::int64_t>(min));
    const int dt = tmax - tmin;
    if (max > (min >> 3) && min > (max >> 3) && (dt < 0 ? -dt : dt) < kMs150) return 0;
    return 1;
}

namespace {
// One sample of the detector after the filters: f is QRSFilter's output for it and slope the
// first derivative of the input (deriv1).
inline int detectStep(QrsDetectorState& d, int f, int slope);
}  // namespace

int QRSDet(int x, int init) {
    auto& d = current();
    if (init) {
        for (int i = 0; i < 8; ++i) {
            d.noise[i] = 0;
            d.rrbuf[i] = kSecond;
        }
        d.qpkcnt = d.maxder = d.lastmax = d.count = d.sbpeak = 0;
        d.initBlank = d.initMax = d.preBlankCnt = d.DDPtr = 0;
        d.sbcount = 300;
        QRSFilter(0, 1);
        peakOf(d.peak, 0, 1);
    }
    const int f = QRSFilter(x, 0);
    return detectStep(d, f, deriv1(x, 0));
}

void qrsDetectRun(QrsDetectorState& d, QrsFilterState& filters, const int* x, int n, int* results) {
    int f[kQrsFilterRun], slope[kQrsFilterRun];
    while (n > 0) {
        const int m = n < kQrsFilterRun ? n : kQrsFilterRun;
        qrsFilterRun(filters, x, m, f, slope);
        for (int i = 0; i < m; ++i) results[i] = detectStep(d, f[i], slope[i]);
        x += m;
        results += m;
        n -= m;
    }
}

namespace {
inline int detectStep(QrsDetectorState& d, int f, int slope) {
    int result = 0;
    int p = peakOf(d.peak, f, 0);
    if (p < 7) p = 0;

    // Pre-blanking: only the largest peak of 150 ms is passed on, 150 ms after it.
    int c = 0;
    if (p && d.preBlankCnt == 0) {
        d.tempPeak = p;
        d.preBlankCnt = kPreBlank;
    } else if (!p && d.preBlankCnt != 0) {
        if (--d.preBlankCnt == 0) c = d.tempPeak;
    } else if (p) {
        if (p > d.tempPeak) {
            d.tempPeak = p;
            d.preBlankCnt = kPreBlank;
        } else if (--d.preBlankCnt == 0) {
            c = d.tempPeak;
        }
    }

    d.DDBuffer[d.DDPtr] = slope;
    if (++d.DDPtr == kDerDelay) d.DDPtr = 0;

    if (d.qpkcnt < 8) {
        ++d.count;
        if (c > 0) d.count = kWindowWidth;
        if (++d.initBlank == kSecond) {
            d.initBlank = 0;
            d.qrsbuf[d.qpkcnt] = d.initMax;
            d.initMax = 0;
            ++d.qpkcnt;
            if (d.qpkcnt == 8) {
                d.qmean = mean(d.qrsbuf, 8);
                d.nmean = 0;
                d.rrmean = kSecond;
                d.sbcount = 330;
                d.det_thresh = thresholdOf(d, d.qmean, d.nmean);
            }
        }
        if (c > d.initMax) d.initMax = c;
    } else {
        ++d.count;
        if (c > 0 && BLSCheck(d.DDBuffer, d.DDPtr, &d.maxder) == 0) {
            if (c > d.det_thresh) {
                pushFront(d.qrsbuf, c);
                d.qmean = mean(d.qrsbuf, 8);
                d.det_thresh = thresholdOf(d, d.qmean, d.nmean);
                pushFront(d.rrbuf, d.count - kWindowWidth);
                d.rrmean = mean(d.rrbuf, 8);
                d.sbcount = d.rrmean + (d.rrmean >> 1) + kWindowWidth;
                d.count = kWindowWidth;
                d.sbpeak = 0;
                d.lastmax = d.maxder;
                d.maxder = 0;
                result = kWindowWidth + kFilterDelay;
                d.initBlank = d.initMax = d.rsetCount = 0;
            } else {
                pushFront(d.noise, c);
                d.nmean = mean(d.noise, 8);
                d.det_thresh = thresholdOf(d, d.qmean, d.nmean);
                if (c > d.sbpeak && d.count - kWindowWidth >= kMs360) {
                    d.sbpeak = c;
                    d.sbloc = d.count - kWindowWidth;
                }
            }
        }
        // Search-back for a beat missed below the threshold.
        if (d.count > d.sbcount && d.sbpeak > (d.det_thresh >> 1)) {
            pushFront(d.qrsbuf, d.sbpeak);
            d.qmean = mean(d.qrsbuf, 8);
            d.det_thresh = thresholdOf(d, d.qmean, d.nmean);
            pushFront(d.rrbuf, d.sbloc);
            d.rrmean = mean(d.rrbuf, 8);
            d.sbcount = d.rrmean + (d.rrmean >> 1) + kWindowWidth;
            d.count = d.count - d.sbloc;
            result = d.count + kFilterDelay;
            d.sbpeak = 0;
            d.lastmax = d.maxder;
            d.maxder = 0;
            d.initBlank = d.initMax = d.rsetCount = 0;
        }
    }

    // Eight seconds without a beat: rebuild the threshold from the largest peaks of those seconds.
    if (d.qpkcnt == 8) {
        if (++d.initBlank == kSecond) {
            d.initBlank = 0;
            d.rsetBuff[d.rsetCount] = d.initMax;
            d.initMax = 0;
            ++d.rsetCount;
            if (d.rsetCount == 8) {
                for (int i = 0; i < 8; ++i) {
                    d.qrsbuf[i] = d.rsetBuff[i];
                    d.noise[i] = 0;
                }
                d.qmean = mean(d.rsetBuff, 8);
                d.nmean = 0;
                d.rrmean = kSecond;
                d.sbcount = 330;
                d.det_thresh = thresholdOf(d, d.qmean, d.nmean);
                d.initBlank = d.initMax = d.rsetCount = 0;
            }
        }
        if (c > d.initMax) d.initMax = c;
    }
    return result;
}
}  // namespace

}  // namespace zq
