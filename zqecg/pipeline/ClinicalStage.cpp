/*
 * Feeds each block's samples, then the beats the engine marked in it, to one analyzer, whose
 * callbacks queue the beats and seconds for the processor and add them to the running summary.
 */
#include "zqecg/pipeline/ClinicalStage.h"

namespace zq {

ClinicalStage::ClinicalStage()
    : analyzer_(
          [this](const clinical::ClinicalBeat& b) {
              beats_.push_back(b);
              summary_.add(b);
          },
          [this](const clinical::SecondQuality& q) {
              seconds_.push_back(q);
              summary_.add(q);
          }) {}

void ClinicalStage::block(std::span<const int> converter, const EcgEngineOutput* perSample) {
    if (finished_) return;
    analyzer_.push(converter);
    // A positive RR interval marks a detection, reported late by its delay: with offset_ 640, i 10
    // and a delay of 50 the beat lies at sample 600.
    for (std::size_t i = 0; i < converter.size(); ++i)
        if (perSample[i][kOutRRInterval] > 0)
            analyzer_.addDetection({offset_ + static_cast<std::int64_t>(i) - perSample[i][kOutDetectionDelay],
                                    perSample[i][kOutQrsWidth], perSample[i][kOutBeatClass]});
    offset_ += static_cast<std::int64_t>(converter.size());
}

void ClinicalStage::finish() {
    if (finished_) return;
    finished_ = true;
    // The analyzer goes first, so that what it still holds reaches the summary before that is
    // closed.
    analyzer_.finish();
    summary_.finish();
}

std::vector<clinical::ClinicalBeat> ClinicalStage::takeBeats() {
    std::vector<clinical::ClinicalBeat> out;
    out.swap(beats_);
    return out;
}

std::vector<clinical::SecondQuality> ClinicalStage::takeSeconds() {
    std::vector<clinical::SecondQuality> out;
    out.swap(seconds_);
    return out;
}

}  // namespace zq
