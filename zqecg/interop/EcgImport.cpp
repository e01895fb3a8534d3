/*
 * Turns one lead of a WFDB record into the recorder's 200 Hz raw units, and those into converter
 * values or device frames. A record already in memory is converted in one go, while a path is read
 * in blocks, each resampled and handed to a sink as soon as it is ready. Both routes share the
 * lead check, the unit scaling and the rounding to 16 bits. The frame encoder then takes raw
 * samples in pushes of any size and needs a closing call to emit its last, partly filled frame.
 */
#include "zqecg/interop/EcgImport.h"

#include <cmath>
#include <string>

#include "zqecg/interop/Resampler.h"
#include "zqecg/pipeline/Conversions.h"

namespace zq::interop {

// Scales by the rate ratio and rounds to the nearest sample: at 360 Hz, i = 200 gives 200 * 360 /
// 200 = 360.
std::int64_t ImportedEcg::toSourceSample(double i) const {
    return std::llround(i * sourceRate / kDeviceEcgRate);
}

std::vector<std::int16_t> millivoltsToRaw(std::span<const double> millivolts) {
    std::vector<std::int16_t> out(millivolts.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        double v = std::round(millivolts[i] * kRawUnitsPerMillivolt);
        // Only NaN differs from itself. It must be replaced here, since both limits below compare
        // false for it and casting it to an integer is undefined.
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

void checkImportable(const WfdbHeader& header, std::size_t signal) {
    if (signal >= header.signals.size())
        throw WfdbError(header.recordName + ": no signal " + std::to_string(signal) + " (the record has " +
                        std::to_string(header.signals.size()) + ")");
    if (header.samplingFrequency < kMinImportRate)
        throw WfdbError(header.recordName + ": sampling frequency " + std::to_string(header.samplingFrequency) +
                        " Hz is too low for an ECG (at least " + std::to_string(static_cast<int>(kMinImportRate)) +
                        " Hz)");
    // Called only for its exception: a lead whose unit is not a voltage is rejected before any
    // sample is converted.
    millivoltsPerUnit(header, signal);
}

double millivoltsPerUnit(const WfdbHeader& header, std::size_t s) {
    if (s >= header.signals.size())
        throw WfdbError(header.recordName + ": no signal " + std::to_string(s) + " (the record has " +
                        std::to_string(header.signals.size()) + ")");
    const std::string& u = header.signals[s].units;
    if (u == "mV") return 1.0;
    // The escaped bytes are the UTF-8 micro sign.
    if (u == "uV" || u == "\xC2\xB5V") return 1e-3;
    if (u == "V") return 1e3;
    throw WfdbError(header.recordName + ": signal " + std::to_string(s) + " is in \"" + u + "\", not a voltage");
}

EcgStreamInfo streamEcg(const std::filesystem::path& record, std::size_t signal,
                        const std::function<void(std::span<const std::int16_t> raw)>& sink) {
    WfdbSignalReader reader(record);
    const WfdbHeader& h = reader.header();
    // Must come before the lookup below, which indexes signals unchecked.
    checkImportable(h, signal);
    const WfdbSignalInfo& sig = h.signals[signal];
    const double scale = millivoltsPerUnit(h, signal);
    const bool is212 = sig.format == 212;

    EcgStreamInfo info;
    info.sourceRate = h.samplingFrequency;
    info.sourceLength = reader.length();
    StreamResampler resampler(h.samplingFrequency, kDeviceEcgRate);
    const std::size_t n = reader.signalCount();
    std::vector<int> frames(4096 * n);
    std::vector<double> mv, at200;
    // Hands over what the resampler has produced so far, then empties at200 so that no sample is
    // delivered twice. The span points into a local vector, so a sink must copy what it wants to
    // keep.
    auto deliver = [&] {
        const auto raw = millivoltsToRaw(at200);
        info.length += raw.size();
        if (!raw.empty()) sink(raw);
        at200.clear();
    };
    while (const std::size_t got = reader.read(frames)) {
        mv.resize(got);
        for (std::size_t t = 0; t < got; ++t) {
            // Frames are interleaved, one value per signal: with n = 2 and signal 1, frame 3 is at
            // index 7.
            const int v = frames[t * n + signal];
            // The same arithmetic as WfdbRecord::physical and millivolts(), so both paths agree.
            const bool missing = (is212 && v == -2048) || (!is212 && v == -32768);
            // A missing sample becomes 0 mV instead of being dropped, so later samples keep their
            // time.
            mv[t] = (missing ? 0.0 : (static_cast<double>(v) - sig.baseline) / sig.gain) * scale;
        }
        resampler.process(mv, at200);
        deliver();
    }
    // Output the resampler yields only at the end of input still has to pass through deliver, or
    // the tail would be lost.
    resampler.finish(at200);
    deliver();
    return info;
}

ImportedEcg importEcg(const WfdbRecord& record, std::size_t signal) {
    checkImportable(record.header, signal);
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
    ImportedEcg r;
    const auto info = streamEcg(record, signal, [&](std::span<const std::int16_t> raw) {
        r.raw.insert(r.raw.end(), raw.begin(), raw.end());
    });
    r.sourceRate = info.sourceRate;
    r.sourceLength = static_cast<std::size_t>(info.sourceLength);
    r.converter = rawToConverter(r.raw);
    return r;
}

FrameStream::FrameStream(std::uint8_t battery) { encoder_.setBattery(battery); }

void FrameStream::pushOne(std::int16_t v, std::vector<sim::Frame>& out) {
    encoder_.pushEcg(v);
    // Fires at counts 3, 7 and 11 of a 12-sample frame, so its three motion entries are in before
    // the frame is taken below.
    if (count_ % 4 == 3) encoder_.pushMotion(sim::MotionWords{});  // 50 Hz beside 200 Hz
    ++count_;
    if (count_ % sim::kEcgPerFrame == 0) {
        auto f = encoder_.takeFrames();
        out.insert(out.end(), f.begin(), f.end());
    }
}

void FrameStream::push(std::span<const std::int16_t> raw, std::vector<sim::Frame>& out) {
    for (auto v : raw) pushOne(v, out);
}

// Pads with zeros to a frame boundary: 30 samples get 6 more and make 3 frames, while a multiple
// of 12 gets none.
void FrameStream::finish(std::vector<sim::Frame>& out) {
    while (count_ % sim::kEcgPerFrame != 0) pushOne(0, out);
    auto f = encoder_.takeFrames();
    out.insert(out.end(), f.begin(), f.end());
}

std::vector<sim::Frame> encodeFrames(std::span<const std::int16_t> raw, std::uint8_t battery) {
    FrameStream stream(battery);
    std::vector<sim::Frame> frames;
    frames.reserve(raw.size() / sim::kEcgPerFrame + 1);
    stream.push(raw, frames);
    stream.finish(frames);
    return frames;
}

}  // namespace zq::interop
