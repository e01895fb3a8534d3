#include "zqecg/interop/evaluation/QrsEvaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"

namespace zq::interop {
namespace {

TEST(BeatMatching, ClosestPairsWithinTheWindowAfterTheStart) {
    const std::vector<std::int64_t> ref = {100, 200, 300, 400, 500, 600};
    const std::vector<std::int64_t> det = {
        60,        // before the start: neither counted nor a false positive
        205, 210,  // two detections for one beat: the closer one matches, the other is an FP
        340,       // 40 from 300: outside a window of 30
        399,       // matches 400
        560, 590,  // 600 takes 590; 500 is missed (560 is 60 away)
    };
    const auto c = matchBeats(ref, det, 30, 150);
    EXPECT_EQ(c.tp, 3);  // 200, 400, 600
    EXPECT_EQ(c.fn, 2);  // 300, 500
    EXPECT_EQ(c.fp, 3);  // 210, 340, 560
    EXPECT_NEAR(sensitivity(c), 60.0, 1e-9);
    EXPECT_NEAR(positivePredictivity(c), 50.0, 1e-9);
}

// The standard comparison walks both streams in time order and decides on the earlier beat,
// looking one beat ahead in that beat's own stream; it is not a global closest-pairs match.
TEST(BeatMatching, TheStandardRuleDecidesOnTheEarlierBeat) {
    struct Case {
        std::vector<std::int64_t> ref, det;
        int tp, fn, fp;
    } cases[] = {
        {{100, 110}, {105}, 1, 1, 0},  // a tie: the earlier reference beat takes it
        {{100, 130}, {125}, 1, 1, 0},  // the next reference beat is closer: 100 is missed
        {{100}, {90, 108}, 1, 0, 1},   // the next detection is closer: 90 is a false positive
        // Closest pairs first would make two pairs (120-125, 100-111); the walk sees 111 closer to
        // 120 than to 100, so 100 is missed, then 125 closer to 120 than 111 is, so 111 is false.
        {{100, 120}, {111, 125}, 1, 1, 1},
        {{100, 200}, {}, 0, 2, 0},
        {{}, {100, 200}, 0, 0, 2},
        {{100, 100}, {100}, 1, 1, 0},  // a detection is used once
    };
    for (const auto& c : cases) {
        const auto m = matchBeats(c.ref, c.det, 30, 0);
        EXPECT_EQ(m.tp, c.tp) << c.ref.size() << "/" << c.det.size();
        EXPECT_EQ(m.fn, c.fn) << c.ref.size() << "/" << c.det.size();
        EXPECT_EQ(m.fp, c.fp) << c.ref.size() << "/" << c.det.size();
    }
}

// A window as wide as a whole record still pairs one to one, each beat with its neighbour.
TEST(BeatMatching, AWideWindowPairsNeighbours) {
    std::vector<std::int64_t> ref, det;
    for (std::int64_t i = 0; i < 100000; ++i) {
        ref.push_back(300 * i);
        det.push_back(300 * i + 7);
    }
    det.push_back(300 * 100000 + 200);
    const auto c = matchBeats(ref, det, 1000000, 0);
    EXPECT_EQ(c.tp, 100000);
    EXPECT_EQ(c.fn, 0);
    EXPECT_EQ(c.fp, 1);
}

WfdbAnnotation ann(std::int64_t t, int code) {
    WfdbAnnotation a;
    a.sample = t;
    a.code = code;
    return a;
}
constexpr int N = 1, V = 5, A = 8, VFON = 32, VFOFF = 33, FLWAV = 31;

// Ventricular flutter: reference beats inside an episode are not scored, detections from its
// VFON through its VFOFF are neither matched nor false, and an episode still open at the end of
// the record runs to its end.
TEST(FlutterEpisodes, NotScoredOnEitherSide) {
    struct Case {
        const char* what;
        std::vector<WfdbAnnotation> ref, det;
        int tp, fn, fp;
    } cases[] = {
        {"detections inside VF",
         {ann(100, N), ann(200, VFON), ann(300, FLWAV), ann(500, VFOFF), ann(600, N)},
         {ann(100, N), ann(200, N), ann(250, N), ann(420, N), ann(500, N), ann(601, N)},
         2, 0, 0},
        {"reference beats inside VF",
         {ann(100, N), ann(200, VFON), ann(250, N), ann(350, V), ann(500, VFOFF), ann(600, N)},
         {ann(100, N), ann(600, N)},
         2, 0, 0},
        {"an episode open at the end",
         {ann(100, N), ann(200, VFON), ann(300, N), ann(900, N)},
         {ann(100, N), ann(350, N), ann(5000, N)},
         1, 0, 0},
        {"beats just outside the episode are scored",
         {ann(100, N), ann(190, N), ann(200, VFON), ann(500, VFOFF), ann(510, N)},
         {ann(100, N), ann(180, N), ann(530, N), ann(700, N)},
         3, 0, 1},
        {"VFOFF without VFON and a second VFON change nothing",
         {ann(100, VFOFF), ann(150, N), ann(200, VFON), ann(300, VFON), ann(400, VFOFF), ann(450, N)},
         {ann(150, N), ann(350, N), ann(450, N)},
         2, 0, 0},
    };
    for (const auto& c : cases) {
        const auto m = scoreAnnotations(c.ref, c.det, 30, 0);
        EXPECT_EQ(m.tp, c.tp) << c.what;
        EXPECT_EQ(m.fn, c.fn) << c.what;
        EXPECT_EQ(m.fp, c.fp) << c.what;
    }
    const auto open = flutterEpisodes(cases[2].ref);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0], std::make_pair(std::int64_t{200}, std::numeric_limits<std::int64_t>::max()));
}

TEST(FlutterEpisodes, AnnotationFileIsScoredAsAStreamInTimeOrder) {
    // From a file, streamed: the same counts as the annotations in memory.
    zq::test::ScratchDir dir;
    auto ann = [](std::int64_t t, int code) {
        WfdbAnnotation a;
        a.sample = t;
        a.code = code;
        return a;
    };
    const std::vector<WfdbAnnotation> ref = {ann(100, 1), ann(200, 32), ann(250, 1), ann(500, 33), ann(600, 5),
                                             ann(2000, 1), ann(2100, 1)};
    const std::vector<WfdbAnnotation> det = {ann(105, 1), ann(300, 1), ann(590, 5), ann(1500, 1), ann(2010, 1), ann(2099, 1)};
    ASSERT_TRUE(writeWfdbAnnotations(dir / "r.atr", ref).ok());
    const MatchCounts inMemory = scoreAnnotations(ref, det, 30, 0);
    const MatchCounts streamed =
        scoreAnnotationStream([&] { return annotationFilePass(dir / "r", "atr"); }, det, 30, 0);
    EXPECT_EQ(streamed.tp, 4);
    EXPECT_EQ(streamed.fp, 1);
    EXPECT_EQ(streamed.fn, 0);
    EXPECT_EQ(streamed.classes, inMemory.classes);

    // A file that steps back in time (a negative SKIP) cannot be walked in order: refused.
    std::vector<std::uint8_t> back = {0x64, 0x04,  // N at 100
                                      0x00, 0xEC, 0xFF, 0xFF, 0xCE, 0xFF,  // SKIP -50
                                      0x00, 0x04,  // N at 50
                                      0x00, 0x00};
    std::ofstream(dir / "b.atr", std::ios::binary).write(reinterpret_cast<const char*>(back.data()),
                                                          static_cast<std::streamsize>(back.size()));
    AnnotationPass pass = annotationFilePass(dir / "b", "atr");
    WfdbAnnotation a;
    ASSERT_TRUE(pass(a));
    EXPECT_EQ(a.sample, 100);
    try {
        pass(a);
        ADD_FAILURE() << "read back in time";
    } catch (const WfdbError& e) {
        EXPECT_NE(std::string(e.what()).find("not in time order"), std::string::npos) << e.what();
    }
}

TEST(BeatClasses, AamiClassesAndTheCodesTheKitWrites) {
    struct Case {
        int code;
        std::optional<AamiClass> cls;
    } cases[] = {
        {1, kClassN},  {2, kClassN},  {3, kClassN},  {34, kClassN}, {11, kClassN},  // N L R e j
        {8, kClassS},  {4, kClassS},  {7, kClassS},  {9, kClassS},                 // A a J S
        {5, kClassV},  {10, kClassV},                                              // V E
        {6, kClassF},                                                              // F
        {12, kClassQ}, {38, kClassQ}, {13, kClassQ},                               // / f Q
        {14, std::nullopt}, {28, std::nullopt}, {31, std::nullopt}, {32, std::nullopt}, {37, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(aamiClass(c.code), c.cls) << c.code;
    // The standard comparison counts the escape beats (e j n) as S, the literature as N.
    for (int code : {34, 11, 35}) {
        EXPECT_EQ(aamiClass(code, ClassMapping::Standard), kClassS) << code;
        EXPECT_EQ(aamiClass(code, ClassMapping::Aami), kClassN) << code;
    }
    for (const auto& c : cases) {
        if (c.code != 34 && c.code != 11) {
            EXPECT_EQ(aamiClass(c.code, ClassMapping::Standard), c.cls) << c.code;
        }
    }
    EXPECT_EQ(annotationCodeForBeatClass(2), V);
    EXPECT_EQ(annotationCodeForBeatClass(3), A);
    for (int k : {0, 1, 4, 5, 9}) EXPECT_EQ(annotationCodeForBeatClass(k), N) << k;
}

// A hand-counted class matrix and the EC57 figures it gives.
TEST(BeatClasses, ClassFiguresFromTheMatrix) {
    std::vector<WfdbAnnotation> ref, det;
    std::int64_t t = 1000;
    auto add = [&](int refCode, int detCode, int times) {
        for (int i = 0; i < times; ++i, t += 300) {
            if (refCode) ref.push_back(ann(t, refCode));
            if (detCode) det.push_back(ann(t + 5, detCode));
        }
    };
    add(N, N, 50);  // Nn
    add(2, V, 2);   // Nv (an L beat called ventricular)
    add(N, A, 3);   // Ns
    add(V, V, 8);   // Vv
    add(10, N, 1);  // Vn (an E beat called normal)
    add(V, 0, 1);   // Vo
    add(A, A, 6);   // Ss
    add(4, N, 2);   // Sn (an a beat)
    add(A, V, 1);   // Sv
    add(6, V, 4);   // Fv: not a VEB false positive
    add(13, N, 1);  // Qn
    add(0, V, 2);   // Ov
    add(0, A, 1);   // Os
    const auto c = scoreAnnotations(ref, det, 54, 0);
    EXPECT_EQ(c.classes[kClassV][kClassV], 8);
    EXPECT_EQ(c.classes[kUnpaired][kClassV], 2);
    EXPECT_EQ(c.tp, 78);
    EXPECT_EQ(c.fn, 1);
    EXPECT_EQ(c.fp, 3);
    EXPECT_NEAR(*vebSensitivity(c), 100.0 * 8 / (8 + 1 + 1), 1e-9);
    EXPECT_NEAR(*vebPositivePredictivity(c), 100.0 * 8 / (8 + 2 + 1 + 2), 1e-9);
    // FP_V = Nv + Sv, TN_V = Nn + Ns + Sn + Ss.
    EXPECT_NEAR(*vebFalsePositiveRate(c), 100.0 * (2 + 1) / (50 + 3 + 2 + 6 + 2 + 1), 1e-9);
    EXPECT_NEAR(*svebSensitivity(c), 100.0 * 6 / (6 + 2 + 1), 1e-9);
    EXPECT_NEAR(*svebPositivePredictivity(c), 100.0 * 6 / (6 + 3 + 1), 1e-9);
    // Figures without a denominator are undefined, not 0.
    const MatchCounts onlyNormal = matchBeats(std::vector<std::int64_t>{100}, std::vector<std::int64_t>{100}, 30, 0);
    EXPECT_FALSE(vebSensitivity(onlyNormal));
    EXPECT_FALSE(svebPositivePredictivity(onlyNormal));
    EXPECT_NEAR(*vebFalsePositiveRate(onlyNormal), 0.0, 1e-12);
}

TEST(EvaluationOptions, WindowAndSkipOutOfRangeAreRefusedByName) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        double window, skip;
        const char* field;  // nullptr: accepted
    } cases[] = {
        {0.150, 300, nullptr}, {1.0, 0, nullptr}, {1e-3, 1799, nullptr},
        {1e30, 300, "window"}, {nan, 300, "window"}, {-1, 300, "window"}, {0, 300, "window"}, {inf, 300, "window"},
        {0.15, 1e30, "skip"}, {0.15, nan, "skip"}, {0.15, -1, "skip"}, {0.15, inf, "skip"}, {0.15, 1800, "skip"},
    };
    for (const auto& c : cases) {
        const EvaluationOptions o{.skipSeconds = c.skip, .windowSeconds = c.window};
        if (!c.field) {
            EXPECT_NO_THROW(checkEvaluationOptions(o, 1800)) << c.window << " " << c.skip;
            continue;
        }
        try {
            checkEvaluationOptions(o, 1800);
            ADD_FAILURE() << c.window << " " << c.skip;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.field) + ":", 0), 0u) << e.what();
        }
    }
}

TEST(EngineRun, BeatsArePlacedAtTheirRWave) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    const auto ev = evaluateRecord(data / "mitdb/100", {.skipSeconds = 0}).value();
    EXPECT_GT(ev.counts.tp, 2260);
    EXPECT_LT(ev.heartRateError(), 2.0);
    // Written detections carry the engine's classes: record 100 has one ventricular beat.
    int v = 0;
    for (const auto& d : ev.detections) v += d.code == 5;
    EXPECT_GE(v, 1);
    EXPECT_LT(v, 10);
}

void report(const std::filesystem::path& data, const char* db, const std::vector<std::string>& records,
            MatchCounts& gross, MatchCounts& gated, const std::string& ungated) {
    for (const auto& r : records) {
        const auto ev = evaluateRecord(data / db / r).value();
        std::printf("%s\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\n", ev.name.c_str(), ev.counts.tp, ev.counts.fn, ev.counts.fp,
                    sensitivity(ev.counts), positivePredictivity(ev.counts), ev.heartRateError());
        gross += ev.counts;
        if (r != ungated) gated += ev.counts;
    }
    std::printf("total\t%d\t%d\t%d\t%.2f\t%.2f\n", gross.tp, gross.fn, gross.fp, sensitivity(gross),
                positivePredictivity(gross));
}

// The guard against faults in the engine: MIT-BIH Arrhythmia records, lead 0, EC57 scoring.
// Record 108 (very large P waves and noise) is reported but not gated.
TEST(ArrhythmiaDatabase, GrossSensitivityAndPositivePredictivity) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    const std::vector<std::string> records = {"100", "101", "103", "105", "106", "108",
                                              "116", "119", "200", "201", "203", "210"};
    MatchCounts gross, gated;
    report(data, "mitdb", records, gross, gated, "108");
    EXPECT_GE(sensitivity(gated), 99.0);
    EXPECT_GE(positivePredictivity(gated), 99.0);
    EXPECT_EQ(gross.tp + gross.fn, 22537);  // every reference beat after the first 5 minutes
}

// Record 207 holds ventricular flutter. Scored as the standard comparison does (150 ms window,
// the first 5 minutes not scored, flutter from each VFON through its VFOFF left out on both
// sides), the engine's errors are counted one by one: with the ECG resampler it misses 302.4 s
// (a beat in noise) and splits the beat at 323.3 s into two detections 0.32 s before and 0.42 s
// after it (1 missed, 2 false); it takes a noise swing at 444.3 s and the QRS-like artifact at
// 1534.6 s (annotated |, not a beat) for beats. Through soxr the 323 s beat is found whole. The
// same detections scored inside the episodes give hundreds of false positives. The shared data
// may not hold the record; then there is nothing to compare (not a missing data directory).
TEST(ArrhythmiaDatabase, Record207FlutterIsNotScored) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    if (!std::filesystem::exists(data / "mitdb/207.hea"))
        GTEST_SKIP() << "record mitdb/207 is not in the reference data (" << (data / "mitdb").string() << ")";
    struct Case {
        const char* resampler;
        ResamplerKind kind;
        int fn, fp;
    } cases[] = {{"ecg", ResamplerKind::Ecg, 2, 4}, {"soxr", ResamplerKind::Exact, 1, 2}};
    for (const auto& c : cases) {
        const auto ev = evaluateRecord(data / "mitdb/207", {.resampler = c.kind}).value();
        EXPECT_EQ(ev.counts.fn, c.fn) << c.resampler;
        EXPECT_EQ(ev.counts.fp, c.fp) << c.resampler;
        EXPECT_EQ(ev.counts.tp + ev.counts.fn, 1592) << c.resampler;  // reference beats after 5 min, outside flutter
        // Without the episodes the flutter waves the engine detects are all false positives.
        auto reference = readWfdbAnnotations(data / "mitdb/207", "atr").value();
        std::erase_if(reference, [](const WfdbAnnotation& a) { return a.code == 32 || a.code == 33; });
        const auto unexcluded = scoreAnnotations(reference, ev.detections, 54, 300 * 360);
        EXPECT_GT(unexcluded.fp, 200) << c.resampler;
    }
}

// Noise stress: reported, with only a loose floor (the noise is meant to break detectors).
TEST(NoiseStressDatabase, Report) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    MatchCounts gross, gated;
    report(data, "nstdb", {"118e24", "118e12", "118e06", "118e00"}, gross, gated, "");
    EXPECT_GE(sensitivity(gross), 95.0);
    EXPECT_EQ(gross.tp + gross.fn, 4 * 1916);
}

}  // namespace
}  // namespace zq::interop
