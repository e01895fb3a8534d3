/*
 * Implements the Python module's operations in plain C++ structs, with no Python types. Record
 * files or bytes go through RecordInput into a RecordReplay, whose callbacks fill the columns of
 * an analysis or of the decoded blocks. ECG samples go through converterSeries, which checks them
 * and brings them to the recorder's rate and scale, before the beat engine sees them. The WFDB
 * functions read or import records, and simulate produces a record's bytes with its truth. Bad
 * arguments throw std::invalid_argument, file errors KitOsError and WFDB errors WfdbError.
 */
#include "Kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/interop/evaluation/QrsEvaluation.h"
#include "zqecg/interop/wfdb/Resampler.h"
#include "zqecg/interop/wfdb/WfdbAnnotations.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/EngineContext.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/profile/DefaultProfile.h"
#include "zqecg/sim/SessionSimulator.h"
#include "zqecg/storage/RecordFileReader.h"
#include "zqecg/storage/RecordReplay.h"

namespace zq::py {
namespace {

// A failure of the WFDB reading, thrown as the reader's own error so that the module maps it to
// OSError or ValueError as it maps the readers' errors.
template <typename T>
T wfdbValue(Result<T>&& result) {
    if (!result.ok()) throw interop::WfdbError(result.status().message());
    return std::move(result).value();
}

// A record file opened for reading, or the bytes given, as the reader's byte source.
class RecordInput {
public:
    // Keeps a reference to the source, which must outlive this object. Without a path nothing is
    // opened, fd_ stays -1 and read() serves the bytes in memory.
    explicit RecordInput(const RecordSource& source) : source_(source) {
        if (!source.path) return;
        const std::string& path = *source.path;
        // Without blocking (a FIFO would wait for a writer), checked, then used: only a regular
        // file is read (a device such as /dev/zero never ends).
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            // Saved at once, since building the message may change errno.
            const int e = errno;
            throw KitOsError(e, "cannot open " + path + ": " + std::strerror(e), path);
        }
        struct stat st{};
        // Closed by hand here, because the destructor does not run for an object whose constructor
        // throws.
        if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            const bool dir = S_ISDIR(st.st_mode);
            throw KitOsError(dir ? EISDIR : EINVAL,
                             "cannot read " + path + (dir ? ": it is a directory" : ": not a regular file"), path);
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    ~RecordInput() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    RecordInput(const RecordInput&) = delete;
    RecordInput& operator=(const RecordInput&) = delete;

    // Returns fewer than n bytes only at the end of the input, and 0 once it is used up. From 100
    // bytes in memory, requests of 64 give 64, then 36, then 0.
    std::size_t read(std::uint8_t* buf, std::size_t n) {
        if (!source_.path) {
            const std::size_t take = std::min(n, source_.bytes.size() - offset_);
            std::memcpy(buf, source_.bytes.data() + offset_, take);
            offset_ += take;
            return take;
        }
        // One ::read may return less than asked before the end of the file, so it is repeated
        // until n bytes are in or it returns 0.
        std::size_t total = 0;
        while (total < n) {
            const ssize_t got = ::read(fd_, buf + total, n - total);
            // A signal interrupted the call before any byte was read; nothing is lost by trying
            // again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                const int e = errno;
                throw KitOsError(e, "cannot read " + *source_.path + ": " + std::strerror(e), *source_.path);
            }
            if (got == 0) break;
            total += static_cast<std::size_t>(got);
        }
        return total;
    }

    // Every whole frame into the replay, as the command-line tool reads record files.
    RecordReadReport replay(RecordReplay& replay) {
        // The reader pulls its bytes through read(), so a KitOsError raised there in mid-file is
        // not caught below and reaches the caller as it is.
        RecordFileReader reader([this](std::uint8_t* buf, std::size_t n) { return read(buf, n); }, source_.name());
        try {
            return replay.run(reader);
        } catch (const NotARecordFile& e) {
            throw std::invalid_argument(e.what());
        }
    }

private:
    const RecordSource& source_;
    int fd_ = -1;
    std::size_t offset_ = 0;
};

// Describes the skipped stretches as length and offset, such as "12 at 640, 5 trailing at 1280".
// The report may count more stretches than it lists, which the closing dots show.
std::string where(const RecordReadReport& report) {
    std::string s;
    for (const SkippedStretch& st : report.stretches)
        s += (s.empty() ? "" : ", ") + std::to_string(st.length) + (st.trailing ? " trailing" : "") + " at " +
             std::to_string(st.offset);
    if (report.stretchCount > report.stretches.size()) s += ", ...";
    return s;
}

void checkRange(const char* what, int v, const BodyLimit& limit) {
    if (!limit.holds(v))
        throw std::invalid_argument(std::string(what) + " " + std::to_string(v) + " " + limit.unit + " is out of range (" +
                                    std::to_string(limit.lowest) + " to " + std::to_string(limit.highest) + ")");
}

// Both bounds are allowed. The explicit finite test is needed for NaN, which compares false with
// lo and with hi and would otherwise pass.
void checkFinite(const char* what, double v, double lo, double hi) {
    if (!std::isfinite(v) || v < lo || v > hi) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s %g is out of range (%g to %g)", what, v, lo, hi);
        throw std::invalid_argument(buf);
    }
}

}  // namespace

// Throws for the first value out of range, in the order height, weight, age.
void checkProfile(const BodyProfile& p) {
    checkRange("height", p.height, kHeightLimit);
    checkRange("weight", p.weight, kWeightLimit);
    checkRange("age", p.age, kAgeLimit);
}

// Checks the profile before opening the source, so a bad profile is reported even when the path is
// bad too. Everything is collected in memory and returned after the last frame.
Analysis analyze(const RecordSource& source, const BodyProfile& profile, bool clinical) {
    checkProfile(profile);
    RecordInput input(source);
    Analysis a;
    // The same replay as the analyze command's, with the profile as the user model's texts.
    RecordReplay replay({.profile = RecordReplay::fixedProfile(
                             {std::to_string(profile.height), std::to_string(profile.weight), std::to_string(profile.age)})});
    // Each result adds one entry to every column, so index i is the same moment in all of them; a
    // new column must be filled here too. The callback refers to a and replay, which both live
    // until the run is over.
    replay.onResult([&](const ZQResult& r) {
        a.recordTime.push_back(r.recordTime);
        a.mets.push_back(r.mets);
        a.heartRate.push_back(r.heartRate);
        a.stepFrequence.push_back(r.stepFrequence);
        a.totalStep.push_back(r.totalStep);
        a.motionState.push_back(r.motionState);
        a.rhythm.push_back(r.rhythm);
        a.rrInterval.push_back(r.rrInterval);
        a.battery.push_back(r.battery);
        a.turnCount.push_back(r.turnCount);
        a.totalEnergy.push_back(r.totalEnergy);
        a.time.push_back(replay.blockEndSeconds());  // as `zqecg analyze` writes its fileTime
    });
    // Set before the run, so that the clinical layer sees the record from its first frame.
    replay.processor().setClinicalAnalysisEnabled(clinical);
    const RecordReadReport report = input.replay(replay);
    a.tally = replay.tally();
    if (clinical) {
        // The summary is taken only after the analysis has been told that no more data will come.
        replay.processor().finishClinicalAnalysis();
        a.clinical = replay.processor().clinicalSummary();
    }
    a.frames = report.frames;
    a.skippedBytes = report.skippedBytes;
    a.bytesRead = report.bytesRead;
    a.skippedWhere = where(report);
    a.steps = a.tally.steps();
    a.energy = a.tally.energy();
    return a;
}

// Checks the samples and returns them as converter values at 200 Hz, the form the engines take.
// Millivolts are resampled and scaled; converter values go through millivolts only if their rate
// differs. The first bad sample is named in the exception.
std::vector<int> converterSeries(const std::vector<double>& samples, double fs, SampleUnits units,
                                 interop::ResamplerKind resampler) {
    if (!std::isfinite(fs) || fs < interop::kMinImportRate || fs > interop::kWfdbMaxSamplingFrequency) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "sampling frequency %g Hz is out of range (an ECG needs %g Hz to %g Hz)", fs,
                      interop::kMinImportRate, interop::kWfdbMaxSamplingFrequency);
        throw std::invalid_argument(buf);
    }
    // What the converter scale can give for the recorder's 16-bit words.
    const int lowest = converterValue(-32768), highest = converterValue(32767);
    // Every sample is checked before any is converted. The range and whole-number test is also
    // what makes the plain conversion to int below exact.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double v = samples[i];
        if (!std::isfinite(v)) throw std::invalid_argument("sample " + std::to_string(i) + " is not a finite number");
        if (units == SampleUnits::Converter && (v < lowest || v > highest || v != std::floor(v)))
            throw std::invalid_argument("sample " + std::to_string(i) + " is not a converter value (a whole number from " +
                                        std::to_string(lowest) + " to " + std::to_string(highest) + ")");
    }
    std::vector<int> converter;
    // Already in the engine's form, so the values are taken unchanged, with no rounding or
    // filtering.
    if (units == SampleUnits::Converter && fs == interop::kDeviceEcgRate) {
        converter.assign(samples.begin(), samples.end());
    } else {
        std::vector<double> mv;
        if (units == SampleUnits::Converter) {
            // The inverse of the converter scale: c - 2048 = 9 x raw / 2047 / 0.0016, raw = 226 per mV.
            mv.resize(samples.size());
            // About 621 converter steps per millivolt: 9 x 226 / 2047 / 0.0016. A value of 2669
            // thus becomes (2669 - 2048) / 621, or about 1 mV, and 2048 is the zero line.
            const double perMv = 9.0 * kRawUnitsPerMillivolt / 2047.0 / 0.0016;
            for (std::size_t i = 0; i < samples.size(); ++i) mv[i] = (samples[i] - 2048.0) / perMv;
        }
        // As import-wfdb: resampled to 200 Hz (the ECG filter), scaled to raw units, then converter values.
        const auto at200 =
            interop::resample(units == SampleUnits::Converter ? mv : samples, fs, interop::kDeviceEcgRate, resampler);
        converter = interop::rawToConverter(interop::millivoltsToRaw(at200));
    }
    return converter;
}

// Finds the beats with the ECG engine and returns them as parallel columns, with positions on the
// caller's time scale but intervals in milliseconds.
Beats detectBeats(const std::vector<double>& samples, double fs, SampleUnits units, interop::ResamplerKind resampler) {
    const std::vector<int> converter = converterSeries(samples, fs, units, resampler);
    // The run gets engine state of its own, so nothing carries over from one call to the next. The
    // context is declared before the scope so that it is destroyed after it.
    EngineContext context;
    EngineScope scope(context);
    Beats b;
    b.samples200 = converter.size();
    auto beats = interop::runEcgEngine(converter);
    // In R-wave order, as eval-qrs writes its detections.
    std::stable_sort(beats.begin(), beats.end(),
                     [](const interop::EngineBeat& x, const interop::EngineBeat& y) { return x.rPosition() < y.rPosition(); });
    // Rounds to the nearest input sample: at fs = 250, engine sample 401 is 501.25 and becomes
    // 501. Close beats can share a position when fs is low.
    auto toInput = [fs](double i) { return std::llround(i * fs / interop::kDeviceEcgRate); };
    for (const auto& beat : beats) {
        b.position.push_back(toInput(static_cast<double>(beat.rPosition())));
        b.endSample.push_back(toInput(static_cast<double>(beat.index)));
        // One sample at 200 Hz lasts 5 ms, so an interval of 160 gives 800 ms.
        b.rrMs.push_back(beat.out[kOutRRInterval] * 5);  // 200 Hz samples to milliseconds
        b.heartRate.push_back(beat.out[kOutHeartRate]);
        b.rAmplitude.push_back(beat.out[kOutRAmplitude]);
        b.qrsWidth.push_back(beat.out[kOutQrsWidth]);
        b.beatClass.push_back(beat.out[kOutBeatClass]);
        b.event.push_back(beat.out[kOutEvent]);
        b.mitCode.push_back(interop::annotationCodeForBeatClass(beat.out[kOutBeatClass]));
    }
    return b;
}

// Returns the decoded samples of every block without running the engines. ECG and motion values
// are appended block after block, the battery once a block, so battery[k] belongs to the k-th run
// of kBlockEcgSamples ECG samples.
DecodedBlocks readRecord(const RecordSource& source) {
    RecordInput input(source);
    DecodedBlocks d;
    // Decoding alone, through the pipeline's own decoder, as `zqecg frames` does.
    RecordReplay replay({.analysis = false});
    ZqBleProcessor& processor = replay.processor();
    // Must be in place before the replay starts, or the first blocks would be missed.
    processor.setBlockObserver([&](const ProcessingBlock& block) {
        for (std::size_t j = 0; j < kBlockEcgSamples; ++j) {
            // Little-endian 16-bit words, so sample j starts at byte 2 * j. The word is kept both
            // as stored and on the converter scale, at the same index.
            const std::int16_t w = readInt16LE(block.data() + 2 * j);
            d.ecgWords.push_back(w);
            d.ecg.push_back(converterValue(w));
        }
        // The motion words follow the ECG part of the block, hence the offset and half as many
        // words as bytes.
        for (std::size_t j = 0; j < kBlockMotionBytes / 2; ++j)
            d.motion.push_back(readInt16LE(block.data() + kBlockEcgBytes + 2 * j));
        d.battery.push_back(processor.currentBattery());
    });
    const RecordReadReport report = input.replay(replay);
    d.frames = report.frames;
    d.skippedBytes = report.skippedBytes;
    return d;
}

// Reads one WFDB signal piece by piece and builds two forms of it from the same raw samples: the
// bytes of a record file and the converter series.
ImportedRecord importWfdb(const std::string& record, std::size_t signal, interop::ResamplerKind resampler) {
    ImportedRecord r;
    interop::FrameStream stream;
    std::vector<Frame> ready;
    // Moves the finished frames into the result and empties the list for reuse; without the clear,
    // frames would be written and counted again on the next call.
    auto take = [&] {
        for (const auto& f : ready) r.bytes.insert(r.bytes.end(), f.begin(), f.end());
        r.frames += ready.size();
        ready.clear();
    };
    const auto info = wfdbValue(interop::streamEcg(
        record, signal,
        [&](std::span<const std::int16_t> raw) {
            // A piece need not fill whole frames. What is left over stays in the stream until the
            // next push or finish.
            stream.push(raw, ready);
            take();
            for (auto v : raw) r.converter.push_back(converterValue(v));
        },
        resampler));
    // Closes the stream after the last piece; the second take() is needed to collect the frames
    // this adds.
    stream.finish(ready);
    take();
    r.sourceRate = info.sourceRate;
    r.sourceLength = info.sourceLength;
    return r;
}

WfdbLead readWfdb(const std::string& record, std::size_t signal) {
    const interop::WfdbRecord rec = wfdbValue(interop::readWfdbRecord(record));
    WfdbLead lead;
    lead.fs = rec.header.samplingFrequency;
    lead.signals = rec.header.signals.size();
    lead.millivolts = rec.millivolts(signal);  // throws for a missing signal or one that is not a voltage
    // The index is known to be valid here only because millivolts() has already thrown for a
    // missing signal, so these lines must stay after it.
    lead.units = rec.header.signals[signal].units;
    lead.description = rec.header.signals[signal].description;
    return lead;
}

Annotations readAnnotations(const std::string& record, const std::string& annotator) {
    // The annotator is a bare name such as "atr", not a path: "../atr" or an empty name is refused
    // before any file is looked for.
    if (annotator.empty() || annotator.find_first_of("/\\") != std::string::npos)
        throw std::invalid_argument("not an annotator name: " + annotator);
    Annotations a;
    // wfdbValue returns by value, which keeps the list alive for the whole loop. A reference into
    // the temporary result would dangle.
    for (const auto& x : wfdbValue(interop::readWfdbAnnotations(record, annotator))) {
        a.sample.push_back(x.sample);
        a.code.push_back(x.code);
        a.subtype.push_back(x.subtype);
        a.channel.push_back(x.channel);
        a.num.push_back(x.num);
        a.aux.push_back(x.aux);
    }
    return a;
}

// Checks the options, runs a simulated session to its end and returns the frame bytes with the
// session's truth as JSON.
std::pair<std::vector<std::uint8_t>, nlohmann::json> simulate(const SimulateOptions& o) {
    // The command's limits.
    checkFinite("heart_rate", o.heartRate, 30, 200);
    checkFinite("pvc", o.pvc, 0, 0.5);
    checkFinite("battery", o.battery, 1, 255);
    checkFinite("turn_every", o.turnEvery, 0, 1e6);
    sim::SessionOptions options;
    options.motion.segments = sim::parseScenario(o.scenario);
    // The segments are added up before anything is generated, so an overlong scenario fails at
    // once. Exactly 604800 s, a full week, is still accepted.
    double seconds = 0;
    for (const auto& s : options.motion.segments) seconds += s.seconds;
    // The stream is held in memory: a week at most, as `simulate --seconds` allows.
    if (seconds > 7 * 86400.0)
        throw std::invalid_argument("scenario of " + std::to_string(static_cast<long long>(seconds)) +
                                    " s is longer than a week");
    options.motion.turnEveryMetres = o.turnEvery;
    options.motion.seed = o.seed;
    options.restingHeartRate = o.heartRate;
    options.batteryStart = o.battery;
    options.pvcProbability = o.pvc;
    options.shortNotificationEvery = 0;  // a record file holds the frames only
    EngineContext context;
    EngineScope scope(context);
    sim::SessionSimulator session(options);
    std::vector<std::uint8_t> bytes;
    // An estimate with two frames to spare. It only avoids regrowing the buffer; the loop below
    // decides the real length.
    bytes.reserve(static_cast<std::size_t>(seconds / kFrameSeconds + 2) * kDeviceFrameBytes);
    // An empty notification marks the end of the session.
    for (auto n = session.nextNotification(); !n.empty(); n = session.nextNotification())
        bytes.insert(bytes.end(), n.begin(), n.end());
    // The truth is asked for only after the loop has drained the session, so it covers the whole
    // stream. The bytes are moved, as a long scenario makes them large.
    return {std::move(bytes), toJson(session.truth())};
}

}  // namespace zq::py
