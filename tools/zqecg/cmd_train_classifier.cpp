// zqecg train-classifier LIST -o FILE: trains the clinical layer's models (the beat model for the
// false-beat guard, the class model for the beat classes) from the records named in LIST (one
// record name a line, in LIST's directory; the kit's models come from ../shared/data/mitdb/DS1) and
// writes them as the C++ source the library compiles (zqecg/clinical/BeatModel.inc). The same records give the same file
// byte for byte.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "Parallel.h"
#include "zqecg/clinical/BeatFeatures.h"
#include "zqecg/interop/evaluation/ClinicalEvaluation.h"
#include "zqecg/platform/AtomicFile.h"

namespace zq::tool {
namespace {

// Trains the beat and class models from a list of records and writes them as source, or with
// --cross-validate scores each record with models trained on the others and writes no source. The
// registration binds the options into a shared TrainArgs, and runTrain reads the list and takes
// one of the two paths. Cross-validation works in two passes: the first collects the examples of
// every record, the second trains and scores one fold per record and prints a table.
struct TrainArgs {
    std::string list;
    std::string output;
    bool crossValidate = false;
    // Matters to cross-validation only; the training that writes a model is given no job count.
    unsigned jobs = defaultJobs();
    interop::BeatTraining training;
    // Reaches the evaluation of the folds only, so changing it leaves a written model as it was.
    clinical::ClinicalOptions clinical;
};

// A figure without a value prints as a dash, which keeps it apart from a true 0.00. The value is
// printed as it stands, without scaling, so it must already be a percentage: 97.126 gives 97.13.
std::string pct(std::optional<double> v) {
    if (!v) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", *v);
    return buf;
}

// The columns must stay in the order of the header that crossValidate prints, for the records and
// the total alike.
std::string figureLine(const std::string& name, const interop::MatchCounts& c) {
    return name + "\t" + std::to_string(c.tp) + "\t" + std::to_string(c.fn) + "\t" + std::to_string(c.fp) + "\t" +
           pct(interop::sensitivityOf(c)) + "\t" + pct(interop::positivePredictivityOf(c)) + "\t" +
           pct(interop::vebSensitivity(c)) + "\t" + pct(interop::vebPositivePredictivity(c)) + "\t" +
           pct(interop::svebSensitivity(c)) + "\t" + pct(interop::svebPositivePredictivity(c)) + "\n";
}

// Leave-one-record-out: each record scored (EC57, escape beats as N as the classification
// literature counts them) by a model trained on all the others.
void crossValidate(const std::vector<std::filesystem::path>& records, unsigned jobs,
                   const interop::BeatTraining& training, clinical::ClinicalOptions clinical) {
    // Sized in advance with one slot per record, so that jobs running at once each fill their own
    // element and the vector never moves under them.
    std::vector<interop::BeatExamples> perRecord(records.size());
    // The examples go into perRecord and the returned int is only a placeholder. This pass has to
    // end before the next begins, because each fold reads the examples of the other records.
    runOrdered<int>(
        records.size(), jobs,
        [&](std::size_t i) {
            interop::collectBeatExamples(records[i], {}, perRecord[i]);
            return 0;
        },
        [](std::size_t, const int*, const std::exception_ptr& e) {
            // One unreadable record ends the whole run, as the other folds need its examples for
            // training.
            if (e) std::rethrow_exception(e);
        });
    checkedWrite(stdout, "record\tTP\tFN\tFP\tSe%\t+P%\tVEB_Se%\tVEB_+P%\tSVEB_Se%\tSVEB_+P%\n");
    interop::MatchCounts total;
    runOrdered<interop::MatchCounts>(
        records.size(), jobs,
        [&](std::size_t i) {
            // The index names the record to leave out. With 22 records, fold 3 trains on the other
            // 21 and is then scored on records[3].
            const auto models = interop::trainBeatModel(perRecord, static_cast<int>(i), training);
            // The options below hold pointers to these two views, so the views and the models
            // behind them must live until the evaluation returns.
            const auto view = models.beats.view();
            const auto classView = models.classes.view();
            interop::EvaluationOptions options;
            options.classes = interop::ClassMapping::Aami;  // as the published figures count classes
            // Each fold sets its model pointers in a copy of its own, because folds running at
            // once share the captured options.
            clinical::ClinicalOptions fold = clinical;
            fold.model = &view;
            fold.classModel = &classView;
            return interop::evaluateRecordClinical(records[i], options, fold).record.counts;
        },
        [&](std::size_t i, const interop::MatchCounts* c, const std::exception_ptr& e) {
            if (e) std::rethrow_exception(e);
            // Counts are added up, not percentages, so the total weighs records by their beats.
            // With 90 of 100 beats found in one record and 10 of 10 in another, the total
            // sensitivity is 100/110, or 90.91, not the mean of 95.
            total += *c;
            checkedWrite(stdout, figureLine(records[i].filename().string(), *c));
            // Flushed after each record, so that a long run shows its progress even through a
            // pipe.
            checkedFlush(stdout);
        });
    checkedWrite(stdout, figureLine("total", total));
    checkedFlush(stdout);
}

std::vector<std::filesystem::path> recordsOfList(const std::string& list) {
    std::ifstream in(list);
    if (!in) throw std::runtime_error(list + ": cannot be read");
    std::vector<std::filesystem::path> records;
    const auto dir = std::filesystem::path(list).parent_path();
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // Trailing carriage returns and spaces are gone by now, so a line of spaces counts as
        // empty. A # marks a comment only in the first column.
        if (line.empty() || line[0] == '#') continue;
        // Entries are plain names joined to the list's directory, so one with a path separator is
        // an error and is not skipped.
        if (line.find_first_of("/\\") != std::string::npos) throw std::runtime_error(list + ": not a record name: " + line);
        records.push_back(dir / line);
    }
    // A list of blank lines and comments only must not lead to training on nothing.
    if (records.empty()) throw std::runtime_error(list + ": no records");
    return records;
}

void runTrain(const TrainArgs& a) {
    const auto records = recordsOfList(a.list);
    if (a.crossValidate) {
        crossValidate(records, a.jobs, a.training, a.clinical);
        return;
    }
    // Training finishes before the output is opened, so a failure here leaves the output
    // untouched.
    const auto model = interop::trainBeatModel(records, {}, a.training);
    AtomicFile out(a.output, AtomicFileOptions::forOutput());
    throwIfFailed(out.status());
    // Each step's status is turned into an exception, so the commit is reached only after a
    // complete write.
    throwIfFailed(out.write(interop::beatModelSource(model, records)));
    throwIfFailed(out.commit());
}

Registration trainClassifierReg([](CommandLine& app) {
    auto a = std::make_shared<TrainArgs>();
    auto cmd = app.add_subcommand("train-classifier",
                                  "Train the clinical beat model from the records of a list (e.g. mitdb/DS1)");
    cmd.add_option("LIST", a->list, "File naming one record a line, in its own directory").required().type_name("FILE");
    // Not marked as required, because cross-validation goes without it; the callback makes that
    // check.
    auto output = cmd.add_option("-o,--output", a->output, "The model as C++ source (zqecg/clinical/BeatModel.inc)")
                      .type_name("FILE");
    cmd.add_flag("--cross-validate", a->crossValidate,
                 "Instead: score each record with a model trained on the others (leave one record out)")
        .excludes(output);
    // The kit's model is trained with the defaults; these are for trying others.
    addNumber(cmd, "--depth", a->training.trees.depth, "Tree depth", between(1, 8)).capture_default_str();
    addNumber(cmd, "--rounds", a->training.trees.rounds, "Boosting rounds", between(1, 2000)).capture_default_str();
    addNumber(cmd, "--learning-rate", a->training.trees.learningRate, "Learning rate", between(0.001, 1.0))
        .capture_default_str();
    addNumber(cmd, "--class-rounds", a->training.classTrees.rounds, "Boosting rounds of the class model",
              between(1, 2000))
        .capture_default_str();
    addNumber(cmd, "--class-learning-rate", a->training.classTrees.learningRate, "Learning rate of the class model",
              between(0.001, 1.0))
        .capture_default_str();
    addNumber(cmd, "--members", a->training.members, "Models averaged for the beat model (bagging)", between(1, 3))
        .capture_default_str();
    addNumber(cmd, "--class-members", a->training.classMembers, "Models averaged for the class model", between(1, 3))
        .capture_default_str();
    addNumber(cmd, "--leaf-digits", a->training.leafDigits, "Significant digits of the leaf values (0: all)",
              between(0, 9))
        .capture_default_str();
    addNumber(cmd, "--cluster-smoothing", a->clinical.clusterSmoothing,
              "Share by which a beat's V probability moves to its cluster's mean (--cross-validate; 0: off)",
              between(0, 1))
        .capture_default_str();
    // A correlation is at most 1, so the upper bound of 2 leaves room for a threshold that is
    // never reached.
    addNumber(cmd, "--not-v-like-template", a->clinical.notVLikeTemplate,
              "QRS correlation with the template from which a beat on time is not V (--cross-validate; 2: off)",
              between(-1, 2))
        .capture_default_str();
    addNumber(cmd, "--artefact-threshold", a->clinical.artefactThreshold,
              "Probability of an artefact at which a detection is dropped (--cross-validate)", between(0, 1))
        .capture_default_str();
    addNumber(cmd, "--artefact-threshold-good", a->clinical.artefactThresholdGood,
              "The same in a second of good quality (--cross-validate)", between(0, 1))
        .capture_default_str();
    addNumber(cmd, "--af-irregularity", a->clinical.afIrregularity,
              "RR irregularity above which no beat is called S (--cross-validate; 0: off)", between(0, 1))
        .capture_default_str();
    // A short name for use while binding; the options refer to fields inside the shared arguments,
    // which the callback keeps alive.
    auto& guard = a->clinical.guard;
    addNumber(cmd, "--guard-max-irregularity", guard.maxIrregularity,
              "RR irregularity above which the rhythm guard's timing rule stays out (--cross-validate)", between(0, 10))
        .capture_default_str();
    addNumber(cmd, "--pair-size", guard.pairSize,
              "Size ratio at which the larger of two detections within the refractory span is the beat "
              "(--cross-validate; 0: off)",
              between(0, 10))
        .capture_default_str();
    addNumber(cmd, "--pair-detector", guard.pairDetector,
              "Samples within which the second detector must see the larger of two such detections (--cross-validate)",
              between(0, 40))
        .capture_default_str();
    addNumber(cmd, "--slow-wave-span", guard.slowWaveSpan,
              "Samples within which the flatter of two detections is the steeper one's slow wave (--cross-validate; 0: off)",
              between(0, 100))
        .capture_default_str();
    addNumber(cmd, "--slow-wave-slope", guard.slowWaveSlope,
              "Slope ratio at which the flatter of two such detections is a slow wave (--cross-validate)",
              between(1, 100))
        .capture_default_str();
    addNumber(cmd, "--rescue-gap", guard.rescueGap,
              "Gap between kept beats, in RRs, at which a dropped detection is taken back (--cross-validate; 0: off)",
              between(0, 10))
        .capture_default_str();
    addNumber(cmd, "--rescue-margin", guard.rescueMargin,
              "Least distance, in RRs, of a detection taken back from the kept beats around it (--cross-validate)",
              between(0, 1))
        .capture_default_str();
    addNumber(cmd, "--rescue-artefact", guard.rescueArtefact,
              "Probability of an artefact below which a dropped detection may be taken back (--cross-validate)",
              between(0, 1))
        .capture_default_str();
    addNumber(cmd, "--rescue-neighbour-slope", guard.rescueNeighbourSlope,
              "Slope ratio of a detection within 300 ms above which a dropped one is not taken back (--cross-validate)",
              between(0, 100))
        .capture_default_str();
    addNumber(cmd, "--jobs,-j", a->jobs, "Folds run at once (--cross-validate)", between(1, 1024));
    cmd.callback([a] {
        // The rule joins two options, so it is tested once both are parsed and before the list is
        // read.
        if (!a->crossValidate && a->output.empty()) throw UsageError("--output is required (or --cross-validate)");
        runTrain(*a);
    });
});

}  // namespace
}  // namespace zq::tool
