#include "zqecg/interop/wfdb/RhythmRecord.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "zqecg/clinical/AfDetector.h"
#include "zqecg/clinical/AtrialActivity.h"
#include "zqecg/clinical/ClinicalAnalyzer.h"
#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/interop/evaluation/QrsEvaluation.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"
#include "zqecg/pipeline/zqyl.h"
#include "zqecg/platform/Log.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/storage/RecordFileReader.h"

namespace zq::interop {
namespace {


clinical::BeatClass fromAami(AamiClass c) {
    switch (c) {
        case kClassS: return clinical::BeatClass::S;
        case kClassV: return clinical::BeatClass::V;
        case kClassF: return clinical::BeatClass::F;
        case kClassQ: return clinical::BeatClass::Q;
        default: return clinical::BeatClass::N;
    }
}

// The engine over converter values pushed a piece at a time, in blocks of 64 as runEcgEngine runs
// them (a last shorter block as it is), so its beats are runEcgEngine's; memory follows the beats.
// With the clinical layer, each block's samples and then its detections go to the analyzer too
// (as eval-qrs --beats clinical feeds it).
// The atrial consistency of each beat (clinical/AtrialActivity.h) is taken from the same values
// as the beat is found.
class EngineBeatStream {
public:
    explicit EngineBeatStream(bool clinical = false) {
        if (clinical)
            analyzer_ = std::make_unique<clinical::ClinicalAnalyzer>([this](const clinical::ClinicalBeat& b) {
                const bool normal = b.cls == clinical::BeatClass::N && b.quality != clinical::QualityLevel::Unreadable;
                clinicalBeats_.push_back({b, atrial_.beat(b.r, normal)});
            });
    }
    void push(std::span<const int> values) {
        for (int v : values) {
            block_[fill_++] = v;
            if (fill_ == kBlock) run();
        }
    }
    std::vector<EngineBeat> finish() {
        if (fill_) run();
        if (analyzer_) analyzer_->finish();
        return std::move(beats_);
    }
    // The clinical layer's beats (artefacts included) with their atrial consistency, after finish().
    struct Clinical {
        clinical::ClinicalBeat beat;
        double atrial;
    };
    std::vector<Clinical>& clinicalBeats() { return clinicalBeats_; }
    // The atrial consistency of the engine's beats, in the order of finish()'s.
    const std::vector<double>& engineAtrial() const { return engineAtrial_; }
    std::int64_t length() const { return static_cast<std::int64_t>(offset_ + fill_); }

private:
    static constexpr std::size_t kBlock = 64;
    void run() {
        EcgEngineOutput perSample[kBlock];
        int result[3] = {0, 0, 0};
        facade_.ecgProcessing(block_, static_cast<int>(fill_), result, perSample);
        atrial_.push(std::span<const int>(block_, fill_));
        if (analyzer_) analyzer_->push(std::span<const int>(block_, fill_));
        for (std::size_t i = 0; i < fill_; ++i)
            if (perSample[i][kOutRRInterval] > 0) {
                beats_.push_back({static_cast<std::int64_t>(offset_ + i), perSample[i]});
                const EngineBeat& b = beats_.back();
                if (analyzer_)
                    analyzer_->addDetection({b.rPosition(), b.out[kOutQrsWidth], b.out[kOutBeatClass]});
                else
                    engineAtrial_.push_back(atrial_.beat(
                        b.rPosition(), clinical::beatClassOfEngine(b.out[kOutBeatClass]) == clinical::BeatClass::N));
            }
        offset_ += fill_;
        fill_ = 0;
    }
    zqyl facade_;
    int block_[kBlock] = {};
    std::size_t fill_ = 0;
    std::uint64_t offset_ = 0;
    std::vector<EngineBeat> beats_;
    clinical::AtrialActivity atrial_{kDeviceEcgRate};
    std::unique_ptr<clinical::ClinicalAnalyzer> analyzer_;
    std::vector<Clinical> clinicalBeats_;
    std::vector<double> engineAtrial_;
};

// Whether data are missing between the beats at samples `previous` and `at` (200 Hz): a gap
// (the sample after which frames were skipped) lies in [previous, at). Gaps are sorted; g
// advances with the beats.
bool gapBetween(const std::vector<std::int64_t>& gaps, std::size_t& g, std::int64_t previous, std::int64_t at) {
    bool gap = false;
    while (g < gaps.size() && gaps[g] <= at) {
        gap = gap || gaps[g] > previous;
        ++g;
    }
    return gap;
}

// Engine beats at 200 Hz as rhythm beats (R positions), and as marks for the engine's AF analysis.
void takeEngineBeats(std::span<const EngineBeat> beats, std::span<const double> atrial, RhythmRecord& r,
                     const std::vector<std::int64_t>& gaps) {
    std::size_t g = 0;
    std::int64_t previous = -1;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const EngineBeat& b = beats[i];
        const clinical::BeatClass cls = clinical::beatClassOfEngine(b.out[kOutBeatClass]);
        const std::int64_t at = b.rPosition();
        const bool gap = gapBetween(gaps, g, previous, at);
        r.beats.push_back({static_cast<double>(at) / kDeviceEcgRate, cls, false, gap, atrial[i]});
        r.engineBeats.push_back({b.index, b.out[kOutBeatClass]});
        previous = at;
    }
}

// The engine's marks for its own AF analysis, and the clinical layer's beats as rhythm beats:
// the refined R, the class (artefacts dropped), unreadable where the beat's second is, a gap
// before a beat when frames were skipped since the previous kept beat.
void takeClinicalBeats(std::span<const EngineBeat> engine, std::vector<EngineBeatStream::Clinical>& beats,
                       RhythmRecord& r, const std::vector<std::int64_t>& gaps) {
    for (const auto& b : engine) r.engineBeats.push_back({b.index, b.out[kOutBeatClass]});
    // The refined R may move a beat past its neighbour's engine position: time order first.
    std::stable_sort(beats.begin(), beats.end(), [](const auto& x, const auto& y) { return x.beat.r < y.beat.r; });
    std::size_t g = 0;
    std::int64_t previous = -1;
    for (const auto& [b, atrial] : beats) {
        if (b.cls == clinical::BeatClass::Artefact) continue;
        const bool gap = gapBetween(gaps, g, previous, b.r);
        r.beats.push_back({static_cast<double>(b.r) / kDeviceEcgRate, b.cls,
                           b.quality == clinical::QualityLevel::Unreadable, gap, atrial});
        previous = b.r;
    }
}

void takeBeats(EngineBeatStream& engine, RhythmRecord& r, const std::vector<std::int64_t>& gaps, bool clinical) {
    const auto beats = engine.finish();
    if (clinical)
        takeClinicalBeats(beats, engine.clinicalBeats(), r, gaps);
    else
        takeEngineBeats(beats, engine.engineAtrial(), r, gaps);
}

// The atrial consistency of reference beats, from the lead at the engine's rate as the engine
// reads it. A record whose signal cannot be read keeps its beats without it (the AF detector then
// goes by the intervals alone).
void takeAtrialActivity(const std::filesystem::path& record, const RhythmRecordOptions& o, RhythmRecord& r) {
    clinical::AtrialActivity atrial(kDeviceEcgRate);
    std::vector<int> converter;
    std::size_t next = 0;
    auto upTo = [&](std::int64_t available) {
        for (; next < r.beats.size(); ++next) {
            const auto at = std::llround(r.beats[next].time * kDeviceEcgRate);
            if (at > available) break;
            r.beats[next].atrial = atrial.beat(at, r.beats[next].cls == clinical::BeatClass::N);
        }
    };
    const auto read = streamEcg(
        record, o.signal,
        [&](std::span<const std::int16_t> raw) {
            converter.resize(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) converter[i] = converterValue(raw[i]);
            // A second at a time, so that no beat's segment leaves the buffer before it is taken.
            const auto second = static_cast<std::size_t>(kDeviceEcgRate);
            for (std::size_t i = 0; i < converter.size(); i += second) {
                atrial.push(std::span<const int>(converter).subspan(i, std::min(second, converter.size() - i)));
                upTo(atrial.length());
            }
        },
        o.resampler);
    if (!read) {
        for (auto& b : r.beats) b.atrial = std::numeric_limits<double>::quiet_NaN();
        log().warn("{}: the signal cannot be read ({}); AF is found from the intervals alone, without the atrial cue",
                   r.name, read.status().message());
        return;
    }
    upTo(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

std::int64_t RhythmRecord::fromEngineSample(std::int64_t s) const {
    return std::llround(static_cast<double>(s) * rate / kDeviceEcgRate);
}

bool rhythmBeatClass(int code, clinical::BeatClass& cls) {
    const auto c = aamiClass(code);
    if (!c) return false;
    cls = fromAami(*c);
    return true;
}

RhythmRecord loadWfdbRhythmRecord(const std::filesystem::path& record, const RhythmRecordOptions& o) {
    RhythmRecord r;
    r.source = o.source;
    r.name = record.filename().string();
    const WfdbHeader h = valueOrWfdbError(readWfdbHeader(record));
    r.rate = h.samplingFrequency;
    r.length = static_cast<std::int64_t>(h.sampleCount);
    if (o.source == BeatSource::Atr) {
        const auto ann = valueOrWfdbError(readWfdbAnnotations(record, o.annotator));
        for (const auto& a : ann) {
            clinical::BeatClass cls;
            if (!rhythmBeatClass(a.code, cls)) continue;
            r.beats.push_back({static_cast<double>(a.sample) / r.rate, cls, false, false});
        }
        if (o.atrial) takeAtrialActivity(record, o, r);
    } else {
        EngineBeatStream engine(o.source == BeatSource::Clinical);
        std::vector<int> converter;
        valueOrWfdbError(streamEcg(
            record, o.signal,
            [&](std::span<const std::int16_t> raw) {
                converter.resize(raw.size());
                for (std::size_t i = 0; i < raw.size(); ++i) converter[i] = converterValue(raw[i]);
                engine.push(converter);
            },
            o.resampler));
        r.engineLength = engine.length();
        takeBeats(engine, r, {}, o.source == BeatSource::Clinical);
        // Times in the record's seconds: the 200 Hz series starts where the record does.
    }
    if (!r.beats.empty()) r.firstBeat = std::llround(r.beats.front().time * r.rate);
    return r;
}

RhythmRecord loadRecordFileRhythm(const std::filesystem::path& file, BeatSource source) {
    if (source == BeatSource::Atr) throw std::invalid_argument("a record file has no reference beats (atr)");
    RhythmRecord r;
    r.source = source;
    r.name = file.stem().string();
    r.rate = kDeviceEcgRate;
    RecordFileReader reader(file);
    DeviceFrame frame;
    EngineBeatStream engine(source == BeatSource::Clinical);
    std::array<int, kFrameEcgBytes / 2> samples{};
    std::vector<std::int64_t> gaps;  // 200 Hz samples after which frames were skipped
    std::uint64_t stray = 0;
    while (reader.next(frame)) {
        if (reader.report().strayBytes() != stray) {
            stray = reader.report().strayBytes();
            gaps.push_back(engine.length());
        }
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = converterValue(readInt16LE(frame.data() + kFrameHeaderBytes + 2 * i));
        engine.push(samples);
    }
    r.length = r.engineLength = engine.length();
    takeBeats(engine, r, gaps, source == BeatSource::Clinical);
    if (!r.beats.empty()) r.firstBeat = std::llround(r.beats.front().time * r.rate);
    return r;
}

std::vector<clinical::RhythmLabel> rhythmLabels(std::span<const WfdbAnnotation> annotations) {
    std::vector<clinical::RhythmLabel> out;
    for (const auto& a : annotations) {
        if (a.code != kAnnotationRhythm || a.aux.empty() || a.aux.front() != '(') continue;
        std::string rhythm = a.aux.substr(1);
        while (!rhythm.empty() && (rhythm.back() == '\0' || rhythm.back() == ' ')) rhythm.pop_back();
        out.push_back({a.sample, rhythm});
    }
    return out;
}

std::vector<WfdbAnnotation> rhythmAnnotations(std::span<const clinical::RhythmLabel> labels) {
    std::vector<WfdbAnnotation> out;
    for (const auto& l : labels) {
        WfdbAnnotation a;
        a.sample = l.sample;
        a.code = kAnnotationRhythm;
        a.aux = "(" + l.rhythm;
        a.aux.push_back('\0');
        out.push_back(a);
    }
    return out;
}

clinical::AfDetectorOptions afOptionsFor(BeatSource source) {
    return source == BeatSource::Engine ? clinical::afOptionsWithoutQualityMarks() : clinical::AfDetectorOptions{};
}

std::vector<clinical::Episode> recordAfEpisodes(const RhythmRecord& record, AfMethod method) {
    if (method == AfMethod::Rr) return clinical::detectAfEpisodes(record.beats, record.rate, afOptionsFor(record.source));
    if (record.engineLength == 0 && !record.beats.empty())
        throw std::invalid_argument("the engine's AF analysis needs the engine's beats (--beats engine)");
    auto episodes = clinical::engineAfEpisodes(record.engineBeats, record.engineLength);
    for (auto& e : episodes) {
        e.start = record.fromEngineSample(e.start);
        e.end = std::min(record.fromEngineSample(e.end), record.length);
    }
    return episodes;
}

}  // namespace zq::interop
