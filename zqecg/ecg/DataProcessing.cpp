/*
 * Turns a stream of ECG samples into heart rate, RR interval, R amplitude, QRS width, beat class
 * and event. Each sample enters a sliding window and the QRS detector; when the detector reports a
 * beat, the beat is located back in the window, measured, classified and then added to ten-entry
 * histories. Classification compares the new beat with those histories, so they must be updated
 * after it. Samples can be given singly or in batches, and both ways must leave the same state.
 * Intervals and widths are counted in samples, at 200 per second.
 */
#include "zqecg/ecg/DataProcessing.h"

#include <cstdint>

#include "zqecg/ecg/EngineMath.h"
#include "zqecg/ecg/EngineSlot.h"
#include "zqecg/ecg/qrsdet2.h"
#include "zqecg/ecg/qrsfilt.h"

namespace zq {

using ecgmath::wrap32;

namespace {
using DataProcessingGlobalsSlot = EngineSlot<DataProcessingGlobals>;
inline DataProcessingGlobals& current() { return DataProcessingGlobalsSlot::current(); }

// Drop the oldest (index 0) and append v at index 9.
inline void append10(int (&h)[10], int v) {
    for (int i = 0; i < 9; ++i) h[i] = h[i + 1];
    h[9] = v;
}
inline int iabs(int v) { return v < 0 ? -v : v; }
}  // namespace

DataProcessingGlobals& dataProcessingGlobals() { return current(); }

DataProcessingGlobals* useDataProcessingGlobals(DataProcessingGlobals* state) { return DataProcessingGlobalsSlot::use(state); }

DataProcessing::DataProcessing() { ECG_Set_Lp_40Hz_coefficent(200); }

inline void DataProcessing::pushSample(int sample) {
    // Each sample is stored twice, one window length apart. After the step below, the
    // kWindowLength entries from signalPos_ on are the latest samples in time order, without a
    // wrap in the middle.
    signalRing_[signalPos_] = sample;
    signalRing_[signalPos_ + kWindowLength] = sample;
    if (++signalPos_ == kWindowLength) signalPos_ = 0;
}

inline void DataProcessing::beginSample(int sample, DataProcessingGlobals& globals) {
    // Clearing these for each sample lets a positive rrInterval mean that this very sample
    // completed a beat. The heart rate is not cleared and holds between beats.
    rrInterval = 0;
    rAmplitude = 0;
    qrsWidth = 0;
    detectionDelay = 0;
    beatClass = 0;
    globals.temptpe = 0;
    pushSample(sample);
}

inline void DataProcessing::endSample(int* out) {
    out[kOutHeartRate] = heartRate;
    out[kOutRRInterval] = rrInterval;
    // The other output fields are written only on a beat, so between beats they keep the values of
    // the last one.
    if (rrInterval > 0) analyseBeat(out);
}

void DataProcessing::analyseBeat(int* out) {
    // Must come before the appends below: during classification index 9 of each history still has
    // to be the previous beat.
    beatClass = QRSProcessing(rrInterval, detectionDelay);
    const int event = ECG_Judge_event(detectionDelay, heartRate);
    out[kOutDetectionDelay] = detectionDelay;
    out[kOutRAmplitude] = rAmplitude;
    out[kOutQrsWidth] = qrsWidth;
    out[kOutBeatClass] = beatClass;
    out[kOutEvent] = event;

    append10(rrHistory, rrInterval);
    append10(amplitudeHistory, rAmplitude);
    append10(widthHistory, qrsWidth);
}

void DataProcessing::ecgProcessing(int sample, int* out) {
    beginSample(sample, current());
    SDNNCount(sample, signalWindow(), kWindowLength);
    endSample(out);
}

inline bool DataProcessing::restartDue() const {
    // The test runs only at multiples of 200, so a restart can come later than 1500 samples. With
    // the last beat at 1000, a count of 2400 gives 1400 and passes; 2600 gives 1600 and restarts.
    return sampleCounter >= 5 * static_cast<std::int64_t>(ecgHZ) && sampleCounter % 200 == 0 &&
           static_cast<std::int64_t>(sampleCounter) - lastBeatPosition > 1500;
}

int DataProcessing::SDNNCount(int sample, const int* window, int length) {
    // No beat for more than 7.5 s (tested once per second): restart detection.
    if (restartDue()) {
        restartDetector = 1;
        // Zero means that no beat is known yet, so the next detection only sets the reference and
        // reports no interval.
        lastBeatPosition = 0;
        sampleCounter = 0;
    }

    int r;
    if (restartDetector == 1) {
        // Ten seconds of flat mid-scale signal; this sample itself is not given to the detector.
        r = QRSDet(2048, 1);
        for (int i = 0; i < 2000; ++i) r = QRSDet(2048, 0);
        restartDetector = 0;
    } else {
        r = QRSDet(sample, 0);
    }
    return trackBeat(r, window, length);
}

inline int DataProcessing::trackBeat(int r, const int* window, int length) {
    // Counted before the beat is measured, so the position sampleCounter - r includes the current
    // sample. The flat samples of a restart are not counted.
    ++sampleCounter;
    if (r > 0) measureBeat(r, window, length);
    return heartRate;
}

// Returns the RR interval of the last beat in the batch, or 0 if there was none. If each is given,
// it needs room for n entries and receives the output as it stood after each sample.
int DataProcessing::ecgProcessing(const int* samples, int n, EcgEngineOutput& out, EcgEngineOutput* each) {
    DataProcessingGlobals& globals = current();
    QrsDetectorState& detector = qrsDetectorState();
    QrsFilterState& filters = qrsFilterState();
    int detected[kQrsFilterRun];
    int lastBeatRR = 0;
    int i = 0;
    while (i < n) {
        // A sample that may restart the detector takes the single-sample path; the run before the
        // next such sample goes through the detector in one go (nothing in between touches it).
        const std::int64_t c = sampleCounter;
        // At a count of 450, -450 % 200 is -50, and adding 200 gives 150 samples up to 600. The
        // second remainder turns 200 into 0 when the count is already a multiple.
        const std::int64_t toCheck = ((-c) % 200 + 200) % 200;  // samples to the next multiple of 200
        const bool checkDue = c + toCheck >= 5 * static_cast<std::int64_t>(ecgHZ);
        if (restartDetector == 1 || (toCheck == 0 && checkDue)) {
            ecgProcessing(samples[i], out.data());
            if (out[kOutRRInterval] > 0) lastBeatRR = out[kOutRRInterval];
            if (each != nullptr) each[i] = out;
            ++i;
            continue;
        }
        int m = n - i < kQrsFilterRun ? n - i : kQrsFilterRun;
        // Ends the run just before the sample that needs the restart test. Here toCheck is not 0,
        // as that case was handled above, so the run has at least one sample.
        if (checkDue && toCheck < m) m = static_cast<int>(toCheck);
        qrsDetectRun(detector, filters, samples + i, m, detected);
        // The beat measures are cleared before every sample; only a beat makes them non-zero, so
        // after the first sample of the run they need clearing only after a beat. The reported
        // beat fields are kept here and stored field by field: a copy of out as a whole would read
        // back words just stored, which the processor cannot forward to a wide load.
        bool cleared = false;
        int beatFields[5];
        // Relies on the five beat fields having consecutive indices from kOutDetectionDelay on.
        for (int f = 0; f < 5; ++f) beatFields[f] = out[kOutDetectionDelay + f];
        for (int k = 0; k < m; ++k) {
            if (!cleared) beginSample(samples[i + k], globals);
            else pushSample(samples[i + k]);
            // Although detection has already run over the whole batch, samples enter the window
            // one at a time, so the window ends at the sample on which the beat was reported. The
            // delay is counted back from there.
            trackBeat(detected[k], signalWindow(), kWindowLength);
            cleared = true;
            if (detected[k] > 0) {
                cleared = false;
                if (rrInterval > 0) {
                    analyseBeat(out.data());
                    lastBeatRR = rrInterval;
                    for (int f = 0; f < 5; ++f) beatFields[f] = out[kOutDetectionDelay + f];
                }
            }
            if (each != nullptr) {
                EcgEngineOutput& e = each[i + k];
                e[kOutHeartRate] = heartRate;
                e[kOutRRInterval] = rrInterval;
                for (int f = 0; f < 5; ++f) e[kOutDetectionDelay + f] = beatFields[f];
            }
        }
        out[kOutHeartRate] = heartRate;
        // This is 0 unless the run's last sample completed a beat, which is why the batch's last
        // interval is kept separately.
        out[kOutRRInterval] = rrInterval;
        i += m;
    }
    return lastBeatRR;
}

// r says how many samples ago the beat lay. With a count of 1000 and r = 40, the beat is placed at
// 1000 - 43 = 957; if the last one was at 757, RR is 200, which is 60 beats per minute.
void DataProcessing::measureBeat(int r, const int* window, int length) {
    r += 3;
    if (lastBeatPosition == 0) {
        lastBeatPosition = sampleCounter - r;
        return;
    }
    rrInterval = sampleCounter - r - lastBeatPosition;
    detectionDelay = r;
    QRSposition(rrInterval, detectionDelay, window, length);
    // Lifts short intervals into the range 70 to 77, for example 50 to 75. The stored beat
    // position is not affected, but previousRR takes the lifted value.
    if (motionType == 3 && rrInterval <= 70) rrInterval = rrInterval / 10 + 70;
    // Compared in double precision; exactly 1.5 or 0.8 times is not accepted.
    if (rrInterval < 1.5 * previousRR && rrInterval > 0.8 * previousRR) {
        if (hrBufferCount < 10) {
            hrBuffer[hrBufferCount++] = rrInterval;
            float sum = 0.0f;  // single precision, as the sums and quotients here are
            for (int i = 0; i < hrBufferCount; ++i) sum += static_cast<float>(hrBuffer[i]);
            // 12000 is 60 s times 200 samples, so dividing by a mean RR in samples gives beats per
            // minute, rounded down.
            heartRate = ecgmath::truncToInt(12000.0f / (sum / static_cast<float>(hrBufferCount)));
        } else {
            append10(hrBuffer, rrInterval);
            float sum = 0.0f;
            // With the buffer full, only the newest eight intervals count.
            for (int i = 2; i < 10; ++i) sum += static_cast<float>(hrBuffer[i]);
            heartRate = ecgmath::truncToInt(12000.0f / (sum / 8.0f));
            // For slow rhythms the two newest intervals replace the mean of eight: 200 and 240
            // give 12000 / 220 = 54.
            if (rrInterval >= 190) {
                const float two = static_cast<float>(hrBuffer[8]) + static_cast<float>(hrBuffer[9]);
                heartRate = ecgmath::truncToInt(12000.0f / (two / 2.0f));
            }
        }
    }
    // Updated even when the interval was rejected, so a real change of rate is accepted from its
    // second beat: after 200, a 120 is refused, but the next 120 passes.
    previousRR = rrInterval;
    lastBeatPosition = sampleCounter - r;
}

int DataProcessing::QRSposition(int rr, int delay, const int* window, int length) {
    if (Rwidths(rr, delay, window, length) == 0) {
        // The beat could not be measured, so the previous beat's values stand in; this beat is not
        // in the histories yet.
        rAmplitude = amplitudeHistory[9];
        qrsWidth = widthHistory[9];
    }
    return 1;
}

int DataProcessing::Rwidths(int /*rr*/, int delay, const int* w, int length) {
    // Done before the early return below, so a beat that cannot be measured keeps the old polarity
    // and does not count as a change.
    previousPolarity = beatPolarity;
    // The R wave's index in the window. The 30-sample margins keep the 50 slopes around it
    // inside the window for any length (400 on the engine path).
    const std::int64_t p64 = static_cast<std::int64_t>(length) - delay;
    // With length 400 and delay 43, p is 357. Positions 30 to 370 are accepted, and the slopes
    // read from p - 25 to p + 25.
    if (p64 > length - 30 || p64 < 30) return 0;
    const int p = static_cast<int>(p64);

    int d[50];
    // The difference is taken in 64 bits and then wrapped, since overflow in int would be
    // undefined.
    for (int j = 0; j < 50; ++j) d[j] = wrap32(static_cast<std::int64_t>(w[p - 24 + j]) - w[p - 25 + j]);
    int s[48];
    for (int k = 0; k < 48; ++k)
        s[k] = wrap32(static_cast<std::int64_t>(d[k]) + d[k + 1] + d[k + 2]);

    int maxV = s[0], minV = s[0], rise = 0, fall = 0;
    for (int k = 0; k < 48; ++k) {
        if (s[k] > maxV) {
            maxV = s[k];
            // The sum covers slopes k to k + 2, so k + 1 is its middle. On a tie the first extreme
            // is kept.
            rise = k + 1;
        }
        if (s[k] < minV) {
            minV = s[k];
            fall = k + 1;
        }
    }
    // The width is the distance between steepest rise and steepest fall, in samples: 20 and 28
    // give 8, or 40 ms. It is fixed here, before the searches below move both indices.
    qrsWidth = iabs(fall - rise);
    beatPolarity = rise >= fall ? 1 : 0;

    // Moves both indices outwards to where the wave flattens, meaning two neighbouring slopes
    // within the limit of 20. If no such place is found, the index stays at the steepest point.
    // The searches stop at 1 because they read d[i - 1].
    if (beatPolarity == 0) {
        for (int i = rise; i >= 1; --i)
            if (d[i] < 20 && d[i - 1] < 20) {
                rise = i;
                break;
            }
        for (int i = fall < 1 ? 1 : fall; i <= 49; ++i)
            if (d[i] > -20 && d[i - 1] > -20) {
                fall = i;
                break;
            }
    } else {
        for (int i = rise < 1 ? 1 : rise; i <= 49; ++i)
            if (d[i] < 20 && d[i - 1] < 20) {
                rise = i;
                break;
            }
        for (int i = fall; i >= 1; --i)
            if (d[i] > -20 && d[i - 1] > -20) {
                fall = i;
                break;
            }
    }

    const int lo = beatPolarity == 0 ? rise : fall;
    const int hi = beatPolarity == 0 ? fall : rise;
    if (hi - lo >= 2) {
        std::int64_t sum = 0;
        // The total path up and down, halved below, gives the height: a rise of 500 and a fall of
        // 500 sum to 1000 and yield 500.
        for (int i = lo; i <= hi; ++i) sum += d[i] < 0 ? -static_cast<std::int64_t>(d[i]) : d[i];
        rAmplitude = wrap32(sum) / 2;
    } else {
        // The edges are too close together to measure, so the values are derived from the previous
        // beat instead.
        rAmplitude = amplitudeHistory[9] / 2;
        qrsWidth = wrap32(2 * static_cast<std::int64_t>(widthHistory[9]));
    }
    return 1;
}

// Histories do not hold this beat yet: C[9] is the class of the beat before it, and R[8] and R[7]
// are the intervals two and three beats back.
int DataProcessing::QRSProcessing(int rr, int /*delay*/) {
    const int A = rAmplitude;
    const int W = qrsWidth;
    const int* nA = normalAmplitudeHistory;
    const int* R = rrHistory;
    const int* C = classHistory;
    int cls = 1;

    // The first ten beats are class 1 without any test, which fills the histories that the means
    // below divide by ten.
    if (learnedBeats < 10) {
        ++learnedBeats;
        cls = 1;
    } else {
        float widthSum = 0.0f, ampSum = 0.0f;  // single precision
        for (int i = 0; i < 10; ++i) {
            widthSum += static_cast<float>(widthHistory[i]);
            ampSum += static_cast<float>(nA[i]);
        }
        const float meanWidth = widthSum / 10.0f;
        const float meanNormalAmp = ampSum / 10.0f;
        const double a = A;

        // Narrow means under 10 samples (50 ms) and under 1.5 times the mean width; a beat failing
        // either test goes to the wide branch.
        if (W < 10 && W < 1.5 * static_cast<double>(meanWidth)) {
            // Narrow beat.
            if (C[9] == 1 && C[8] == 1) {
                // An early beat: with both intervals at 200, rr must be below 160. An unusual
                // amplitude or a changed polarity then makes it class 2, otherwise it is class 3.
                if (rr < 0.8 * R[8] && rr < 0.8 * R[7]) {
                    if (a > 1.35 * nA[9] && a > 1.35 * static_cast<double>(meanNormalAmp))
                        cls = 2;
                    else if (a < 0.6 * nA[9] && a < 0.6 * static_cast<double>(meanNormalAmp))
                        cls = 2;
                    else if (beatPolarity != previousPolarity)
                        cls = 2;
                    else
                        cls = 3;
                } else if (iabs(rr - (R[8] + R[7])) < (R[8] + R[7]) / 16) {
                    // The interval is about the sum of the two earlier ones. For 200 and 200 the
                    // margin is 25, so 376 to 424 match. Tested before the long-interval cases,
                    // which would otherwise take these beats.
                    cls = 5;
                } else if (rr >= 300 && rr > R[8] * 5 / 4 && rr > R[7] * 5 / 4) {
                    cls = 4;
                } else if (rr >= 360) {
                    cls = 4;
                } else {
                    cls = 1;
                }
            } else if (C[8] == 1 && C[9] == 3) {
                cls = (rr < R[7] * 4 / 5 && (rr < R[8] || rr - R[8] < R[8] / 3)) ? 3 : 1;
            } else if (C[8] == 3 && C[9] == 1) {
                // Two fifths of the sum is 80% of the mean: for 120 and 200, rr must be below 128.
                cls = rr < (R[7] + R[8]) * 2 / 5 ? 3 : 1;
            } else if (C[8] == 3 && C[9] == 3) {
                // A fast, even run stays class 3: the two intervals total at most 176 samples
                // (0.88 s), and rr is within a sixth of each.
                cls = (R[7] + R[8] <= 176 && iabs(rr - R[8]) < R[8] / 6 && iabs(rr - R[7]) < R[7] / 6) ? 3 : 1;
            } else if (C[9] == 4) {
                cls = rr > 360 ? 4 : 1;
            } else {
                cls = 1;
            }
        } else {
            // Wide beat.
            if (C[9] != 2 && rr <= 0.9 * R[8])
                cls = 2;
            else if (C[9] != 2 && ((a > 1.25 * nA[9] && a > 1.25 * nA[8]) || (a < 0.8 * nA[9] && a < 0.8 * nA[8])))
                cls = 2;
            else if (C[9] == 2 && iabs(rr - R[8]) <= 20 && rr <= lastNormalRR * 9 / 10)
                cls = 2;
            else if (C[9] == 2 && rr <= 100 && rr <= lastNormalRR * 9 / 10)
                cls = 2;
            else
                cls = 1;
            // In the wide branch a change of polarity overrides the result of the tests above.
            if (beatPolarity != previousPolarity) cls = 2;
        }
    }

    // Must precede the updates below, so that the histories receive the final class.
    if (heartRate > 180 && cls == 2 && W < 20) cls = 1;

    append10(classHistory, cls);
    if (cls == 1) lastNormalRR = rr;
    // Class 2 amplitudes are kept out, so they do not shift the reference that later beats are
    // compared with.
    if (cls != 2) append10(normalAmplitudeHistory, A);
    return cls;
}

}  // namespace zq
