#pragma once
// ZqBleProcessor: turns the recorder's notification stream into processing blocks and
// results. processBleData is the entry point: it counts stream time, appends the notification
// to the record file while recording, reassembles device frames (keeping the last five back),
// tracks the lowest battery level, and cuts a 320-byte processing block every 5 or 6 frames,
// handing it to processData.
//
// Threading: a processor and the queues it uses belong to one thread (the kit's main queue);
// nothing here is locked.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "zqecg/pipeline/ByteQueue.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ZqBleQueues.h"

namespace zq {

class ZqBleProcessor {
public:
    // Called with every processing block before it is processed (for tools and views that
    // look at the blocks themselves).
    using BlockObserver = std::function<void(const ProcessingBlock& block)>;

    // queues: the manager-owned frame and motion queues (they outlive the processor).
    explicit ZqBleProcessor(std::shared_ptr<ZqBleQueues> queues = ZqBleQueues::shared());
    ZqBleProcessor(const ZqBleProcessor&) = delete;
    ZqBleProcessor& operator=(const ZqBleProcessor&) = delete;
    ~ZqBleProcessor();

    // One notification of the recorder's data characteristic, whatever its length.
    void processBleData(std::span<const std::uint8_t> notification);
    // An absent notification: only advances the stream time.
    void processBleData(std::nullptr_t);

    // The block pipeline: every block of the list (zero or one from the decoder) in order.
    void processData(std::span<const ProcessingBlock> blocks);

    // Removes up to length bytes from the front of source and returns them in order; a length
    // of 0 or less returns nothing and leaves the source unchanged.
    static std::vector<std::uint8_t> getDataWithLength(int length, ByteQueue& source);

    void setBlockObserver(BlockObserver observer) { blockObserver_ = std::move(observer); }
    void setRecordSink(std::shared_ptr<RecordDataSink> sink) { recordSink_ = std::move(sink); }
    // With analysis off, processData only shows blocks to the observer (decoding alone).
    void setAnalysisEnabled(bool enabled) { analysisEnabled_ = enabled; }
    bool analysisEnabled() const { return analysisEnabled_; }

    // Decoder state.
    int currentBattery() const { return currentBattery_; }
    void setCurrentBattery(int v) { currentBattery_ = v; }
    float totalTime() const { return totalTime_; }
    void setTotalTime(float v) { totalTime_ = v; }
    bool isRecording() const { return isRecording_; }
    void setIsRecording(bool v) { isRecording_ = v; }
    int heartRate() const { return heartRate_; }
    void setHeartRate(int v) { heartRate_ = v; }
    const ByteQueue& ecgData() const { return ecgData_; }
    ZqBleQueues& queues() { return *queues_; }

private:
    void takeFrame();

    std::shared_ptr<ZqBleQueues> queues_;
    std::shared_ptr<RecordDataSink> recordSink_;
    BlockObserver blockObserver_;
    bool analysisEnabled_ = true;

    ByteQueue ecgData_;
    int currentBattery_ = 0;
    float totalTime_ = 0;
    bool isRecording_ = false;
    int heartRate_ = 0;
};

}  // namespace zq
