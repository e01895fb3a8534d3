#pragma once
// ClinicalAnalyzer: the second look at a lead that the engine has already analysed. Fed the same
// 200 Hz converter values as the engine and the engine's detections, it gives
//
// - per second a signal quality (SignalQuality), and
// - per detection a ClinicalBeat: the R position refined to the lead's peak, the beat's class
//   (the AAMI classes N, S, V, F, Q) or Artefact where the false-beat guard drops it, the
//   quality of its second and the features the decision was made on.
//
// Both come out in time order about 7 s after the sample they describe (the quality windows look
// ahead 6 s, and a beat's class needs the next beat). The guard and the classifier are two
// trained models (BeatModel.inc, see train-classifier): the beat model decides beat or artefact,
// the class model the class of a kept beat; the wearer's dominant beat and the clusters of the
// wearer's beat shapes are learnt from the wearer's own beats without labels. Memory is fixed (rings of samples, seconds and pending
// detections), whatever the record's length. Nothing here changes the engine or its results.
// Not thread-safe; one analyzer per lead.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "zqecg/clinical/BeatClass.h"
#include "zqecg/clinical/BeatFeatures.h"
#include "zqecg/clinical/ClinicalBeat.h"
#include "zqecg/clinical/Filters.h"
#include "zqecg/clinical/RhythmGuard.h"
#include "zqecg/clinical/RrSeries.h"
#include "zqecg/clinical/SignalQuality.h"

namespace zq::clinical {


// One of the engine's detections.
struct EngineDetection {
    std::int64_t r = 0;  // sample of the R wave as the engine places it
    int width = 0;       // the engine's QRS width, samples
    int engineClass = 0;  // the engine's beat class, 1..5
};

struct TreesView;

struct ClinicalOptions {
    QualityThresholds quality;
    // The beat model (artefact or beat, on the features before the clusters') and the class
    // model (the class of a kept beat, on all features); both nullptr: the library's own. A model
    // given without a class model decides the classes alone.
    const TreesView* model = nullptr;
    const TreesView* classModel = nullptr;
    // A detection is dropped as an artefact when the model gives that at least this probability
    // (otherwise it takes the likeliest beat class).
    float artefactThreshold = 0.5f;
    // The same in a second of good quality (an artefact there is rarer; a wave or an aberrant
    // beat is what the model mostly doubts).
    float artefactThresholdGood = 0.7f;
    // No beat is called S while the rhythm of the last beats is irregular as in atrial
    // fibrillation (rrIrregularity of the last kRhythm accepted beats above this; 0: off): there
    // every beat looks premature, and an early beat is no ectopic one.
    double afIrregularity = 0.08;
    // No beat is called V that has the shape of the wearer's dominant beat (QRS correlation at
    // least this; above 1: off) and comes on time (preRR at least `notVOnTime` of the local mean
    // RR): a ventricular beat of the wearer's normal shape hardly happens, a wide normal beat of a
    // patient unlike those trained on does. It is N (or Q, if likelier).
    double notVLikeTemplate = 0.93;
    double notVOnTime = 0.8;
    // Cluster smoothing: a kept beat's probability of V is moved this share of the way towards
    // the mean the model gave the earlier beats of its cluster (the wearer's beats of the same
    // shape), once the cluster holds this many beats (0: off). A wide normal shape the model
    // doubts now and then is N as a whole; an ectopic shape V as a whole.
    double clusterSmoothing = 0.7;
    int clusterSmoothingBeats = 8;
    // The last look at the kept beats against the rhythm around them (RhythmGuard).
    RhythmGuardOptions guard;
};

class ClinicalAnalyzer {
public:
    using BeatSink = std::function<void(const ClinicalBeat&)>;
    using SecondSink = std::function<void(const SecondQuality&)>;

    explicit ClinicalAnalyzer(BeatSink beats, SecondSink seconds = {}, const ClinicalOptions& options = {});

    // The next samples, in order.
    void push(std::span<const int> converter);
    // One engine detection, at the latest at the sample where the engine reported it; detections
    // come in time order. One that lies in the past beyond the analyzer's reach (more than about
    // 6 s back) is dropped.
    void addDetection(const EngineDetection& d);
    // End of the lead: reports every second and every detection still held.
    void finish();

    // Training only: decides which detections are beats (true) for the wearer's rhythm and
    // template, in place of the model, so that the features are those of a well-guarded record.
    // The rhythm guard stays out of it: each beat goes to the sink as the model decides it.
    void setTeacher(std::function<bool(std::int64_t engineR)> teacher) {
        teacher_ = std::move(teacher);
        guard_.setEnabled(false);
    }

    std::int64_t samples() const { return samples_; }

private:
    static constexpr int kRing = 4096;      // 20.48 s of the baseline-free signal (power of two)
    static constexpr int kPending = 256;    // detections waiting for their second's quality
    static constexpr int kQrs = 48;         // QRS window: 100 ms before the peak to 135 ms after
    static constexpr int kQrsBefore = 20;
    static constexpr int kWide = 65;        // 250 ms before to 400 ms after, every second sample
    static constexpr int kWideBefore = 50;
    static constexpr int kRhythm = 40;      // accepted beats the irregularity is judged on

    struct Template {
        std::array<float, kQrs> qrs{};
        std::array<float, kWide> wide{};
        double pp = 0, width = 0, slope = 0;
        int beats = 0;
    };

    // The wearer's beat shapes, learnt without labels: each accepted beat joins the cluster it
    // matches or starts one in place of the least frequent. A cluster knows its share of the
    // recent beats and how early its beats come on average (the wearer's normal shapes, however
    // wide, come on time; ectopic ones early).
    static constexpr int kClusters = 8;
    struct Cluster {
        std::array<float, kQrs> qrs{};
        std::array<float, kQrs> unit{};  // qrs less its mean, of unit length
        double pp = 0, width = 0;
        double share = 0;      // of the last ~64 accepted beats
        double prematurity = 1;  // mean preRR/local of its beats
        double ventricular = 0;  // mean probability of V the model gave its beats
        int beats = 0;
    };

    void onSecond(const SecondQuality& q);
    void finalizeBefore(std::int64_t limit);
    void finalizeFront();
    bool irregularRhythm() const;
    void updateLongRR(double pre);  // after localRR_ took in pre
    // Sample i of the ring, clamped to what it holds.
    float at(std::int64_t i) const {
        if (samples_ == 0) return 0.0f;
        i = std::min(std::max<std::int64_t>(i, std::max<std::int64_t>(0, samples_ - kRing + 1)), samples_ - 1);
        return ring_[static_cast<std::size_t>(i & (kRing - 1))];
    }
    // Samples [from, from + n) as at() gives them: in place in the ring where they lie there in
    // one piece, otherwise copied to scratch.
    const float* window(std::int64_t from, int n, float* scratch) const;
    // n samples from `from` every `step`, less base (clamped to what the ring holds).
    void copy(std::int64_t from, int step, int n, float base, float* out) const;
    std::int64_t refine(std::int64_t r) const;
    double peakToPeak(std::int64_t p) const;
    void shape(std::int64_t p, std::array<float, kQrs>& qrs, std::array<float, kWide>& wide) const;
    double bestCorrelation(const std::array<float, kQrs>& beat, const Template& t, int& shift) const;
    void learn(Template& t, const std::array<float, kQrs>& qrs, const std::array<float, kWide>& wide, double pp,
               double width, double slope);

    BeatSink beats_;
    SecondSink seconds_;
    ClinicalOptions options_;
    RhythmGuard guard_;  // the beats go out through it
    SignalQuality quality_;
    Biquad baseline_;
    std::array<float, kRing> ring_{};
    std::int64_t samples_ = 0;

    std::array<EngineDetection, kPending> pending_{};
    std::int64_t refinedR_ = -1, refinedP_ = 0;  // the last refine() of a next detection (r, result)
    std::int64_t pendingFirst_ = 0, pendingEnd_ = 0;
    std::array<SecondQuality, 16> secondRing_{};
    SecondQuality lastSecond_{};
    bool anySecond_ = false;

    // The wearer's rhythm and beats, from the accepted detections.
    std::int64_t lastBeat_ = -1;
    double localRR_[8] = {};
    int localCount_ = 0, localNext_ = 0;
    double longRR_ = 0;
    // The long-term mean follows a sustained change of the local rate (exercise, rest): see
    // updateLongRR.
    int rateSide_ = 0;           // -1: local mean faster than the long one, +1: slower, 0: agreeing
    int rateSideBeats_ = 0;      // beats the local mean has stayed on that side
    double rateSideSeconds_ = 0;
    bool rateSideAbrupt_ = false;  // that change began with a jump of the RR (an ectopic rhythm)
    bool rateFollowing_ = false;
    std::int64_t rrCount_ = 0;
    double previousLocal_ = 0;
    int localTrend_ = 0;  // beats the local mean has fallen (< 0) or risen (> 0) in a row
    double longIrregularity_ = 0;  // running mean of |RR - previous RR| / RR, about 32 beats
    double previousPreRR_ = 1;
    std::array<float, kQrs> previousQrs_{};
    bool havePrevious_ = false;
    double previousSums_[2] = {0, 0};  // of previousQrs_ and of its squares
    Template dominant_, second_;
    double secondSums_[2] = {0, 0};  // of second_.qrs and of its squares, where secondSumsKnown_
    bool secondSumsKnown_ = false;
    std::array<Cluster, kClusters> clusters_{};
    double dominantHits_ = 1;  // running share of beats like the dominant template
    std::int64_t lastDetection_ = -1;
    double lastDetectionPP_ = 0, lastDetectionCorr_ = 0, lastDetectionSlope_ = 0;
    bool lastDetectionKept_ = false;
    std::function<bool(std::int64_t)> teacher_;
    std::array<RhythmBeat, kRhythm> rhythm_{};  // the last accepted beats, a ring
    std::int64_t rhythmCount_ = 0;
};

}  // namespace zq::clinical
