// The encoder's frames are read back exactly by the kit's decoder.
#include "zqecg/pipeline/FrameEncoder.h"

#include <gtest/gtest.h>

#include "zqecg/pipeline/BlockUnpack.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/ZqBleProcessor.h"

namespace zq {
namespace {

// Sends 480 ECG and 120 motion samples through encoder, processor and unpacking, and compares what
// arrives with what was pushed. That makes 40 frames of 12 and 3.
TEST(FrameEncoder, DecoderReadsBackEverySample) {
    FrameEncoder enc;
    enc.setBattery(77);
    std::vector<std::int16_t> ecg;
    std::vector<MotionWords> motion;
    for (int i = 0; i < 12 * 40; ++i) {
        auto v = static_cast<std::int16_t>((i * 37) % 4000 - 2000);
        ecg.push_back(v);
        enc.pushEcg(v);
        // One motion sample for every four ECG samples keeps to the 12 to 3 ratio of a frame, so
        // neither queue is left with a remainder.
        if (i % 4 == 0) {
            MotionWords m{static_cast<std::int16_t>(i), static_cast<std::int16_t>(-i), 5,
                          accelerometerWord(i % 2000 - 1000), accelerometerWord(-3), accelerometerWord(512)};
            motion.push_back(m);
            enc.pushMotion(m);
        }
    }
    auto frames = enc.takeFrames();
    ASSERT_EQ(frames.size(), 40u);
    EXPECT_TRUE(enc.takeFrames().empty());

    auto queues = std::make_shared<ZqBleQueues>();
    ZqBleProcessor p(queues);
    p.setAnalysisEnabled(false);
    std::vector<ProcessingBlock> blocks;
    p.setBlockObserver([&](const ProcessingBlock& b) { blocks.push_back(b); });
    for (const Frame& f : frames) p.processBleData(f);
    EXPECT_EQ(p.currentBattery(), 77);
    // A block needs 64 ECG samples and a frame brings 12, so the sixth block is full at frame 33
    // (396 of 384 needed), and a seventh would take 38.
    ASSERT_EQ(blocks.size(), 6u);  // 35 frames taken: blocks at 6, 11, 17, 22, 27, 33
    int indexPos = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        UnpackedBlock u = unpackBlock(blocks[b], indexPos);
        for (int j = 0; j < 64; ++j) ASSERT_EQ(u.ecgInput[j], converterValue(ecg[b * 64 + j]));
        for (int i = 0; i < 16; ++i) {
            // Blocks follow each other without gap or overlap: block 5 holds ECG samples 320 to
            // 383 and motion samples 80 to 95.
            const MotionWords& m = motion[b * 16 + i];
            ASSERT_EQ(u.records[i].accX, motionCount(m.accX));
            ASSERT_EQ(u.records[i].accY, motionCount(m.accY));
            ASSERT_EQ(u.records[i].gryX, m.gyroX);
            ASSERT_EQ(u.records[i].gryY, m.gyroY);
        }
    }
}

// Checks both limits and values beyond them: 5000 is clamped to 1023, stored as 32736 and read
// back as 1023.
TEST(FrameEncoder, AccelerometerWordClampsToElevenBits) {
    EXPECT_EQ(motionCount(accelerometerWord(512)), 512);
    EXPECT_EQ(motionCount(accelerometerWord(-1024)), -1024);
    EXPECT_EQ(motionCount(accelerometerWord(5000)), 1023);
    EXPECT_EQ(motionCount(accelerometerWord(-5000)), -1024);
}

}  // namespace
}  // namespace zq
