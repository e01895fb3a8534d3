#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "tests/support/TestSupport.h"
#include "zqecg/display/cairo/EcgReport.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq {
namespace {

std::vector<std::uint8_t> simulatedRecord(double seconds, double heartRate, double pvc) {
    sim::RecorderOptions o;
    o.ecg.heartRate = heartRate;
    o.ecg.pvcProbability = pvc;
    o.ecg.seed = 7;
    sim::RecorderSimulator rec(o);
    std::vector<std::uint8_t> bytes;
    for (const auto& f : rec.frames(seconds)) bytes.insert(bytes.end(), f.begin(), f.end());
    return bytes;
}

TEST(EcgReport, TheAnalysisFindsTheBeatsAndTheReportHasOneRowPerTenSeconds) {
    const auto bytes = simulatedRecord(95, 72, 0.1);
    const auto beats = analyseRecordBeats(recordDeviceFrames(bytes));
    // About 72 per minute over 95 s (the first beats prime the detector).
    EXPECT_GT(beats.size(), 100u);
    EXPECT_LT(beats.size(), 125u);
    const double meanHr = std::accumulate(beats.end() - 20, beats.end(), 0.0,
                                          [](double s, const ReportBeat& b) { return s + b.heartRate; }) / 20;
    EXPECT_NEAR(meanHr, 72, 8);
    EXPECT_TRUE(std::any_of(beats.begin(), beats.end(), [](const ReportBeat& b) { return b.event != 0; }));
    for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_GE(beats[i].seconds, beats[i - 1].seconds);

    test::ScratchDir dir;
    ReportOptions o;
    o.title = "sim.bin";
    // 95 s: ten rows, four to a page.
    EXPECT_EQ(writeEcgReport(dir / "r.pdf", recordEcgFrames(bytes), beats, o), 3);
    std::ifstream in(dir / "r.pdf", std::ios::binary);
    std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    EXPECT_NE(pdf.find("/MediaBox [ 0 0 841.889"), std::string::npos);  // A4 landscape
    // A stretch of it, and at 50 mm/s (5 s per row).
    o.startSeconds = 20;
    o.seconds = 20;
    EXPECT_EQ(writeEcgReport(dir / "part.pdf", recordEcgFrames(bytes), beats, o), 1);
    o.speed = 50;
    EXPECT_EQ(writeEcgReport(dir / "fast.pdf", recordEcgFrames(bytes), beats, o), 1);
    o.startSeconds = 200;
    EXPECT_THROW(writeEcgReport(dir / "empty.pdf", recordEcgFrames(bytes), beats, o), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.pdf"));
}

}  // namespace
}  // namespace zq
