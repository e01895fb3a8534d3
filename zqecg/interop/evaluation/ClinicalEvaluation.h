#pragma once
// The clinical layer on PhysioNet records: eval-qrs --beats clinical scores the guarded
// detections and the classifier's classes (with the record's quality coverage), and the beat
// model is trained from records here (train-classifier). The engine runs exactly as for
// evaluateRecord; the clinical analyzer reads its detections beside it.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zqecg/clinical/BeatSummary.h"
#include "zqecg/clinical/BoostedTrees.h"
#include "zqecg/clinical/ClinicalAnalyzer.h"
#include "zqecg/clinical/SignalQuality.h"
#include "zqecg/interop/evaluation/QrsEvaluation.h"

namespace zq::interop {

struct ClinicalRecordEvaluation {
    RecordEvaluation record;  // counts and detections (MIT codes N, A, V, F, Q), no heart-rate error
    clinical::QualityTally quality;
    int dropped = 0;  // engine detections the guard dropped
};

// Reads the record (streaming), runs the engine and the clinical analyzer on one lead, and scores
// the analyzer's beats as evaluateRecord scores the engine's.
// `clinical`: the analyzer's options (its model nullptr: the library's own).
ClinicalRecordEvaluation evaluateRecordClinical(const std::filesystem::path& record,
                                                const EvaluationOptions& options = {},
                                                const clinical::ClinicalOptions& clinical = {});

// The clinical layer over one lead of 200 Hz converter values, engine included (in an engine
// context of the caller's): every beat and second, and the summary per record and per minute.
struct ClinicalLead {
    std::vector<clinical::ClinicalBeat> beats;  // artefacts included (cls == Artefact)
    std::vector<clinical::SecondQuality> seconds;
    clinical::BeatCounts record;
    std::vector<std::pair<std::int64_t, clinical::BeatCounts>> minutes;
    std::vector<clinical::EctopicRun> runs;
};
ClinicalLead analyzeLeadClinical(std::span<const int> converter);

// Examples for the beat model: one row of features per engine detection, labelled with the AAMI
// class of the reference beat it matches (150 ms, one detection per beat; the literature's mapping,
// escape beats as N) or artefact.
// Detections inside flutter episodes are left out.
struct BeatExamples {
    std::vector<float> x;
    std::vector<int> y;
    std::size_t size() const { return y.size(); }
};
void collectBeatExamples(const std::filesystem::path& record, const EvaluationOptions& options, BeatExamples& out);

// The two models of the clinical layer: the beat model (beat or artefact, and a first class, on
// the features before the clusters') and the class model (the class of a kept beat, on all
// features; trained on the reference's beats only).
struct BeatModels {
    clinical::TrainedTrees beats, classes;
};

// How the models are trained: each an ensemble (bagging) of `members` (1 to 3) boosted models,
// member m on the m-th of every three normal beats (and on every other example), each class weighted
// by its rarity to the power `rarityPower` (normal beats : class), at most `maxWeight`; the
// ensemble's scores are the mean of its members'. The leaf values are rounded (`leafDigits`)
// so that the source stays small; the model in memory is the one the source gives.
struct BeatTraining {
    clinical::TrainingOptions trees;                                            // the beat model's
    clinical::TrainingOptions classTrees{.rounds = 20, .learningRate = 0.15};  // the class model's
    int members = 1;       // the beat model runs for every detection: one model (three cost 60 trees more
                           // a detection for 0.02 points of Se, see README)
    int classMembers = 3;
    double rarityPower = 0.75;
    double maxWeight = 20;
    int leafDigits = 4;  // leaf values rounded to this many significant digits (0: as trained)
};

// Trains the models from the records (in the order given; the result depends only on them).
BeatModels trainBeatModel(std::span<const std::filesystem::path> records, const EvaluationOptions& options = {},
                          const BeatTraining& training = {});
// The models as the library's source file BeatModel.inc, naming the records they were trained on.
std::string beatModelSource(const BeatModels& models, std::span<const std::filesystem::path> records);

// The same from examples collected per record, in order; the record `leaveOut` (an index, or -1)
// is not used (leave-one-record-out cross-validation).
BeatModels trainBeatModel(std::span<const BeatExamples> perRecord, int leaveOut = -1,
                          const BeatTraining& training = {});

}  // namespace zq::interop
