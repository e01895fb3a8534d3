#pragma once
// Drives the motion engines with a stream of motion samples exactly as the block pipeline does:
// blocks of 16 samples unpacked by the pipeline's own unpacking (engine axes with X and Y
// exchanged, records with the device's axes, indexes from 0); Main gets every block's 48
// acceleration values (and its gyroscope arrays); the MET analyser gets the collected records as
// one batch whenever more than 50 are waiting (64 per batch), configured in the adaptor's order.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zqecg/motion/Main.h"
#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/pipeline/BlockUnpack.h"
#include "zqecg/pipeline/MetBatchArrays.h"
#include "zqecg/profile/DefaultProfile.h"
#include "zqecg/pipeline/FrameEncoder.h"

namespace zq::sim {

// What the engines decided after one MET batch.
struct MotionBatchFigures {
    int lastIndex = 0;
    int totalStep = 0;
    double stepFrequency = 0;  // steps per second
    double speed = 0;          // m/s
    int motionState = 0;
    double mets = 0;
    double energy = 0;
    int turns = 0;
    int mainLevel = 0;          // Main's activity level (out[0])
    int mainStepFrequency = 0;  // Main's step frequency, steps per minute (out[1])
    double stepDistance = 0;    // step length in use
    int mainTurns = 0;          // turn flags from Main's gyroscope test so far
};

class MotionEngineFeed {
public:
    struct Person {
        int height = kDefaultBodyProfile.height;
        int weight = kDefaultBodyProfile.weight;
        int age = kDefaultBodyProfile.age;
    };
    // The facade's fixed person values for Main.
    static constexpr int kMainHeight = 175, kMainWeight = 60, kMainAge = 60;
    static constexpr int kBatchThreshold = 50;  // a batch runs once more than this are waiting

    // Creates the analyser (false, 20, 50, 0), then SetPersonInfo, Reset, SetAge (skipped for 0).
    explicit MotionEngineFeed(Person person);
    MotionEngineFeed() : MotionEngineFeed(Person{}) {}

    // One unpacked block; returns the figures when it completed a MET batch.
    std::optional<MotionBatchFigures> pushBlock(const UnpackedBlock& block);
    // Sixteen simulated samples, packed into a block and unpacked as the pipeline does.
    std::optional<MotionBatchFigures> pushSamples(std::span<const MotionWords, 16> samples);
    // A whole stream (a trailing partial block is dropped, as the decoder would hold it back).
    std::vector<MotionBatchFigures> run(std::span<const MotionWords> samples);

    Main& main() { return *main_; }
    MotionAnalyser& analyser() { return analyser_; }
    const double* mainOutputs() const { return mainOut_; }
    int mainTurns() const { return mainTurns_; }

private:
    Person person_;
    MotionAnalyser analyser_;
    std::unique_ptr<Main> main_;
    double mainOut_[6] = {-1, 0, 0, 0, 0, 0};
    int mainTurns_ = 0;
    int indexPos_ = 0;
    std::vector<ZQMotionAnalyserAccGryData> waiting_;
    MetBatchArrays batch_;
};

}  // namespace zq::sim
