/*
 * Turns motion samples into activity figures by running two engines over the same blocks. A stream
 * is cut into slices of 16, each slice is encoded and unpacked again, and the resulting block goes
 * to both engines. Main works on every block, the analyser only on full batches, so a returned set
 * pairs the analyser's batch with Main's latest block. Waiting records, the index and the turn sum
 * carry over between calls.
 */
#include "zqecg/sim/MotionEngineFeed.h"

#include <array>
#include <memory>

namespace zq::sim {

MotionEngineFeed::MotionEngineFeed(Person person)
    : person_(person), analyser_(false, 20, 50, 0.0), main_(std::make_unique<Main>()) {
    analyser_.SetPersonInfo(person.height, person.weight);
    analyser_.Reset();
    if (person.age != 0) analyser_.SetAge(person.age);
}

std::optional<MotionBatchFigures> MotionEngineFeed::pushBlock(const UnpackedBlock& block) {
    // Main, as the facade calls it (the pipeline's values need no folding).
    main_->GetAccProcessing(block.accInput, 48, mainOut_, kMainHeight, kMainWeight, kMainAge);
    mainTurns_ += main_->GetgayProcessing(block.gyroX, block.gyroY, block.gyroZ, 16);
    waiting_.insert(waiting_.end(), block.records.begin(), block.records.end());
    // With 16 records per block the count goes 16, 32, 48, 64, so every fourth block runs a batch.
    if (waiting_.size() <= kBatchThreshold) return std::nullopt;

    batch_.fill(waiting_);
    analyser_.SetEquipInfo(1);
    batch_.calcMETs(analyser_);
    MotionBatchFigures f;
    // Must be read before waiting_ is cleared below.
    f.lastIndex = waiting_.back().indexPos;
    f.totalStep = analyser_.getTotalStep();
    f.stepFrequency = analyser_.getStepFrequency();
    f.speed = analyser_.getSpeed();
    f.motionState = analyser_.getMotionState();
    f.mets = analyser_.getMets();
    f.energy = analyser_.getEnergy();
    f.turns = MotionAnalyser::turnResultCount();
    f.mainLevel = static_cast<int>(mainOut_[0]);
    f.mainStepFrequency = static_cast<int>(mainOut_[1]);
    f.stepDistance = MotionAnalyser::getStepDistance();
    f.mainTurns = mainTurns_;
    waiting_.clear();
    return f;
}

std::optional<MotionBatchFigures> MotionEngineFeed::pushSamples(std::span<const MotionWords, 16> samples) {
    // A block as the decoder cuts it: 64 ECG words (zero here), then the 16 motion samples.
    std::array<std::uint8_t, kBlockBytes> bytes{};
    encodeMotionSamples(samples, bytes.data() + kBlockEcgBytes);
    UnpackedBlock block;
    unpackBlock(std::span<const std::uint8_t, kBlockBytes>(bytes), indexPos_, block);
    return pushBlock(block);
}

std::vector<MotionBatchFigures> MotionEngineFeed::run(std::span<const MotionWords> samples) {
    std::vector<MotionBatchFigures> out;
    // A stream of 500 samples gives 31 blocks and 7 batches; 4 samples are dropped, and the last
    // 48 records stay waiting for a later call.
    for (std::size_t i = 0; i + 16 <= samples.size(); i += 16) {
        if (auto f = pushSamples(std::span<const MotionWords, 16>(samples.data() + i, 16))) out.push_back(*f);
    }
    return out;
}

}  // namespace zq::sim
