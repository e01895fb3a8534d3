// zqecg hrv: heart-rate variability of record files and WFDB records, per window (5 minutes by
// default) and per record. A WFDB record (a path without extension whose .hea exists) takes the
// beats of its reference annotations (--beats atr, the default for it) or the engine's detections
// (--beats engine); a record file the engine's; either the clinical layer's guarded and classified
// beats with --beats clinical. Only NN intervals count (see
// zqecg/clinical/Hrv.h for the definitions). tsv: a header line, then one line per window and
// one per record (window "record"), "-" for an undefined figure; jsonl: one object per line with
// the same names, null for an undefined figure.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "Parallel.h"
#include "zqecg/clinical/Hrv.h"
#include "zqecg/platform/AtomicFile.h"
#include "zqecg/interop/wfdb/RhythmRecord.h"

namespace zq::tool {
namespace {

struct HrvArgs {
    std::vector<std::string> inputs;
    double window = 300;
    std::string beats;  // empty: atr for WFDB records, engine for record files
    std::string format = "tsv";
    unsigned jobs = defaultJobs();
};

bool hrvIsWfdbRecord(const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p + ".hea", ec);
}

// Number text independent of the process's locale: the shortest that reads back the same.
std::string hrvNumberText(double v) {
    if (!std::isfinite(v)) return "-";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

struct HrvResult {
    std::string name;
    std::vector<clinical::HrvFigures> rows;
};

void runHrv(const HrvArgs& a) {
    for (const auto& in : a.inputs) {
        if (hrvIsWfdbRecord(in)) continue;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(in, ec))
            throw std::runtime_error(in + ": neither a record file nor a WFDB record (no " + in + ".hea)");
        if (a.beats == "atr") throw UsageError(std::string("--beats: ") + "atr needs WFDB records, and " + in + " is a record file");
    }
    const bool json = a.format == "jsonl";
    const auto& names = clinical::hrvFigureNames();
    if (!json) {
        std::string h = "record\twindow\tstart_s\tend_s";
        for (const auto& n : names) h += "\t" + n;
        checkedWrite(stdout, h + "\n");
    }
    auto work = [&](std::size_t i) {
        const std::string& in = a.inputs[i];
        interop::RhythmRecord r;
        if (hrvIsWfdbRecord(in)) {
            interop::RhythmRecordOptions o;
            o.source = a.beats == "engine"     ? interop::BeatSource::Engine
                       : a.beats == "clinical" ? interop::BeatSource::Clinical
                                               : interop::BeatSource::Atr;
            r = interop::loadWfdbRhythmRecord(in, o);
        } else {
            r = interop::loadRecordFileRhythm(in, a.beats == "clinical" ? interop::BeatSource::Clinical
                                                                        : interop::BeatSource::Engine);
        }
        return HrvResult{r.name, clinical::hrvAnalysis(r.beats, a.window, r.seconds())};
    };
    auto done = [&](std::size_t, const HrvResult* res, const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
        std::string out;
        for (const auto& f : res->rows) {
            const auto values = clinical::hrvFigureValues(f);
            if (json) {
                nlohmann::ordered_json j;
                j["record"] = res->name;
                if (f.wholeRecord)
                    j["window"] = "record";
                else
                    j["window"] = f.window;
                j["start_s"] = f.startS;
                j["end_s"] = f.endS;
                for (std::size_t k = 0; k < names.size(); ++k)
                    j[names[k]] = names[k] == "nn_count" ? nlohmann::ordered_json(f.nnCount) : std::isfinite(values[k]) ? nlohmann::ordered_json(values[k]) : nlohmann::ordered_json();
                out += j.dump() + "\n";
            } else {
                out += res->name + "\t" + (f.wholeRecord ? std::string("record") : std::to_string(f.window)) + "\t" +
                       hrvNumberText(f.startS) + "\t" + hrvNumberText(f.endS);
                for (double v : values) out += "\t" + hrvNumberText(v);
                out += "\n";
            }
        }
        checkedWrite(stdout, out);
        checkedFlush(stdout);
    };
    runOrdered<HrvResult>(a.inputs.size(), a.jobs, work, done);
    checkedFlush(stdout);
}

Registration hrvReg([](CommandLine& app) {
    auto a = std::make_shared<HrvArgs>();
    auto cmd = app.add_subcommand("hrv", "Heart-rate variability per window and per record (NN intervals only)");
    cmd.add_option("INPUT", a->inputs, "Record files (.bin) or WFDB records (paths without extension)")
        .required()
        .type_name("");
    addNumber(cmd, "--window", a->window, "Window length in seconds", between(10, 86400)).capture_default_str();
    cmd.add_option("--beats", a->beats,
                    "Beat source: atr (a WFDB record's reference beats and classes; its default), engine (the engine's "
                    "detections; a record file's default), clinical (the clinical layer's guarded and classified beats)")
        .check(Check::oneOf({"atr", "engine", "clinical"}));
    cmd.add_option("--format", a->format, "Output format: tsv (with a header line) or jsonl")
        .check(Check::oneOf({"tsv", "jsonl"}))
        .capture_default_str();
    addNumber(cmd, "--jobs,-j", a->jobs, "Inputs analysed at once (default: the number of cores)", between(1, 1024));
    cmd.callback([a] { runHrv(*a); });
});

}  // namespace
}  // namespace zq::tool
