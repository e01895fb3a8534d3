#pragma once
// The beats of a record for the rhythm analyses (HRV, atrial fibrillation): from a WFDB record's
// reference annotations, from the engine's detections on one of its leads, or from the engine's
// detections on a record file of the recorder; and the WFDB rhythm annotations ("+" with aux
// "(AFIB", "(N", ...) that carry AF episodes in and out.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zqecg/clinical/AfDetector.h"
#include "zqecg/clinical/AfEpisodes.h"
#include "zqecg/clinical/EngineAf.h"
#include "zqecg/clinical/RrSeries.h"
#include "zqecg/interop/wfdb/Resampler.h"
#include "zqecg/interop/wfdb/WfdbAnnotations.h"

namespace zq::interop {

inline constexpr int kAnnotationRhythm = 28;  // "+": a rhythm change, aux "(RHYTHM"

enum class BeatSource {
    Atr,     // the beats and classes of the reference annotations, nothing else
    Engine,  // the engine's detections, classes N, V or A as eval-qrs writes them
    // The clinical layer's beats on the engine's detections: guarded (artefacts dropped), refined
    // R, classes N, S, V, F, Q, unreadable where the quality of the beat's second is.
    Clinical,
};

struct RhythmRecord {
    std::string name;
    double rate = 0;              // samples per second of `length` and of episodes
    std::int64_t length = 0;      // samples of the record
    std::int64_t firstBeat = 0;   // sample of the first beat (0 without beats)
    std::vector<clinical::RhythmBeat> beats;
    // Where the beats come from: the engine's carry no quality marks, so noise is not told from
    // an irregular rhythm without P waves, and the AF detector keeps to its first series there.
    BeatSource source = BeatSource::Atr;
    // The engine's beats at 200 Hz (BeatSource::Engine and Clinical), for its own AF analysis.
    std::vector<clinical::EngineBeatMark> engineBeats;
    std::int64_t engineLength = 0;
    double seconds() const { return rate > 0 ? static_cast<double>(length) / rate : 0.0; }
    // An engine sample (200 Hz) in the record's samples.
    std::int64_t fromEngineSample(std::int64_t s) const;
};

struct RhythmRecordOptions {
    BeatSource source = BeatSource::Atr;
    std::size_t signal = 0;
    std::string annotator = "atr";
    ResamplerKind resampler = ResamplerKind::Ecg;
    // With BeatSource::Atr, also read the lead for the atrial consistency of each beat (the other
    // sources always give it: they read the lead anyway).
    bool atrial = false;
};

// The AAMI class of a beat annotation code as the rhythm analyses take it (a code that is not a
// beat gives nothing).
bool rhythmBeatClass(int code, clinical::BeatClass& cls);

// The AF detector's options for beats of `source`: without the second series (ectopic beats
// kept) for the engine's beats, whose noise would read there as an irregular rhythm without P waves.
clinical::AfDetectorOptions afOptionsFor(BeatSource source);

// A WFDB record (path without extension). Throws WfdbError for a bad record or annotation file.
RhythmRecord loadWfdbRhythmRecord(const std::filesystem::path& record, const RhythmRecordOptions& options);
// A record file of the recorder (the engine's or the clinical layer's beats; frames the reader
// had to skip mark a gap before the next beat). Throws std::runtime_error when it cannot be read,
// std::invalid_argument for BeatSource::Atr.
RhythmRecord loadRecordFileRhythm(const std::filesystem::path& file, BeatSource source = BeatSource::Engine);

// The rhythm labels of annotations ("+" with aux "(X": X), in file order.
std::vector<clinical::RhythmLabel> rhythmLabels(std::span<const WfdbAnnotation> annotations);
// Rhythm annotations for labels, aux "(X" ending in a NUL as the MIT-BIH files have it.
std::vector<WfdbAnnotation> rhythmAnnotations(std::span<const clinical::RhythmLabel> labels);

enum class AfMethod {
    Rr,      // the kit's RR-irregularity detector (clinical/AfDetector.h)
    Engine,  // the engine's own analysis (needs BeatSource::Engine)
};

// AF episodes of a record in its own samples. Throws std::invalid_argument for the engine's
// analysis on a record without engine beats.
std::vector<clinical::Episode> recordAfEpisodes(const RhythmRecord& record, AfMethod method);

}  // namespace zq::interop
