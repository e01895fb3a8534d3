// Arbitrary bytes as a record file through the record-file reader: every byte is either in a
// returned frame or in a reported stretch, each exactly once, and frames come in file order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zqecg/storage/RecordFileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    zq::RecordFileReader reader([&](std::uint8_t* buf, std::size_t n) {
        // Hand the bytes out in small, uneven pieces.
        const std::size_t k = std::min({n, size - at, std::size_t{1} + at % 97});
        std::memcpy(buf, data + at, k);
        at += k;
        return k;
    });
    zq::DeviceFrame frame;
    std::uint64_t covered = 0, lastEnd = 0;
    try {
        while (reader.next(frame)) {
            const std::uint64_t off = reader.frameOffset();
            if (off < lastEnd || off + 64 > size || std::memcmp(frame.data(), data + off, 64) != 0) std::abort();
            lastEnd = off + 64;
            covered += 64;
        }
    } catch (const zq::NotARecordFile& e) {
        // Only for bytes of which not one frame came into step.
        if (covered != 0 || size == 0 || e.bytes() != size || reader.report().bytesRead != size) std::abort();
        return 0;
    }
    const zq::RecordReadReport& r = reader.report();
    if (r.bytesRead != size || covered + r.skippedBytes != size || r.frames * 64 != covered) std::abort();
    return 0;
}
