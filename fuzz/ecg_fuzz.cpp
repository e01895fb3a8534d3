// Fuzzes the ECG engine: arbitrary sample streams (16- or 32-bit, saturated, flat, noisy or far
// out of range) through DataProcessing::ecgProcessing with any motion level, and through the
// filter chain. Nothing may crash, read or write outside an array, or overflow undefinedly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/pipeline/zqyl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const int repeat = 1 + (data[1] & 0x07);  // longer streams from short inputs
    data += 2;
    size -= 2;

    std::vector<int> samples;
    if (mode & 0x04) {
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
            std::int32_t v;
            std::memcpy(&v, data + i, 4);
            samples.push_back(v);
        }
    } else {
        for (std::size_t i = 0; i + 2 <= size; i += 2) {
            std::int16_t v;
            std::memcpy(&v, data + i, 2);
            samples.push_back(2048 + v / 8);  // mostly around the converter scale
        }
    }
    if (samples.empty()) return 0;

    static const int kMotion[4] = {-1, 1, 2, 3};
    auto engine = std::make_unique<zq::DataProcessing>();
    engine->getmotiontype(kMotion[mode & 0x03]);
    zq::EcgEngineOutput out{};
    for (int r = 0; r < repeat; ++r)
        for (int s : samples) {
            engine->ecgProcessing(s, out);
            if (out[zq::kOutRRInterval] > 0) engine->atrialFibrillation(0, 1, out[zq::kOutBeatClass]);
            else engine->atrialFibrillation(0, 0, 0);
        }

    if (mode & 0x08) {
        engine->setecgHZ((mode & 0x10) ? 500 : ((mode & 0x20) ? 250 : 200));
        int base[2];
        for (int s : samples) {
            engine->lowfilter(s);
            engine->IIR_HP_Filter(s);
            engine->IIR_Bandstop(s);
            engine->highfilter(s);
            engine->IIR_soomth(s);
            engine->DNFilter(s);
            engine->deleteline(s);
            engine->BaselineProcessing(s, base);
            engine->BaselineProcessing500HZ(s, base);
        }
        const int n = static_cast<int>(samples.size());
        engine->noise(samples.data(), n);
        engine->deletenoise(samples.data(), n);
        engine->AFstart(samples.data(), n);
        engine->AFend(samples.data(), n);
        engine->F_waveCalculation(samples.data(), n, nullptr, 0);
        const int m = 1 + (mode >> 6) * 37;
        std::vector<int> dst(static_cast<std::size_t>(m));
        engine->interAlgorithm(samples.data(), n, dst.data(), m);
    }

    if (mode & 0x40) {
        // The facade path in blocks of 64.
        zq::zqyl facade;
        int result[3] = {0, 0, 0};
        for (std::size_t off = 0; off < samples.size(); off += 64) {
            const auto n = static_cast<int>(std::min<std::size_t>(64, samples.size() - off));
            facade.ecgProcessing(samples.data() + off, n, result);
        }
    }
    return 0;
}
