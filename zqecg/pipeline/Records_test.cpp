// The pipeline's plain records: initial values, factories, text rendering, conversions.
#include <gtest/gtest.h>

#include <clocale>
#include <locale.h>

#include "zqecg/pipeline/BlockUnpack.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/ZQDevicePacket.h"
#include "zqecg/pipeline/ZQMinuteResult.h"
#include "zqecg/pipeline/ZQMotionAnalyserAccGryData.h"
#include "zqecg/pipeline/ZQResult.h"
#include "zqecg/stats/ZQCalcResult.h"

namespace zq {
namespace {

// The two result types start differently: the ZQResult fields at -1, the ZQCalcResult numbers at
// 0, so a ZQResult field nobody has set can be told from a measured 0. A fresh packet holds
// neither history; the factories attach them.
TEST(Records, InitialValues) {
    ZQResult r;
    EXPECT_EQ(r.recordTime, -1);
    EXPECT_EQ(r.heartRate, -1);
    EXPECT_EQ(r.stepFrequence, -1);
    EXPECT_EQ(r.totalStep, -1);
    EXPECT_EQ(r.motionState, -1);
    EXPECT_EQ(r.rrInterval, -1);
    EXPECT_EQ(r.battery, -1);
    EXPECT_EQ(r.turnCount, -1);
    EXPECT_EQ(r.mets, -1.0);
    EXPECT_EQ(r.rhythm, -1.0f);
    EXPECT_EQ(r.totalEnergy, -1.0);

    ZQCalcResult c;
    EXPECT_EQ(c.mets, 0);
    EXPECT_EQ(c.totalStep, 0);
    EXPECT_EQ(c.motionState, 0);
    EXPECT_EQ(c.turnCount, 0);
    EXPECT_EQ(c.totalEnergy, 0);
    EXPECT_EQ(c.totalDistance, 0);
    EXPECT_TRUE(c.motionStateDesc.empty());

    ZQDevicePacket p;
    EXPECT_EQ(p.activityTag, -1);
    EXPECT_EQ(p.offset, 0);
    EXPECT_EQ(p.heartRate, 0);
    EXPECT_EQ(p.intensity, 0);
    EXPECT_EQ(p.realWalkDis, 0);
    EXPECT_FALSE(p.hrbuffer);
    EXPECT_FALSE(p.metbuffer);
}

TEST(Records, MotionSampleFactoryStoresInOrder) {
    auto d = ZQMotionAnalyserAccGryData::motionAnalyerAccGryDataWith(7, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(d, (ZQMotionAnalyserAccGryData{7, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(d.indexPos, 7);
    EXPECT_EQ(d.gryZ, 6);
}

// Compared byte for byte, because the uneven spacing after the commas, the six decimals and the
// CRLF end all belong to the pattern.
TEST(Records, MinuteResultInfoKeepsThePatternExactly) {
    auto m = ZQMinuteResult::minuteResultWithDistance(120.5, 6, 150, 120.5, 3.25);
    EXPECT_EQ(m.resultInfo(),
              "距离 : 120.500000,转身次数 : 6, 步数 : 150, 速度 : 120.500000, mets : 3.250000\r\n");
    // Huge values do not overflow the rendering.
    auto big = ZQMinuteResult::minuteResultWithDistance(1e300, 0, 0, 0, 0);
    // In fixed notation 1e300 has 301 digits before the point, so this length shows the number was
    // not cut, and the line end checked next shows that the text after it survived.
    EXPECT_GT(big.resultInfo().size(), 300u);
    EXPECT_EQ(big.resultInfo().substr(big.resultInfo().size() - 2), "\r\n");
    // Tiny values round to zero at six decimals but keep their sign: -0.0000005 reads -0.000000,
    // while 1e-7 reads 0.000000.
    EXPECT_EQ(ZQMinuteResult::minuteResultWithDistance(-0.0000005, -3, 0, 1e-7, -2.5).resultInfo(),
              "距离 : -0.000000,转身次数 : -3, 步数 : 0, 速度 : 0.000000, mets : -2.500000\r\n");
}

// The text is the same whatever numeric locale the host has switched to: a decimal comma
// would change what is stored and sent.
TEST(Records, MinuteResultInfoIgnoresTheHostsNumericLocale) {
    locale_t comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
    // uselocale switches the calling thread only. The previous locale goes back before comma is
    // freed, since a locale still in use must not be freed.
    const locale_t previous = uselocale(comma);
    const std::string text = ZQMinuteResult::minuteResultWithDistance(120.5, 6, 1500, 1234.5, 3.25).resultInfo();
    uselocale(previous);
    freelocale(comma);
    EXPECT_EQ(text, "距离 : 120.500000,转身次数 : 6, 步数 : 1500, 速度 : 1234.500000, mets : 3.250000\r\n");
}

// Given no histories, the factory makes its own: 1000 slots at -1, with the heart rate then
// written at the packet's offset, here slot 0.
TEST(DevicePacket, ShortFactoryCreatesHistories) {
    int ecg[64] = {1};
    auto p = ZQDevicePacket::DevicePacketWithoffSet({.offSet = 0, .Data = ecg, .HeartRate = 72, .Maxhr = 90,
                                                     .ActivityTag = 2, .Intensity = 1.5, .RealWalkDis = 3.5});
    ASSERT_TRUE(p.hrbuffer && p.metbuffer);
    EXPECT_EQ((*p.hrbuffer)[0], 72);
    for (int i = 1; i < 1000; ++i) ASSERT_EQ((*p.hrbuffer)[i], -1);
    for (float v : *p.metbuffer) ASSERT_EQ(v, -1.0f);
    // The array passed as Data is not kept; the packet's own pointer stays null.
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.AccData, nullptr);
    EXPECT_EQ(p.maxhr, 90);
    EXPECT_EQ(p.activityTag, 2);
    EXPECT_EQ(p.intensity, 1.5);
    EXPECT_EQ(p.realWalkDis, 3.5);
}

// Packets hand the same two histories on by shared pointer, so each adds its rate to one common
// record: slot 1 has first's 70, slot 5 second's 80.
TEST(DevicePacket, LongFactorySharesHistoriesAndSkipsMissing) {
    auto first = ZQDevicePacket::DevicePacketWithoffSet({.offSet = 1, .HeartRate = 70});
    auto second = ZQDevicePacket::DevicePacketWithoffSet({.offSet = 5, .HeartRate = 80}, first.hrbuffer, first.metbuffer);
    EXPECT_EQ(second.hrbuffer, first.hrbuffer);
    EXPECT_EQ(second.metbuffer, first.metbuffer);
    EXPECT_EQ((*second.hrbuffer)[1], 70);
    EXPECT_EQ((*second.hrbuffer)[5], 80);
    auto third = ZQDevicePacket::DevicePacketWithoffSet({.offSet = 6, .HeartRate = -999}, second.hrbuffer,
                                                        second.metbuffer);
    // The long form takes -999 as a missing rate: slot 6 keeps its initial -1, though the packet's
    // own heartRate field still carries -999.
    EXPECT_EQ((*third.hrbuffer)[6], -1);
    EXPECT_EQ(third.heartRate, -999);
    // The short factory stores -999 like any value.
    auto shortMissing = ZQDevicePacket::DevicePacketWithoffSet({.offSet = 3, .HeartRate = -999});
    EXPECT_EQ((*shortMissing.hrbuffer)[3], -999);
    // Buffers live as long as a packet refers to them.
    std::weak_ptr<HeartRateHistory> weak = first.hrbuffer;
    // Three packets share this buffer. Clearing two leaves it alive through third; clearing third
    // must release it, which would fail if the factory kept a reference of its own.
    first = {};
    second = {};
    EXPECT_FALSE(weak.expired());
    third = {};
    EXPECT_TRUE(weak.expired());
}

// Valid slots are 0 to 999, so 1000 is the first offset past the end and -1 the last before the
// start. The short form then attaches no histories; the long form passes the given ones on and
// writes nothing.
TEST(DevicePacket, OffsetsOutsideTheHistory) {
    for (int offset : {1000, 5000, -1}) {
        auto p = ZQDevicePacket::DevicePacketWithoffSet({.offSet = offset, .HeartRate = 70});
        EXPECT_FALSE(p.hrbuffer) << offset;
        EXPECT_FALSE(p.metbuffer) << offset;
        // The long form must create histories when handed null ones, since the count below
        // dereferences this buffer.
        auto given = ZQDevicePacket::DevicePacketWithoffSet({.offSet = 4}, nullptr, nullptr);
        auto q = ZQDevicePacket::DevicePacketWithoffSet({.offSet = offset, .HeartRate = 70}, given.hrbuffer,
                                                        given.metbuffer);
        EXPECT_EQ(q.hrbuffer, given.hrbuffer) << offset;
        EXPECT_EQ(std::count(q.hrbuffer->begin(), q.hrbuffer->end(), 70), 0) << offset;
    }
}

TEST(Conversions, ConverterValueAndMotionCounts) {
    // Zero maps to 2048 and equal swings land equally far from it: 2048 + 5625 = 7673 and 2048 -
    // 5625 = -3577. The result is not clamped at zero.
    const std::pair<std::int16_t, int> ecg[] = {{0, 2048}, {2047, 7673}, {-2047, -3577}};
    for (auto [v, c] : ecg) EXPECT_EQ(converterValue(v), c) << v;
    // A count is the word divided by 32 and rounded down, not toward zero: 31 gives 0, but -1
    // gives -1.
    const std::pair<std::int16_t, int> acc[] = {{-32, -1}, {32736, 1023}, {-32768, -1024}, {31, 0}, {-1, -1}};
    for (auto [w, c] : acc) EXPECT_EQ(motionCount(w), c) << w;
}

TEST(BlockUnpack, ExchangesTheFirstTwoAxesForTheEngines) {
    ProcessingBlock block{};
    // Stores a word low byte first; going through uint16_t keeps the bit pattern of negative
    // values.
    auto put = [&](std::size_t at, std::int16_t v) {
        block[at] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF);
        block[at + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    };
    const std::int16_t words[6] = {320, -320, 64, 512, -512, 16};
    // Motion data starts after the 128 ECG bytes: 16 samples of six words, gyroscope first, then
    // accelerometer.
    for (int i = 0; i < 16; ++i)
        for (int w = 0; w < 6; ++w) put(128 + 12 * i + 2 * w, words[w]);
    int indexPos = 40;
    UnpackedBlock u = unpackBlock(block, indexPos);
    // The caller's position advances by the block's 16 samples, so consecutive blocks number their
    // records without gaps.
    EXPECT_EQ(indexPos, 56);
    for (int i = 0; i < 16; ++i) {
        // The first gyroscope word (320) comes out as Y and the second (-320) as X, both scaled
        // down to 2 and -2.
        EXPECT_EQ(u.gyroY[i], 2);
        EXPECT_EQ(u.gyroX[i], -2);
        EXPECT_EQ(u.gyroZ[i], 0);
        // accInput holds 16 values per axis, one axis after another. The exchange puts the second
        // word's count first: -512 / 32 = -16, then 512 / 32 = 16, then 16 / 32 = 0.
        EXPECT_EQ(u.accInput[i], -16);
        EXPECT_EQ(u.accInput[16 + i], 16);
        EXPECT_EQ(u.accInput[32 + i], 0);
        // The records are not exchanged: they keep the block's axis order, with accelerometer
        // counts but unscaled gyroscope words.
        EXPECT_EQ(u.records[i], (ZQMotionAnalyserAccGryData{40 + i, 16, -16, 0, 320, -320, 64}));
    }
    for (int v : u.ecgInput) EXPECT_EQ(v, 2048);
}

}  // namespace
}  // namespace zq
