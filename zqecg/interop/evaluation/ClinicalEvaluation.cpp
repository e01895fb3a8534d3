/*
 * Runs the ECG engine and the clinical analyzer side by side on a lead, scores the analyzer's
 * beats against reference annotations, and trains the beat and class models from labelled
 * detections. Samples go in blocks through the engine and then to the analyzer, followed by the
 * block's detections; the analyzer answers through callbacks that fill the results. Training takes
 * the same path, with a teacher callback that labels detections from the reference. A lead must be
 * finished before its results are read, since a last partial block is run only then.
 */
#include "zqecg/interop/evaluation/ClinicalEvaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zqecg/clinical/ClinicalAnalyzer.h"
#include "zqecg/pipeline/zqyl.h"
#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/interop/wfdb/WfdbAnnotations.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"
#include "zqecg/pipeline/Conversions.h"

namespace zq::interop {

namespace {

// The engine in blocks of 64 (as evaluateRecord runs it), each block's detections handed to the
// analyzer after the block's samples.
class EngineWithAnalyzer {
public:
    explicit EngineWithAnalyzer(clinical::ClinicalAnalyzer& analyzer) : analyzer_(analyzer) {}
    // Copies the values, so the caller may reuse its buffer at once. Where the calls cut the lead
    // doesn't matter: 100 values run one block and leave 36 waiting for the next call or finish().
    void push(std::span<const int> values) {
        for (const int v : values) {
            block_[fill_++] = v;
            if (fill_ == kBlock) run();
        }
    }
    // The leftover samples must reach the analyzer before it is told that the lead has ended. With
    // no leftover the engine isn't called with an empty block.
    void finish() {
        if (fill_) run();
        analyzer_.finish();
    }

private:
    static constexpr std::size_t kBlock = 64;
    void run() {
        EcgEngineOutput perSample[kBlock];
        int result[3] = {0, 0, 0};
        facade_.ecgProcessing(block_, static_cast<int>(fill_), result, perSample);
        analyzer_.push(std::span<const int>(block_, fill_));
        for (std::size_t i = 0; i < fill_; ++i)
            if (perSample[i][kOutRRInterval] > 0) {
                // offset_ + i is the sample's index in the whole lead: i = 5 in the third block
                // gives 128 + 5 = 133. offset_ may therefore advance only after this loop.
                const EngineBeat b{static_cast<std::int64_t>(offset_ + i), perSample[i]};
                analyzer_.addDetection({b.rPosition(), b.out[kOutQrsWidth], b.out[kOutBeatClass]});
            }
        offset_ += fill_;
        fill_ = 0;
    }
    clinical::ClinicalAnalyzer& analyzer_;
    zqyl facade_;
    int block_[kBlock] = {};
    std::size_t fill_ = 0;
    std::uint64_t offset_ = 0;
};

// Streams the lead through the engine and the analyzer.
EcgStreamInfo runClinical(const std::filesystem::path& record, const EvaluationOptions& options,
                          clinical::ClinicalAnalyzer& analyzer) {
    EngineWithAnalyzer run(analyzer);
    std::vector<int> converter;
    const EcgStreamInfo info = valueOrWfdbError(streamEcg(
        record, options.signal,
        [&](std::span<const std::int16_t> raw) {
            converter.resize(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) converter[i] = converterValue(raw[i]);
            run.push(converter);
        },
        options.resampler));
    run.finish();
    return info;
}

}  // namespace

ClinicalRecordEvaluation evaluateRecordClinical(const std::filesystem::path& record, const EvaluationOptions& options,
                                                const clinical::ClinicalOptions& clinicalOptions) {
    // Length 0 checks the options on their own; comparing the skip with the record's length has to
    // wait until streaming has told the length.
    checkEvaluationOptions(options, 0);
    const auto annotations = valueOrWfdbError(readWfdbAnnotations(record, options.annotator));
    ClinicalRecordEvaluation ev;
    ev.record.name = record.filename().string();
    std::vector<clinical::ClinicalBeat> beats;
    clinical::ClinicalAnalyzer analyzer([&](const clinical::ClinicalBeat& b) { beats.push_back(b); },
                                        [&](const clinical::SecondQuality& q) { ev.quality.add(q.level); },
                                        clinicalOptions);
    const EcgStreamInfo info = runClinical(record, options, analyzer);
    checkEvaluationOptions(options, static_cast<double>(info.sourceLength) / info.sourceRate);
    ev.record.sourceRate = info.sourceRate;
    const double rate = info.sourceRate;
    for (const auto& b : beats) {
        // Artefacts are counted but not scored, so a reference beat whose only detection was
        // dropped becomes a miss.
        if (b.cls == clinical::BeatClass::Artefact) {
            ++ev.dropped;
            continue;
        }
        WfdbAnnotation a;
        // From the engine's 200 Hz to the record's own rate, in which the annotations are given: R
        // at 1000 becomes 1800 in a 360 Hz record.
        a.sample = std::llround(static_cast<double>(b.r) * rate / kDeviceEcgRate);
        a.code = clinical::beatClassAnnotationCode(b.cls);
        ev.record.detections.push_back(a);
    }
    std::stable_sort(ev.record.detections.begin(), ev.record.detections.end(),
                     [](const WfdbAnnotation& x, const WfdbAnnotation& y) { return x.sample < y.sample; });
    const std::int64_t start = std::llround(options.skipSeconds * rate);
    const auto window = static_cast<std::int64_t>(std::llround(options.windowSeconds * rate));
    ev.record.counts = scoreAnnotations(annotations, ev.record.detections, window, start, options.classes);
    return ev;
}

// The callbacks refer to `lead` and `summary`, so both are declared before the analyzer and
// outlive it.
ClinicalLead analyzeLeadClinical(std::span<const int> converter) {
    ClinicalLead lead;
    clinical::BeatSummary summary([&](std::int64_t m, const clinical::BeatCounts& c) { lead.minutes.emplace_back(m, c); },
                                  [&](const clinical::EctopicRun& r) { lead.runs.push_back(r); });
    clinical::ClinicalAnalyzer analyzer(
        [&](const clinical::ClinicalBeat& b) {
            lead.beats.push_back(b);
            summary.add(b);
        },
        [&](const clinical::SecondQuality& q) {
            lead.seconds.push_back(q);
            summary.add(q);
        });
    EngineWithAnalyzer run(analyzer);
    run.push(converter);
    run.finish();
    // Only after run.finish(), whose last block can still send beats and seconds into the summary;
    // the record's totals are read after this.
    summary.finish();
    lead.record = summary.record();
    return lead;
}

// Appends to `out`. Of the options only the annotator, signal and resampler are used; the matching
// tolerance is fixed below. The teacher leaves its verdict in `label` and the beat callback stores
// it with the features, which needs the analyzer to deliver each beat before it asks about the
// next.
void collectBeatExamples(const std::filesystem::path& record, const EvaluationOptions& options, BeatExamples& out) {
    const auto annotations = valueOrWfdbError(readWfdbAnnotations(record, options.annotator));
    const auto header = valueOrWfdbError(readWfdbHeader(record));
    const double rate = header.samplingFrequency;
    // Reference beats at 200 Hz, with their classes; flutter episodes at 200 Hz.
    struct Ref {
        std::int64_t t;
        int cls;
        bool used;
    };
    std::vector<Ref> refs;
    for (const auto& a : annotations)
        if (const auto c = aamiClass(a.code, ClassMapping::Aami))
            refs.push_back({std::llround(static_cast<double>(a.sample) * kDeviceEcgRate / rate), *c, false});
    // The teacher's binary search needs time order.
    std::stable_sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.t < b.t; });
    std::vector<std::pair<std::int64_t, std::int64_t>> flutter;
    // The largest value marks an episode that never closes and stays as it is: scaled up for a
    // record below 200 Hz, it would no longer fit the integer.
    for (const auto& [from, to] : flutterEpisodes(annotations))
        flutter.emplace_back(std::llround(static_cast<double>(from) * kDeviceEcgRate / rate),
                             to == std::numeric_limits<std::int64_t>::max()
                                 ? to
                                 : std::llround(static_cast<double>(to) * kDeviceEcgRate / rate));
    constexpr std::int64_t kTolerance = 30;  // 150 ms
    int label = -1;
    clinical::ClinicalAnalyzer analyzer([&](const clinical::ClinicalBeat& b) {
        if (label < 0) return;
        out.x.insert(out.x.end(), b.features.begin(), b.features.end());
        out.y.push_back(label);
    });
    analyzer.setTeacher([&](std::int64_t r) {
        // Artefact until a reference beat is found; -1 takes the detection out of the examples
        // altogether.
        label = static_cast<int>(clinical::BeatClass::Artefact);
        for (const auto& [from, to] : flutter)
            if (r >= from && r <= to) {
                label = -1;
                return false;
            }
        auto it = std::lower_bound(refs.begin(), refs.end(), r - kTolerance, [](const Ref& a, std::int64_t t) { return a.t < t; });
        Ref* best = nullptr;
        // The nearest unused beat; on a tie the earlier one stays. With free beats at 990 and
        // 1010, a detection at 1000 takes 990 and a later one at 1005 takes 1010. If 990 were the
        // only beat, the second detection would be labelled artefact.
        for (; it != refs.end() && it->t <= r + kTolerance; ++it)
            if (!it->used && (!best || std::llabs(it->t - r) < std::llabs(best->t - r))) best = &*it;
        if (!best) return false;
        best->used = true;
        label = best->cls;
        return true;
    });
    runClinical(record, options, analyzer);
}

BeatModels trainBeatModel(std::span<const std::filesystem::path> records, const EvaluationOptions& options,
                          const BeatTraining& training) {
    std::vector<BeatExamples> perRecord(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) collectBeatExamples(records[i], options, perRecord[i]);
    // -1 equals no record index, so no record is left out.
    return trainBeatModel(perRecord, -1, training);
}

namespace {
// One member of an ensemble: the records but `leaveOut`, the member's third of the normal beats,
// the first `features` features, artefacts only when `artefacts`.
clinical::TrainedTrees trainMember(std::span<const BeatExamples> perRecord, int leaveOut, int member, int features, bool artefacts, const BeatTraining& training) {
    BeatExamples kept;
    std::size_t normals = 0;
    // Also serves below as the class model's number of classes, which needs the artefact to be
    // numbered directly after the beat classes.
    constexpr int kArtefact = static_cast<int>(clinical::BeatClass::Artefact);
    for (std::size_t r = 0; r < perRecord.size(); ++r) {
        if (static_cast<int>(r) == leaveOut) continue;
        const BeatExamples& all = perRecord[r];
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (!artefacts && all.y[i] == kArtefact) continue;
            // `normals` runs on across records. Member 0 keeps normal beats 0, 3, 6, member 1
            // keeps 2, 5, 8 and member 2 keeps 1, 4, 7; a fourth member would repeat the first
            // one's share.
            if (all.y[i] == kClassN && (normals++ + static_cast<std::size_t>(member)) % 3 != 0) continue;
            // Rows are stored kFeatureCount apart even when only the first `features` are copied.
            const auto row = all.x.begin() + static_cast<std::ptrdiff_t>(i * clinical::kFeatureCount);
            kept.x.insert(kept.x.end(), row, row + features);
            kept.y.push_back(all.y[i]);
        }
    }
    // Counted after the thinning, so the weights follow what this member really sees. 8000 normal
    // beats against 500 of another class give 16 to the power 0.75, which is 8; normal beats weigh
    // 1. The divisor is at least 1 because the example itself is counted.
    std::vector<double> count(clinical::kBeatClasses, 0.0);
    for (int y : kept.y) count[static_cast<std::size_t>(y)] += 1;
    std::vector<double> w(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        w[i] = std::min(training.maxWeight,
                        std::pow(count[kClassN] / count[static_cast<std::size_t>(kept.y[i])], training.rarityPower));
    // The class model knows the five beat classes only.
    return clinical::trainTrees(kept.x, kept.y, w, features, artefacts ? clinical::kBeatClasses : kArtefact,
                                artefacts ? training.trees : training.classTrees);
}

clinical::TrainedTrees trainEnsemble(std::span<const BeatExamples> perRecord, int leaveOut, int members, int features,
                                     bool artefacts, const BeatTraining& training) {
    std::vector<clinical::TrainedTrees> all;
    // A member count below 1 still trains one model.
    for (int m = 0; m < std::max(1, members); ++m)
        all.push_back(trainMember(perRecord, leaveOut, m, features, artefacts, training));
    return clinical::averageOf(all);
}
}  // namespace

BeatModels trainBeatModel(std::span<const BeatExamples> perRecord, int leaveOut, const BeatTraining& training) {
    BeatModels m;
    m.beats = trainEnsemble(perRecord, leaveOut, training.members, clinical::kBeatModelFeatureCount, true, training);
    m.classes = trainEnsemble(perRecord, leaveOut, training.classMembers, clinical::kFeatureCount, false, training);
    if (training.leafDigits > 0) {
        clinical::roundLeaves(m.beats, training.leafDigits);
        clinical::roundLeaves(m.classes, training.leafDigits);
    }
    return m;
}

std::string beatModelSource(const BeatModels& models, std::span<const std::filesystem::path> records) {
    std::string names;
    for (const auto& r : records) names += " " + r.filename().string();
    return clinical::treesSource(models.beats, "kBeatModel",
                                 "Beat model of the clinical layer, written by `zqecg train-classifier`; trained on" +
                                     names + ".") +
           clinical::treesSource(models.classes, "kClassModel",
                                 "Class model of the clinical layer for the beats the beat model keeps; the same records.");
}

}  // namespace zq::interop
