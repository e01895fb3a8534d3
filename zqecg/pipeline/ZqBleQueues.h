#pragma once
// The two byte queues that outlive a processor: the frame buffer (`dataBuffer`) and the
// motion byte queue (`accData`). The Bluetooth manager owns them; leftover bytes survive a
// disconnection and a new processor. Until a manager exists, any owner will do; shared()
// is the process-wide stand-alone one.
#include <memory>

#include "zqecg/pipeline/ByteQueue.h"

namespace zq {

struct ZqBleQueues {
    ByteQueue dataBuffer;  // notification bytes not yet split into frames
    ByteQueue accData;     // motion bytes not yet cut into a block

    static std::shared_ptr<ZqBleQueues> shared() {
        static auto instance = std::make_shared<ZqBleQueues>();
        return instance;
    }
};

// Where the decoder appends raw notifications while a recording runs (the record file).
class RecordDataSink {
public:
    virtual ~RecordDataSink() = default;
    virtual void writeData(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace zq
