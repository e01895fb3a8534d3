// zqecg eval-qrs: runs the ECG engine on PhysioNet records and scores its beats against the
// reference annotations (EC57: beat annotations only, 150 ms window, first 5 minutes skipped).
// Prints one tab-separated line per record (record, TP, FN, FP, Se %, +P %) and a last line
// "total" with the gross figures; --hr-error adds the mean absolute heart-rate error (bpm).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "zqecg/interop/QrsEvaluation.h"
#include "zqecg/interop/WfdbAnnotations.h"

namespace zq::tool {
namespace {

struct EvalArgs {
    std::vector<std::string> records;
    interop::EvaluationOptions options;
    bool hrError = false;
    std::string annotationsDir;
    std::string outAnnotator = "zqrs";
};

void printLine(const std::string& name, const interop::MatchCounts& c, bool hr, double hrError) {
    std::printf("%s\t%d\t%d\t%d\t%.2f\t%.2f", name.c_str(), c.tp, c.fn, c.fp, interop::sensitivity(c),
                interop::positivePredictivity(c));
    if (hr) std::printf("\t%.2f", hrError);
    std::printf("\n");
}

void runEval(const EvalArgs& a) {
    interop::MatchCounts total;
    double hrSum = 0;
    long hrCount = 0;
    for (const auto& r : a.records) {
        const auto ev = interop::evaluateRecord(r, a.options);
        printLine(ev.name, ev.counts, a.hrError, ev.heartRateError());
        std::fflush(stdout);
        total.tp += ev.counts.tp;
        total.fn += ev.counts.fn;
        total.fp += ev.counts.fp;
        hrSum += ev.heartRateErrorSum;
        hrCount += ev.heartRateCount;
        if (!a.annotationsDir.empty()) {
            std::vector<interop::WfdbAnnotation> anns;
            for (auto t : ev.detections) {
                interop::WfdbAnnotation ann;
                ann.sample = t;
                ann.code = interop::kAnnotationNormal;
                anns.push_back(ann);
            }
            const auto path = std::filesystem::path(a.annotationsDir) / (ev.name + "." + a.outAnnotator);
            interop::writeWfdbAnnotations(path, anns);
        }
    }
    printLine("total", total, a.hrError, hrCount ? hrSum / static_cast<double>(hrCount) : 0.0);
}

Registration reg([](CLI::App& app) {
    auto a = std::make_shared<EvalArgs>();
    auto* cmd = app.add_subcommand("eval-qrs", "Score the engine's beat detection against WFDB reference annotations");
    cmd->add_option("records", a->records, "Records, as paths without extension (e.g. data/mitdb/100)")->required();
    cmd->add_option("--signal", a->options.signal, "Signal (lead) number")->capture_default_str();
    cmd->add_option("--skip", a->options.skipSeconds, "Seconds at the start that are not scored")->capture_default_str();
    cmd->add_option("--window", a->options.windowSeconds, "Match window in seconds")->capture_default_str();
    cmd->add_option("--annotator", a->options.annotator, "Reference annotator (file extension)")->capture_default_str();
    cmd->add_flag("--hr-error", a->hrError, "Add a column with the mean absolute heart-rate error (bpm)");
    cmd->add_option("--annotations-dir", a->annotationsDir, "Write the detections as RECORD.ANNOTATOR files here")
        ->check(CLI::ExistingDirectory);
    cmd->add_option("--out-annotator", a->outAnnotator, "Annotator name (extension) of written detections")
        ->capture_default_str();
    cmd->callback([a] { runEval(*a); });
});

}  // namespace
}  // namespace zq::tool
