#pragma once
// Reader for PhysioNet WFDB records: the .hea header (record line, one line per signal,
// comments; LF or CR LF line ends) and the signal files in format 212 (two 12-bit samples in
// three bytes) or 16 (16-bit little-endian). Samples are kept as the ADC values; physical()
// turns them into the signal's units with (value - baseline) / gain.
//
// A record is named as PhysioNet tools name it: a path without extension ("data/mitdb/100");
// the header is that path plus ".hea", signal files are relative to the header's directory.
// Every failure throws WfdbError with the file, the line where it applies and what is wrong.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zq::interop {

class WfdbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WfdbSignalInfo {
    std::string fileName;
    int format = 0;          // 212 or 16
    long byteOffset = 0;     // "+offset" of the format field
    double gain = 200.0;     // ADC units per physical unit (0 in the header means 200)
    int baseline = 0;        // ADC value of 0 physical units (defaults to adcZero)
    std::string units = "mV";
    int adcResolution = 12;
    int adcZero = 0;
    int initialValue = 0;
    bool hasChecksum = false;
    int checksum = 0;        // 16-bit sum of all samples, as the header states it
    std::string description;
};

struct WfdbHeader {
    std::string recordName;
    double samplingFrequency = 250.0;
    long sampleCount = 0;  // samples per signal; 0 = not stated (read to the end of the file)
    std::vector<WfdbSignalInfo> signals;
};

struct WfdbRecord {
    WfdbHeader header;
    std::vector<std::vector<int>> samples;  // [signal][sample], ADC values

    std::size_t length() const { return samples.empty() ? 0 : samples[0].size(); }
    // Sample i of signal s in the signal's units; an invalid (missing) sample reads as 0.
    double physical(std::size_t s, std::size_t i) const;
    // Signal s in millivolts (units mV, uV or V); throws WfdbError for other units.
    std::vector<double> millivolts(std::size_t s) const;
};

// Parses header text; `source` names it in error messages.
WfdbHeader parseWfdbHeader(std::string_view text, const std::string& source);

// Decodes the samples of the signals [first, first + count) of `header`, which share one
// signal file whose bytes are `data`. Throws WfdbError when the data is shorter than the
// header's sample count or the checksum does not match.
std::vector<std::vector<int>> decodeWfdbSignals(const WfdbHeader& header, std::size_t first,
                                                std::size_t count, std::span<const std::uint8_t> data,
                                                const std::string& source);

WfdbHeader readWfdbHeader(const std::filesystem::path& record);
WfdbRecord readWfdbRecord(const std::filesystem::path& record);

// Whole file's bytes; throws WfdbError when it cannot be read.
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);

}  // namespace zq::interop
