#include "zqecg/storage/RecordFileReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/TestSupport.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Real frames of a simulated session with still and moving stretches, 45-byte notifications off.
std::vector<DeviceFrame> sessionFrames(const char* scenario, std::uint64_t seed) {
    sim::SessionOptions o;
    o.motion.segments = sim::parseScenario(scenario);
    o.motion.seed = seed;
    o.shortNotificationEvery = 0;
    sim::SessionSimulator s(o);
    std::vector<DeviceFrame> frames;
    for (auto n = s.nextNotification(); !n.empty(); n = s.nextNotification()) {
        DeviceFrame f;
        std::copy(n.begin(), n.end(), f.begin());
        frames.push_back(f);
    }
    return frames;
}

const std::vector<DeviceFrame>& realFrames() {
    static const auto frames = sessionFrames("stand:10,walk:15@105,lie:10,run:10@165,sit:5", 3);
    return frames;
}

Bytes randomBytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

struct ReadBack {
    std::vector<DeviceFrame> frames;
    RecordReadReport report;
};

ReadBack readAll(const Bytes& bytes) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    RecordFileReader reader(in);
    ReadBack r;
    DeviceFrame f;
    while (reader.next(f)) r.frames.push_back(f);
    r.report = reader.report();
    return r;
}

// A file of the frames with extra bytes put in before the frames named by position.
struct Disturbance {
    std::size_t beforeFrame;
    Bytes bytes;
};

Bytes build(const std::vector<DeviceFrame>& frames, const std::vector<Disturbance>& extra,
            std::vector<SkippedStretch>* expected = nullptr) {
    Bytes out;
    std::size_t d = 0;
    for (std::size_t i = 0; i <= frames.size(); ++i) {
        for (; d < extra.size() && extra[d].beforeFrame == i; ++d) {
            if (expected) {
                if (!expected->empty() && expected->back().offset + expected->back().length == out.size())
                    expected->back().length += extra[d].bytes.size();
                else
                    expected->push_back({out.size(), extra[d].bytes.size(), i == frames.size()});
            }
            out.insert(out.end(), extra[d].bytes.begin(), extra[d].bytes.end());
        }
        if (i < frames.size()) out.insert(out.end(), frames[i].begin(), frames[i].end());
    }
    return out;
}

// "" when got equals want, else where they first differ (gtest would print whole frames).
std::string difference(const std::vector<DeviceFrame>& got, const std::vector<DeviceFrame>& want) {
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i]) return "frame " + std::to_string(i) + " differs";
    if (got.size() != want.size())
        return std::to_string(got.size()) + " frames instead of " + std::to_string(want.size());
    return "";
}

void expectStretches(const RecordReadReport& got, const std::vector<SkippedStretch>& want) {
    ASSERT_EQ(got.stretches.size(), want.size()) << describe(got);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.stretches[i].offset, want[i].offset) << i << ": " << describe(got);
        EXPECT_EQ(got.stretches[i].length, want[i].length) << i << ": " << describe(got);
        EXPECT_EQ(got.stretches[i].trailing, want[i].trailing) << i;
    }
}

TEST(RecordFileReader, CleanFileReadsAsSixtyFourBytePieces) {
    // Whole frames, including odd ones that stay in step: a battery byte of 0 and a frame whose
    // ECG words are all beyond the converter's range (both are passed on as they are).
    auto frames = realFrames();
    frames[200][0] = 0;
    for (std::size_t i = 4; i < 28; i += 2) frames[300][i + 1] = 0x7F;
    frames[301][0] = 0;
    for (std::size_t i = 4; i < 28; i += 2) frames[420][i + 1] = 0x80;
    frames[421][0] = 0;
    const Bytes bytes = build(frames, {});
    const ReadBack r = readAll(bytes);
    EXPECT_EQ(difference(r.frames, frames), "") << describe(r.report);
    EXPECT_TRUE(r.report.clean()) << describe(r.report);
    EXPECT_EQ(r.report.bytesRead, bytes.size());
    EXPECT_EQ(r.report.frames, frames.size());
}

TEST(RecordFileReader, ShortNotificationsAtRandomPlacesAreSkippedAndEveryFrameRecovered) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<Disturbance> extra;
        std::uniform_int_distribution<std::size_t> where(0, realFrames().size());
        for (int k = 0; k < 8; ++k) extra.push_back({where(rng), randomBytes(rng, 45)});
        // Sometimes one at the very start and one just before the last frame.
        if (trial % 3 == 0) extra.push_back({0, randomBytes(rng, 45)});
        if (trial % 4 == 1) extra.push_back({realFrames().size() - 1, randomBytes(rng, 45)});
        std::stable_sort(extra.begin(), extra.end(),
                         [](const Disturbance& a, const Disturbance& b) { return a.beforeFrame < b.beforeFrame; });
        std::vector<SkippedStretch> expected;
        const ReadBack r = readAll(build(realFrames(), extra, &expected));
        std::string want;
        for (auto& e : expected) want += " " + std::to_string(e.length) + "@" + std::to_string(e.offset);
        EXPECT_EQ(difference(r.frames, realFrames()), "") << "trial " << trial << ": " << describe(r.report) << "\n want" << want;
        expectStretches(r.report, expected);
        // Short notifications next to each other make one longer stretch: bytes out of place.
        std::uint64_t shortOnes = 0;
        for (auto& e : expected) shortOnes += e.length == 45 && !e.trailing;
        EXPECT_EQ(r.report.shortNotifications, shortOnes) << "trial " << trial;
        EXPECT_EQ(r.report.strayBytes(), r.report.skippedBytes - 45 * shortOnes);
    }
}

TEST(RecordFileReader, StretchesOfGarbageAndNotificationsCutShort) {
    // Garbage of several lengths, and the head of a frame cut short by a crash before the same
    // record was continued (a partial frame, then whole frames again).
    std::mt19937_64 rng(5);
    const auto& frames = realFrames();
    struct Case {
        std::size_t length;
        bool partialFrame;  // the bytes are the head of a real frame rather than random
    };
    for (const Case c : {Case{1, false}, Case{2, false}, Case{63, false}, Case{65, false}, Case{130, false},
                         Case{1000, false}, Case{70001, false}, Case{2, true}, Case{4, true}, Case{28, true},
                         Case{45, true}, Case{62, true}, Case{63, true}}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{77}, frames.size() - 2}) {
            Bytes bytes = c.partialFrame ? Bytes(frames[at].begin(), frames[at].begin() + c.length)
                                         : randomBytes(rng, c.length);
            std::vector<SkippedStretch> expected;
            const ReadBack r = readAll(build(frames, {{at, bytes}}, &expected));
            EXPECT_EQ(difference(r.frames, frames), "") << c.length << (c.partialFrame ? " partial" : " random") << " before " << at
                                        << ": " << describe(r.report);
            expectStretches(r.report, expected);
        }
    }
}

TEST(RecordFileReader, MixedDisturbancesAtRandomPlacesLoseNoFrame) {
    // Random garbage of random length and heads of frames cut short, a few frames apart.
    std::mt19937_64 rng(31);
    const auto& frames = realFrames();
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<Disturbance> extra;
        std::size_t at = 0;
        for (;;) {
            at += 8 + rng() % 150;
            if (at + 2 >= frames.size()) break;
            std::size_t n = 1 + rng() % 300;
            if (n % 64 == 0) ++n;
            if (rng() % 2) extra.push_back({at, randomBytes(rng, n)});
            else extra.push_back({at, Bytes(frames[at].begin(), frames[at].begin() + static_cast<std::ptrdiff_t>(n % 64))});
        }
        std::vector<SkippedStretch> expected;
        const ReadBack r = readAll(build(frames, extra, &expected));
        EXPECT_EQ(difference(r.frames, frames), "") << "trial " << trial << ": " << describe(r.report);
        expectStretches(r.report, expected);
    }
}

TEST(RecordFileReader, GarbageOfWholeFramesLosesNoRealFrame) {
    // In step all along: nothing is realigned, and garbage frames that cannot be the recorder's
    // on both counts (ECG and battery) are dropped; every real frame comes through in order.
    std::mt19937_64 rng(9);
    const auto& frames = realFrames();
    const ReadBack r = readAll(build(frames, {{100, randomBytes(rng, 128)}, {400, randomBytes(rng, 640)}}));
    std::size_t j = 0;
    for (const DeviceFrame& f : r.frames)
        if (j < frames.size() && f == frames[j]) ++j;
    EXPECT_EQ(j, frames.size());
    EXPECT_LE(r.frames.size(), frames.size() + 12);
}

TEST(RecordFileReader, TrailingPartialFrameIsReportedNotReturned) {
    const auto& frames = realFrames();
    Bytes bytes = build(frames, {});
    bytes.insert(bytes.end(), frames[5].begin(), frames[5].begin() + 13);
    const ReadBack r = readAll(bytes);
    EXPECT_EQ(difference(r.frames, frames), "") << describe(r.report);
    expectStretches(r.report, {{frames.size() * 64, 13, true}});
    EXPECT_EQ(describe(r.report), std::to_string(frames.size()) + " frames; skipped 13 bytes in 1 stretch: 13 trailing at " +
                                      std::to_string(frames.size() * 64));

    // Too short for a frame at all: not a record file; empty: an empty record.
    EXPECT_THROW(readAll(Bytes(40, 1)), NotARecordFile);
    EXPECT_TRUE(readAll({}).frames.empty());
    EXPECT_TRUE(readAll({}).report.clean());
}

TEST(RecordFileReader, ForeignBytesAfterTheRecordAreSkippedToTheEnd) {
    // Bytes appended to a record that never come into step with its frames, whole frames' worth
    // or not, shorter and longer than what the reader holds to judge a disturbance.
    std::mt19937_64 rng(21);
    const auto& frames = realFrames();
    for (std::size_t n : {std::size_t{64}, std::size_t{640}, std::size_t{4097}, std::size_t{70000},
                          std::size_t{64 * 1024}, std::size_t{300000}}) {
        std::vector<SkippedStretch> expected;
        const ReadBack r = readAll(build(frames, {{frames.size(), randomBytes(rng, n)}}, &expected));
        EXPECT_EQ(difference(r.frames, frames), "") << n << ": " << describe(r.report);
        expectStretches(r.report, expected);
    }
    // Foreign bytes, then the same record continued in step: none of them comes through.
    const ReadBack r = readAll(build(frames, {{300, randomBytes(rng, 64 * 200)}}));
    EXPECT_EQ(difference(r.frames, frames), "") << describe(r.report);
}

TEST(RecordFileReader, FileWithoutFramesInStepIsNotARecordFile) {
    std::mt19937_64 rng(8);
    const std::string text(5000, 'x');
    for (const Bytes& bytes : {randomBytes(rng, 64), randomBytes(rng, 60000), randomBytes(rng, 1 << 20),
                               Bytes(text.begin(), text.end())}) {
        try {
            readAll(bytes);
            ADD_FAILURE() << bytes.size() << " foreign bytes read as a record";
        } catch (const NotARecordFile& e) {
            EXPECT_EQ(e.bytes(), bytes.size());
            EXPECT_EQ(std::string(e.what()),
                      "record stream: not a record file: no whole frame in " + std::to_string(bytes.size()) + " bytes");
        }
    }
}

TEST(RecordFileReader, ReadsFilesAndReportsWhatCannotBeOpened) {
    test::ScratchDir dir;
    const auto& frames = realFrames();
    std::mt19937_64 rng(2);
    const Bytes bytes = build(frames, {{10, randomBytes(rng, 45)}});
    {
        std::ofstream out(dir / "r.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<DeviceFrame> got;
    RecordReadReport report = RecordFileReader::forEachFrame(dir / "r.bin", [&](std::span<const std::uint8_t> f) {
        ASSERT_EQ(f.size(), 64u);
        DeviceFrame d;
        std::copy(f.begin(), f.end(), d.begin());
        got.push_back(d);
    });
    EXPECT_EQ(difference(got, frames), "");
    expectStretches(report, {{640, 45, false}});
    EXPECT_THROW(RecordFileReader(dir / "missing.bin"), std::runtime_error);
    // Only a regular file is read: a FIFO is refused at once (not waited on), so is a device.
    ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    EXPECT_THROW(RecordFileReader(dir / "fifo.bin"), std::runtime_error);
    EXPECT_THROW(RecordFileReader("/dev/zero"), std::runtime_error);
    EXPECT_THROW(RecordFileReader(dir.path()), std::runtime_error);

    // From a source that hands out a few bytes at a time (a pipe, say).
    std::size_t at = 0;
    RecordFileReader piecewise([&](std::uint8_t* buf, std::size_t n) {
        const std::size_t k = std::min({n, std::size_t{7}, bytes.size() - at});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), k, buf);
        at += k;
        return k;
    });
    std::vector<DeviceFrame> pieces;
    for (DeviceFrame f; piecewise.next(f);) pieces.push_back(f);
    EXPECT_EQ(difference(pieces, frames), "");
    expectStretches(piecewise.report(), {{640, 45, false}});
}

TEST(RecordFileReader, KeepsOnlyTheFirstStretchesButCountsAll) {
    std::mt19937_64 rng(4);
    std::vector<Disturbance> extra;
    for (std::size_t i = 10; i < 10 + 3 * 100; i += 3) extra.push_back({i, randomBytes(rng, 45)});
    const ReadBack r = readAll(build(realFrames(), extra));
    EXPECT_EQ(difference(r.frames, realFrames()), "");
    EXPECT_EQ(r.report.stretchCount, 100u);
    EXPECT_EQ(r.report.stretches.size(), RecordReadReport::kMaxKeptStretches);
    EXPECT_EQ(r.report.skippedBytes, 4500u);
    EXPECT_EQ(r.report.shortNotifications, 100u);  // also those beyond the kept stretches
    EXPECT_EQ(r.report.strayBytes(), 0u);
}

}  // namespace
}  // namespace zq
