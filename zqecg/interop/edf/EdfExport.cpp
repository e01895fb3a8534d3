/*
 * Turns a stream of record bytes into an EDF+ file with seven signals and annotations. Each whole
 * notification is used twice: its samples go into per-signal buffers that are written one second
 * at a time, and the same bytes feed a replay of the pipeline whose callbacks write annotations
 * through the same file handle. The work runs in a fixed order: check the start time, open the
 * file, describe the signals, write data, pad the last second, close, read back. Failures travel
 * as EdfError and become a Status only in the public functions.
 */
#include "zqecg/interop/edf/EdfExport.h"

#include <edflib.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/ResultNames.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/storage/RecordReplay.h"

namespace zq::interop {
namespace {

// The rates also serve as the number of samples per data record, because a record lasts one
// second.
constexpr int kEcgRate = 200;
constexpr int kMotionRate = 50;
constexpr int kSignals = 7;  // ECG, accelerometer X Y Z, gyroscope X Y Z

std::string stateLabel(int s) { return "motion: " + std::string(motionStateName(s)); }

// Closes the handle on every path out.
struct EdfHandle {
    // Negative means nothing to close. That covers a failed open, whose negative error code lands
    // here, and a handle that has been given up before an explicit close.
    int h = -1;
    ~EdfHandle() {
        if (h >= 0) edfclose_file(h);
    }
};

// EDFlib's calls return 0 on success. The error thrown here carries the default code, Io.
void check(int rc, const char* what) {
    if (rc != 0) throw EdfError(std::string("EDF writer refused ") + what);
}

// EDFlib does not report every failed write of its stream (a full disk cuts the file short), so
// the finished file is read back: its header must be whole, hold all the data records, and the
// file be exactly as long as they make it.
void verifyWritten(const std::filesystem::path& out, std::int64_t dataRecords) {
    edf_hdr_struct hdr{};
    if (edfopen_file_readonly(out.c_str(), &hdr, EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0)
        throw EdfError("the EDF file did not come out whole (is the disk full?)");
    // The comparison is kept in a variable so that the reader handle can be closed before the
    // throw below.
    bool whole = hdr.datarecords_in_file == dataRecords;
    edfclose_file(hdr.handle);
    if (!whole) throw EdfError("the EDF file did not come out whole (is the disk full?)");
}

}  // namespace

// A code without an entry in the name table still gets a label, just the number: 13 gives "event
// 13".
std::string eventLabel(int code) {
    for (const CodeName& e : kRhythmEventNames)
        if (e.code == code) return "event " + std::to_string(code) + ": " + std::string(e.name);
    return "event " + std::to_string(code);
}

namespace {

// Throws EdfError for its own failures and lets exceptions from the source pass. The EdfHandle
// closes the file in both cases, but a partly written file stays on disk.
EdfExportSummary exportEdfOf(const RecordSource& source, const std::filesystem::path& out,
                             const EdfExportOptions& options) {
    // The start first: a refused one creates no file.
    std::tm tm{};
    std::time_t start = options.startTime;
    if (start != 0) {
        if (!localtime_r(&start, &tm)) throw EdfError("the start time is not a valid time", StatusCode::InvalidArgument);
    } else {
        // Years in std::tm count from 1900 and months from 0, so this is 1 January 1985. The time
        // of day stays at midnight from the zeroed struct.
        tm.tm_year = 85;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
    }
    if (tm.tm_year + 1900 < 1985 || tm.tm_year + 1900 > 2084)
        throw EdfError("the start time (year " + std::to_string(tm.tm_year + 1900) +
                       ") lies outside EDF+'s dates, 1985 to 2084",
                       StatusCode::InvalidArgument);

    EdfHandle edf;
    edf.h = edfopen_file_writeonly(out.c_str(), EDFLIB_FILETYPE_EDFPLUS, kSignals);
    if (edf.h < 0) throw EdfError("cannot create EDF file " + out.string() + " (EDFlib error " + std::to_string(edf.h) + ")");

    struct SignalLayout {
        const char* label;
        const char* unit;
        int rate;
        int digitalMin, digitalMax;
        double scale;  // physical per digital unit
    };
    // The physical limits are the digital limits times the scale, with no offset, so digital 0 is
    // also physical 0 and the padding zeros read as zero. For the accelerometer 512 counts are 1
    // g, and -1024 to 1023 becomes -2 g to about 1.998 g.
    const double gyro = options.gyroDegreesPerCount;
    const SignalLayout layouts[kSignals] = {
        {"ECG", "mV", kEcgRate, -32768, 32767, 1.0 / kRawUnitsPerMillivolt},
        {"Accel X", "g", kMotionRate, -1024, 1023, 1.0 / 512},
        {"Accel Y", "g", kMotionRate, -1024, 1023, 1.0 / 512},
        {"Accel Z", "g", kMotionRate, -1024, 1023, 1.0 / 512},
        {"Gyro X", "deg/s", kMotionRate, -32768, 32767, gyro},
        {"Gyro Y", "deg/s", kMotionRate, -32768, 32767, gyro},
        {"Gyro Z", "deg/s", kMotionRate, -32768, 32767, gyro},
    };
    // EDFlib accepts these settings only before the first samples are written, so the whole header
    // is set up ahead of the read loop.
    for (int s = 0; s < kSignals; ++s) {
        const SignalLayout& sp = layouts[s];
        check(edf_set_samplefrequency(edf.h, s, sp.rate), "a sample rate");
        check(edf_set_digital_minimum(edf.h, s, sp.digitalMin), "a digital minimum");
        check(edf_set_digital_maximum(edf.h, s, sp.digitalMax), "a digital maximum");
        check(edf_set_physical_minimum(edf.h, s, sp.digitalMin * sp.scale), "a physical minimum");
        check(edf_set_physical_maximum(edf.h, s, sp.digitalMax * sp.scale), "a physical maximum");
        check(edf_set_label(edf.h, s, sp.label), "a label");
        check(edf_set_physical_dimension(edf.h, s, sp.unit), "a unit");
    }
    check(edf_set_startdatetime(edf.h, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
          "the start time");
    check(edf_set_patientname(edf.h, options.patient.c_str()), "the patient field");
    if (!options.recording.empty())
        check(edf_set_recording_additional(edf.h, options.recording.c_str()), "the recording field");
    check(edf_set_equipment(edf.h, "ZQ single-lead ECG recorder"), "the equipment field");

    EdfExportSummary summary;
    // Samples of the data record being filled, in digital units. A frame holds 12 ECG and 3
    // motion samples, a record 200 and 50: the same 4:1, so both fill up at the same frame.
    std::vector<int> ecg;
    std::array<std::vector<int>, 6> motion;
    // Before a frame is added the ECG buffer holds fewer than 200 samples, so room for 200 plus
    // one frame's 12 means it never has to grow.
    ecg.reserve(kEcgRate + kFrameEcgBytes / 2);
    for (auto& m : motion) m.reserve(kMotionRate + kFrameMotionBytes / kMotionSampleBytes);
    // EDFlib takes one second of one signal per call and tells the signals apart by call order, so
    // ECG must come first and then the six motion axes as in the layout table. What exceeds the
    // second stays for the next record: after 17 frames there are 204 ECG and 51 motion samples,
    // of which 4 and 1 remain.
    auto writeRecord = [&] {
        check(edfwrite_digital_samples(edf.h, ecg.data()), "ECG samples");
        for (auto& m : motion) check(edfwrite_digital_samples(edf.h, m.data()), "motion samples");
        ++summary.dataRecords;
        ecg.erase(ecg.begin(), ecg.begin() + kEcgRate);
        for (auto& m : motion) m.erase(m.begin(), m.begin() + kMotionRate);
    };
    auto takeFrame = [&](const std::uint8_t* f) {
        for (std::size_t j = 0; j < kFrameEcgBytes / 2; ++j) ecg.push_back(readInt16LE(f + kFrameHeaderBytes + 2 * j));
        // A motion sample stores the gyroscope first, at bytes 0 to 5, and the accelerometer at 6
        // to 11, while the file lists the accelerometer first; hence the crossed offsets.
        // Accelerometer words go through motionCount, gyroscope words are taken as they are.
        for (std::size_t i = 0; i < kFrameMotionBytes / kMotionSampleBytes; ++i) {
            const std::uint8_t* m = f + kFrameHeaderBytes + kFrameEcgBytes + i * kMotionSampleBytes;
            motion[0].push_back(motionCount(readInt16LE(m + 6)));
            motion[1].push_back(motionCount(readInt16LE(m + 8)));
            motion[2].push_back(motionCount(readInt16LE(m + 10)));
            motion[3].push_back(readInt16LE(m));
            motion[4].push_back(readInt16LE(m + 2));
            motion[5].push_back(readInt16LE(m + 4));
        }
        summary.ecgSamples += kFrameEcgBytes / 2;
        summary.motionSamples += kFrameMotionBytes / kMotionSampleBytes;
        // A single check is enough, since one frame adds 12 samples and cannot fill two records.
        if (ecg.size() >= static_cast<std::size_t>(kEcgRate)) writeRecord();
    };

    // The pipeline only for the annotations.
    RecordReplay replay({.profile = RecordReplay::fixedProfile(options.profile)});
    ZqBleProcessor& processor = replay.processor();
    processor.setBeatObserver([&](const EcgBeat& beat) {
        int code = beat.output[kOutEvent];
        if (code == 0) return;
        // The beat is reported later than it occurred, so the delay is taken off: index 1000 with
        // delay 40 gives 960, an onset of 48000 units or 4.8 s. A result before the record's start
        // is clamped to 0. The duration -1 in the call below means not stated.
        std::int64_t r = beat.sampleIndex - beat.output[kOutDetectionDelay];
        if (r < 0) r = 0;
        // Onsets in units of 100 microseconds.
        check(edfwrite_annotation_utf8(edf.h, r * 10000 / kEcgRate, -1, eventLabel(code).c_str()), "an annotation");
        ++summary.annotations;
    });
    // Unless the first result has this very state, it counts as a change, so the initial motion
    // state is annotated too.
    int lastState = -1000;
    replay.onResult([&](const ZQResult& result) {
        if (result.motionState == lastState) return;
        lastState = result.motionState;
        // The block's start, in units of 100 microseconds.
        std::int64_t onset = static_cast<std::int64_t>(processor.currentOffset() - 1) * kBlockMilliseconds * 10;
        check(edfwrite_annotation_utf8(edf.h, onset, -1, stateLabel(result.motionState).c_str()), "an annotation");
        ++summary.annotations;
    });

    // Keeps the bytes of an unfinished notification. They have to be copied, because a piece is
    // valid only until the source is called again.
    std::array<std::uint8_t, kDeviceFrameBytes> carry{};
    std::size_t carried = 0;
    auto frame = [&](const std::uint8_t* f) {
        takeFrame(f);
        replay.feed(std::span<const std::uint8_t>(f, kDeviceFrameBytes));
    };
    // With 100-byte pieces the first gives one frame and leaves 36 bytes; the second supplies the
    // missing 28, then one frame from its remaining 72, and leaves 8.
    for (auto piece = source(); !piece.empty(); piece = source()) {
        if (carried) {  // a frame split between two pieces
            std::size_t take = std::min(kDeviceFrameBytes - carried, piece.size());
            std::copy_n(piece.begin(), take, carry.begin() + static_cast<std::ptrdiff_t>(carried));
            carried += take;
            piece = piece.subspan(take);
            // The piece was too short to complete the frame. Going on to the code below would
            // reset the carried count and lose the bytes gathered so far.
            if (carried < kDeviceFrameBytes) continue;
            frame(carry.data());
            carried = 0;
        }
        std::size_t off = 0;
        for (; off + kDeviceFrameBytes <= piece.size(); off += kDeviceFrameBytes) frame(piece.data() + off);
        carried = piece.size() - off;
        std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(off), carried, carry.begin());
    }
    summary.trailingBytes = static_cast<std::int64_t>(carried);
    // Nothing to export is the input's fault, not the disk's: say so before the file is checked.
    if (summary.ecgSamples == 0)
        throw EdfError("no whole frame to export: the input holds no record data", StatusCode::InvalidData);

    // EDF data records are whole seconds: fill the last one with zeros and say where they start.
    if (!ecg.empty()) {
        // Must be taken before the resize below. For 12108 samples, 60 records are full and 108
        // samples remain, so 92 zeros follow; the mark starts at 605400 units (60.54 s) and lasts
        // 4600 (0.46 s).
        summary.paddingSamples = kEcgRate - static_cast<std::int64_t>(ecg.size());
        check(edfwrite_annotation_utf8(edf.h, summary.ecgSamples * 10000 / kEcgRate,
                                       summary.paddingSamples * 10000 / kEcgRate, "padding"),
              "an annotation");
        ++summary.annotations;
        ecg.resize(kEcgRate, 0);
        for (auto& m : motion) m.resize(kMotionRate, 0);
        writeRecord();
    }
    int h = edf.h;
    // The handle is given up before the close, so a throw from here on does not make the
    // destructor close it again. Closing explicitly also lets its result be checked, and it must
    // precede the read-back, as EDFlib completes the file on close.
    edf.h = -1;
    if (edfclose_file(h) != 0) throw EdfError("cannot finish EDF file " + out.string());
    verifyWritten(out, summary.dataRecords);
    return summary;
}

}  // namespace

Result<EdfExportSummary> exportEdf(const RecordSource& source, const std::filesystem::path& out,
                                   const EdfExportOptions& options) {
    // Only EdfError becomes a Status; other exceptions, such as those of the source, reach the
    // caller.
    try {
        return exportEdfOf(source, out, options);
    } catch (const EdfError& e) {
        return Status(e.code(), e.what());
    }
}

Result<EdfExportSummary> exportEdf(std::span<const std::uint8_t> notifications, const std::filesystem::path& out,
                                   const EdfExportOptions& options) {
    // The first call hands over all the bytes and the second returns an empty span, which ends the
    // read loop. Capturing by reference works because the export finishes before this function
    // returns.
    bool given = false;
    return exportEdf(
        [&]() -> std::span<const std::uint8_t> {
            if (given) return {};
            given = true;
            return notifications;
        },
        out, options);
}

}  // namespace zq::interop
