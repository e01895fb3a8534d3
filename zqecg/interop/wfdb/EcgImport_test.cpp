#include "zqecg/interop/wfdb/EcgImport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "tests/support/TestSupport.h"
#include "zqecg/interop/wfdb/Resampler.h"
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
    EXPECT_THROW(resample(x, std::nan(""), 200), WfdbError);
    EXPECT_TRUE(resample({}, 360, 200).empty());
}

// Fed in pieces of any size, the streaming resampler gives the whole signal's output, bit for
// bit, and exactly round(n * to / from) samples.
TEST(Resampler, StreamingInPiecesEqualsTheWholeSignal) {
    std::vector<double> x(10007);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01 * static_cast<double>(i)) + (i % 97 == 0 ? 1.0 : 0.0);
    for (auto [from, to] : {std::pair{360.0, 200.0}, {128.0, 200.0}, {250.0, 200.0}, {200.0, 200.0}}) {
        const auto whole = resample(x, from, to);
        EXPECT_EQ(whole.size(), static_cast<std::size_t>(std::llround(static_cast<double>(x.size()) * to / from)));
        for (std::size_t piece : {1, 63, 4096}) {
            StreamResampler r(from, to);
            std::vector<double> out;
            for (std::size_t off = 0; off < x.size(); off += piece)
                r.process(std::span(x).subspan(off, std::min(piece, x.size() - off)), out);
            r.finish(out);
            EXPECT_EQ(out, whole) << from << " " << piece;
        }
    }
}

// Single-precision samples give the double output rounded to float, bit for bit (soxr computes in
// single precision at this quality), in pieces of any size; the formats are not mixed.
TEST(Resampler, SinglePrecisionGivesTheDoubleOutput) {
    std::vector<double> x(10007);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 3.0 * std::sin(0.013 * static_cast<double>(i)) + (i % 89 == 0 ? 1.7 : 0.0) + 1e-9 * static_cast<double>(i);
    std::vector<float> xf(x.begin(), x.end());
    for (auto [from, to] : {std::pair{360.0, 200.0}, {128.0, 200.0}, {250.0, 200.0}, {200.0, 200.0}}) {
        std::vector<double> xd(xf.begin(), xf.end());
        const auto whole = resample(xd, from, to);
        for (std::size_t piece : {1, 4096}) {
            StreamResampler r(from, to, ResampleFormat::Float32);
            std::vector<float> out;
            for (std::size_t off = 0; off < xf.size(); off += piece)
                r.process(std::span<const float>(xf).subspan(off, std::min(piece, xf.size() - off)), out);
            r.finish(out);
            ASSERT_EQ(out.size(), whole.size()) << from << " " << piece;
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(static_cast<double>(out[i]), whole[i]) << from << " " << piece << " " << i;
        }
    }
    StreamResampler r(360, 200, ResampleFormat::Float32);
    std::vector<double> out;
    EXPECT_THROW(r.process(x, out), WfdbError);
}

// The output is bounded by the input's duration: a rate that would turn a record into more than
// a recording can be is refused before anything is allocated.
TEST(Resampler, OutputBoundedByTheInputsDuration) {
    const std::vector<double> x(650000, 0.0);
    EXPECT_THROW(resample(x, 0.01, 200), WfdbError);
    const std::vector<double> one(1, 1.0);
    EXPECT_EQ(resample(one, 3.6, 200).size(), 56u);  // round(200 / 3.6)
}

// Records that cannot be an ECG for the engine are refused with the reason: too low a rate (it
// would only be inflated), a signal that is not a voltage, a signal that does not exist.
TEST(EcgImport, RefusesWhatIsNoEcg) {
    zq::test::ScratchDir dir;
    std::ofstream(dir / "r.dat", std::ios::binary) << std::string(2000, '\0');
    struct Case {
        const char* header;
        std::size_t signal;
        const char* message;
    } cases[] = {
        {"r 1 3.6 1000\nr.dat 16\n", 0, "sampling frequency 3.600000 Hz is too low for an ECG (at least 50 Hz)"},
        {"r 1 0.01 1000\nr.dat 16\n", 0, "too low for an ECG"},
        {"r 1 360 1000\nr.dat 16 200/mmHg\n", 0, "signal 0 is in \"mmHg\", not a voltage"},
        {"r 1 360 1000\nr.dat 16\n", 1, "no signal 1 (the record has 1)"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "r.hea") << c.header;
        const auto imported = importEcg(dir / "r", c.signal);
        ASSERT_FALSE(imported.ok()) << c.header;
        EXPECT_EQ(imported.status().code(), StatusCode::InvalidData) << c.header;
        EXPECT_NE(imported.status().message().find(c.message), std::string::npos) << imported.status().message();
    }
    std::ofstream(dir / "r.hea") << "r 1 360 1000\nr.dat 16 200/uV\n";
    EXPECT_EQ(importEcg(dir / "r", 0)->raw.size(), 556u);  // round(1000 * 200 / 360)
    // What the caller's sink throws is the caller's (a failed write of its output), not a bad record.
    EXPECT_THROW((void)streamEcg(dir / "r", 0, [](std::span<const std::int16_t>) { throw std::runtime_error("sink"); }),
                 std::runtime_error);
}

TEST(EcgImport, FramesInPiecesEqualTheWholeSeries) {
    std::vector<std::int16_t> raw;
    for (int i = 0; i < 2000; ++i) raw.push_back(static_cast<std::int16_t>((i * 37) % 3000 - 1500));
    const auto whole = encodeFrames(raw, 90);
    for (std::size_t piece : {1, 11, 1200}) {
        FrameStream stream(90);
        std::vector<Frame> out;
        for (std::size_t off = 0; off < raw.size(); off += piece)
            stream.push(std::span(raw).subspan(off, std::min(piece, raw.size() - off)), out);
        stream.finish(out);
        EXPECT_EQ(out, whole) << piece;
    }
}

TEST(EcgImport, MillivoltsToRawUnitsAndConverterValues) {
    const std::vector<double> mv = {0.0, 1.0, -1.0, 0.5, 1000.0, -1000.0, std::nan("")};
    const auto raw = millivoltsToRaw(mv);
    EXPECT_EQ(raw, (std::vector<std::int16_t>{0, 226, -226, 113, 32767, -32768, 0}));
    const auto conv = rawToConverter(raw);
    EXPECT_EQ(conv[0], 2048);
    EXPECT_EQ(conv[1], converterValue(226));
    // Halves round away from zero and the values next to them to the nearer side, exactly as
    // std::round of mV x 226; beyond the 16-bit range (infinities too) the ends.
    std::vector<double> edge;
    for (double units : {0.5, 1.5, 2.5, -0.5, -2.5, 32766.5, -32767.5, 1e300, -1e300})
        for (double d : {-1.0, 0.0, 1.0})
            edge.push_back(std::nextafter(units / kRawUnitsPerMillivolt, units / kRawUnitsPerMillivolt + d));
    edge.push_back(std::numeric_limits<double>::infinity());
    edge.push_back(-std::numeric_limits<double>::infinity());
    const auto got = millivoltsToRaw(edge);
    for (std::size_t i = 0; i < edge.size(); ++i)
        EXPECT_EQ(got[i], static_cast<std::int16_t>(std::clamp(std::round(edge[i] * kRawUnitsPerMillivolt), -32768.0, 32767.0)))
            << edge[i];
}

// A record already at 200 Hz is not resampled, and its millivolts reach raw units unrounded: at
// 452 ADC units per mV every odd sample lies on (or a rounding error beside) a half raw unit, as
// in the in-memory path.
TEST(EcgImport, RecordAt200HzStreamsAsInMemory) {
    zq::test::ScratchDir dir;
    std::string bytes;
    int sum = 0;
    for (int v = -2000; v <= 2000; ++v) {
        bytes += static_cast<char>(v & 0xFF);
        bytes += static_cast<char>((v >> 8) & 0xFF);
        sum += v;
    }
    std::ofstream(dir / "r.dat", std::ios::binary) << bytes;
    std::ofstream(dir / "r.hea") << "r 1 200 4001\nr.dat 16 452 16 0 0 " << sum << "\n";
    const auto streamed = importEcg(dir / "r", 0).value();
    const auto inMemory = importEcg(readWfdbRecord(dir / "r").value(), 0);
    ASSERT_EQ(streamed.raw.size(), 4001u);
    EXPECT_EQ(streamed.raw, inMemory.raw);
    EXPECT_EQ(streamed.raw.front(), -1000);
    EXPECT_EQ(streamed.raw.back(), 1000);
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
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    const auto ecg = importEcg(data / "mitdb/100", 0).value();
    // Streamed from the files, the same as converted from the whole record in memory.
    const auto inMemory = importEcg(readWfdbRecord(data / "mitdb/100").value(), 0);
    EXPECT_EQ(ecg.raw, inMemory.raw);
    EXPECT_EQ(ecg.sourceLength, 650000u);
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
