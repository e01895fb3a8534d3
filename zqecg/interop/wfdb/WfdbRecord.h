#pragma once
// Reader for PhysioNet WFDB records: the .hea header (record line, one line per signal,
// comments; LF or CR LF line ends) and the signal files in format 212 (two 12-bit samples in
// three bytes) or 16 (16-bit little-endian). Samples are kept as the ADC values; physical()
// turns them into the signal's units with (value - baseline) / gain.
//
// A record is named as PhysioNet tools name it: a path without extension ("data/mitdb/100");
// the header is that path plus ".hea", signal files are relative to the header's directory.
// Every failure names the file, the line where it applies and what is wrong: the whole-file
// operations (readWfdbHeader, readWfdbRecord) return it as a Status; the parsers and the
// streaming reader throw it as WfdbError (docs/failing.md).
//
// A header is held to what a recording can be (see the limits below): a number outside them is
// refused, never wrapped or clamped. Signal files are read a piece at a time (WfdbSignalReader),
// only as far as the header's sample count, and only from the record's own directory.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zqecg/platform/Status.h"

namespace zq::interop {

// What the readers and parsers throw inside the module; the whole-file operations below (and
// those of EcgImport, WfdbAnnotations, QrsEvaluation and EdfExport) return it as a Status.
class WfdbError : public std::runtime_error {
public:
    // What a file holds is wrong (InvalidData), or the system refused (Io, with its errno).
    explicit WfdbError(const std::string& what, StatusCode code = StatusCode::InvalidData, int sysError = 0)
        : std::runtime_error(what), code_(code), sysError_(sysError) {}
    // prefix + the system's text for errno, as an Io failure.
    static WfdbError system(const std::string& prefix);

    StatusCode code() const { return code_; }
    int sysError() const { return sysError_; }

private:
    StatusCode code_;
    int sysError_;
};

// For the module's own code that throws, as the parsers do: a failed result's status as a
// WfdbError, else the value.
template <class T>
T valueOrWfdbError(Result<T>&& r) {
    if (!r.ok()) throw WfdbError(r.status().message(), r.status().code(), r.status().sysError());
    return std::move(r).value();
}

// The Status of a WfdbError: its code (Io when a file cannot be opened or read, InvalidData for
// what a file holds) and its message as it stands.
Status wfdbStatus(const WfdbError& error);

// Runs f and returns what it returns, or the Status of a WfdbError it throws (anything else it
// throws goes through: an exception from a caller's sink stays the caller's).
template <class F>
auto catchWfdb(F&& f) -> std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Status,
                                            Result<std::invoke_result_t<F&>>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const WfdbError& e) {
        return wfdbStatus(e);
    }
}

// What a recording can be. A header outside these limits is refused.
inline constexpr double kWfdbMaxSamplingFrequency = 1e6;       // samples per second and signal
inline constexpr double kWfdbMaxRecordSeconds = 31.0 * 86400;  // a month
inline constexpr long kWfdbMaxSignals = 1024;
inline constexpr double kWfdbMaxGain = 1e9;       // ADC units per physical unit (absolute value)
inline constexpr double kWfdbMinGain = 1e-6;
inline constexpr long kWfdbMaxAdcValue = 1L << 24;  // |baseline|, |ADC zero|, |initial value|
inline constexpr int kWfdbMaxAdcResolution = 32;    // bits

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

    // Seconds the stated sample count covers (0 when not stated).
    double durationSeconds() const { return static_cast<double>(sampleCount) / samplingFrequency; }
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

// record + ".hea", read and parsed.
Result<WfdbHeader> readWfdbHeader(const std::filesystem::path& record);
// The whole record in memory (built on WfdbSignalReader).
Result<WfdbRecord> readWfdbRecord(const std::filesystem::path& record);

// Reads a record's signals a piece at a time, in constant memory. Opening checks every signal
// file: a regular file inside the record's directory, holding at least the header's sample
// count (a shorter file is an error before anything is read; a longer one is read only as far as
// the header says, with a logged warning). Without a stated count the files are read to their end.
// Checksums are verified when the last frame has been read. Not copyable.
class WfdbSignalReader {
public:
    explicit WfdbSignalReader(const std::filesystem::path& record);
    WfdbSignalReader(WfdbHeader header, const std::filesystem::path& directory, std::string recordName);
    ~WfdbSignalReader();
    WfdbSignalReader(const WfdbSignalReader&) = delete;
    WfdbSignalReader& operator=(const WfdbSignalReader&) = delete;

    const WfdbHeader& header() const { return header_; }
    std::size_t signalCount() const { return header_.signals.size(); }
    // Samples per signal that the reader delivers in all.
    std::uint64_t length() const { return length_; }
    // Fills `frames` (interleaved, signalCount() values per frame) with the next frames; returns
    // how many were read, 0 at the end. Throws WfdbError on a read error or a checksum mismatch.
    std::size_t read(std::span<int> frames);
    // The same for one signal: fills `values` with signal `signal`'s samples of the next frames
    // (at most values.size()) and returns how many, 0 at the end. The other signals are decoded
    // all the same, so their checksums are verified as read() does. Throws WfdbError for a signal
    // the record does not have.
    std::size_t readSignal(std::size_t signal, std::span<int> values);
    // For a signal in format 212: the same with each sample v given as table212[v + 2048] (4096
    // entries, e.g. the values in physical units), decoded straight into `values`. Throws
    // WfdbError for a signal in another format or a table of another size.
    std::size_t readSignal(std::size_t signal, std::span<float> values, std::span<const float> table212);

private:
    template <class Out>
    std::size_t readOne(std::size_t signal, std::size_t frames, Out out);
    void finishRead(std::size_t frames);
    struct Group;
    WfdbHeader header_;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
    std::vector<std::unique_ptr<Group>> groups_;
    std::vector<std::uint32_t> sums_;
};

// Whole file's bytes; throws WfdbError when it cannot be read or holds more than maxBytes
// (a device or an endless pipe is never read to its end).
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path, std::uint64_t maxBytes = 1ULL << 30);

}  // namespace zq::interop
