#pragma once
// What the Python module computes, in plain C++ and without Python: each function runs in an
// engine context of its own (fresh engines, as in a process that has not run them yet) on the
// calling thread, so any number of them run side by side with exactly the results of one alone.
// They touch no Python object, so the bindings call them with the interpreter lock released.
//
// Failures throw KitOsError (a file that cannot be opened or read: errno and file name kept),
// std::invalid_argument (a value out of range, bad input) or the kit's own exceptions
// (interop::WfdbError, std::runtime_error), each with the kit's message.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zqecg/clinical/BeatSummary.h"
#include "zqecg/interop/wfdb/Resampler.h"
#include "zqecg/pipeline/ResultTally.h"
#include "zqecg/profile/DefaultProfile.h"

namespace zq::py {

class KitOsError : public std::runtime_error {
public:
    KitOsError(int error, const std::string& message, std::string file)
        : std::runtime_error(message), error_(error), file_(std::move(file)) {}
    int error() const { return error_; }
    const std::string& file() const { return file_; }

private:
    int error_;
    std::string file_;
};

// A record file: a path, or its bytes.
struct RecordSource {
    std::optional<std::string> path;
    std::vector<std::uint8_t> bytes;  // when there is no path
    std::string name() const { return path ? *path : std::string("record bytes"); }
};

// Whole numbers of the wearer's profile, checked against what a wearer can be
// (the same limits as the command line's --height, --weight, --age).
struct BodyProfile {
    int height = kDefaultBodyProfile.height, weight = kDefaultBodyProfile.weight, age = kDefaultBodyProfile.age;
};
void checkProfile(const BodyProfile& profile);

// Every result the pipeline delivers, one entry per result in each column, and what they add up to
// (the analyze command's summary).
struct Analysis {
    std::vector<std::int64_t> recordTime;
    std::vector<double> mets;
    std::vector<std::int32_t> heartRate, stepFrequence, totalStep, motionState;
    std::vector<float> rhythm;
    std::vector<std::int32_t> rrInterval, battery, turnCount;
    std::vector<double> totalEnergy;
    std::vector<double> time;  // seconds of stream at the end of the result's block

    std::uint64_t frames = 0, skippedBytes = 0, bytesRead = 0;
    std::string skippedWhere;  // "45 at 6400, 13 trailing at 64045" (empty when clean)
    ResultTally tally;  // heart rates, results per motion state, rhythm events
    int steps = 0;
    double energy = 0;
    std::optional<clinical::BeatCounts> clinical;  // with the clinical layer on
};

// Replays a record file through the whole pipeline as `zqecg analyze` does (no recording, no
// training zone). Throws std::invalid_argument ("NAME: not a record file: no whole frame in N
// bytes") when the input holds bytes but no frame in step with the recorder's.
// clinical: also runs the clinical layer (the results are the same) and gives its summary.
Analysis analyze(const RecordSource& source, const BodyProfile& profile, bool clinical = false);


// One beat of detectBeats, positions at the input's rate.
struct Beats {
    std::vector<std::int64_t> position;   // R wave (the engine's sample minus its detection delay)
    std::vector<std::int64_t> endSample;  // the sample in which the engine reported the beat
    std::vector<std::int32_t> rrMs, heartRate, rAmplitude, qrsWidth, beatClass, event, mitCode;
    std::uint64_t samples200 = 0;         // length of the 200 Hz series the engine saw
};

enum class SampleUnits { Millivolts, Converter };

// The ECG engine over a lead: millivolts at any rate are resampled to 200 Hz and scaled to the
// recorder's units exactly as import-wfdb does; converter values at 200 Hz go to the engine as
// they are (at another rate they are turned into millivolts first). Throws std::invalid_argument
// for a rate that is not finite, below 50 Hz or above 1 MHz, and for values that are not finite
// (or, as converter values, not whole numbers the
// converter scale can give).
Beats detectBeats(const std::vector<double>& samples, double fs, SampleUnits units,
                  interop::ResamplerKind resampler = interop::ResamplerKind::Ecg);
// The lead as the engine sees it (200 Hz converter values), checked as detectBeats checks it.
std::vector<int> converterSeries(const std::vector<double>& samples, double fs, SampleUnits units,
                                 interop::ResamplerKind resampler = interop::ResamplerKind::Ecg);

// The decoded processing blocks of a record file (what `zqecg frames` shows).
struct DecodedBlocks {
    std::vector<std::int32_t> ecg;      // blocks x 64 converter values
    std::vector<std::int16_t> ecgWords;  // blocks x 64 raw ECG words
    std::vector<std::int16_t> motion;   // blocks x 16 x 6 words: gyroscope x y z, accelerometer x y z
    std::vector<std::int32_t> battery;  // level after the frame that completed the block
    std::uint64_t frames = 0, skippedBytes = 0;
    std::size_t blocks() const { return battery.size(); }
};
DecodedBlocks readRecord(const RecordSource& source);

// One lead of a WFDB record imported as import-wfdb does.
struct ImportedRecord {
    std::vector<std::uint8_t> bytes;    // record file (64-byte frames)
    std::vector<std::int32_t> converter;  // 200 Hz converter values
    double sourceRate = 0;
    std::uint64_t sourceLength = 0;
    std::uint64_t frames = 0;
};
ImportedRecord importWfdb(const std::string& record, std::size_t signal,
                          interop::ResamplerKind resampler = interop::ResamplerKind::Ecg);

// One lead of a WFDB record in millivolts at its own rate.
struct WfdbLead {
    double fs = 0;
    std::vector<double> millivolts;
    std::string units, description;
    std::size_t signals = 0;
};
WfdbLead readWfdb(const std::string& record, std::size_t signal);

struct Annotations {
    std::vector<std::int64_t> sample;
    std::vector<std::int32_t> code, subtype, channel, num;
    std::vector<std::string> aux;
};
Annotations readAnnotations(const std::string& record, const std::string& annotator);

// A simulated session as `zqecg simulate --scenario` writes it: record bytes and its truth.
struct SimulateOptions {
    std::string scenario = "stand:60";
    std::uint64_t seed = 1;
    double heartRate = 64, pvc = 0.01, battery = 100, turnEvery = 0;
};
std::pair<std::vector<std::uint8_t>, nlohmann::json> simulate(const SimulateOptions& options);

}  // namespace zq::py
