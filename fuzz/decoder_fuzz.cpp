// Arbitrary notification sequences through the frame decoder and block unpacking. The input
// is cut into notifications by a leading length byte each, so lengths 0..255 (including 45
// and 64) and any contents occur.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zqecg/pipeline/BlockUnpack.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Odd lengths are logged once per processor, and every input makes a new one.
    static const bool quiet = (zq::setLogLevel(spdlog::level::err), true);
    (void)quiet;
    auto queues = std::make_shared<zq::ZqBleQueues>();
    zq::ZqBleProcessor processor(queues);
    processor.setAnalysisEnabled(false);
    int indexPos = 0;
    processor.setBlockObserver([&](const zq::ProcessingBlock& b) {
        zq::UnpackedBlock u;
        zq::unpackBlock(b, indexPos, u);
    });
    std::size_t off = 0;
    while (off < size) {
        std::size_t len = data[off++];
        if (len == 255) {
            processor.processBleData(nullptr);
            continue;
        }
        if (len > size - off) len = size - off;
        processor.processBleData(std::span<const std::uint8_t>(data + off, len));
        off += len;
        if (queues->dataBuffer.size() > 320 || processor.ecgData().size() > 128 + 24 ||
            queues->accData.size() > 192 + 36)
            __builtin_trap();
    }
    return 0;
}
