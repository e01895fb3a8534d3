#pragma once
// The two byte queues that outlive a processor: the frame buffer (`dataBuffer`) and the
// motion byte queue (`accData`). The Bluetooth manager owns them; leftover bytes survive a
// disconnection and a new processor. Until a manager exists, any owner will do: a processor
// fed by its host gets queues of its own.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "zqecg/pipeline/ByteQueue.h"

namespace zq {

struct ZqBleQueues {
    ByteQueue dataBuffer;  // notification bytes not yet split into frames
    ByteQueue accData;     // motion bytes not yet cut into a block

};

// Where the decoder appends raw notifications while a recording runs (the record file; the
// storage module's ZqFileManager is the real one).
class RecordDataSink {
public:
    virtual ~RecordDataSink() = default;
    // Appends one notification, as received.
    virtual void writeData(std::span<const std::uint8_t> bytes) = 0;
    // The record name of the current or last recording (stored in the last-record summary).
    virtual std::string fileName() { return {}; }
    // Ends the current record: hands the file on for upload and closes it.
    virtual void endRecord() {}
};

}  // namespace zq
