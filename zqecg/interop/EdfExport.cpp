/*
 * Turns a byte stream of recorder notifications into an EDF+ file with one ECG, three
 * accelerometer and three gyroscope signals plus annotations. The signal headers are set first,
 * because EDFlib fixes them once samples are written. Callbacks on a local processor then gather
 * decoded blocks into one-second buffers, and each full second goes out as one data record. Beat
 * and motion callbacks add annotations to the same handle and share the running summary. After the
 * last frame the remainder is padded, and the file is closed explicitly so that a failed close is
 * reported.
 */
#include "zqecg/interop/EdfExport.h"

#include <edflib.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/KeyValueStore.h"

namespace zq::interop {
namespace {

// A data record lasts one second, so each rate is also the number of samples a signal has in one
// record.
constexpr int kEcgRate = 200;
constexpr int kMotionRate = 50;
constexpr int kSignals = 7;  // ECG, accelerometer X Y Z, gyroscope X Y Z

// The returned pointers are string literals, so they stay valid for as long as EDFlib needs them.
// The "motion: " prefix sets these annotations apart from the "event " labels of eventLabel.
const char* stateLabel(int s) {
    switch (s) {
        case 1: return "motion: walking";
        case 2: return "motion: upright and still";
        case 3: return "motion: running";
        case 4: return "motion: lying";
        default: return "motion: other";
    }
}

// Closes the handle on every path out.
struct EdfHandle {
    // A negative value means there is nothing to close. That covers both a failed open and a
    // handle that exportEdf has taken back.
    int h = -1;
    ~EdfHandle() {
        if (h >= 0) edfclose_file(h);
    }
};

// EDFlib's setters and write functions return 0 on success. Inside the pipeline callbacks the
// exception has to travel out through the processor to reach the caller of exportEdf.
void check(int rc, const char* what) {
    if (rc != 0) throw EdfError(std::string("EDF writer refused ") + what);
}

}  // namespace

std::string eventLabel(int code) {
    static const char* const names[] = {"no event",
                                        "isolated class-2 beat",
                                        "class-2 couplet",
                                        "class-2 run",
                                        "class-2 bigeminy",
                                        "class-2 trigeminy",
                                        "isolated class-3 beat",
                                        "class-3 couplet",
                                        "class-3 run",
                                        "class-3 bigeminy",
                                        "class-3 trigeminy",
                                        "pause"};
    std::string label = "event " + std::to_string(code);
    // The range test guards the table index: names has 12 entries, for codes 0 to 11. A code with
    // no name, such as 13, falls through to the bare "event 13".
    if (code >= 0 && code <= 11) return label + ": " + names[code];
    if (code == 15) return label + ": fast rate";
    if (code == 16) return label + ": slow rate";
    return label;
}

EdfExportSummary exportEdf(std::span<const std::uint8_t> notifications, const std::filesystem::path& out,
                           const EdfExportOptions& options) {
    EdfHandle edf;
    // On failure EDFlib returns a negative error code instead of a handle, and the message below
    // passes that number on.
    edf.h = edfopen_file_writeonly(out.c_str(), EDFLIB_FILETYPE_EDFPLUS, kSignals);
    if (edf.h < 0) throw EdfError("cannot create EDF file " + out.string() + " (EDFlib error " + std::to_string(edf.h) + ")");

    struct SignalLayout {
        const char* label;
        const char* unit;
        int rate;
        int digitalMin, digitalMax;
        double scale;  // physical per digital unit
    };
    const double gyro = options.gyroDegreesPerCount;
    // The row position is the EDF signal number, so this order must match the order in which
    // writeRecord writes the buffers.
    const SignalLayout layouts[kSignals] = {
        {"ECG", "mV", kEcgRate, -32768, 32767, 1.0 / kRawUnitsPerMillivolt},
        {"Accel X", "g", kMotionRate, -1024, 1023, 1.0 / 512},
        {"Accel Y", "g", kMotionRate, -1024, 1023, 1.0 / 512},
        {"Accel Z", "g", kMotionRate, -1024, 1023, 1.0 / 512},
        {"Gyro X", "deg/s", kMotionRate, -32768, 32767, gyro},
        {"Gyro Y", "deg/s", kMotionRate, -32768, 32767, gyro},
        {"Gyro Z", "deg/s", kMotionRate, -32768, 32767, gyro},
    };
    for (int s = 0; s < kSignals; ++s) {
        const SignalLayout& sp = layouts[s];
        check(edf_set_samplefrequency(edf.h, s, sp.rate), "a sample rate");
        check(edf_set_digital_minimum(edf.h, s, sp.digitalMin), "a digital minimum");
        check(edf_set_digital_maximum(edf.h, s, sp.digitalMax), "a digital maximum");
        // The physical limits are the digital limits times the scale, which makes a viewer's
        // conversion back to units exact. For the accelerometer, -1024 / 512 gives -2 g and 1023 /
        // 512 gives about 1.998 g.
        check(edf_set_physical_minimum(edf.h, s, sp.digitalMin * sp.scale), "a physical minimum");
        check(edf_set_physical_maximum(edf.h, s, sp.digitalMax * sp.scale), "a physical maximum");
        check(edf_set_label(edf.h, s, sp.label), "a label");
        check(edf_set_physical_dimension(edf.h, s, sp.unit), "a unit");
    }
    std::tm tm{};
    std::time_t start = options.startTime;
    // A start of zero or less selects 1985-01-01 at midnight, as the hour, minute and second stay
    // zero from the initialisation. The tm fields count years from 1900 and months from 0, hence
    // the additions in the call below.
    if (start > 0) {
        localtime_r(&start, &tm);
    } else {
        tm.tm_year = 85;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
    }
    check(edf_set_startdatetime(edf.h, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
          "the start time");
    edf_set_patientname(edf.h, options.patient.c_str());
    if (!options.recording.empty()) edf_set_recording_additional(edf.h, options.recording.c_str());
    edf_set_equipment(edf.h, "ZQ single-lead ECG recorder");

    EdfExportSummary summary;
    // One second of each signal, in digital units; written when complete.
    std::vector<int> ecg;
    // Indices 0 to 2 hold the accelerometer and 3 to 5 the gyroscope, which become EDF signals 1
    // to 6.
    std::array<std::vector<int>, 6> motion;
    ecg.reserve(kEcgRate);
    for (auto& m : motion) m.reserve(kMotionRate);
    auto writeRecord = [&] {
        // EDFlib takes one buffer per call and assigns the calls to signals in turn, reading a
        // full second from each. So the ECG must come first, and every buffer must hold exactly
        // its rate in samples.
        check(edfwrite_digital_samples(edf.h, ecg.data()), "ECG samples");
        for (auto& m : motion) check(edfwrite_digital_samples(edf.h, m.data()), "motion samples");
        ecg.clear();
        for (auto& m : motion) m.clear();
        ++summary.dataRecords;
    };

    // The callbacks hold references to the locals here and must be set before the first frame is
    // fed, or the first blocks would be missed.
    ZqBleProcessor processor(std::make_shared<ZqBleQueues>());
    processor.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
    processor.setProfileSource([profile = options.profile] { return profile; });
    processor.setBlockObserver([&](const ProcessingBlock& b) {
        // A block holds 64 ECG and 16 motion samples, a data record 200 and 50. The block's
        // motion samples go in first, so when the ECG completes a second the motion buffer
        // holds at least that second's 50 samples; the ECG decides when a record is written.
        const std::uint8_t* p = b.data();
        for (std::size_t i = 0; i < kBlockMotionSamples; ++i) {
            const std::uint8_t* s = p + kBlockEcgBytes + i * kMotionSampleBytes;
            // Each motion sample stores the gyroscope words at bytes 0 to 5 and the accelerometer
            // words at 6 to 11, the reverse of the signal order.
            motion[0].push_back(motionCount(readInt16LE(s + 6)));
            motion[1].push_back(motionCount(readInt16LE(s + 8)));
            motion[2].push_back(motionCount(readInt16LE(s + 10)));
            motion[3].push_back(readInt16LE(s));
            motion[4].push_back(readInt16LE(s + 2));
            motion[5].push_back(readInt16LE(s + 4));
            ++summary.motionSamples;
        }
        for (std::size_t j = 0; j < kBlockEcgSamples; ++j) {
            ecg.push_back(readInt16LE(p + 2 * j));
            ++summary.ecgSamples;
            if (ecg.size() == static_cast<std::size_t>(kEcgRate)) {
                // motion holds at least the 50 samples of this second (blocks carry motion
                // for the same 0.32 s); move the surplus into the next record.
                std::array<std::vector<int>, 6> rest;
                // The first record fills in the fourth block: by then 64 motion samples are in, so
                // 50 stay and 14 move on. The other 56 ECG samples of that block follow, which
                // keeps the ratio of four to one.
                for (std::size_t a = 0; a < 6; ++a) {
                    rest[a].assign(motion[a].begin() + kMotionRate, motion[a].end());
                    motion[a].resize(kMotionRate);
                }
                writeRecord();
                for (std::size_t a = 0; a < 6; ++a) motion[a] = std::move(rest[a]);
            }
        }
    });
    processor.setBeatObserver([&](const EcgBeat& beat) {
        int code = beat.output[kOutEvent];
        if (code == 0) return;
        // The beat is reported after its R wave, so the delay is subtracted to mark the wave
        // itself, and a result before the record is held at 0. Sample 400 gives 400 * 10000 / 200
        // = 20000 units, or 2 s. The duration of -1 means none is given.
        std::int64_t r = beat.sampleIndex - beat.output[kOutDetectionDelay];
        if (r < 0) r = 0;
        // Onsets in units of 100 microseconds.
        check(edfwrite_annotation_utf8(edf.h, r * 10000 / kEcgRate, -1, eventLabel(code).c_str()), "an annotation");
        ++summary.annotations;
    });
    // A value outside the labelled states, so that the first result is annotated too; after that
    // only changes are.
    int lastState = -1000;
    auto delegate = std::make_shared<ZqBleDelegate>();
    delegate->fetchCalResult = [&](const ZQResult& result) {
        if (result.motionState == lastState) return;
        lastState = result.motionState;
        // A block of 64 samples at 200 Hz lasts 0.32 s, or 3200 units of 100 microseconds. An
        // offset of 3 therefore gives 6400, or 0.64 s.
        std::int64_t onset = static_cast<std::int64_t>(processor.currentOffset() - 1) * 3200;  // block start
        check(edfwrite_annotation_utf8(edf.h, onset, -1, stateLabel(result.motionState)), "an annotation");
        ++summary.annotations;
    };
    processor.setDelegate(delegate);

    // Only whole frames are fed; a shorter tail at the end of the input is ignored.
    for (std::size_t off = 0; off + kDeviceFrameBytes <= notifications.size(); off += kDeviceFrameBytes)
        processor.processBleData(notifications.subspan(off, kDeviceFrameBytes));

    // The last, partial second is padded with zeros (EDF data records are whole seconds).
    if (!ecg.empty() || !motion[0].empty()) {
        // Fewer than 200 ECG and 50 motion samples can be left here, so resize only adds zeros and
        // drops nothing. The padding is not counted in ecgSamples or motionSamples.
        ecg.resize(kEcgRate, 0);
        for (auto& m : motion) m.resize(kMotionRate, 0);
        writeRecord();
    }
    // Taking the handle out of edf first keeps the destructor from closing it a second time when
    // the throw below unwinds.
    int h = edf.h;
    edf.h = -1;
    if (edfclose_file(h) != 0) throw EdfError("cannot finish EDF file " + out.string());
    return summary;
}

}  // namespace zq::interop
