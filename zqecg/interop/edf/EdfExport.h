#pragma once
// EDF+ export of a record file: the ECG in millivolts at 200 Hz, the accelerometer (g) and the
// gyroscope (degrees per second) at 50 Hz on the recorder's own axes, the record's start time,
// and annotations for the rhythm events of detected beats and for motion-state changes, as the
// kit's pipeline reports them. Opens in EDFbrowser and other standard viewers.
//
// The signals are taken from the frames themselves, so every sample of every whole frame is
// exported (the pipeline keeps its last frames back and never cuts the final partial block:
// the annotations cover what it analysed). The last data record is filled up to a whole second
// with zeros, and a "padding" annotation marks where the filling begins.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/Status.h"

namespace zq::interop {

// What the writer throws inside the module; exportEdf returns it as a Status of its code.
class EdfError : public std::runtime_error {
public:
    explicit EdfError(const std::string& what, StatusCode code = StatusCode::Io)
        : std::runtime_error(what), code_(code) {}
    StatusCode code() const { return code_; }

private:
    StatusCode code_;
};

struct EdfExportOptions {
    // Local wall-clock start of the record (0: 1985-01-01, EDF's epoch); EDF+ dates run from
    // 1985 to 2084, a start outside them is refused.
    std::time_t startTime = 0;
    std::string patient = "X X X X";  // EDF+ patient field (code, sex, birthdate, name: X = unknown)
    std::string recording;         // free text after the EDF+ "Startdate" fields
    double gyroDegreesPerCount = 0.0175;  // equipment type 1
    ProfileTexts profile;          // the wearer, as the pipeline reads it (absent: its defaults)
};

struct EdfExportSummary {
    std::int64_t ecgSamples = 0;
    std::int64_t motionSamples = 0;
    std::int64_t dataRecords = 0;     // seconds written (the last one padded with zeros)
    std::int64_t paddingSamples = 0;  // ECG samples of zeros filling the last second
    std::int64_t annotations = 0;     // the padding mark included
    std::int64_t trailingBytes = 0;   // a cut last notification, not exported
};

// Where the export reads the record file from: each call returns its next bytes (any length,
// valid until the next call), empty at its end, and throws with the reason on a read error.
using RecordSource = std::function<std::span<const std::uint8_t>()>;

// Label of an event code in the annotations ("event 6: wide premature beat"; the names of
// ResultNames.h).
std::string eventLabel(int code);

// Reads a record file (64-byte notifications) from `source` a piece at a time, in constant
// memory, runs it through the kit's pipeline and writes the EDF+ file `out`. The Status of the
// failure: an invalid start (InvalidArgument), an input without a whole frame (InvalidData), a
// write that failed or a file that did not come out whole (Io); `out` may then hold a partial
// file, which the caller removes. What `source` throws goes through.
Result<EdfExportSummary> exportEdf(const RecordSource& source, const std::filesystem::path& out,
                                   const EdfExportOptions& options = {});
// The same for a record file's bytes in memory.
Result<EdfExportSummary> exportEdf(std::span<const std::uint8_t> notifications, const std::filesystem::path& out,
                                   const EdfExportOptions& options = {});

}  // namespace zq::interop
