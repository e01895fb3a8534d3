#include "zqecg/interop/wfdb/RhythmRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "tests/support/TestSupport.h"
#include "zqecg/clinical/AfDetector.h"
#include "zqecg/platform/LogCapture.h"

namespace zq::interop {
namespace {

// The atrial consistency of record 201's beats: low in its AF, high in its sinus rhythm, from
// every beat source that reads the lead; the reference beats carry it only when asked.
TEST(RhythmRecord, BeatsCarryTheirAtrialConsistency) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    const auto record = data / "mitdb" / "201";
    const auto labels = rhythmLabels(valueOrWfdbError(readWfdbAnnotations(record, "atr")));
    for (const BeatSource source : {BeatSource::Atr, BeatSource::Clinical, BeatSource::Engine}) {
        RhythmRecordOptions o;
        o.source = source;
        o.atrial = true;
        const RhythmRecord r = loadWfdbRhythmRecord(record, o);
        std::vector<double> af, sinus;
        std::size_t l = 0;
        std::string rhythm = "N";
        std::size_t known = 0;
        for (const auto& b : r.beats) {
            while (l < labels.size() && static_cast<double>(labels[l].sample) / r.rate <= b.time)
                rhythm = labels[l++].rhythm;
            if (std::isnan(b.atrial)) continue;
            ++known;
            if (b.cls != clinical::BeatClass::N) continue;
            if (rhythm == "AFIB") af.push_back(b.atrial);
            if (rhythm == "N") sinus.push_back(b.atrial);
        }
        EXPECT_GT(known, r.beats.size() * 9 / 10) << static_cast<int>(source);
        ASSERT_GT(af.size(), 300u);
        ASSERT_GT(sinus.size(), 400u);
        auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        EXPECT_LT(median(af), 0.2) << static_cast<int>(source);
        EXPECT_GT(median(sinus), 0.85) << static_cast<int>(source);
    }
    const RhythmRecord plain = loadWfdbRhythmRecord(record, {});
    EXPECT_TRUE(std::all_of(plain.beats.begin(), plain.beats.end(), [](const auto& b) { return std::isnan(b.atrial); }));
}

// The reference beats of a record whose signal is missing: the beats are all there, without the
// atrial consistency, and the log says why.
TEST(RhythmRecord, ReferenceBeatsWithoutTheirSignalKeepTheBeatsAndSaySo) {
    test::ScratchDir dir;
    {
        std::ofstream h(dir / "nosignal.hea");
        h << "nosignal 1 360 36000\nnosignal.dat 16 200 16 0 0 0 0 ECG\n";
    }
    std::vector<WfdbAnnotation> beats;
    for (int i = 1; i < 99; ++i) {
        WfdbAnnotation a;
        a.sample = i * 360;
        a.code = 1;
        beats.push_back(a);
    }
    ASSERT_TRUE(writeWfdbAnnotations(dir / "nosignal.atr", beats).ok());
    LogCapture log;
    RhythmRecordOptions o;
    o.atrial = true;
    const RhythmRecord r = loadWfdbRhythmRecord(dir / "nosignal", o);
    EXPECT_EQ(r.beats.size(), beats.size());
    EXPECT_TRUE(std::all_of(r.beats.begin(), r.beats.end(), [](const auto& b) { return std::isnan(b.atrial); }));
    EXPECT_TRUE(log.contains("nosignal: the signal cannot be read", spdlog::level::warn));
}

// AF with frequent ventricular beats (203: the beat model calls many of its AF beats
// ventricular) and sinus rhythm with frequent premature beats and P waves (208), on the clinical
// layer's beats as eval-af takes them: the series with the ectopic beats kept recovers 203's AF
// time where it would otherwise be cut up, and finds nothing in 208, whose P waves keep it out.
TEST(RhythmRecord, FrequentVentricularBeatsCutNeitherAfNorMakeIt) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    clinical::AfDetectorOptions off;
    off.keptAtrialThreshold = std::numeric_limits<double>::quiet_NaN();
    clinical::AfDetectorOptions anyAtrium;
    anyAtrium.keptAtrialThreshold = 1.1;
    RhythmRecordOptions o;
    o.source = BeatSource::Clinical;
    struct Score {
        std::optional<double> se;
        std::int64_t found;
    };
    auto score = [&](const RhythmRecord& r, const clinical::AfDetectorOptions& options) {
        const auto reference = clinical::afEpisodesOf(
            rhythmLabels(valueOrWfdbError(readWfdbAnnotations(data / "mitdb" / r.name, "atr"))), r.length);
        const auto s = clinical::scoreEpisodes(reference, clinical::detectAfEpisodes(r.beats, r.rate, options),
                                               std::llround(300 * r.rate), r.length);
        return Score{s.durationSe(), s.testDuration};
    };
    const RhythmRecord af = loadWfdbRhythmRecord(data / "mitdb" / "203", o);
    const Score with = score(af, {}), without = score(af, off);
    ASSERT_TRUE(with.se && without.se);
    EXPECT_GT(*with.se, 95.0);
    EXPECT_GT(*with.se, *without.se + 1);
    const RhythmRecord sinus = loadWfdbRhythmRecord(data / "mitdb" / "208", o);
    EXPECT_EQ(score(sinus, {}).found, 0);
    // Without its atrial condition the kept series would take 208's premature beats for AF.
    EXPECT_GT(score(sinus, anyAtrium).found, std::llround(60 * sinus.rate));
}

// The engine's beats carry no quality marks, so the kept series would read its noise and its
// ventricular beats taken for normal (208) as AF: on them the detector keeps to its first series.
TEST(RhythmRecord, TheEngineBeatsKeepToTheFirstSeries) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    RhythmRecordOptions o;
    o.source = BeatSource::Engine;
    const RhythmRecord r = loadWfdbRhythmRecord(data / "mitdb" / "208", o);
    auto seconds = [&](const std::vector<clinical::Episode>& episodes) {
        std::int64_t n = 0;
        for (const auto& e : episodes) n += e.end - e.start;
        return static_cast<double>(n) / r.rate;
    };
    const double used = seconds(recordAfEpisodes(r, AfMethod::Rr));
    EXPECT_EQ(used, seconds(clinical::detectAfEpisodes(r.beats, r.rate, clinical::afOptionsWithoutQualityMarks())));
    EXPECT_GT(seconds(clinical::detectAfEpisodes(r.beats, r.rate)), used + 20);
}

}  // namespace
}  // namespace zq::interop
