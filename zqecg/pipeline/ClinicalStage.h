#pragma once
// ClinicalStage: the clinical layer (signal quality, false-beat guard, beat classes; see
// zqecg/clinical/) as the processor runs it beside the engine when asked. It is given each block's
// converter values and the engine's per-sample outputs after the engine ran, and collects the
// beats and seconds that came out, for the processor to hand to its observers outside the
// analysis. It never changes an engine result. Memory is fixed as long as the outputs are taken
// after each block.
#include <cstdint>
#include <span>
#include <vector>

#include "zqecg/clinical/BeatSummary.h"
#include "zqecg/clinical/ClinicalAnalyzer.h"
#include "zqecg/ecg/DataProcessing.h"

namespace zq {

class ClinicalStage {
public:
    ClinicalStage();
    ClinicalStage(const ClinicalStage&) = delete;
    ClinicalStage& operator=(const ClinicalStage&) = delete;

    // One block: its samples and the engine's record of each of them.
    void block(std::span<const int> converter, const EcgEngineOutput* perSample);

    // End of the stream: what the analyzer still holds comes out; later blocks are ignored.
    void finish();
    // What came out since the last call, in time order.
    std::vector<clinical::ClinicalBeat> takeBeats();
    std::vector<clinical::SecondQuality> takeSeconds();
    // Everything so far: beats by class, burden, couplets, runs, coverage.
    const clinical::BeatCounts& summary() const { return summary_.record(); }

private:
    std::vector<clinical::ClinicalBeat> beats_;
    std::vector<clinical::SecondQuality> seconds_;
    clinical::BeatSummary summary_;
    clinical::ClinicalAnalyzer analyzer_;
    std::int64_t offset_ = 0;
    bool finished_ = false;
};

}  // namespace zq
