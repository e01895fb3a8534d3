// The engine's run paths (the detector's filters over runs of samples, the detector over runs, and
// DataProcessing over blocks) against the single-sample calls they stand for: the same outputs
// sample by sample and the same state afterwards, for realistic, noisy, extreme and flat input
// (flat input makes the beat tracker restart the detector), cut into runs of many lengths.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/ecg/qrsdet2.h"
#include "zqecg/ecg/qrsfilt.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/EcgSynth.h"

namespace zq {
namespace {

// One engine context's worth of detector state, made current for the calls in its scope.
struct States {
    // Use keeps pointers into these members until it is destroyed, so a States object has to be
    // declared before the Use that makes it current.
    QrsDetectorState detector;
    QrsFilterState filters;
    DataProcessingGlobals globals;
};
// Scope guard for the three current-instance pointers. Code that takes its state as an argument,
// such as qrsFilterRun, needs no guard; QRSDet, QRSFilter, deriv1 and ecgProcessing do.
class Use {
public:
    // Each call installs the new instance and returns the one it replaces, which is kept so that
    // scopes can nest.
    explicit Use(States& s)
        : det_(useQrsDetectorState(&s.detector)),
          filt_(useQrsFilterState(&s.filters)),
          glob_(useDataProcessingGlobals(&s.globals)) {}
    // Runs also when a failed ASSERT returns early from a test, so the thread is not left pointing
    // at a States object that no longer exists.
    ~Use() {
        useQrsDetectorState(det_);
        useQrsFilterState(filt_);
        useDataProcessingGlobals(glob_);
    }

private:
    QrsDetectorState* det_;
    QrsFilterState* filt_;
    DataProcessingGlobals* glob_;
};

// Compares ring buffers byte for byte together with their positions, so a run has to leave the
// same memory layout as the single steps, not merely equivalent contents.
void expectSameFilters(const QrsFilterState& a, const QrsFilterState& b) {
    EXPECT_EQ(a.lp.y1, b.lp.y1);
    EXPECT_EQ(a.lp.y2, b.lp.y2);
    EXPECT_EQ(a.lp.ptr, b.lp.ptr);
    EXPECT_EQ(0, std::memcmp(a.lp.data, b.lp.data, sizeof a.lp.data));
    EXPECT_EQ(a.hp.y, b.hp.y);
    EXPECT_EQ(a.hp.ptr, b.hp.ptr);
    EXPECT_EQ(0, std::memcmp(a.hp.data, b.hp.data, sizeof a.hp.data));
    // The pairs hold pointers, so the loop reads the two derivative filters in place. Inside it x
    // belongs to a and y to b.
    for (auto [x, y] : {std::pair{&a.d1, &b.d1}, std::pair{&a.d2, &b.d2}}) {
        EXPECT_EQ(x->derI, y->derI);
        EXPECT_EQ(x->derBuff[0], y->derBuff[0]);
        EXPECT_EQ(x->derBuff[1], y->derBuff[1]);
    }
    EXPECT_EQ(a.mvw.sum, b.mvw.sum);
    EXPECT_EQ(a.mvw.ptr, b.mvw.ptr);
    EXPECT_EQ(0, std::memcmp(a.mvw.data, b.mvw.data, sizeof a.mvw.data));
}

// Gathers the fields into one array so that a single EXPECT_EQ prints them all. A new scalar must
// be added here and the size raised with it: a size larger than the list would pad both sides with
// equal zeros unnoticed.
std::array<int, 20> scalars(const QrsDetectorState& d) {
    return {d.det_thresh, d.qpkcnt, d.rsetCount, d.qmean, d.nmean, d.rrmean, d.count, d.sbpeak, d.sbloc, d.sbcount,
            d.maxder, d.lastmax, d.initBlank, d.initMax, d.preBlankCnt, d.tempPeak, d.DDPtr, d.peak.max,
            d.peak.timeSinceMax, d.peak.lastDatum};
}

std::array<int, 16> scalars(const DataProcessing& p) {
    return {p.heartRate, p.rrInterval, p.detectionDelay, p.qrsWidth, p.rAmplitude, p.beatClass,
            p.previousRR, p.hrBufferCount, p.sampleCounter, p.lastBeatPosition, p.restartDetector,
            p.beatPolarity, p.previousPolarity, p.lastNormalRR, p.learnedBeats, p.lastEvent};
}

// DDPtr is among the scalars, so together with the DDBuffer comparison the delay line must match
// in position as well as in content.
void expectSameDetector(const QrsDetectorState& a, const QrsDetectorState& b) {
    EXPECT_EQ(scalars(a), scalars(b));
    EXPECT_EQ(0, std::memcmp(a.qrsbuf, b.qrsbuf, sizeof a.qrsbuf));
    EXPECT_EQ(0, std::memcmp(a.noise, b.noise, sizeof a.noise));
    EXPECT_EQ(0, std::memcmp(a.rrbuf, b.rrbuf, sizeof a.rrbuf));
    EXPECT_EQ(0, std::memcmp(a.rsetBuff, b.rsetBuff, sizeof a.rsetBuff));
    EXPECT_EQ(0, std::memcmp(a.DDBuffer, b.DDBuffer, sizeof a.DDBuffer));
}

void expectSameTracker(const DataProcessing& a, const DataProcessing& b) {
    EXPECT_EQ(scalars(a), scalars(b));
    EXPECT_EQ(0, std::memcmp(a.hrBuffer, b.hrBuffer, sizeof a.hrBuffer));
    EXPECT_EQ(0, std::memcmp(a.rrHistory, b.rrHistory, sizeof a.rrHistory));
    EXPECT_EQ(0, std::memcmp(a.amplitudeHistory, b.amplitudeHistory, sizeof a.amplitudeHistory));
    EXPECT_EQ(0, std::memcmp(a.widthHistory, b.widthHistory, sizeof a.widthHistory));
    EXPECT_EQ(0, std::memcmp(a.classHistory, b.classHistory, sizeof a.classHistory));
    // signalWindow() returns a pointer, so the size is spelled out. Comparing from the oldest
    // sample makes the result independent of where each ring currently starts.
    EXPECT_EQ(0, std::memcmp(a.signalWindow(), b.signalWindow(), sizeof(int) * DataProcessing::kWindowLength));
}

struct Input {
    // Not only a trace label: the tests compare it to choose the input that gets the beat and
    // restart checks, so a rename has to be made there too.
    std::string name;
    std::vector<int> samples;
};

// Synthetic ECG with ventricular beats, then 12 s of flat signal (the tracker restarts the
// detector), ECG again, white noise over the converter range, full-range integers, and a
// stretch at the integer limits.
std::vector<Input> inputs() {
    std::vector<Input> in;
    sim::EcgSynthOptions o;
    o.heartRate = 75;
    o.pvcProbability = 0.1;
    o.seed = 7;
    sim::EcgSynth synth(o);
    Input ecg{"ecg with a flat stretch", {}};
    for (int i = 0; i < 200 * 40; ++i) ecg.samples.push_back(converterValue(synth.next()));
    // 2400 samples at mid-scale, well past the 1500 (7.5 s at 200 per second) without a beat after
    // which the tracker restarts the detector.
    ecg.samples.insert(ecg.samples.end(), 200 * 12, 2048);
    for (int i = 0; i < 200 * 30; ++i) ecg.samples.push_back(converterValue(synth.next()));
    in.push_back(std::move(ecg));

    std::mt19937 rng(11);
    Input noise{"noise", {}};
    std::uniform_int_distribution<int> converter(0, 4095);
    for (int i = 0; i < 200 * 30; ++i) noise.samples.push_back(converter(rng));
    in.push_back(std::move(noise));

    Input wild{"full-range integers", {}};
    std::uniform_int_distribution<int> any(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    // Bursts of 40 arbitrary integers, each followed by 57 samples at mid-scale.
    for (int i = 0; i < 200 * 20; ++i) wild.samples.push_back(i % 97 < 40 ? any(rng) : 2048);
    // Neighbouring samples differ by 2^32 - 1, which does not fit in 32 bits, so both paths must
    // wrap in the same way.
    for (int i = 0; i < 300; ++i)
        wild.samples.push_back(i % 2 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min());
    in.push_back(std::move(wild));
    return in;
}

// Run lengths 1..150 (beyond a filter run and a pipeline block), from a fixed seed.
std::vector<int> cuts(std::size_t total, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> len(1, 150);
    std::vector<int> c;
    for (std::size_t done = 0; done < total;) {
        // The last run is clipped so that the lengths add up to total: with 100 samples left, a
        // drawn 130 becomes 100. A length is at least 1, so the loop ends.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(len(rng)), total - done));
        c.push_back(n);
        done += static_cast<std::size_t>(n);
    }
    return c;
}

TEST(EngineRuns, FiltersOverRunsEqualTheSingleSteps) {
    for (const auto& input : inputs()) {
        SCOPED_TRACE(input.name);
        States single, runs;
        std::vector<int> f(input.samples.size()), s(input.samples.size());
        std::size_t at = 0;
        for (int n : cuts(input.samples.size(), 3)) {
            qrsFilterRun(runs.filters, input.samples.data() + at, n, f.data() + at, s.data() + at);
            at += static_cast<std::size_t>(n);
        }
        // Made current only now, because QRSFilter and deriv1 work on the current instance while
        // the runs above were handed theirs.
        Use use(single);
        for (std::size_t i = 0; i < input.samples.size(); ++i) {
            // ASSERT rather than EXPECT: the filters carry state, so one wrong sample would make
            // many later ones fail as well.
            ASSERT_EQ(f[i], QRSFilter(input.samples[i], 0)) << "sample " << i;
            ASSERT_EQ(s[i], deriv1(input.samples[i], 0)) << "sample " << i;
        }
        expectSameFilters(single.filters, runs.filters);
    }
}

TEST(EngineRuns, DetectorOverRunsEqualsTheSingleCalls) {
    for (const auto& input : inputs()) {
        SCOPED_TRACE(input.name);
        States single, runs;
        {
            Use use(single);
            QRSDet(0, 1);
        }
        {
            Use use(runs);
            // Both detectors get the same restart, each while its own States is current, so the
            // comparison begins from equal states.
            QRSDet(0, 1);
        }
        std::vector<int> r(input.samples.size());
        std::size_t at = 0;
        for (int n : cuts(input.samples.size(), 5)) {
            // Neither States is current at this point, so the run has to work on the two states
            // passed in.
            qrsDetectRun(runs.detector, runs.filters, input.samples.data() + at, n, r.data() + at);
            at += static_cast<std::size_t>(n);
        }
        Use use(single);
        int beats = 0;
        for (std::size_t i = 0; i < input.samples.size(); ++i) {
            const int expected = QRSDet(input.samples[i], 0);
            beats += expected > 0;
            ASSERT_EQ(r[i], expected) << "sample " << i;
        }
        if (input.name == "ecg with a flat stretch") {
            // 70 s of ECG at 75 beats per minute is about 87 beats. The bound leaves room for
            // misses yet shows that detections were compared, not just zeros.
            EXPECT_GT(beats, 60);
        }
        expectSameDetector(single.detector, runs.detector);
        expectSameFilters(single.filters, runs.filters);
    }
}

TEST(EngineRuns, DataProcessingOverBlocksEqualsTheSingleSamples) {
    for (const auto& input : inputs()) {
        // -1 is the default level; 3 takes the branch that folds very short intervals, for example
        // 60 to 76.
        for (const int motion : {-1, 3}) {
            SCOPED_TRACE(input.name + ", motion level " + std::to_string(motion));
            States single, blocks;
            // No QRSDet restart is needed here: a new engine has restartDetector set and primes
            // its detector on the first sample.
            DataProcessing a, b;
            a.getmotiontype(motion);
            b.getmotiontype(motion);
            std::vector<EcgEngineOutput> expected(input.samples.size());
            {
                Use use(single);
                // Declared outside the loop because entries 2 to 6 are written only when a beat
                // ends. They keep the last beat's values in between, and the whole-array
                // comparisons below include them.
                EcgEngineOutput out{};
                for (std::size_t i = 0; i < input.samples.size(); ++i) {
                    a.ecgProcessing(input.samples[i], out);
                    expected[i] = out;
                }
            }
            Use use(blocks);
            EcgEngineOutput out{};
            std::vector<EcgEngineOutput> each(input.samples.size());
            std::size_t at = 0;
            int restarts = 0, lastBeat = 0;
            for (int n : cuts(input.samples.size(), 9)) {
                // Every other block without the per-sample outputs: only the last beat comes back.
                const bool traced = (at / 7) % 2 == 0;
                // A restart sets the counter back, and a block has at most 150 samples, so a lower
                // count after the block means a restart inside it. The priming on the very first
                // sample starts from 0 and is not counted.
                const int before = b.sampleCounter;
                const int rr = b.ecgProcessing(input.samples.data() + at, n, out, traced ? each.data() + at : nullptr);
                restarts += b.sampleCounter < before;
                // Cleared for each block, since the engine returns 0 when no beat ended in it;
                // with several beats the last one wins.
                lastBeat = 0;
                for (int k = 0; k < n; ++k)
                    if (expected[at + static_cast<std::size_t>(k)][kOutRRInterval] > 0)
                        lastBeat = expected[at + static_cast<std::size_t>(k)][kOutRRInterval];
                ASSERT_EQ(rr, lastBeat) << "block at " << at;
                if (traced) {
                    for (int k = 0; k < n; ++k) {
                        const std::size_t i = at + static_cast<std::size_t>(k);
                        ASSERT_EQ(each[i], expected[i]) << "sample " << i;
                    }
                }
                // Also checked for blocks without per-sample outputs. n is at least 1, so the
                // index cannot fall before the block.
                ASSERT_EQ(out, expected[at + static_cast<std::size_t>(n) - 1]) << "block at " << at;
                at += static_cast<std::size_t>(n);
            }
            if (input.name == "ecg with a flat stretch") {
                // Makes sure that a restart really happened within the blocks, the case where the
                // detector run has to be split.
                EXPECT_GE(restarts, 1);
            }
            expectSameTracker(a, b);
            // The other two counters belong to DNFilter and atrialFibrillation, which this test
            // does not call.
            EXPECT_EQ(single.globals.temptpe, blocks.globals.temptpe);
            expectSameDetector(single.detector, blocks.detector);
            expectSameFilters(single.filters, blocks.filters);
        }
    }
}

}  // namespace
}  // namespace zq
