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
    int pk = 0;
    if (init) s.max = s.timeSinceMax = 0;
    if (s.timeSinceMax > 0) ++s.timeSinceMax;
    if (x > s.lastDatum && x > s.max) {
        s.max = x;
        if (s.max > 2) s.timeSinceMax = 1;
    } else if (x < (s.max >> 1)) {
        pk = s.max;
        s.max = 0;
        s.timeSinceMax = 0;
    } else if (s.timeSinceMax > kMs95) {
        pk = s.max;
        s.max = 0;
        s.timeSinceMax = 0;
    }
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
    for (int t = 0; t < kMs220; ++t) {
        const int x = dBuf[i];
        if (x > max) {
            max = x;
            tmax = t;
        } else if (x < min) {
            min = x;
            tmin = t;
        }
        if (++i == kDerDelay) i = 0;
    }
    *maxder = max;
    min = ecgmath::wrap32(-static_cast<std::int64_t>(min));
    const int dt = tmax - tmin;
    if (max > (min >> 3) && min > (max >> 3) && (dt < 0 ? -dt : dt) < kMs150) return 0;
    return 1;
}

int QRSDet(int x, int init) {
    auto& d = current();
    int result = 0;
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

    d.DDBuffer[d.DDPtr] = deriv1(x, 0);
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

}  // namespace zq
