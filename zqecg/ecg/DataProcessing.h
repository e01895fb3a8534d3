#pragma once
// DataProcessing: the per-sample ECG engine. For every raw ECG sample (converter value,
// mid-scale 2048, 200 samples per second) it runs the shared QRS detector and, when a beat
// ends, derives its RR interval, heart rate, QRS width, R amplitude, beat class and rhythm
// event code (ecgProcessing). It also offers the atrial-fibrillation and noise operations and a
// set of single-sample filters that the block pipeline does not use.
//
// Pure computation: fixed-size arrays, no allocation, no I/O, no exceptions. The engine's own
// state is public so that it can be inspected (and set up in tests) in one place; the detector's
// state belongs to the current engine context (qrsDetectorState()), as do the three counters of
// DataProcessingGlobals. Not thread-safe: one thread at a time drives the engines of a context.
#include <array>
#include <cstdint>

namespace zq {

// The seven integers ecgProcessing reports for one sample. [0] and [1] are written on every
// sample; [2]..[6] only when [1] > 0 (a beat ended in this sample).
using EcgEngineOutput = std::array<int, 7>;
enum EcgOutputIndex : int {
    kOutHeartRate = 0,       // beats per minute, 0 until a first heart rate exists
    kOutRRInterval = 1,      // samples; 0 when no beat ends in this sample
    kOutDetectionDelay = 2,  // detector delay + 3, samples behind the current sample
    kOutRAmplitude = 3,      // converter units
    kOutQrsWidth = 4,        // samples
    kOutBeatClass = 5,       // 1..5
    kOutEvent = 6,           // rhythm event code
};

// Process-wide counters of the engine (one instance, dataProcessingGlobals()).
struct DataProcessingGlobals {
    int temptpe = 0;  // short-interval counter of entropyestimate, cleared on every sample
    int IICnt = 0;    // samples DNFilter has stored; never reset
    int SEMR = 0;     // flag cleared by atrialFibrillation; nothing reads it
};
// The calling thread's current engine context's instance (see EngineContext).
DataProcessingGlobals& dataProcessingGlobals();
// Makes state the calling thread's current instance (nullptr: the default context's) and
// returns the previous one. Only EngineScope calls it.
DataProcessingGlobals* useDataProcessingGlobals(DataProcessingGlobals* state);

class DataProcessing {
public:
    static constexpr int kWindowLength = 400;

    DataProcessing();
    DataProcessing(const DataProcessing&) = delete;
    DataProcessing& operator=(const DataProcessing&) = delete;

    // ---- engine path ------------------------------------------------------------------
    void ecgProcessing(int sample, int* out);  // out: room for 7 ints
    void ecgProcessing(int sample, EcgEngineOutput& out) { ecgProcessing(sample, out.data()); }
    // ecgProcessing(samples[i], out) for i in [0, n), with out stored in each[i] after sample i
    // (each may be null): exactly those calls in turn, with the detector run over the samples
    // between two possible restarts in one go. Returns the RR interval of the last beat that
    // ended in these samples, 0 when none did.
    int ecgProcessing(const int* samples, int n, EcgEngineOutput& out, EcgEngineOutput* each);
    void getmotiontype(int level) { motionType = level; }

    // Beat tracker and heart rate; returns heartRate after this sample.
    int SDNNCount(int sample, const int* window, int length);
    // QRS measurement around the beat `delay` samples behind the window's end; always 1.
    int QRSposition(int rr, int delay, const int* window, int length);
    // 1 when measured, 0 when the R wave lies within 30 samples of either end of the window.
    int Rwidths(int rr, int delay, const int* window, int length);
    // Beat class 1..5 of the beat just measured (uses rAmplitude, qrsWidth, the histories).
    int QRSProcessing(int rr, int delay);
    // Rhythm event code of the beat just classified; also stored in lastEvent. An entry of
    // rrHistory that is 0 (or less) is an interval not measured yet (the history starts empty
    // and only beats with an interval enter it): no rule fires on it, so the first beats of a
    // run raise no fast or slow rate and no balanced pattern.
    int ECG_Judge_event(int delay, int hr);

    // ---- atrial fibrillation and noise --------------------------------------------------
    int atrialFibrillation(int ignored, int isBeat, int beatClass);
    // n entries of the interval window (n <= 0 gives 0).
    int entropyestimate(const int* intervals, const int* classes, const int* ignored, int n);
    void atfthreshold(int count, int aux) {
        afThresholdCount = count;
        afThresholdAux = aux;
    }
    void setATF(int state) { afState = state; }
    int AFstart(const int* values, int n) const;
    int AFend(const int* values, int n) const;
    int F_waveCalculation(const int* values, int n, const int* ignored, int ignoredCount) const;
    int noise(const int* values, int n);
    int deletenoise(const int* values, int n) const;
    int noisePrecessing() const { return noiseState; }

    // ---- filter chain -------------------------------------------------------------------
    // Stores ecgHZ and restarts every filter. The window sizes and FIR taps are prepared for 200
    // or 500 Hz; other rates keep the previous ones, so no filter ever indexes outside its arrays.
    void setecgHZ(int hz);
    void ECG_Set_Lp_40Hz_coefficent(int hz);
    int lowfilter(int x);
    int IIR_LP_Filter(int x);
    int soomth(int x);
    // Block smoother of soomth: n <= 80 inputs; writes m (and m2) outputs from index m/2 on.
    void dataprecess(const int* src, int n, int* out, int m, int* out2, int m2) const;
    int NotchFlter(int x);
    int IIR_HP_Filter(int x);
    int IIR_Bandstop(int x);
    int highfilter(int x);
    int IIR_soomth(int x);
    int DNFilter(int x);
    int deleteline(int x);
    int BaselineProcessing(int x, int* out);
    int BaselineProcessing500HZ(int x, int* out);
    // Linear resampling of n source samples to m output samples (end points kept).
    void interAlgorithm(const int* src, int n, int* dst, int m) const;

    // The last 400 raw samples, oldest first (index 399 is the newest).
    const int* signalWindow() const { return signalRing_ + signalPos_; }

    // ---- beat tracker and measures -----------------------------------------------------
    int heartRate = 0;
    int rrInterval = 0;
    int detectionDelay = 0;
    int qrsWidth = 0;
    int rAmplitude = 0;
    int beatClass = 0;
    int previousRR = 0;
    int hrBuffer[10] = {};
    int hrBufferCount = 0;
    int sampleCounter = 0;
    int lastBeatPosition = 0;
    int restartDetector = 1;
    int rrHistory[10] = {};
    int amplitudeHistory[10] = {};
    int widthHistory[10] = {};
    int normalAmplitudeHistory[10] = {};
    int classHistory[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    int beatPolarity = 0;
    int previousPolarity = 0;
    int lastNormalRR = 0;
    int learnedBeats = 0;
    int motionType = -1;
    int ecgHZ = 200;
    int lastEvent = 0;

    // ---- atrial fibrillation and noise state ----------------------------------------------
    int afState = 0;
    int afSampleCounter = 0;
    int afLastBeatMark = -1;
    int afPreviousClass = 0;
    int afAnalysedBeats = 0;
    int afIntervals[30] = {};
    int afClasses[30] = {};
    std::int64_t afReferenceSum = 0;  // 64-bit so that days of beats cannot overflow it
    int afReferenceCount = 0;
    int afThresholdCount = 7;
    int afThresholdAux = 40;
    int noiseState = 0;

    // ---- filter chain state ---------------------------------------------------------------
    struct FilterChain {
        static constexpr int kMaxSmoother = 80;
        static constexpr int kMaxBaseline = 375;
        // Second-order sections: state y0, y1, y2, x0, x1, x2; coefficients 1, a1, a2, b0, b1, b2.
        double lpState[6] = {}, lpCoef[6] = {};
        double hpState[6] = {}, hpCoef[6] = {};
        double bsState[6] = {}, bsCoef[6] = {};
        int smoothN = 40;
        int smoothIn[kMaxSmoother] = {}, smoothOut[kMaxSmoother] = {}, smoothSpikeFree[kMaxSmoother] = {};
        int smoothFilled = 0, smoothSinceRun = 0;
        int firTaps = 10, firDivisor = 320;
        double firCoef[20] = {};
        int firBuf[30] = {};
        int firFill = 0;
        int baselineL = 150;
        int baseline[kMaxBaseline] = {};
        int baseline500[500] = {};
        int baselineCalls = 0;
        int spikeWindow[100] = {};
        int maBuf[11] = {};
        int hfLastIn = 0, hfLastOut = 0;
    } filters;

private:
    void pushSample(int sample);
    // The pieces of one ecgProcessing step: clear the beat's measures and store the sample; the
    // restart test of SDNNCount; count the sample and measure a beat that the detector reported
    // (r > 0: its delay); report the sample and, for a beat, classify it.
    void beginSample(int sample, DataProcessingGlobals& globals);
    bool restartDue() const;
    int trackBeat(int r, const int* window, int length);
    void measureBeat(int r, const int* window, int length);
    void endSample(int* out);
    void analyseBeat(int* out);
    // The 400-sample window as a mirrored ring: every sample is stored twice, so the last 400
    // are always contiguous at signalRing_ + signalPos_ without shifting the array.
    int signalRing_[2 * kWindowLength] = {};
    int signalPos_ = 0;
};

}  // namespace zq
