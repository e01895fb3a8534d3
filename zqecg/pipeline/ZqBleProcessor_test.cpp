#include "zqecg/pipeline/ZqBleProcessor.h"

#include <gtest/gtest.h>

#include <numeric>

#include "zqecg/platform/LogCapture.h"

namespace zq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 64-byte frame with the given battery byte; ECG sample k of the frame is base + k.
Bytes frame(std::uint8_t battery, std::int16_t base = 0) {
    Bytes f(64, 0);
    f[0] = battery;
    for (int k = 0; k < 12; ++k) {
        auto v = static_cast<std::uint16_t>(base + k);
        f[4 + 2 * k] = static_cast<std::uint8_t>(v & 0xFF);
        f[5 + 2 * k] = static_cast<std::uint8_t>(v >> 8);
    }
    for (int k = 0; k < 36; ++k) f[28 + k] = static_cast<std::uint8_t>(base + k);
    return f;
}

struct Recorder : RecordDataSink {
    std::vector<Bytes> written;
    void writeData(std::span<const std::uint8_t> b) override { written.emplace_back(b.begin(), b.end()); }
};

struct Fixture : ::testing::Test {
    std::shared_ptr<ZqBleQueues> queues = std::make_shared<ZqBleQueues>();
    ZqBleProcessor p{queues};
    std::vector<ProcessingBlock> blocks;

    void SetUp() override {
        p.setAnalysisEnabled(false);
        p.setBlockObserver([this](const ProcessingBlock& b) { blocks.push_back(b); });
    }
    void feed(const Bytes& n) { p.processBleData(n); }
};

TEST_F(Fixture, FirstBlockIsCutAtTheEleventhNotification) {
    std::vector<std::size_t> blockAt;  // 1-based notification numbers that completed a block
    for (std::size_t i = 1; i <= 60; ++i) {
        std::size_t before = blocks.size();
        feed(frame(90, static_cast<std::int16_t>(i * 12)));
        std::size_t expected = i <= 5 ? i * 64 : 320u;
        EXPECT_EQ(queues->dataBuffer.size(), expected) << i;
        if (blocks.size() != before) blockAt.push_back(i);
    }
    // Frames taken = notification - 5; blocks at frames 6, 11, 17, 22, 27, 33, 38, 43, 49, 54.
    EXPECT_EQ(blockAt, (std::vector<std::size_t>{11, 16, 22, 27, 32, 38, 43, 48, 54, 59}));
    EXPECT_LT(p.ecgData().size(), 128u + 24u);
    EXPECT_LT(queues->accData.size(), 192u + 36u);
}

TEST_F(Fixture, BlocksCarryTheStreamInOrder) {
    for (int i = 0; i < 40; ++i) feed(frame(90, static_cast<std::int16_t>(i * 12)));
    ASSERT_GE(blocks.size(), 2u);
    // ECG sample values count up by one across frames and blocks: 64 per block.
    for (std::size_t b = 0; b < blocks.size(); ++b)
        for (int j = 0; j < 64; ++j) {
            int v = blocks[b][2 * j] | (blocks[b][2 * j + 1] << 8);
            ASSERT_EQ(v, static_cast<int>(b * 64 + j)) << "block " << b << " sample " << j;
        }
    // Motion bytes: 36 per frame (base + 0..35), the first 192 of the stream in block 0.
    for (int k = 0; k < 192; ++k) {
        int frameNo = k / 36, within = k % 36;
        EXPECT_EQ(blocks[0][128 + k], static_cast<std::uint8_t>(frameNo * 12 + within)) << k;
    }
}

TEST_F(Fixture, BatteryFollowsTheLowestLevelAndReplacesZero) {
    const std::vector<std::pair<std::uint8_t, int>> steps = {{90, 90}, {90, 90}, {87, 87}, {95, 87}, {0, 0}, {93, 93}};
    // Prime five frames into the buffer: each later notification takes the oldest frame.
    std::vector<Bytes> stream;
    for (auto [b, expected] : steps) stream.push_back(frame(b));
    for (int i = 0; i < 5; ++i) stream.push_back(frame(200));
    for (std::size_t i = 0; i < stream.size(); ++i) {
        feed(stream[i]);
        if (i >= 5 && i - 5 < steps.size()) {
            EXPECT_EQ(p.currentBattery(), steps[i - 5].second) << i;
        }
    }
}

TEST_F(Fixture, TotalTimeGatesTheRecordFileAt126Notifications) {
    auto sink = std::make_shared<Recorder>();
    p.setRecordSink(sink);
    p.setIsRecording(true);
    for (int i = 1; i <= 125; ++i) feed(frame(90));
    EXPECT_LT(p.totalTime(), 5.0f);
    EXPECT_TRUE(sink->written.empty());
    feed(frame(91));
    EXPECT_GT(p.totalTime(), 5.0f);
    ASSERT_EQ(sink->written.size(), 1u);
    EXPECT_EQ(sink->written[0], frame(91));
}

TEST_F(Fixture, HeartRateOpensTheRecordGateEarly) {
    auto sink = std::make_shared<Recorder>();
    p.setRecordSink(sink);
    p.setIsRecording(true);
    feed(frame(90));
    EXPECT_TRUE(sink->written.empty());
    p.setHeartRate(70);
    feed(Bytes(45, 7));  // written, though not decoded
    ASSERT_EQ(sink->written.size(), 1u);
    EXPECT_EQ(sink->written[0].size(), 45u);
    p.setIsRecording(false);
    feed(frame(90));
    EXPECT_EQ(sink->written.size(), 1u);
}

TEST_F(Fixture, FortyFiveByteNotificationChangesOnlyTheTime) {
    auto queues2 = std::make_shared<ZqBleQueues>();
    ZqBleProcessor q(queues2);
    q.setAnalysisEnabled(false);
    std::vector<ProcessingBlock> blocks2;
    q.setBlockObserver([&](const ProcessingBlock& b) { blocks2.push_back(b); });
    for (int i = 0; i < 40; ++i) {
        feed(frame(90, static_cast<std::int16_t>(i)));
        q.processBleData(frame(90, static_cast<std::int16_t>(i)));
        if (i == 17) q.processBleData(Bytes(45, 0xAB));
    }
    EXPECT_EQ(blocks, blocks2);
    EXPECT_FLOAT_EQ(q.totalTime(), p.totalTime() + 0.04f);
    EXPECT_EQ(queues2->dataBuffer.size(), queues->dataBuffer.size());
}

TEST_F(Fixture, AbsentNotificationOnlyAdvancesTime) {
    feed(frame(90));
    p.processBleData(nullptr);
    EXPECT_EQ(queues->dataBuffer.size(), 64u);
    EXPECT_FLOAT_EQ(p.totalTime(), 0.08f);
}

TEST_F(Fixture, OversizedNotificationsStayBounded) {
    // Eleven frames in one notification are taken apart frame by frame down to the last five,
    // so the next notification is accepted. Queues never exceed their bounds whatever arrives.
    Bytes big;
    for (int i = 0; i < 11; ++i) {
        Bytes f = frame(90, static_cast<std::int16_t>(12 * i));
        big.insert(big.end(), f.begin(), f.end());
    }
    feed(big);
    EXPECT_EQ(queues->dataBuffer.size(), 320u);
    EXPECT_EQ(blocks.size(), 1u);
    Bytes odd(13, 2);
    for (int i = 0; i < 1000; ++i) {
        feed(i % 3 ? odd : big);
        ASSERT_LE(queues->dataBuffer.size(), 320u);
        ASSERT_LE(p.ecgData().size(), 128u + 24u);
        ASSERT_LE(queues->accData.size(), 192u + 36u);
    }
}

// Notifications that are not whole frames stay out of the frame stream: battery and ECG values
// stay right, also for a later processor on the same queues. They are counted, logged once per
// length, and still recorded.
TEST_F(Fixture, OddLengthNotificationsLeaveTheStreamAligned) {
    LogCapture logs;
    auto sink = std::make_shared<Recorder>();
    p.setRecordSink(sink);
    p.setIsRecording(true);
    p.setHeartRate(70);  // opens the record gate from the first notification

    // Frame i has battery 200 - i (so every frame taken lowers the battery to its own byte)
    // and ECG samples 12 i .. 12 i + 11.
    std::int16_t next = 0;
    auto nextFrame = [&] {
        Bytes f = frame(static_cast<std::uint8_t>(200 - next), static_cast<std::int16_t>(12 * next));
        ++next;
        return f;
    };
    std::vector<std::size_t> oddLengths = {63, 65, 1, 63, 0, 100};
    long notifications = 0;
    for (int i = 0; i < 60; ++i) {
        if (i % 7 == 3 && !oddLengths.empty()) {
            feed(Bytes(oddLengths.back(), 0x5A));
            oddLengths.pop_back();
            ++notifications;
        }
        if (i == 20) {
            feed(Bytes(45, 0x11));  // the recorder's own short kind: ignored, not counted
            ++notifications;
        }
        if (i % 10 == 5) {
            Bytes two = nextFrame(), second = nextFrame();  // two whole frames in one
            two.insert(two.end(), second.begin(), second.end());
            feed(two);
        } else {
            feed(nextFrame());
        }
        ++notifications;
        // The frame taken last is five frames behind the newest one.
        if (next > 5) {
            ASSERT_EQ(p.currentBattery(), 200 - (next - 6)) << i;
        }
    }
    EXPECT_EQ(p.oddLengthNotificationCount(), 6);
    EXPECT_EQ(sink->written.size(), static_cast<std::size_t>(notifications));  // all recorded
    // One message per distinct length: 63, 65, 1, 0, 100.
    int logged = 0;
    for (const auto& e : logs.entries()) logged += e.message.find("-byte notification") != std::string::npos;
    EXPECT_EQ(logged, 5);
    EXPECT_TRUE(logs.contains("a 63-byte notification"));

    ASSERT_GE(blocks.size(), 10u);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        for (int j = 0; j < 64; ++j) {
            int v = blocks[b][2 * j] | (blocks[b][2 * j + 1] << 8);
            ASSERT_EQ(v, static_cast<int>(b * 64 + j)) << "block " << b << " sample " << j;
        }

    // A new processor on the same queues reads whole frames from the first one on.
    feed(Bytes(63, 0x5A));
    ZqBleProcessor later(queues);
    later.setAnalysisEnabled(false);
    std::vector<ProcessingBlock> laterBlocks;
    later.setBlockObserver([&](const ProcessingBlock& b) { laterBlocks.push_back(b); });
    later.processBleData(Bytes(65, 0x5A));
    const std::int16_t firstLater = next;
    for (int i = 0; i < 30; ++i) later.processBleData(nextFrame());
    // The five frames the old processor left buffered come first.
    EXPECT_EQ(later.currentBattery(), 200 - (next - 6));
    ASSERT_GE(laterBlocks.size(), 2u);
    int v0 = laterBlocks[0][0] | (laterBlocks[0][1] << 8);
    EXPECT_EQ(v0, 12 * (firstLater - 5));  // the old processor's ECG queue went with it
    for (int j = 1; j < 64; ++j) {
        int v = laterBlocks[1][2 * j] | (laterBlocks[1][2 * j + 1] << 8);
        ASSERT_EQ(v, v0 + 64 + j) << j;
    }
}

TEST_F(Fixture, NewConnectionStartsWithItsOwnFramesAndBatteryLevel) {
    // 40 % before a recharge; 3 frames of that stream are still held back when it ends.
    for (int i = 0; i < 20; ++i) feed(frame(40, 1000));
    EXPECT_EQ(p.currentBattery(), 40);
    const std::size_t before = blocks.size();

    struct Case {
        bool sameRecorder;
        std::size_t heldBack;  // bytes of the old stream still queued after beginConnection
    };
    for (const Case c : {Case{true, 320}, Case{false, 0}}) {
        ZqBleProcessor q{std::make_shared<ZqBleQueues>()};
        q.setAnalysisEnabled(false);
        std::vector<ProcessingBlock> seen;
        q.setBlockObserver([&](const ProcessingBlock& b) { seen.push_back(b); });
        for (int i = 0; i < 20; ++i) q.processBleData(frame(40, 1000));
        q.beginConnection(c.sameRecorder);
        EXPECT_EQ(q.queues().dataBuffer.size(), c.heldBack) << c.sameRecorder;
        EXPECT_EQ(q.currentBattery(), c.sameRecorder ? 40 : 0) << c.sameRecorder;
        seen.clear();
        for (int i = 0; i < 5; ++i) q.processBleData(frame(95, 0));
        // The same recorder's held-back frames go first, at the old level (a new recorder's five
        // are all still held back)...
        EXPECT_EQ(q.currentBattery(), c.sameRecorder ? 40 : 0) << c.sameRecorder;
        for (int i = 0; i < 15; ++i) q.processBleData(frame(95, 0));
        EXPECT_EQ(q.currentBattery(), 95) << c.sameRecorder;  // ...then the recharged level counts
        ASSERT_FALSE(seen.empty());
        // A new recorder's first block carries its own samples only (0..11 in every frame).
        const int first = seen[0][0] | (seen[0][1] << 8);
        EXPECT_EQ(first >= 1000, c.sameRecorder) << first;
    }
    EXPECT_EQ(blocks.size(), before);
}

TEST_F(Fixture, QueuesOutliveTheProcessor) {
    for (int i = 0; i < 3; ++i) feed(frame(90));
    {
        ZqBleProcessor next(queues);
        next.setAnalysisEnabled(false);
        EXPECT_EQ(next.queues().dataBuffer.size(), 192u);
    }
    EXPECT_EQ(queues->dataBuffer.size(), 192u);
}

TEST(GetDataWithLength, TakesFromTheFront) {
    struct Case {
        int length;
        Bytes expect;
        std::size_t left;
    };
    for (const Case& c : {Case{2, {1, 2}, 1}, Case{0, {}, 3}, Case{-4, {}, 3}, Case{3, {1, 2, 3}, 0},
                          Case{10, {1, 2, 3}, 0}}) {
        ByteQueue q;
        Bytes src{1, 2, 3};
        q.append(src);
        EXPECT_EQ(ZqBleProcessor::getDataWithLength(c.length, q), c.expect) << c.length;
        EXPECT_EQ(q.size(), c.left) << c.length;
        if (c.left == 1) {
            EXPECT_EQ(q.front(), 3);
        }
    }
}

TEST(ByteQueue, LongUseKeepsOrderWithoutGrowing) {
    ByteQueue q;
    std::uint8_t next = 0, expect = 0;
    std::uint8_t buf[64];
    for (int round = 0; round < 10000; ++round) {
        std::uint8_t in[64];
        for (auto& b : in) b = next++;
        q.append(in);
        std::size_t n = q.take(round % 2 ? 64 : 60, buf);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], expect++);
        if (q.size() > 200) {
            std::size_t dropped = q.size() - 100;
            q.drop(dropped);
            expect = static_cast<std::uint8_t>(expect + dropped);
        }
        ASSERT_LE(q.size(), 300u);
    }
}

}  // namespace
}  // namespace zq
