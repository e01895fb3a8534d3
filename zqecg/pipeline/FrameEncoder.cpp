/*
 * Packs ECG and motion samples into fixed-size device frames. Samples of the two kinds wait in
 * separate queues, and each push checks whether both hold enough for a frame. Finished frames
 * collect until the caller takes them.
 */
#include "zqecg/pipeline/FrameEncoder.h"

#include <algorithm>

namespace zq {
namespace {

void putInt16LE(std::uint8_t* p, std::int16_t v) {
    // Going through the unsigned type makes the shift yield the plain high byte: -2 is stored as
    // FE FF.
    auto u = static_cast<std::uint16_t>(v);
    p[0] = static_cast<std::uint8_t>(u & 0xFF);
    p[1] = static_cast<std::uint8_t>(u >> 8);
}

}  // namespace

std::int16_t accelerometerWord(int counts) {
    counts = std::clamp(counts, -1024, 1023);
    // After the clamp the product runs from -32768 to 32736, so it fits 16 bits, and a right shift
    // by 5 gives back the exact counts.
    return static_cast<std::int16_t>(counts * 32);
}

void encodeMotionSamples(std::span<const MotionWords> samples, std::uint8_t* out) {
    for (const MotionWords& m : samples) {
        for (std::int16_t w : {m.gyroX, m.gyroY, m.gyroZ, m.accX, m.accY, m.accZ}) {
            putInt16LE(out, w);
            out += 2;
        }
    }
}

Frame encodeFrame(std::uint8_t battery, std::span<const std::int16_t, kEcgPerFrame> ecg,
                  std::span<const MotionWords, kMotionPerFrame> motion, std::array<std::uint8_t, 3> header) {
    Frame f{};
    f[0] = battery;
    f[1] = header[0];
    f[2] = header[1];
    f[3] = header[2];
    std::uint8_t* p = f.data() + 4;
    for (std::int16_t s : ecg) {
        putInt16LE(p, s);
        p += 2;
    }
    encodeMotionSamples(motion, p);
    return f;
}

void FrameEncoder::pushEcg(std::int16_t sample) {
    ecg_.push_back(sample);
    emitReady();
}

void FrameEncoder::pushMotion(const MotionWords& sample) {
    motion_.push_back(sample);
    emitReady();
}

void FrameEncoder::emitReady() {
    // Both queues must suffice; a surplus stays for later. With 20 ECG and 3 motion samples one
    // frame leaves and 8 ECG samples wait.
    while (ecg_.size() >= kEcgPerFrame && motion_.size() >= kMotionPerFrame) {
        frames_.push_back(encodeFrame(battery_, std::span<const std::int16_t, kEcgPerFrame>(ecg_.data(), kEcgPerFrame),
                                      std::span<const MotionWords, kMotionPerFrame>(motion_.data(), kMotionPerFrame)));
        ecg_.erase(ecg_.begin(), ecg_.begin() + kEcgPerFrame);
        motion_.erase(motion_.begin(), motion_.begin() + kMotionPerFrame);
    }
}

std::vector<Frame> FrameEncoder::takeFrames() {
    std::vector<Frame> out;
    out.swap(frames_);
    return out;
}

}  // namespace zq
