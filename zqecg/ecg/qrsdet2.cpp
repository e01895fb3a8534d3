#include "zqecg/ecg/qrsdet2.h"

#include <cstdint>

#include "zqecg/ecg/EngineMath.h"
#include "zqecg/ecg/EngineSlot.h"
#include "zqecg/ecg/qrsfilt.h"

namespace zq {

namespace {
using QrsDetectorStateSlot = EngineSlot<QrsDetectorState>;
inline QrsDetectorState& current() { return QrsDetectorStateSlot::current(); }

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

QrsDetectorState* useQrsDetectorState(QrsDetectorState* state) { return QrsDetectorStateSlot::use(state); }

int mean(const int* values, int n) {
    if (n <= 0) return 0;
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += values[i];
    return static_cast<int>(sum / n);
}

namespace {
// Peak on its three values (held maximum, samples since it, last input), wherever they live: a
// rise above the held maximum holds x (and starts the clock when x > 2); otherwise a fall below
// half of it, or 95 ms since it, reports it and clears it.
inline int peakStep(int& max, int& timeSinceMax, int& lastDatum, int x) {
    int pk = 0;
    if (timeSinceMax > 0) ++timeSinceMax;
    if (x > lastDatum && x > max) {
        max = x;
        if (max > 2) timeSinceMax = 1;
    } else if (x < (max >> 1)) {
        pk = max;
        max = 0;
        timeSinceMax = 0;
    } else if (timeSinceMax > kMs95) {
        pk = max;
        max = 0;
        timeSinceMax = 0;
    }
    lastDatum = x;
    return pk;
}

int peakOf(QrsDetectorState::PeakState& s, int x, int init) {
    if (init) s.max = s.timeSinceMax = 0;
    return peakStep(s.max, s.timeSinceMax, s.lastDatum, x);
}

// Pre-blanking on its two values: only the largest peak of 150 ms is passed on, 150 ms after it.
// Returns that peak, or 0.
inline int preBlankStep(int& count, int& held, int p) {
    if (p && count == 0) {
        held = p;
        count = kPreBlank;
    } else if (!p && count != 0) {
        if (--count == 0) return held;
    } else if (p) {
        if (p > held) {
            held = p;
            count = kPreBlank;
        } else if (--count == 0) {
            return held;
        }
    }
    return 0;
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
// The decisions of a sample on the peak c that pre-blanking passed on (or 0), after its slope
// went into the ring.
inline int decide(QrsDetectorState& d, int c);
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
    // The values that change on every sample are held here; a sample on which anything else
    // could change (a peak passed on, the learning seconds, a search-back due, the end of a
    // second without a beat) hands them back and takes decide()'s path.
    int max = d.peak.max, since = d.peak.timeSinceMax, last = d.peak.lastDatum;
    int blank = d.preBlankCnt, held = d.tempPeak;
    int ddPtr = d.DDPtr, count = d.count, initBlank = d.initBlank;
    while (n > 0) {
        const int m = n < kQrsFilterRun ? n : kQrsFilterRun;
        qrsFilterRun(filters, x, m, f, slope);
        for (int i = 0; i < m; ++i) {
            int p = peakStep(max, since, last, f[i]);
            if (p < 7) p = 0;
            const int c = preBlankStep(blank, held, p);
            d.DDBuffer[ddPtr] = slope[i];
            if (++ddPtr == kDerDelay) ddPtr = 0;
            const bool quiet = d.qpkcnt == 8 && c == 0 && d.initMax >= 0 && initBlank + 1 != kSecond &&
                               !(count + 1 > d.sbcount && d.sbpeak > (d.det_thresh >> 1));
            if (quiet) {
                ++count;
                ++initBlank;
                results[i] = 0;
            } else {
                d.DDPtr = ddPtr;
                d.count = count;
                d.initBlank = initBlank;
                results[i] = decide(d, c);
                count = d.count;
                initBlank = d.initBlank;
            }
        }
        x += m;
        results += m;
        n -= m;
    }
    d.DDPtr = ddPtr;
    d.count = count;
    d.initBlank = initBlank;
    d.peak.max = max;
    d.peak.timeSinceMax = since;
    d.peak.lastDatum = last;
    d.preBlankCnt = blank;
    d.tempPeak = held;
}

namespace {
inline int detectStep(QrsDetectorState& d, int f, int slope) {
    int p = peakOf(d.peak, f, 0);
    if (p < 7) p = 0;
    const int c = preBlankStep(d.preBlankCnt, d.tempPeak, p);
    d.DDBuffer[d.DDPtr] = slope;
    if (++d.DDPtr == kDerDelay) d.DDPtr = 0;
    return decide(d, c);
}

inline int decide(QrsDetectorState& d, int c) {
    int result = 0;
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
