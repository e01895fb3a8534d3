#include "zqecg/interop/EcgImport.h"

#include <cmath>

#include "zqecg/interop/Resampler.h"
#include "zqecg/pipeline/Conversions.h"

namespace zq::interop {

std::int64_t ImportedEcg::toSourceSample(double i) const {
    return std::llround(i * sourceRate / kDeviceEcgRate);
}

std::vector<std::int16_t> millivoltsToRaw(std::span<const double> millivolts) {
    std::vector<std::int16_t> out(millivolts.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        double v = std::round(millivolts[i] * kRawUnitsPerMillivolt);
        if (!(v == v)) v = 0;
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        out[i] = static_cast<std::int16_t>(v);
    }
    return out;
}

std::vector<int> rawToConverter(std::span<const std::int16_t> raw) {
    std::vector<int> out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = converterValue(raw[i]);
    return out;
}

ImportedEcg importEcg(const WfdbRecord& record, std::size_t signal) {
    ImportedEcg r;
    r.sourceRate = record.header.samplingFrequency;
    r.sourceLength = record.length();
    const auto mv = record.millivolts(signal);
    const auto at200 = resample(mv, r.sourceRate, kDeviceEcgRate);
    r.raw = millivoltsToRaw(at200);
    r.converter = rawToConverter(r.raw);
    return r;
}

ImportedEcg importEcg(const std::filesystem::path& record, std::size_t signal) {
    return importEcg(readWfdbRecord(record), signal);
}

std::vector<sim::Frame> encodeFrames(std::span<const std::int16_t> raw, std::uint8_t battery) {
    sim::FrameEncoder enc;
    enc.setBattery(battery);
    std::vector<sim::Frame> frames;
    frames.reserve(raw.size() / sim::kEcgPerFrame + 1);
    const std::size_t padded = (raw.size() + sim::kEcgPerFrame - 1) / sim::kEcgPerFrame * sim::kEcgPerFrame;
    for (std::size_t i = 0; i < padded; ++i) {
        enc.pushEcg(i < raw.size() ? raw[i] : std::int16_t{0});
        if (i % 4 == 3) enc.pushMotion(sim::MotionWords{});  // 50 Hz beside 200 Hz
        if (i % 1200 == 1199) {
            auto f = enc.takeFrames();
            frames.insert(frames.end(), f.begin(), f.end());
        }
    }
    auto f = enc.takeFrames();
    frames.insert(frames.end(), f.begin(), f.end());
    return frames;
}

}  // namespace zq::interop
