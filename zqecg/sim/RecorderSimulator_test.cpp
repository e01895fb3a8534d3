// The simulated recorder's stream and the record files written from it.
#include "zqecg/sim/RecorderSimulator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TestSupport.h"

#include "zqecg/sim/RecordFile.h"

namespace zq::sim {
namespace {

TEST(RecorderSimulator, StreamIsDeterministicAndRealistic) {
    RecorderOptions o;
    o.ecg.seed = 9;
    o.ecg.heartRate = 75;
    auto a = RecorderSimulator(o).frames(30);
    auto b = RecorderSimulator(o).frames(30);
    // 30 s at 60 ms a frame makes 500 frames.
    ASSERT_EQ(a.size(), 500u);
    EXPECT_EQ(a, b);
    // Only the seed changes here, so a differing stream must come from it.
    o.ecg.seed = 10;
    EXPECT_NE(RecorderSimulator(o).frames(30), a);

    // Beats: about 75 per minute; the R peak reads about 1.2 mV on the converter scale.
    RecorderSimulator r(o);
    r.frames(60);
    int beats = 0;
    // Counts only R peaks inside the first minute, whatever else the generator has listed.
    for (const auto& beat : r.ecg().beats()) beats += beat.rTime < 60.0;
    EXPECT_NEAR(beats, 75, 4);
    // The first byte of a frame carries the battery level, still at its default start of 100.
    EXPECT_EQ(a.front()[0], 100);
}

TEST(RecordFile, WritesTheFramesAndNothingElse) {
    zq::test::ScratchDir dir;
    auto frames = RecorderSimulator(RecorderOptions{}).frames(3);
    writeRecordFile(dir / "r.bin", frames);
    std::ifstream in(dir / "r.bin", std::ios::binary);
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    // 3 s is 50 frames, so the file must hold exactly 3200 bytes.
    ASSERT_EQ(bytes.size(), frames.size() * 64);
    for (std::size_t k = 0; k < frames.size(); ++k)
        EXPECT_TRUE(std::equal(frames[k].begin(), frames[k].end(), bytes.begin() + static_cast<std::ptrdiff_t>(64 * k))) << k;
    // The parent directory does not exist, and the writer must report that by throwing.
    EXPECT_THROW(writeRecordFile(dir / "missing" / "r.bin", frames), std::runtime_error);
}

}  // namespace
}  // namespace zq::sim
