#pragma once
// From a WFDB record to the recorder's world: one lead in millivolts, resampled to the
// recorder's 200 samples per second, scaled to its raw ECG units (226 per millivolt, so the
// converter scale reads true millivolts), then either converter values for the ECG engine or
// device frames for a record file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "zqecg/interop/WfdbRecord.h"
#include "zqecg/sim/FrameEncoder.h"

namespace zq::interop {

inline constexpr double kDeviceEcgRate = 200.0;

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

ImportedEcg importEcg(const WfdbRecord& record, std::size_t signal);
ImportedEcg importEcg(const std::filesystem::path& record, std::size_t signal);

// Device frames carrying raw (12 samples per frame; a last partial frame is padded with
// mid-scale zeros). The motion words are all 0: an imported record has no motion data.
std::vector<sim::Frame> encodeFrames(std::span<const std::int16_t> raw, std::uint8_t battery = 100);

}  // namespace zq::interop
