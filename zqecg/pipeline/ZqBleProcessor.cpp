#include "zqecg/pipeline/ZqBleProcessor.h"

namespace zq {
namespace {

constexpr std::size_t kIgnoredNotificationBytes = 45;  // recorders send these now and then
constexpr std::size_t kFrameBufferLimit = 959;          // more than this buffered: drop
constexpr std::size_t kFramesKeptBack = 320;            // the last five frames stay buffered

}  // namespace

ZqBleProcessor::ZqBleProcessor(std::shared_ptr<ZqBleQueues> queues) : queues_(std::move(queues)) {
    if (!queues_) queues_ = ZqBleQueues::shared();
}

ZqBleProcessor::~ZqBleProcessor() = default;

void ZqBleProcessor::processBleData(std::nullptr_t) {
    totalTime_ = totalTime_ + 0.04f;  // single precision, as the record gate expects
}

void ZqBleProcessor::processBleData(std::span<const std::uint8_t> n) {
    totalTime_ = totalTime_ + 0.04f;

    // The record file gets every notification once 5 s have passed or a heart rate exists,
    // before and regardless of the length checks below.
    if ((totalTime_ > 5.0f || heartRate_ > 0) && isRecording_ && recordSink_) recordSink_->writeData(n);

    ByteQueue& dataBuffer = queues_->dataBuffer;
    if (n.size() == kIgnoredNotificationBytes || dataBuffer.size() > kFrameBufferLimit) return;

    dataBuffer.append(n);
    while (dataBuffer.size() > kFramesKeptBack) takeFrame();
}

void ZqBleProcessor::takeFrame() {
    ByteQueue& dataBuffer = queues_->dataBuffer;
    ByteQueue& accData = queues_->accData;

    int b = dataBuffer.front();
    if (currentBattery_ > b || currentBattery_ == 0) currentBattery_ = b;

    dataBuffer.drop(kFrameHeaderBytes);
    dataBuffer.moveTo(ecgData_, kFrameEcgBytes);
    dataBuffer.moveTo(accData, kFrameMotionBytes);

    // Zero or one block per frame taken; processData is called either way.
    ProcessingBlock block;
    std::size_t count = 0;
    if (accData.size() >= kBlockMotionBytes + 1 && ecgData_.size() >= kBlockEcgBytes + 1) {
        ecgData_.take(kBlockEcgBytes, block.data());
        accData.take(kBlockMotionBytes, block.data() + kBlockEcgBytes);
        count = 1;
    }
    processData(std::span<const ProcessingBlock>(&block, count));
}

void ZqBleProcessor::processData(std::span<const ProcessingBlock> blocks) {
    for (const ProcessingBlock& block : blocks) {
        if (blockObserver_) blockObserver_(block);
    }
}

std::vector<std::uint8_t> ZqBleProcessor::getDataWithLength(int length, ByteQueue& source) {
    if (length <= 0) return {};
    std::vector<std::uint8_t> out(std::min<std::size_t>(static_cast<std::size_t>(length), source.size()));
    source.take(out.size(), out.data());
    return out;
}

}  // namespace zq
