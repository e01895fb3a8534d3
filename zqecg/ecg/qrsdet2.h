#pragma once
// The QRS detector: finds heart beats in the raw single-lead ECG, one sample at a time
// (band-pass, derivative, moving-window integration, adaptive threshold from running QRS and
// noise peak means, search-back, baseline-shift check), in integer arithmetic with every
// constant fixed for 200 samples per second.
//
// QRSDet returns 0, or the detection delay in samples when it has just recognised a QRS
// complex. The state (QrsDetectorState plus the filter stages' QrsFilterState) belongs to the
// current engine context: one detector per context, shared by every DataProcessing run in it.
// Not thread-safe; one thread at a time uses a context.
namespace zq {

struct QrsDetectorState {
    int det_thresh = 0;
    int qpkcnt = 0;
    int qrsbuf[8] = {};
    int noise[8] = {};
    int rrbuf[8] = {};
    int rsetBuff[8] = {};
    int rsetCount = 0;
    int qmean = 0, nmean = 0, rrmean = 0;
    int count = 0;
    int sbpeak = 0, sbloc = 0;
    int sbcount = 300;
    int maxder = 0, lastmax = 0;
    int initBlank = 0, initMax = 0;
    int preBlankCnt = 0, tempPeak = 0;
    int DDBuffer[83] = {};
    int DDPtr = 0;
    double TH = 0.3125;
    // Peak's memory.
    struct PeakState {
        int max = 0, timeSinceMax = 0, lastDatum = 0;
    } peak;
};

// The calling thread's current engine context's instance (see EngineContext).
QrsDetectorState& qrsDetectorState();
// Makes state the calling thread's current instance (nullptr: the default context's) and
// returns the previous one. Only EngineScope calls it.
QrsDetectorState* useQrsDetectorState(QrsDetectorState* state);

inline constexpr int kDetectorDelay = 63;  // integration window 16 + filter delay 47

int QRSDet(int x, int init);

struct QrsFilterState;
// QRSDet(x[i], 0) into results[i] for i in [0, n), on the given states: exactly those calls in
// turn, with the filter stages run over the samples first (they do not depend on the detector).
void qrsDetectRun(QrsDetectorState& detector, QrsFilterState& filters, const int* x, int n, int* results);

// 0, or the height of a peak of the filtered signal that has just ended. Init clears the held
// maximum only and then processes x.
int Peak(int x, int init);

// Truncated mean of n values (64-bit sum); 0 for n <= 0.
int mean(const int* values, int n);

// nmean + trunc((qmean - nmean) * TH), the product in double precision.
int thresh(int qmean, int nmean);

// Baseline-shift check over 44 slopes of dBuf (83-entry ring) from index i: 0 when they rise
// and fall like a QRS complex, 1 for a baseline shift. Stores the largest slope in *maxder.
// An index outside the ring is taken modulo 83.
int BLSCheck(const int* dBuf, int i, int* maxder);

}  // namespace zq
