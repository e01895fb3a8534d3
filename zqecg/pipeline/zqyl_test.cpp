/*
 * Drives the facade with synthetic ECG blocks and small motion arrays and compares its results
 * with the engines' own records. The engines and the motion level live in zqylGlobals(), not in
 * the zqyl object, so a test can read or plant state there and the facade picks it up.
 * Constructing a zqyl is the reset: state set by hand has to come after it, because another
 * construction discards it.
 */
#include "zqecg/pipeline/zqyl.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq {
namespace {

// Builds count identical beats of interval samples on a baseline of 2048. Samples 20 to 24 climb
// in steps of 120 to 2648, samples 25 to 29 fall from 2428 to 1948, and the rest stay flat. The
// peak is sample 24 of each beat, so neighbouring peaks lie exactly interval samples apart; an
// interval below 30 would cut the shape short.
std::vector<int> beats(int count, int interval) {
    std::vector<int> x;
    for (int b = 0; b < count; ++b)
        for (int i = 0; i < interval; ++i) {
            int v = 2048;
            if (i >= 20 && i < 25) v += 600 * (i - 19) / 5;
            else if (i >= 25 && i < 30) v += 600 * (29 - i) / 5 - 100;
            x.push_back(v);
        }
    return x;
}

TEST(Zqyl, Version) { EXPECT_EQ(zqyl::version(), 17101701); }

TEST(Zqyl, ConstructionReplacesBothEnginesAndForgetsTheMotionLevel) {
    zqyl first;
    // These planted values play the part of a used engine: had the second construction kept the
    // old state, 77 and 3 would still be there.
    zqylGlobals().dataProcessing->heartRate = 77;
    zqylGlobals().moion = 3;
    zqyl second;
    ASSERT_NE(zqylGlobals().dataProcessing.get(), nullptr);
    EXPECT_NE(zqylGlobals().Mains.get(), nullptr);
    EXPECT_EQ(zqylGlobals().moion, -1);
    EXPECT_EQ(zqylGlobals().dataProcessing->heartRate, 0);
    EXPECT_EQ(zqylGlobals().dataProcessing->restartDetector, 1);
}

TEST(Zqyl, MotionValuesAreFoldedInPlace) {
    zqyl facade;
    std::vector<int> acc(48, 0);
    // 1023 is the largest value left alone. Above it 2048 is subtracted, so 1024 becomes -1024 and
    // 2047 becomes -1.
    acc[0] = 1023;
    acc[1] = 1024;
    acc[2] = 2047;
    acc[3] = -5;
    double out[6] = {9, 9, 9, 9, 9, 9};
    facade.accProcessing(acc.data(), 48, out);
    EXPECT_EQ(acc[0], 1023);
    EXPECT_EQ(acc[1], -1024);
    EXPECT_EQ(acc[2], -1);
    EXPECT_EQ(acc[3], -5);
    EXPECT_EQ(zqylGlobals().moion, static_cast<int>(out[0]));

    int gx[16] = {1500}, gy[16] = {}, gz[16] = {};
    facade.gayProcessing(gx, gy, gz, 16);
    EXPECT_EQ(gx[0], 1500 - 2048);
}

TEST(Zqyl, BlocksReportTheLastBeatAndKeepTheCallersValuesOtherwise) {
    zqyl facade;
    // Couplets: two beats 55 samples apart every 200 samples, so some 64-sample blocks hold
    // two beats and the long gaps leave others without any.
    std::vector<int> x;
    for (int k = 0; k < 24; ++k) {
        // The peaks of a pair sit at offsets 24 and 55 + 24 = 79, and the next pair starts at 200,
        // so the distances between peaks alternate between 55 and 145.
        const auto first = beats(1, 55), second = beats(1, 145);
        x.insert(x.end(), first.begin(), first.end());
        x.insert(x.end(), second.begin(), second.end());
    }
    int result[3] = {-7, -8, -9};
    facade.ecgProcessing(x.data(), 64, result);  // first block: priming, no beat yet
    EXPECT_EQ(result[1], -8);
    EXPECT_EQ(result[2], -9);

    // Again from the start, with the per-sample records: what each block must report.
    zqyl again;
    std::vector<EcgEngineOutput> perSample(x.size());
    int traced[3] = {-7, -8, -9};
    int blocksWithTwo = 0, blocksWithNone = 0, distinctLast = 0;
    for (std::size_t off = 0; off < x.size(); off += 64) {
        const int n = static_cast<int>(std::min<std::size_t>(64, x.size() - off));
        const int before[3] = {traced[0], traced[1], traced[2]};
        again.ecgProcessing(x.data() + off, n, traced, perSample.data() + off);
        // The expectation starts from what the array held before this block, so a block without a
        // beat has to leave the values of an earlier block in place.
        int lastRR = before[1], lastEvent = before[2], firstRR = 0, beatsInBlock = 0;
        for (int i = 0; i < n; ++i)
            if (perSample[off + i][kOutRRInterval] > 0) {
                if (beatsInBlock++ == 0) firstRR = perSample[off + i][kOutRRInterval];
                lastRR = perSample[off + i][kOutRRInterval];
                lastEvent = perSample[off + i][kOutEvent];
            }
        blocksWithNone += beatsInBlock == 0;
        if (beatsInBlock >= 2) {
            ++blocksWithTwo;
            // Counts blocks whose first and last beats differ in RR interval; with equal
            // intervals, reporting the wrong beat would go unnoticed.
            distinctLast += firstRR != lastRR;
        }
        EXPECT_EQ(traced[0], perSample[off + n - 1][kOutHeartRate]);
        EXPECT_EQ(traced[1], lastRR);
        EXPECT_EQ(traced[2], lastEvent);
    }
    EXPECT_GE(blocksWithTwo, 3);
    EXPECT_GT(distinctLast, 0);  // the last beat, not the first, is what the block reports
    EXPECT_GE(blocksWithNone, 10);
}

TEST(Zqyl, TracedProcessingIsTheEngineBitForBit) {
    const auto x = beats(30, 170);
    zqyl facade;
    std::vector<EcgEngineOutput> traced(x.size());
    int result[3] = {0, 0, 0};
    for (std::size_t off = 0; off < x.size(); off += 64) {
        // 30 beats of 170 samples make 5100, that is 79 full blocks and a last one of 44, so a
        // short block is covered too.
        const int n = static_cast<int>(std::min<std::size_t>(64, x.size() - off));
        facade.ecgProcessing(x.data() + off, n, result, traced.data() + off);
    }
    DataProcessing bare;
    // The facade's level is -1 after construction and no acceleration block has run, so the bare
    // engine needs the same level.
    bare.getmotiontype(-1);
    EcgEngineOutput out{};
    int beatCount = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        bare.ecgProcessing(x[i], out);
        ASSERT_EQ(out[0], traced[i][0]) << i;
        ASSERT_EQ(out[1], traced[i][1]) << i;
        if (out[1] > 0) {
            ++beatCount;
            ASSERT_EQ(out, traced[i]) << i;
        }
    }
    EXPECT_GE(beatCount, 27);
}

TEST(Zqyl, TheEcgEngineSeesTheMotionLevelOfTheLastAccelerationBlock) {
    zqyl facade;
    int result[3] = {};
    const auto x = beats(1, 64);
    facade.ecgProcessing(x.data(), 64, result);
    EXPECT_EQ(zqylGlobals().dataProcessing->motionType, -1);
    zqylGlobals().moion = 3;
    facade.ecgProcessing(x.data(), 64, result);
    EXPECT_EQ(zqylGlobals().dataProcessing->motionType, 3);
}

TEST(Zqyl, ASecondFacadeStartsAgainWithoutHeartRate) {
    const auto x = beats(20, 200);
    int result[3] = {};
    {
        zqyl facade;
        facade.ecgProcessing(x.data(), static_cast<int>(x.size()), result);
        EXPECT_EQ(result[0], 60);
    }
    zqyl fresh;
    // result still holds 60 from the first facade, so a 0 shows that the entry was written and
    // that the old heart rate is gone.
    fresh.ecgProcessing(x.data(), 64, result);
    EXPECT_EQ(result[0], 0);
}

TEST(Zqyl, NoEngineLeavesTheResultsUntouched) {
    zqyl facade;
    // Moving the pointers out leaves null engines in state that outlives this facade. The checks
    // below are EXPECTs, which do not end the function on failure, so the restore at the end is
    // still reached.
    auto saved = std::move(zqylGlobals().dataProcessing);
    auto savedMain = std::move(zqylGlobals().Mains);
    int result[3] = {1, 2, 3};
    const int samples[2] = {2048, 2048};
    facade.ecgProcessing(samples, 2, result);
    EXPECT_EQ(result[0], 1);
    int g[16] = {};
    EXPECT_EQ(facade.gayProcessing(g, g, g, 16), 0);
    double out[6] = {5, 5, 5, 5, 5, 5};
    int acc[48] = {};
    facade.accProcessing(acc, 48, out);
    EXPECT_EQ(out[0], 5);
    zqylGlobals().dataProcessing = std::move(saved);
    zqylGlobals().Mains = std::move(savedMain);
}

TEST(Zqyl, NullBuffersAreIgnored) {
    zqyl facade;
    int result[3] = {1, 2, 3};
    const int samples[2] = {2048, 2048};
    facade.ecgProcessing(nullptr, 64, result);
    facade.ecgProcessing(samples, 2, nullptr);
    facade.ecgProcessing(samples, 2, result, nullptr);  // processed, no trace
    EXPECT_EQ(result[0], 0);
    EXPECT_EQ(result[1], 2);
    zqylGlobals().moion = 4;
    double out[6] = {5, 5, 5, 5, 5, 5};
    facade.accProcessing(nullptr, 48, out);
    int acc[48] = {};
    acc[0] = 2047;
    // With no output array the block is not folded either: acc[0] stays 2047 instead of becoming
    // -1.
    facade.accProcessing(acc, 48, nullptr);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(acc[0], 2047);
    EXPECT_EQ(zqylGlobals().moion, 4);
    int g[16] = {};
    EXPECT_EQ(facade.gayProcessing(nullptr, g, g, 16), 0);
}

}  // namespace
}  // namespace zq
