#pragma once
// One detection as the clinical layer decides it (see ClinicalAnalyzer).
#include <cstdint>

#include "zqecg/clinical/BeatClass.h"
#include "zqecg/clinical/BeatFeatures.h"
#include "zqecg/clinical/SignalQuality.h"

namespace zq::clinical {

struct ClinicalBeat {
    std::int64_t r = 0;        // R peak on the lead, sample
    std::int64_t engineR = 0;  // the engine's position
    BeatClass cls = BeatClass::N;
    float confidence = 0;  // the model's probability of cls
    // The likeliest beat class and the model's probability of an artefact: what the guard goes
    // by when it takes a dropped detection back as a beat.
    BeatClass beatClass = BeatClass::N;
    float artefact = 0;
    QualityLevel quality = QualityLevel::Good;
    BeatFeatures features{};
};

}  // namespace zq::clinical
