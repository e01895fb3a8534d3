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

std::filesystem::path writeRecord(const test::ScratchDir& dir, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / "sim.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(EcgReport, TheAnalysisFindsTheBeats) {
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
}

TEST(EcgReport, ASummaryPageThenEventStripsOrEveryRowWhenAsked) {
    test::ScratchDir dir;
    const auto record = writeRecord(dir, simulatedRecord(95, 72, 0.1));
    ReportOptions o;
    o.title = "sim.bin";
    int planned = 0;
    double lastProgress = -1;
    bool progressRises = true;
    o.onPlan = [&planned](int pages) { planned = pages; };
    o.onProgress = [&](double done) {
        progressRises &= done >= lastProgress;
        lastProgress = done;
    };
    // Full disclosure of 95 s: ten rows, four to a page, after the summary page.
    o.fullDisclosure = true;
    EXPECT_EQ(writeEcgReport(dir / "full.pdf", record, o), 4);
    EXPECT_EQ(planned, 4);
    EXPECT_TRUE(progressRises);
    EXPECT_DOUBLE_EQ(lastProgress, 1);
    std::ifstream in(dir / "full.pdf", std::ios::binary);
    std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    EXPECT_NE(pdf.find("/MediaBox [ 0 0 841.889"), std::string::npos);  // A4 landscape

    // Without it: the summary and a few strips (start, slowest, fastest, each kind of event),
    // fewer pages than the whole record.
    o.fullDisclosure = false;
    const int pages = writeEcgReport(dir / "summary.pdf", record, o);
    EXPECT_GE(pages, 2);
    EXPECT_LE(pages, 4);

    // A stretch of it, and at 50 mm/s (5 s per row).
    o.fullDisclosure = true;
    o.startSeconds = 20;
    o.seconds = 20;
    EXPECT_EQ(writeEcgReport(dir / "part.pdf", record, o), 2);
    o.speed = 50;
    EXPECT_EQ(writeEcgReport(dir / "fast.pdf", record, o), 2);
    // A stretch outside the record says what the record holds, and leaves nothing.
    o.startSeconds = 200;
    try {
        writeEcgReport(dir / "empty.pdf", record, o);
        ADD_FAILURE() << "a start beyond the record was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("the record holds 94.98 s"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.pdf"));
}

}  // namespace
}  // namespace zq
