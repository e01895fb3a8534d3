#pragma once
// The features the beat model sees for each detection: timing against the wearer's own rhythm,
// shape against the wearer's own dominant beat (a template learnt without labels from the
// wearer's beats), the neighbouring detections, the quality of the beat's second and the
// engine's own view of the beat. Every shape figure is taken relative to the template, so the
// model does not depend on a lead's gain.
#include <array>

namespace zq::clinical {

enum BeatFeature : int {
    kPreRRLocal, kPostRRLocal, kPreRRLong, kPostRRLong, kPreOverPost, kPreRRSeconds, kPostRRSeconds,
    kLocalOverLong, kPreviousPreRRLocal,
    kCorrelation, kWideCorrelation, kPeakToPeak,
    kWidthRatio, kSlopeRatio, kRmsDifference,
    kTWave, kTWaveDifference, kPreviousCorrelation,
    kOverPrevious, kOverNext, kNearestNeighbour, kDetectorDistance,
    kBSqi, kKSqi, kPSqi, kBasSqi,
    kEngineClass, kTemplateBeats, kPolarity, kSecondCorrelation,
    kNeighbourCorrelation, kNeighbourSlope, kIrregularity, kLongIrregularity, kPWave, kPWaveCorrelation,
    kClusterCorrelation, kClusterShare, kClusterDominance, kClusterPrematurity, kClusterWidth,
    kFeatureCount
};

// The beat model (beat or artefact, and a first class) sees the features before the clusters';
// the class model sees them all (see ClinicalAnalyzer).
inline constexpr int kBeatModelFeatureCount = kClusterCorrelation;

using BeatFeatures = std::array<float, kFeatureCount>;

// Short names for the README and the training report, in enum order.
const char* beatFeatureName(int feature);

}  // namespace zq::clinical
