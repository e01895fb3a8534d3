#pragma once
// The engine's own atrial-fibrillation analysis (DataProcessing::atrialFibrillation), fed once
// per sample with the beats the engine detected, as the analysis expects. It runs on an engine
// object of its own, after the engine: the engine's results cannot change.
//
// The analysis reports a fresh detection (state 10..19) and an end (state 3); an episode runs
// from the sample of the first to the sample of the second (or to the end of the stream).
#include <cstdint>
#include <span>
#include <vector>

#include "zqecg/clinical/AfEpisodes.h"

namespace zq::clinical {

struct EngineBeatMark {
    std::int64_t index = 0;  // 0-based sample (200 Hz) in which the beat ended
    int beatClass = 1;       // the engine's class 1..5
};

// Episodes in samples of the engine's 200 Hz stream of `length` samples.
std::vector<Episode> engineAfEpisodes(std::span<const EngineBeatMark> beats, std::int64_t length);

}  // namespace zq::clinical
