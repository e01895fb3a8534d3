#pragma once
// From a WFDB record to the recorder's world: one lead in millivolts, resampled to the
// recorder's 200 samples per second, scaled to its raw ECG units (226 per millivolt, so the
// converter scale reads true millivolts), then either converter values for the ECG engine or
// device frames for a record file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "zqecg/interop/wfdb/Resampler.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"
#include "zqecg/pipeline/FrameEncoder.h"

namespace zq::interop {

inline constexpr double kDeviceEcgRate = 200.0;
// Below this an ECG holds no QRS complex worth detecting, and resampling it only inflates it.
inline constexpr double kMinImportRate = 50.0;

struct ImportedEcg {
    double sourceRate = 0;         // the record's sampling frequency
    std::size_t sourceLength = 0;  // samples of the record
    std::vector<std::int16_t> raw;  // recorder raw units at 200 Hz
    std::vector<int> converter;     // converter values (mid-scale 2048) of raw

    // The record's sample number for sample i of the 200 Hz series.
    std::int64_t toSourceSample(double i) const;
};

// round(mV * 226), limited to the 16-bit range.
std::vector<std::int16_t> millivoltsToRaw(std::span<const double> millivolts);
std::vector<int> rawToConverter(std::span<const std::int16_t> raw);

// Millivolts per unit of a signal's units (mV, uV or V); throws WfdbError for other units.
double millivoltsPerUnit(const WfdbHeader& header, std::size_t signal);

// Throws WfdbError unless signal `signal` of the header can be imported as an ECG: it exists, is
// a voltage, and is sampled at kMinImportRate or more.
void checkImportable(const WfdbHeader& header, std::size_t signal);

// Where a streamed import came from and how long it is.
struct EcgStreamInfo {
    double sourceRate = 0;
    std::uint64_t sourceLength = 0;  // samples of the record
    std::uint64_t length = 0;        // samples at 200 Hz delivered
};

// Streams one lead of a record in constant memory: reads the signal a piece at a time,
// resamples it to 200 Hz (by default with the ECG filter, flat 0-40 Hz; see ResamplerKind) and
// passes the raw units to `sink` in pieces, in order. The Status of the failure for a record
// that cannot be read or is bad, a signal that is not a voltage, or a rate below
// kMinImportRate (see wfdbStatus); what the sink throws goes through.
Result<EcgStreamInfo> streamEcg(const std::filesystem::path& record, std::size_t signal,
                                const std::function<void(std::span<const std::int16_t> raw)>& sink,
                                ResamplerKind resampler = ResamplerKind::Ecg);

// Throws WfdbError for a signal that cannot be imported (checkImportable).
ImportedEcg importEcg(const WfdbRecord& record, std::size_t signal, ResamplerKind resampler = ResamplerKind::Ecg);

// streamEcg for the module's own use: throws WfdbError.
EcgStreamInfo streamLeadOf(const std::filesystem::path& record, std::size_t signal,
                           const std::function<void(std::span<const std::int16_t> raw)>& sink,
                           ResamplerKind resampler = ResamplerKind::Ecg);
// The same as importEcg(readWfdbRecord(record), signal), holding only the 200 Hz series.
Result<ImportedEcg> importEcg(const std::filesystem::path& record, std::size_t signal,
                              ResamplerKind resampler = ResamplerKind::Ecg);

// Device frames from raw samples given a piece at a time: the same frames as encodeFrames of the
// whole series, in constant memory.
class FrameStream {
public:
    explicit FrameStream(std::uint8_t battery = 100);
    // Appends the frames that became complete to out.
    void push(std::span<const std::int16_t> raw, std::vector<Frame>& out);
    // Pads the last partial frame with mid-scale zeros and appends it.
    void finish(std::vector<Frame>& out);

private:
    void pushOne(std::int16_t v, std::vector<Frame>& out);
    FrameEncoder encoder_;
    std::uint64_t count_ = 0;
};

// Device frames carrying raw (12 samples per frame; a last partial frame is padded with
// mid-scale zeros). The motion words are all 0: an imported record has no motion data.
std::vector<Frame> encodeFrames(std::span<const std::int16_t> raw, std::uint8_t battery = 100);

}  // namespace zq::interop
