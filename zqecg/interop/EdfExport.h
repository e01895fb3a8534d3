#pragma once
// EDF+ export of a record file: the ECG in millivolts at 200 Hz, the accelerometer (g) and the
// gyroscope (degrees per second) at 50 Hz on the recorder's own axes, the record's start time,
// and annotations for the rhythm events of detected beats and for motion-state changes, as the
// kit's pipeline reports them. Opens in EDFbrowser and other standard viewers.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "zqecg/pipeline/ZqBleProcessor.h"

namespace zq::interop {

class EdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct EdfExportOptions {
    std::time_t startTime = 0;     // local wall-clock start of the record (0: 1985-01-01, EDF's epoch)
    std::string patient = "X X X X";  // EDF+ patient field (code, sex, birthdate, name: X = unknown)
    std::string recording;         // free text after the EDF+ "Startdate" fields
    double gyroDegreesPerCount = 0.0175;  // equipment type 1
    ProfileTexts profile;          // the wearer, as the pipeline reads it (absent: its defaults)
};

struct EdfExportSummary {
    std::int64_t ecgSamples = 0;
    std::int64_t motionSamples = 0;
    std::int64_t dataRecords = 0;  // seconds written (the last one padded with zeros)
    std::int64_t annotations = 0;
};

// Label of an event code in the annotations ("event 6: isolated class-3 beat").
std::string eventLabel(int code);

// Decodes `notifications` (a record file's bytes: 64-byte notifications) through the kit's
// pipeline and writes the EDF+ file. Throws EdfError with the reason on failure.
EdfExportSummary exportEdf(std::span<const std::uint8_t> notifications, const std::filesystem::path& out,
                           const EdfExportOptions& options = {});

}  // namespace zq::interop
