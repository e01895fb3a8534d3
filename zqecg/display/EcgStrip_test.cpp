/*
 * Checks strips by the view tree and the shared scale they leave behind, without drawing them, and
 * checks record reading by its peak memory. The strip tests read playbackScale() right after
 * makeStrip, since the next strip changes it. The memory test relies on Linux's /proc and skips
 * itself where that gives no figures.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/TestSupport.h"
#include "zqecg/display/DisplayScale.h"
#include "zqecg/display/EcgStrip.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq {
namespace {

TEST(EcgStrip, TextsInEitherLanguageAndTheEnvironmentsChoice) {
    EXPECT_EQ(speedText(25, Language::Chinese), "走速25.0mm/s");
    EXPECT_EQ(gainText(10, Language::Chinese), "增益10.0mm/mV");
    EXPECT_EQ(speedText(12.5, Language::English), "Speed 12.5 mm/s");
    EXPECT_EQ(gainText(20, Language::English), "Gain 20.0 mm/mV");

    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Language expected;
    };
    // Each row is LC_ALL, LC_MESSAGES, LANG and the expected result, with nullptr for unset. The
    // row starting with "C" shows that a set variable ends the search, the one starting with ""
    // that an empty one does not.
    const Case cases[] = {
        {nullptr, nullptr, "zh_CN.UTF-8", Language::Chinese}, {nullptr, nullptr, "en_GB.UTF-8", Language::English},
        {nullptr, nullptr, "C", Language::English},           {nullptr, nullptr, nullptr, Language::English},
        {"zh_TW.UTF-8", nullptr, "en_US", Language::Chinese}, {"C", "zh_CN", "zh_CN", Language::English},
        {nullptr, "zh_CN", "en_US", Language::Chinese},       {"", nullptr, "zh_CN.UTF-8", Language::Chinese},
    };
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // Copies, because setenv and unsetenv may invalidate what getenv returned; had keeps unset
    // apart from set but empty.
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* v = std::getenv(names[i]);
        had[i] = v != nullptr;
        if (v) saved[i] = v;
    }
    for (const auto& c : cases) {
        const char* values[] = {c.lcAll, c.lcMessages, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i]) ::setenv(names[i], values[i], 1);
            else ::unsetenv(names[i]);
        }
        // EXPECT rather than ASSERT: a failing row must not leave the test before the variables
        // are restored below.
        EXPECT_EQ(languageFromEnvironment(), c.expected) << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
    }
    for (int i = 0; i < 3; ++i) {
        if (had[i]) ::setenv(names[i], saved[i].c_str(), 1);
        else ::unsetenv(names[i]);
    }
}

// Value-initialised frames are enough, as the tests using them look at layout and scale, not at
// the trace.
std::vector<FrameEcg> frames(std::size_t n) { return std::vector<FrameEcg>(n); }

TEST(EcgStrip, LabelsSitAboveThePaperAndTheSliderOnlyWhenAsked) {
    auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(96, {2000, 2000}));
    StripOptions o;
    o.seconds = 2;  // a 10 s record: the content is wider than the strip, so it has a slider
    o.speed = 50;
    o.gain = 20;
    o.language = Language::English;
    // 167 frames of 12 samples at 200 a second are 10.02 s, or 501 mm at 50 mm/s, against 100 mm
    // of paper.
    Strip strip = makeStrip(frames(167), o, screen);
    EXPECT_FLOAT_EQ(playbackScale().speed(), 50);
    EXPECT_EQ(playbackScale().gain(), 20);
    // The paper starts below every label.
    ASSERT_GE(strip.picture->subviews().size(), 3u);
    int labels = 0;
    for (const auto& v : strip.picture->subviews()) {
        if (v.get() == strip.view.get()) continue;
        auto* label = dynamic_cast<ui::Label*>(v.get());
        ASSERT_TRUE(label);
        EXPECT_LE(label->frame().maxY(), strip.view->frameY());
        EXPECT_TRUE(label->text() == "Speed 50.0 mm/s" || label->text() == "Gain 20.0 mm/mV") << label->text();
        ++labels;
    }
    EXPECT_EQ(labels, 2);
    EXPECT_TRUE(strip.view->speedLab().hidden);
    EXPECT_TRUE(strip.view->gainLab().hidden);
    // The trace is clipped to the paper.
    EXPECT_TRUE(strip.view->scrollerView().clipsToBounds);
    ASSERT_TRUE(strip.view->slideView());
    EXPECT_TRUE(strip.view->slideView()->hidden);
    o.slider = true;
    EXPECT_FALSE(makeStrip(frames(167), o, screen).view->slideView()->hidden);
}

TEST(EcgStrip, SpeedsAndGainsTheViewAppliesAndTheOnesItDoesNot) {
    auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(96, {2000, 2000}));
    struct Case {
        double speed, gain;
        bool drawn;
    };
    // The drawn rows include an uneven speed, 37, but their gains stay multiples of 5: 40 is a
    // yScale of 8.
    const Case cases[] = {
        {100, 10, true}, {6.25, 10, true}, {37, 15, true}, {25, 40, true},
        {25, 12, false},  // yScale trunc(2.4) = 2 draws 10 mm/mV, not 12
        {25, 2.5, false}, {0, 10, false},   {-25, 10, false},
    };
    for (const auto& c : cases) {
        StripOptions o;
        o.seconds = 2;
        o.speed = c.speed;
        o.gain = c.gain;
        if (c.drawn) {
            Strip s = makeStrip(frames(40), o, screen);
            EXPECT_NEAR(playbackScale().speed(), c.speed, 1e-3) << c.speed;
            EXPECT_EQ(playbackScale().gain(), c.gain) << c.gain;
            EXPECT_NEAR(s.view->frameWidth(), std::round(2 * c.speed * s.pointsPerMM), 0.5);
        } else {
            EXPECT_THROW(makeStrip(frames(40), o, screen), std::invalid_argument) << c.speed << " " << c.gain;
        }
    }
}

// The process's resident memory and its peak since the last resetPeak(), KiB (-1 when the
// system does not say).
long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // rfind from 0 is a prefix test; atol then skips the blanks and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120. A file that cannot be opened yields no line and so -1.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}
// On Linux, writing 5 here sets the peak resident size back to the current one; a failed stream
// gives false.
bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST(RecordFrames, AStretchOfALongRecordIsReadWithoutHoldingTheRest) {
    // Twelve hours of record (46 MB): ten minutes simulated, written 72 times.
    test::ScratchDir dir;
    sim::RecorderOptions so;
    so.ecg.seed = 3;
    sim::RecorderSimulator rec(so);
    std::vector<std::uint8_t> bytes;
    for (const auto& f : rec.frames(600)) bytes.insert(bytes.end(), f.begin(), f.end());
    const auto path = dir / "hour.bin";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 72; ++i) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Taken before bytes is emptied, as the later counts rest on it. Ten minutes at 200 / 12
    // frames a second is 10000 frames of 64 bytes.
    const std::size_t perChunk = bytes.size() / 64;
    bytes = {};
    // Emptying a vector may leave its storage allocated, so it is asked to give that back before
    // the baseline is measured.
    bytes.shrink_to_fit();
    const long before = statusKiB("VmRSS:");
    if (before < 0 || !resetPeak()) GTEST_SKIP() << "the system does not report peak memory";
    // Starts 100 frames into the 21st copy, after about 12.8 MB of earlier frames that must not
    // show in the peak.
    const RecordStretch s = readRecordStretch(path, 20 * perChunk + 100, 170);
    const long peak = statusKiB("VmHWM:");
    EXPECT_EQ(s.totalFrames, 72 * perChunk);
    ASSERT_EQ(s.ecg.size(), 170u);
    EXPECT_EQ(s.first, 20 * perChunk + 100);
    // The same frames as the first copy's.
    const RecordStretch again = readRecordStretch(path, 100, 170);
    // Every copy repeats the same bytes, so frame 100 of one equals frame 100 of another.
    EXPECT_EQ(s.ecg, again.ecg);
    // A picture's stretch takes what it holds, not the record (whose frames are 46 MB of
    // notifications and 17 MB of ECG).
    EXPECT_LT(peak - before, 8 * 1024);
    // Past the end: nothing, and the record's length.
    const RecordStretch past = readRecordStretch(path, 72 * perChunk, 10);
    // The start equals the number of frames, one past the last index, so none qualifies while all
    // are still counted.
    EXPECT_TRUE(past.ecg.empty());
    EXPECT_EQ(past.totalFrames, 72 * perChunk);
    // What is not a regular file is refused, not read for ever.
    EXPECT_THROW(readRecordStretch("/dev/zero", 0, 10), std::runtime_error);
}

}  // namespace
}  // namespace zq
