#pragma once
// Beat-by-beat evaluation of the ECG engine against reference annotations, the way the standard
// EC57 comparison scores it:
//
// - Reference beats are the beat annotations. A ventricular flutter/fibrillation episode runs from
//   a VFON annotation ([) to the next VFOFF (]), or to the end of the record when none follows:
//   reference beats inside it are not scored, and detections from its VFON through its VFOFF are
//   neither matched nor counted as false positives.
// - Both streams are walked in time order. The earlier of the current reference beat and the
//   current detection is paired with the other when the two lie within the match window and the
//   next annotation of the earlier one's own stream is not closer to the other; otherwise the
//   earlier one is unpaired (a missed beat or a false detection). Each step moves on at least
//   one stream, so pairing takes linear time.
// - Beats in the first minutes (5 by default) are not scored: a pair counts when its reference
//   beat is scored, an unpaired detection when it is.
//
// Besides QRS detection the pairs are scored by class: reference codes and detection codes are
// mapped to the AAMI classes N, S, V, F, Q, and the class figures (VEB and SVEB sensitivity,
// positive predictivity, VEB false positive rate) come from the class matrix.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/interop/wfdb/Resampler.h"
#include "zqecg/interop/wfdb/WfdbAnnotations.h"

namespace zq::interop {

// One sample of the engine's stream in which a beat ended (EcgEngineOutput[1] > 0).
struct EngineBeat {
    std::int64_t index = 0;  // 0-based sample index (200 Hz) in which the beat ended
    EcgEngineOutput out{};
    // Where the engine places the R wave: index minus the reported detection delay.
    std::int64_t rPosition() const { return index - out[kOutDetectionDelay]; }
};

// Runs converter values through a fresh zqyl (zqyl::ecgProcessing in blocks of 64, a last
// shorter block as it is) and returns every sample in which a beat ended. Replaces the
// process-wide engines.
std::vector<EngineBeat> runEcgEngine(std::span<const int> converter);

// AAMI beat classes, and the index the class matrix uses for "no beat on this side".
enum AamiClass : int { kClassN = 0, kClassS = 1, kClassV = 2, kClassF = 3, kClassQ = 4, kUnpaired = 5 };

// Where escape beats count: nodal (j), atrial (e) and supraventricular (n) escape beats are S for
// the standard comparison (EC57, as WFDB's bxb counts SVEB) and N for the classification
// literature (de Chazal et al. 2004 and the work after it).
enum class ClassMapping { Standard, Aami };

// AAMI class of a beat annotation code, or nullopt for a code that is not a beat. Aami: N: N L R e
// j n B; S: A a J S; V: V E r; F: F; Q: / f Q ?. Standard: the same with e, j and n in S.
std::optional<AamiClass> aamiClass(int code, ClassMapping mapping = ClassMapping::Aami);

// The MIT code the kit writes for an engine beat class: 2 (wide or differently shaped premature
// beat) is V, 3 (early beat of normal shape) is A, every other class is N.
int annotationCodeForBeatClass(int engineClass);

struct ScoredBeat {
    std::int64_t time = 0;  // sample number
    AamiClass cls = kClassN;
};

struct MatchCounts {
    int tp = 0, fn = 0, fp = 0;
    // [reference class or kUnpaired][detection class or kUnpaired]: Xy in EC57's notation, with
    // o (kUnpaired) for a beat that has no partner. The [kUnpaired][kUnpaired] cell stays 0.
    std::array<std::array<int, 6>, 6> classes{};

    MatchCounts& operator+=(const MatchCounts& o);
};

// Pairs reference beats and detections (each sorted by time) as described above; only beats at
// or after `start` are counted.
MatchCounts matchBeats(std::span<const ScoredBeat> reference, std::span<const ScoredBeat> detected,
                       std::int64_t window, std::int64_t start);
// The same for beats of class N on both sides.
MatchCounts matchBeats(std::span<const std::int64_t> reference, std::span<const std::int64_t> detected,
                       std::int64_t window, std::int64_t start);

// Ventricular flutter/fibrillation episodes [from, to] of reference annotations (in file order);
// one still open at the end runs to INT64_MAX.
std::vector<std::pair<std::int64_t, std::int64_t>> flutterEpisodes(std::span<const WfdbAnnotation> reference);

// Scores detections against reference annotations with the flutter rules: beats are taken
// from annotations, episodes excluded on both sides, then matchBeats.
MatchCounts scoreAnnotations(std::span<const WfdbAnnotation> reference, std::span<const WfdbAnnotation> detected,
                             std::int64_t window, std::int64_t start,
                             ClassMapping mapping = ClassMapping::Standard);

// One pass over reference annotations in time order: each call gives the next, false at the end.
using AnnotationPass = std::function<bool(WfdbAnnotation&)>;
// The same scoring with the reference streamed: openPass() starts a pass from the first
// annotation (two passes are made, side by side), so memory does not grow with the reference.
MatchCounts scoreAnnotationStream(const std::function<AnnotationPass()>& openPass,
                                  std::span<const WfdbAnnotation> detected, std::int64_t window, std::int64_t start,
                                  ClassMapping mapping = ClassMapping::Standard);
// A pass over record.annotator, read a piece at a time; throws WfdbError for an annotation
// earlier than the one before it (the scoring walks the reference in time order).
AnnotationPass annotationFilePass(const std::filesystem::path& record, const std::string& annotator);

// Percentages; nullopt when the denominator is 0 (the figure is undefined for the record).
std::optional<double> sensitivityOf(const MatchCounts& c);
std::optional<double> positivePredictivityOf(const MatchCounts& c);
std::optional<double> vebSensitivity(const MatchCounts& c);
std::optional<double> vebPositivePredictivity(const MatchCounts& c);
// FP_V / (TN_V + FP_V): FP_V = Nv + Sv, TN_V = the N and S reference beats paired with a
// detection not labelled v (Nn + Ns + Nf + Nq + Sn + Ss + Sf + Sq).
std::optional<double> vebFalsePositiveRate(const MatchCounts& c);
std::optional<double> svebSensitivity(const MatchCounts& c);
std::optional<double> svebPositivePredictivity(const MatchCounts& c);

inline double sensitivity(const MatchCounts& c) { return sensitivityOf(c).value_or(0.0); }
inline double positivePredictivity(const MatchCounts& c) { return positivePredictivityOf(c).value_or(0.0); }

struct EvaluationOptions {
    std::size_t signal = 0;
    double skipSeconds = 300.0;    // at least 0 and shorter than the record
    double windowSeconds = 0.150;  // more than 0, at most 1
    std::string annotator = "atr";
    ResamplerKind resampler = ResamplerKind::Ecg;  // to the recorder's 200 Hz
    ClassMapping classes = ClassMapping::Standard;  // how reference codes map to classes
};

// Throws std::invalid_argument naming the field when window or skip is out of range (NaN,
// infinite, window outside (0, 1] s, skip negative or not shorter than recordSeconds).
void checkEvaluationOptions(const EvaluationOptions& options, double recordSeconds);

struct RecordEvaluation {
    std::string name;
    MatchCounts counts;
    double sourceRate = 0;
    std::vector<WfdbAnnotation> detections;  // R positions in the record's samples, with their MIT code
    // Mean absolute difference, bpm, between the engine's heart rate at each scored beat and
    // 60 / (mean of the last 8 reference RR intervals) at that time.
    double heartRateErrorSum = 0;
    int heartRateCount = 0;
    double heartRateError() const { return heartRateCount ? heartRateErrorSum / heartRateCount : 0.0; }
};

// Reads the record and its reference annotations (both streamed: memory follows the record's
// beats, not the annotation file's length), runs the engine on one lead, and scores it. The
// Status of the failure for a record or annotation file that cannot be read or is bad
// (see wfdbStatus), or options out of range (InvalidArgument, as checkEvaluationOptions words it).
Result<RecordEvaluation> evaluateRecord(const std::filesystem::path& record, const EvaluationOptions& options = {});

}  // namespace zq::interop
