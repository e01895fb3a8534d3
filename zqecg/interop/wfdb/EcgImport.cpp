#include "zqecg/interop/wfdb/EcgImport.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zqecg/interop/wfdb/Resampler.h"
#include "zqecg/pipeline/Conversions.h"

namespace zq::interop {

std::int64_t ImportedEcg::toSourceSample(double i) const {
    return std::llround(i * sourceRate / kDeviceEcgRate);
}

namespace {
// round(mV * 226) (halves away from zero, as std::round), limited to the 16-bit range; NaN is 0.
// Rounded without the library call: the product is first held to +-40000, where truncation
// through a 32-bit integer is exact and so is the remainder x - trunc(x).
std::int16_t toRaw(double millivolts) {
    double x = millivolts * kRawUnitsPerMillivolt;
    if (!(x == x)) return 0;
    if (x > 40000.0) x = 40000.0;
    if (x < -40000.0) x = -40000.0;
    int r = static_cast<int>(x);
    // The remainder is in (-1, 1); twice it truncates to 1 or -1 exactly when it is a half or more.
    r += static_cast<int>(2.0 * (x - static_cast<double>(r)));
    return static_cast<std::int16_t>(std::clamp(r, -32768, 32767));
}

// toRaw of every sample, four at a time on SSE2 (the same operations on vector registers: the
// 16-bit saturation of the pack is the clamp).
void toRaw(std::span<const float> millivolts, std::int16_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128d scale = _mm_set1_pd(kRawUnitsPerMillivolt), hi = _mm_set1_pd(40000.0), lo = _mm_set1_pd(-40000.0);
    auto two = [&](__m128d mv) {
        __m128d x = _mm_mul_pd(mv, scale);
        x = _mm_and_pd(x, _mm_cmpord_pd(x, x));  // NaN is 0
        x = _mm_max_pd(_mm_min_pd(x, hi), lo);
        const __m128i r = _mm_cvttpd_epi32(x);
        const __m128d rest = _mm_sub_pd(x, _mm_cvtepi32_pd(r));
        return _mm_add_epi32(r, _mm_cvttpd_epi32(_mm_add_pd(rest, rest)));
    };
    for (; i + 4 <= millivolts.size(); i += 4) {
        const __m128 f = _mm_loadu_ps(millivolts.data() + i);
        const __m128i r = _mm_unpacklo_epi64(two(_mm_cvtps_pd(f)), two(_mm_cvtps_pd(_mm_movehl_ps(f, f))));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(r, r));
    }
#endif
    for (; i < millivolts.size(); ++i) out[i] = toRaw(static_cast<double>(millivolts[i]));
}

void toRaw(std::span<const double> millivolts, std::int16_t* out) {
    for (std::size_t i = 0; i < millivolts.size(); ++i) out[i] = toRaw(millivolts[i]);
}
}  // namespace

std::vector<std::int16_t> millivoltsToRaw(std::span<const double> millivolts) {
    std::vector<std::int16_t> out(millivolts.size());
    toRaw(millivolts, out.data());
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
    millivoltsPerUnit(header, signal);
}

double millivoltsPerUnit(const WfdbHeader& header, std::size_t s) {
    if (s >= header.signals.size())
        throw WfdbError(header.recordName + ": no signal " + std::to_string(s) + " (the record has " +
                        std::to_string(header.signals.size()) + ")");
    const std::string& u = header.signals[s].units;
    if (u == "mV") return 1.0;
    if (u == "uV" || u == "\xC2\xB5V") return 1e-3;
    if (u == "V") return 1e3;
    throw WfdbError(header.recordName + ": signal " + std::to_string(s) + " is in \"" + u + "\", not a voltage");
}

namespace {

// The lead from `reader` through the resampler in samples of type T (float: see ResampleFormat),
// to raw units for `sink`.
template <typename T>
void streamLead(WfdbSignalReader& reader, std::size_t signal, double scale,
                const std::function<void(std::span<const std::int16_t> raw)>& sink, EcgStreamInfo& info,
                ResamplerKind kind) {
    const WfdbHeader& h = reader.header();
    const WfdbSignalInfo& sig = h.signals[signal];
    const bool is212 = sig.format == 212;
    StreamResampler resampler(h.samplingFrequency, kDeviceEcgRate,
                              std::is_same_v<T, float> ? ResampleFormat::Float32 : ResampleFormat::Float64, kind);
    const std::size_t n = reader.signalCount();
    // Pieces of at most 8192 frames and 64 Ki values: every buffer stays well below the size that
    // malloc maps afresh from the kernel, so record after record reuses the same heap memory (no
    // page faults per record). The buffers live through the whole record: nothing per piece.
    const std::size_t piece = std::clamp<std::size_t>((std::size_t{1} << 16) / n, 1, 8192);
    // A 212 lead in single precision is decoded straight into its millivolts.
    const bool direct = is212 && std::is_same_v<T, float>;
    std::vector<int> values(direct ? 0 : piece);
    std::vector<T> mv(piece), at200;
    at200.reserve(static_cast<std::size_t>(static_cast<double>(piece) * kDeviceEcgRate / h.samplingFrequency) + 4096);
    std::vector<std::int16_t> raw;
    raw.reserve(at200.capacity());
    auto deliver = [&] {
        raw.resize(at200.size());
        toRaw(at200, raw.data());
        info.length += raw.size();
        if (!raw.empty()) sink(raw);
        at200.clear();
    };
    // The same arithmetic as WfdbRecord::physical and millivolts(), so both paths agree.
    const double baseline = sig.baseline, gain = sig.gain;
    const int missingValue = is212 ? -2048 : -32768;
    auto millivolts = [&](int v) {
        return static_cast<T>((v == missingValue ? 0.0 : (static_cast<double>(v) - baseline) / gain) * scale);
    };
    // A 12-bit sample has 4096 values: each is converted once, not once per sample.
    std::vector<T> table212;
    if (is212) {
        table212.resize(4096);
        for (int v = -2048; v < 2048; ++v) table212[static_cast<std::size_t>(v + 2048)] = millivolts(v);
    }
    for (;;) {
        std::size_t got = 0;
        if constexpr (std::is_same_v<T, float>) {
            if (direct) got = reader.readSignal(signal, mv, table212);
        }
        if (!direct) {
            got = reader.readSignal(signal, values);
            if (is212)
                for (std::size_t t = 0; t < got; ++t) mv[t] = table212[static_cast<std::size_t>(values[t] + 2048)];
            else
                for (std::size_t t = 0; t < got; ++t) mv[t] = millivolts(values[t]);
        }
        if (got == 0) break;
        resampler.process(std::span<const T>(mv.data(), got), at200);
        deliver();
    }
    resampler.finish(at200);
    deliver();
}

}  // namespace

Result<EcgStreamInfo> streamEcg(const std::filesystem::path& record, std::size_t signal,
                                const std::function<void(std::span<const std::int16_t> raw)>& sink,
                                ResamplerKind resampler) {
    return catchWfdb([&] { return streamLeadOf(record, signal, sink, resampler); });
}

EcgStreamInfo streamLeadOf(const std::filesystem::path& record, std::size_t signal,
                           const std::function<void(std::span<const std::int16_t> raw)>& sink,
                           ResamplerKind resampler) {
    WfdbSignalReader reader(record);
    const WfdbHeader& h = reader.header();
    checkImportable(h, signal);
    const double scale = millivoltsPerUnit(h, signal);

    EcgStreamInfo info;
    info.sourceRate = h.samplingFrequency;
    info.sourceLength = reader.length();
    // Resampled, the samples go through the resampler in single precision: both kinds compute in
    // single precision, so the output is exactly that of double samples (see ResampleFormat). A
    // record already at 200 Hz is not resampled: its millivolts go to raw units in double.
    if (h.samplingFrequency == kDeviceEcgRate)
        streamLead<double>(reader, signal, scale, sink, info, resampler);
    else
        streamLead<float>(reader, signal, scale, sink, info, resampler);
    return info;
}

ImportedEcg importEcg(const WfdbRecord& record, std::size_t signal, ResamplerKind resampler) {
    checkImportable(record.header, signal);
    ImportedEcg r;
    r.sourceRate = record.header.samplingFrequency;
    r.sourceLength = record.length();
    const auto mv = record.millivolts(signal);
    const auto at200 = resample(mv, r.sourceRate, kDeviceEcgRate, resampler);
    r.raw = millivoltsToRaw(at200);
    r.converter = rawToConverter(r.raw);
    return r;
}

Result<ImportedEcg> importEcg(const std::filesystem::path& record, std::size_t signal, ResamplerKind resampler) {
    ImportedEcg r;
    const auto streamed = streamEcg(
        record, signal, [&](std::span<const std::int16_t> raw) { r.raw.insert(r.raw.end(), raw.begin(), raw.end()); },
        resampler);
    if (!streamed.ok()) return streamed.status();
    const EcgStreamInfo& info = *streamed;
    r.sourceRate = info.sourceRate;
    r.sourceLength = static_cast<std::size_t>(info.sourceLength);
    r.converter = rawToConverter(r.raw);
    return r;
}

FrameStream::FrameStream(std::uint8_t battery) { encoder_.setBattery(battery); }

void FrameStream::pushOne(std::int16_t v, std::vector<Frame>& out) {
    encoder_.pushEcg(v);
    if (count_ % 4 == 3) encoder_.pushMotion(MotionWords{});  // 50 Hz beside 200 Hz
    ++count_;
    if (count_ % kEcgPerFrame == 0) {
        auto f = encoder_.takeFrames();
        out.insert(out.end(), f.begin(), f.end());
    }
}

void FrameStream::push(std::span<const std::int16_t> raw, std::vector<Frame>& out) {
    for (auto v : raw) pushOne(v, out);
}

void FrameStream::finish(std::vector<Frame>& out) {
    while (count_ % kEcgPerFrame != 0) pushOne(0, out);
    auto f = encoder_.takeFrames();
    out.insert(out.end(), f.begin(), f.end());
}

std::vector<Frame> encodeFrames(std::span<const std::int16_t> raw, std::uint8_t battery) {
    FrameStream stream(battery);
    std::vector<Frame> frames;
    frames.reserve(raw.size() / kEcgPerFrame + 1);
    stream.push(raw, frames);
    stream.finish(frames);
    return frames;
}

}  // namespace zq::interop
