// The simulator's frames are read back exactly by the kit's decoder.
#include "zqecg/sim/FrameEncoder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "zqecg/pipeline/BlockUnpack.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/sim/RecordFile.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq::sim {
namespace {

// A ramp of known ECG and motion values goes through encoder and processor and must come back
// unchanged. 480 ECG samples fill 40 frames, so a frame carries 12 ECG samples and, with one
// motion sample for every fourth ECG sample, 3 motion samples.
TEST(FrameEncoder, DecoderReadsBackEverySample) {
    FrameEncoder enc;
    enc.setBattery(77);
    std::vector<std::int16_t> ecg;
    std::vector<MotionWords> motion;
    for (int i = 0; i < 12 * 40; ++i) {
        auto v = static_cast<std::int16_t>((i * 37) % 4000 - 2000);
        ecg.push_back(v);
        enc.pushEcg(v);
        if (i % 4 == 0) {
            // Each sample gets different gyroscope X and Y and acceleration X values, so a shifted
            // or swapped sample shows up. The accelerations stay inside -1024..1023, since i %
            // 2000 - 1000 runs from -1000 to -524 here, and clamping never alters them.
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
    ASSERT_EQ(blocks.size(), 6u);  // 35 frames taken: blocks at 6, 11, 17, 22, 27, 33
    int indexPos = 0;
    // Frames and blocks do not line up: 64 ECG samples are five and a third frames. Block b must
    // therefore continue at ecg[b * 64] and motion[b * 16], which fails if samples are lost or
    // repeated where a block ends inside a frame.
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        UnpackedBlock u = unpackBlock(blocks[b], indexPos);
        for (int j = 0; j < 64; ++j) ASSERT_EQ(u.ecgInput[j], converterValue(ecg[b * 64 + j]));
        for (int i = 0; i < 16; ++i) {
            const MotionWords& m = motion[b * 16 + i];
            ASSERT_EQ(u.records[i].accX, motionCount(m.accX));
            ASSERT_EQ(u.records[i].accY, motionCount(m.accY));
            ASSERT_EQ(u.records[i].gryX, m.gyroX);
            ASSERT_EQ(u.records[i].gryY, m.gyroY);
        }
    }
}

// Eleven signed bits hold -1024..1023, so 5000 must saturate at 1023 rather than wrap round to
// another value.
TEST(FrameEncoder, AccelerometerWordClampsToElevenBits) {
    EXPECT_EQ(motionCount(accelerometerWord(512)), 512);
    EXPECT_EQ(motionCount(accelerometerWord(-1024)), -1024);
    EXPECT_EQ(motionCount(accelerometerWord(5000)), 1023);
    EXPECT_EQ(motionCount(accelerometerWord(-5000)), -1024);
}

TEST(RecorderSimulator, StreamIsDeterministicAndRealistic) {
    RecorderOptions o;
    o.ecg.seed = 9;
    o.ecg.heartRate = 75;
    // Each call uses a fresh simulator, because frames() advances the one it is called on. At 12
    // samples per frame and 200 Hz a frame lasts 0.06 s, so 30 s give 500 frames.
    auto a = RecorderSimulator(o).frames(30);
    auto b = RecorderSimulator(o).frames(30);
    ASSERT_EQ(a.size(), 500u);
    EXPECT_EQ(a, b);
    o.ecg.seed = 10;
    EXPECT_NE(RecorderSimulator(o).frames(30), a);

    // Beats: about 75 per minute; the R peak reads about 1.2 mV on the converter scale.
    RecorderSimulator r(o);
    r.frames(60);
    int beats = 0;
    // The synthesizer schedules beats about a second ahead of the samples, so those past 60 s are
    // left out of the count.
    for (const auto& beat : r.ecg().beats()) beats += beat.rTime < 60.0;
    EXPECT_NEAR(beats, 75, 4);
    EXPECT_EQ(a.front()[0], 100);
}

TEST(RecordFile, WritesAndReadsNotifications) {
    auto path = std::filesystem::temp_directory_path() / "zq_recordfile_test.bin";
    RecorderOptions o;
    auto frames = RecorderSimulator(o).frames(3);
    writeRecordFile(path, frames);
    auto bytes = readRecordFile(path);
    ASSERT_EQ(bytes.size(), frames.size() * 64);
    std::size_t k = 0;
    forEachNotification(bytes, [&](std::span<const std::uint8_t> n) {
        ASSERT_EQ(n.size(), 64u);
        EXPECT_TRUE(std::equal(n.begin(), n.end(), frames[k++].begin()));
    });
    // An ASSERT inside the callback leaves only the callback, so this count also shows that every
    // notification was visited.
    EXPECT_EQ(k, frames.size());
    // A cut file ends with a shorter notification.
    std::vector<std::size_t> sizes;
    // The last 64-byte notification loses 10 bytes and is still delivered, with 54.
    bytes.resize(bytes.size() - 10);
    forEachNotification(bytes, [&](std::span<const std::uint8_t> n) { sizes.push_back(n.size()); });
    EXPECT_EQ(sizes.back(), 54u);
    std::filesystem::remove(path);
    // With the file gone, both ways of reading must throw instead of reporting an empty recording.
    EXPECT_THROW(readRecordFile(path), std::runtime_error);
    EXPECT_THROW(forEachNotificationInFile(path, [](std::span<const std::uint8_t>) {}), std::runtime_error);
}

TEST(RecordFile, StreamsLongFilesPieceByPiece) {
    // More than one 64 KiB piece, cut 10 bytes into a notification.
    auto path = std::filesystem::temp_directory_path() / "zq_recordfile_stream_test.bin";
    auto frames = RecorderSimulator(RecorderOptions{}).frames(2100 * 0.06);
    ASSERT_EQ(frames.size(), 2100u);
    writeRecordFile(path, frames);
    // The cut leaves 128010 bytes, past the 65536 of one piece, and ends 10 bytes into frame 2000.
    // That frame is still in the vector, so the comparison below covers the partial tail too.
    std::filesystem::resize_file(path, 2000 * 64 + 10);
    std::size_t k = 0;
    std::vector<std::size_t> sizes;
    auto total = forEachNotificationInFile(path, [&](std::span<const std::uint8_t> n) {
        sizes.push_back(n.size());
        ASSERT_TRUE(std::equal(n.begin(), n.end(), frames[k++].begin()));
    });
    EXPECT_EQ(total, 2000u * 64 + 10);
    ASSERT_EQ(sizes.size(), 2001u);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 64u), 2000);
    EXPECT_EQ(sizes.back(), 10u);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace zq::sim
