/*
 * Feeds simulated recorder frames to a processor whose profile source reads a user model, and
 * checks that the model's texts reach the motion analyser as whole numbers.
 */
#include "zqecg/profile/UserModelProfile.h"

#include <gtest/gtest.h>

#include "zqecg/sim/RecorderSimulator.h"

namespace zq {
namespace {

TEST(UserModelProfile, ThePipelineReadsTheModelsTexts) {
    ZqUserModel model;  // defaults 170 cm, 65 kg, 25 years
    ProfileTexts t = profileTexts(model);
    EXPECT_EQ(t.height, "170");
    EXPECT_EQ(t.weight, "65");
    EXPECT_EQ(t.age, "25");
    model.setWeight("70.500000");  // as initialisation stores a weight of 70.5

    ZqBleProcessor p(std::make_shared<ZqBleQueues>());
    p.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
    // The source holds the model by reference, so model must outlive p; it does, being declared
    // first.
    p.setProfileSource(userModelProfileSource(model));
    sim::RecorderSimulator rec({});
    for (const auto& f : rec.frames(1)) p.processBleData(f);
    EngineScope engines(p.engineContext());
    ASSERT_TRUE(adaptorEngines().motionAnalyserObject);
    EXPECT_EQ(adaptorEngines().motionAnalyserObject->getHeight(), 170);
    // The analyser reports 70 for the text "70.500000", without the half kilogram.
    EXPECT_EQ(adaptorEngines().motionAnalyserObject->getWeight(), 70);
}

}  // namespace
}  // namespace zq
