// zqecg eval-qrs: runs the ECG engine on PhysioNet records and scores its beats against the
// reference annotations as the standard EC57 comparison does (beat annotations only, flutter
// episodes not scored, 150 ms window, first 5 minutes skipped). One line per record: record, TP,
// FN, FP, Se %, +P %, with --hr-error the mean absolute heart-rate error (bpm), then the class
// figures VEB Se, VEB +P, VEB FPR, SVEB Se, SVEB +P (%, "-" where a figure is undefined);
// a last line "total" with the gross figures and, with --average, "average" with the mean of
// the records' figures. With --beats clinical the clinical layer's guarded and classified beats are
// scored instead, and each line ends with the record's quality coverage (%). --classes chooses
// where escape beats count (standard: S, aami: N). The records are evaluated in parallel (--jobs), each in an engine context
// of its own, and their lines come out in the order given. Every record is checked before any line is written; a failed write is
// an error (exit 1).
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "Parallel.h"
#include "zqecg/interop/evaluation/ClinicalEvaluation.h"
#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/interop/evaluation/QrsEvaluation.h"
#include "zqecg/interop/wfdb/WfdbAnnotations.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"

namespace zq::tool {
namespace {

struct EvalArgs {
    std::vector<std::string> records;
    interop::EvaluationOptions options;
    bool hrError = false;
    bool average = false;
    std::string format = "plain";
    std::string annotationsDir;
    std::string outAnnotator = "zqrs";
    unsigned jobs = defaultJobs();
    std::string beats = "engine";  // or "clinical": the clinical layer's guarded and classified beats
    std::string classes = "standard";  // how reference codes map to classes (--classes)
};

using Figure = std::optional<double>;

struct Row {
    std::string name;
    std::vector<std::string> cells;
};

std::string fixed2(Figure f) {
    if (!f) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", *f);
    return buf;
}

// The figures of one line, after the counts.
std::vector<Figure> figures(const interop::MatchCounts& c, bool hr, Figure hrError) {
    // Se and +P of a record without beats read 0.00, as they always have.
    std::vector<Figure> f = {interop::sensitivity(c), interop::positivePredictivity(c)};
    if (hr) f.push_back(hrError);
    f.push_back(interop::vebSensitivity(c));
    f.push_back(interop::vebPositivePredictivity(c));
    f.push_back(interop::vebFalsePositiveRate(c));
    f.push_back(interop::svebSensitivity(c));
    f.push_back(interop::svebPositivePredictivity(c));
    return f;
}

Row countsRow(const std::string& name, const interop::MatchCounts& c, const std::vector<Figure>& f) {
    Row r{name, {std::to_string(c.tp), std::to_string(c.fn), std::to_string(c.fp)}};
    for (const auto& x : f) r.cells.push_back(fixed2(x));
    return r;
}

std::vector<std::string> headerCells(bool hr) {
    std::vector<std::string> h = {"TP", "FN", "FP", "Se%", "+P%"};
    if (hr) h.push_back("HRerr");
    for (const char* s : {"VEB_Se%", "VEB_+P%", "VEB_FPR%", "SVEB_Se%", "SVEB_+P%"}) h.push_back(s);
    return h;
}

class Printer {
public:
    Printer(std::string format, bool hr, bool coverage = false)
        : format_(std::move(format)), header_{"record", headerCells(hr)} {
        if (coverage) header_.cells.push_back("Cov%");
        if (format_ == "tsv") print(header_);
        if (format_ == "table") print(header_);
    }
    void print(const Row& r) {
        std::string line;
        if (format_ == "table") {
            line = pad(r.name, 8, false);
            for (const auto& c : r.cells) {
                line += ' ';  // appended: GCC 12 at -O3 warns falsely on " " + std::string
                line += pad(c, 9, true);
            }
        } else {
            line = r.name;
            for (const auto& c : r.cells) line += "\t" + c;
        }
        line += "\n";
        checkedWrite(stdout, line);
        checkedFlush(stdout);  // a line per record as it is done
    }

private:
    static std::string pad(const std::string& s, std::size_t w, bool right) {
        if (s.size() >= w) return s;
        return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
    }
    std::string format_;
    Row header_;
};

// Where --annotations-dir puts the detections of a record.
std::filesystem::path annotationsOutput(const EvalArgs& a, const std::string& record) {
    return std::filesystem::path(a.annotationsDir) / (record + "." + a.outAnnotator);
}

void runEval(const EvalArgs& a) {
    // Everything that can be checked before scoring: the options against each record's length,
    // and the outputs (standard output, the detections of --annotations-dir) against every file read.
    const std::vector<FileId> inputs = wfdbRecordInputs(a.records, std::span(&a.options.annotator, 1));
    refuseInput("", inputs);
    if (!a.annotationsDir.empty())
        for (const auto& r : a.records)
            refuseInput(annotationsOutput(a, std::filesystem::path(r).filename().string()).string(), inputs);
    for (const auto& r : a.records) {
        const auto h = valueOrThrow(interop::readWfdbHeader(r));
        interop::checkImportable(h, a.options.signal);
        try {
            interop::checkEvaluationOptions(a.options, h.durationSeconds());
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(r + ": --" + e.what());
        }
    }
    const bool clinical = a.beats == "clinical";
    Printer out(a.format, a.hrError, clinical);
    // With the clinical layer, each record's quality (written by its own worker) and the sum.
    std::vector<clinical::QualityTally> quality(a.records.size());
    clinical::QualityTally totalQuality;
    auto withCoverage = [&](Row r, const clinical::QualityTally& q) {
        if (clinical) r.cells.push_back(fixed2(100.0 * q.coverage()));
        return r;
    };
    interop::MatchCounts total;
    double hrSum = 0;
    long hrCount = 0;
    std::vector<std::vector<Figure>> perRecord;
    auto work = [&](std::size_t i) {
        if (!clinical) return valueOrThrow(interop::evaluateRecord(a.records[i], a.options));
        auto c = interop::evaluateRecordClinical(a.records[i], a.options);
        quality[i] = c.quality;
        return std::move(c.record);
    };
    auto done = [&](std::size_t i, const interop::RecordEvaluation* result, const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
        const interop::RecordEvaluation& ev = *result;
        const Figure hr = ev.heartRateCount ? Figure(ev.heartRateError()) : Figure(0.0);
        auto f = figures(ev.counts, a.hrError, hr);
        // Undefined per-record Se and +P stay out of the mean.
        f[0] = interop::sensitivityOf(ev.counts) ? f[0] : std::nullopt;
        f[1] = interop::positivePredictivityOf(ev.counts) ? f[1] : std::nullopt;
        out.print(withCoverage(countsRow(ev.name, ev.counts, figures(ev.counts, a.hrError, hr)), quality[i]));
        totalQuality += quality[i];
        perRecord.push_back(std::move(f));
        total += ev.counts;
        hrSum += ev.heartRateErrorSum;
        hrCount += ev.heartRateCount;
        if (!a.annotationsDir.empty())
            throwIfFailed(interop::writeWfdbAnnotations(annotationsOutput(a, ev.name), ev.detections));
    };
    // The records run side by side; their lines come out in the order given.
    runOrdered<interop::RecordEvaluation>(a.records.size(), a.jobs, work, done);
    out.print(withCoverage(countsRow("total", total,
                                     figures(total, a.hrError, hrCount ? hrSum / static_cast<double>(hrCount) : 0.0)),
                           totalQuality));
    if (a.average && !perRecord.empty()) {
        Row avg{"average", {"-", "-", "-"}};
        for (std::size_t k = 0; k < perRecord.front().size(); ++k) {
            double sum = 0;
            int n = 0;
            for (const auto& f : perRecord)
                if (f[k]) {
                    sum += *f[k];
                    ++n;
                }
            avg.cells.push_back(fixed2(n ? Figure(sum / n) : std::nullopt));
        }
        out.print(avg);
    }
    checkedFlush(stdout);
}

Registration evalQrsReg([](CommandLine& app) {
    auto a = std::make_shared<EvalArgs>();
    auto cmd = app.add_subcommand("eval-qrs", "Score the engine's beat detection against WFDB reference annotations");
    cmd.add_option("RECORD", a->records, "Records, as paths without extension (e.g. data/mitdb/100)").required().type_name("");
    addNumber(cmd, "--signal", a->options.signal, "Signal (lead) number", between(0, interop::kWfdbMaxSignals - 1))
        .capture_default_str();
    addNumber(cmd, "--skip", a->options.skipSeconds, "Seconds at the start that are not scored", between(0, 1e9))
        .capture_default_str();
    addNumber(cmd, "--window", a->options.windowSeconds, "Match window in seconds", above(0, 1))
        .capture_default_str();
    cmd.add_option("--annotator", a->options.annotator, "Reference annotator (file extension)").capture_default_str();
    addResamplerOption(cmd, a->options.resampler);
    addNumber(cmd, "--jobs,-j", a->jobs, "Records evaluated at once (default: the number of cores)", between(1, 1024));
    cmd.add_option("--classes", a->classes,
                   "standard: escape beats (e, j, n) count as S, as the standard comparison (EC57, WFDB's bxb) "
                   "counts them; aami: as N, as the classification literature does")
        .check(Check::oneOf({"standard", "aami"}))
        .capture_default_str();
    cmd.add_option("--beats", a->beats,
                   "engine: the engine's detections and classes; clinical: the clinical layer's (false-beat "
                   "guard, trained classes N/S/V/F/Q, and a coverage column: seconds of readable signal)")
        .check(Check::oneOf({"engine", "clinical"}))
        .capture_default_str();
    cmd.add_flag("--hr-error", a->hrError, "Add a column with the mean absolute heart-rate error (bpm) after +P");
    cmd.add_flag("--average", a->average, "Add a line \"average\" with the mean of the records' figures");
    cmd.add_option("--format", a->format,
                    "Output format. plain: tab-separated lines without a header; tsv: the same with a header line; table: aligned "
                    "columns with a header line")
        .check(Check::oneOf({"plain", "tsv", "table"}))
        .capture_default_str();
    cmd.add_option("--annotations-dir", a->annotationsDir,
                    "Write the detections as RECORD.ANNOTATOR files here (N, V or A per beat)")
        .check(Check::existingDirectory());
    cmd.add_option("--out-annotator", a->outAnnotator, "Annotator name (extension) of written detections")
        .check(Check(
            [](std::string& s) -> std::string {
                if (s.empty() || s.find_first_of("/\\") != std::string::npos) return "not an annotator name: " + s;
                return {};
            },
            "NAME"))
        .capture_default_str();
    cmd.callback([a] {
        a->options.classes = a->classes == "aami" ? interop::ClassMapping::Aami : interop::ClassMapping::Standard;
        runEval(*a);
    });
});

}  // namespace
}  // namespace zq::tool
