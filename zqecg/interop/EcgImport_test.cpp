#include "zqecg/interop/EcgImport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zqecg/interop/Resampler.h"
#include "zqecg/pipeline/Conversions.h"

namespace zq::interop {
namespace {

TEST(Resampler, KeepsTimingAndLevel) {
    // An impulse at 1 s of a 360 Hz signal comes out at 1 s of the 200 Hz one.
    std::vector<double> x(3600, 0.0);
    x[360] = 1.0;
    const auto y = resample(x, 360, 200);
    ASSERT_EQ(y.size(), 2000u);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < y.size(); ++i)
        if (y[i] > y[peak]) peak = i;
    EXPECT_EQ(peak, 200u);
    // A level passes unchanged (away from the ends).
    const auto level = resample(std::vector<double>(3600, 1.5), 360, 200);
    EXPECT_NEAR(level[1000], 1.5, 1e-6);
    EXPECT_THROW(resample(x, 0, 200), WfdbError);
    EXPECT_TRUE(resample({}, 360, 200).empty());
}

TEST(EcgImport, MillivoltsToRawUnitsAndConverterValues) {
    const std::vector<double> mv = {0.0, 1.0, -1.0, 0.5, 1000.0, -1000.0, std::nan("")};
    const auto raw = millivoltsToRaw(mv);
    EXPECT_EQ(raw, (std::vector<std::int16_t>{0, 226, -226, 113, 32767, -32768, 0}));
    const auto conv = rawToConverter(raw);
    EXPECT_EQ(conv[0], 2048);
    EXPECT_EQ(conv[1], converterValue(226));
}

TEST(EcgImport, RecordToFramesCarriesEverySample) {
    std::vector<std::int16_t> raw;
    for (int i = 0; i < 30; ++i) raw.push_back(static_cast<std::int16_t>(i * 100 - 1500));
    const auto frames = encodeFrames(raw, 77);
    ASSERT_EQ(frames.size(), 3u);  // 30 samples = 2.5 frames, the last padded with zeros
    for (std::size_t i = 0; i < 36; ++i) {
        const auto& f = frames[i / 12];
        const std::int16_t v = readInt16LE(f.data() + 4 + 2 * (i % 12));
        EXPECT_EQ(v, i < 30 ? raw[i] : 0) << i;
        EXPECT_EQ(f[0], 77);
    }
}

TEST(EcgImport, ArrhythmiaRecordAt200Hz) {
    const auto ecg = importEcg(std::string(ZQ_SHARED_DATA_DIR) + "/mitdb/100", 0);
    EXPECT_EQ(ecg.sourceRate, 360.0);
    EXPECT_EQ(ecg.raw.size(), 361111u);  // 650000 * 200 / 360
    EXPECT_EQ(ecg.converter.size(), ecg.raw.size());
    EXPECT_EQ(ecg.toSourceSample(200.0), 360);
    // Record 100's lead II: R waves of about 1 to 2 mV, i.e. a few hundred raw units.
    const auto [lo, hi] = std::minmax_element(ecg.raw.begin() + 2000, ecg.raw.end());
    EXPECT_GT(*hi, 150);
    EXPECT_LT(*hi, 800);
    EXPECT_GT(*lo, -800);
}

}  // namespace
}  // namespace zq::interop
