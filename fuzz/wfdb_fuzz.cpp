// Fuzzes the WFDB reader: the input is header text, a zero byte, then signal-file bytes (also
// read as an annotation file). Malformed input must end in WfdbError, never in a crash, an
// out-of-range access or an allocation the data cannot back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "zqecg/interop/wfdb/WfdbAnnotations.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zq::interop;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t headerSize = zero ? static_cast<std::size_t>(zero - data) : size;
    const std::string_view text(reinterpret_cast<const char*>(data), headerSize);
    const std::span<const std::uint8_t> body =
        zero ? std::span<const std::uint8_t>(zero + 1, size - headerSize - 1) : std::span<const std::uint8_t>();

    try {
        const WfdbHeader h = parseWfdbHeader(text, "fuzz.hea");
        std::size_t count = 1;
        while (count < h.signals.size() && h.signals[count].fileName == h.signals[0].fileName) ++count;
        WfdbRecord rec;
        rec.header = h;
        auto group = decodeWfdbSignals(h, 0, count, body, "fuzz.dat");
        rec.samples.resize(h.signals.size());
        for (std::size_t s = 0; s < count; ++s) rec.samples[s] = std::move(group[s]);
        for (std::size_t s = 0; s < count; ++s) {
            try {
                const auto mv = rec.millivolts(s);
                (void)mv;
            } catch (const WfdbError&) {
            }
        }
    } catch (const WfdbError&) {
    }

    try {
        const auto anns = parseWfdbAnnotations(body, "fuzz.atr");
        const auto bytes = encodeWfdbAnnotations(anns);
        (void)bytes;
    } catch (const WfdbError&) {
    }
    return 0;
}
