#include "zqecg/interop/evaluation/ClinicalEvaluation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/TestSupport.h"
#include "zqecg/clinical/BeatFeatures.h"

namespace zq::interop {
namespace {

std::optional<std::filesystem::path> mitdb() {
    const auto dir = test::referenceDataDir();
    if (!dir) return std::nullopt;
    return *dir / "mitdb";
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_TEST_UNDER_ASAN 1
#endif
#endif

#define ZQ_NEED_RECORDS(dir)                                                         \
    const auto dir = mitdb();                                                        \
    if (!dir) {                                                                      \
        if (test::referenceDataRequired()) FAIL() << test::kReferenceDataMissing;    \
        GTEST_SKIP() << test::kReferenceDataMissing;                                 \
    }

// The model in the library is what `train-classifier` makes of the DS1 records today.
TEST(BeatModel, RetrainingOnDS1GivesTheCommittedModel) {
#if defined(__SANITIZE_ADDRESS__) || defined(ZQ_TEST_UNDER_ASAN)
    // The same training as in the build without sanitizers, forty times slower here.
    GTEST_SKIP() << "retraining is checked in the build without sanitizers";
#endif
    ZQ_NEED_RECORDS(dir);
    std::vector<std::filesystem::path> records;
    std::ifstream list(*dir / "DS1");
    for (std::string name; std::getline(list, name);)
        if (!name.empty()) records.push_back(*dir / name);
    ASSERT_EQ(records.size(), 22u);
    const auto source = beatModelSource(trainBeatModel(records), records);
    std::ifstream committed(std::filesystem::path(ZQ_SOURCE_DIR) / "zqecg/clinical/BeatModel.inc");
    std::stringstream text;
    text << committed.rdbuf();
    EXPECT_TRUE(source == text.str()) << "retrain with: zqecg train-classifier ../shared/data/mitdb/DS1 -o "
                                         "zqecg/clinical/BeatModel.inc";
}

// Record 105 (noise; not a training record): the guard drops most of the engine's false
// detections in the noise and keeps its beats.
TEST(ClinicalEvaluation, GuardDropsFalseDetectionsOfAHeldOutNoisyRecord) {
    ZQ_NEED_RECORDS(dir);
    const auto engine = evaluateRecord(*dir / "105").value();
    const auto clinical = evaluateRecordClinical(*dir / "105");
    EXPECT_GT(engine.counts.fp, 60);
    EXPECT_LT(clinical.record.counts.fp, engine.counts.fp * 2 / 3);
    EXPECT_GT(sensitivity(clinical.record.counts), sensitivity(engine.counts) - 1.0);
    EXPECT_GT(clinical.dropped, 0);
    EXPECT_EQ(clinical.quality.seconds(), 1805);  // 30 min 5 s
    EXPECT_GT(clinical.quality.coverage(), 0.8);
    // The same reference beats are scored either way.
    EXPECT_EQ(clinical.record.counts.tp + clinical.record.counts.fn, engine.counts.tp + engine.counts.fn);
    // Every detection carries one of the classes' codes.
    for (const auto& d : clinical.record.detections) EXPECT_TRUE(aamiClass(d.code).has_value()) << d.code;
}

TEST(ClinicalEvaluation, ExamplesAreLabelledByTheReferenceBeats) {
    ZQ_NEED_RECORDS(dir);
    BeatExamples ex;
    collectBeatExamples(*dir / "119", {}, ex);  // a DS1 record with many ventricular beats
    ASSERT_GT(ex.size(), 1900u);
    EXPECT_EQ(ex.x.size(), ex.size() * clinical::kFeatureCount);
    int v = 0, n = 0;
    for (int y : ex.y) {
        v += y == kClassV;
        n += y == kClassN;
    }
    // 119 holds about 444 ventricular beats and 1543 normal ones.
    EXPECT_NEAR(v, 444, 10);
    EXPECT_NEAR(n, 1543, 20);
}

}  // namespace
}  // namespace zq::interop
