#pragma once
// Beat-by-beat evaluation of the ECG engine against reference annotations, the standard way
// (ANSI/AAMI EC57): only beat annotations count, a detection matches at most one reference beat
// within the match window (closest pairs first), and beats in the first minutes (5 by default)
// are not scored.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zqecg/ecg/DataProcessing.h"

namespace zq::interop {

// One sample of the engine's stream in which a beat ended (EcgEngineOutput[1] > 0).
struct EngineBeat {
    std::int64_t index = 0;  // 0-based sample index (200 Hz) in which the beat ended
    EcgEngineOutput out{};
    // Where the engine places the R wave: index minus the reported detection delay.
    std::int64_t rPosition() const { return index - out[kOutDetectionDelay]; }
};

// Runs converter values through a fresh zqyl (zqyl::ecgProcessing in blocks of 64, a last
// shorter block as it is) and returns every sample in which a beat ended. Replaces the
// process-wide engines.
std::vector<EngineBeat> runEcgEngine(std::span<const int> converter);

struct MatchCounts {
    int tp = 0, fn = 0, fp = 0;
};

// Pairs reference and detected beat times (sample numbers, both sorted ascending): closest pairs
// within `window` first, each beat used once. Only beats at or after `start` are counted (a pair
// counts when its reference beat is counted).
MatchCounts matchBeats(std::span<const std::int64_t> reference, std::span<const std::int64_t> detected,
                       std::int64_t window, std::int64_t start);

inline double sensitivity(const MatchCounts& c) { return c.tp + c.fn ? 100.0 * c.tp / (c.tp + c.fn) : 0.0; }
inline double positivePredictivity(const MatchCounts& c) { return c.tp + c.fp ? 100.0 * c.tp / (c.tp + c.fp) : 0.0; }

struct EvaluationOptions {
    std::size_t signal = 0;
    double skipSeconds = 300.0;
    double windowSeconds = 0.150;
    std::string annotator = "atr";
};

struct RecordEvaluation {
    std::string name;
    MatchCounts counts;
    double sourceRate = 0;
    std::vector<std::int64_t> detections;  // R positions in the record's samples
    // Mean absolute difference, bpm, between the engine's heart rate at each scored beat and
    // 60 / (mean of the last 8 reference RR intervals) at that time.
    double heartRateErrorSum = 0;
    int heartRateCount = 0;
    double heartRateError() const { return heartRateCount ? heartRateErrorSum / heartRateCount : 0.0; }
};

// Reads the record and its reference annotations, runs the engine on one lead, and scores it.
RecordEvaluation evaluateRecord(const std::filesystem::path& record, const EvaluationOptions& options = {});

}  // namespace zq::interop
