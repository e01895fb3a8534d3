// zqecg eval-af: finds atrial-fibrillation episodes in WFDB records and scores them against the
// rhythm annotations of the reference as the EC57 episode comparison (WFDB's epicmp -A) does:
// episode sensitivity and positive predictivity, duration sensitivity and positive
// predictivity, from --skip on (5:00 by default); atrial flutter counts as AF. One line per
// record, then "total" (gross figures: counts and durations summed over the records) and "no-af"
// (the records without reference AF: the share of their scored time flagged as AF, in the burden
// column). With --annotations-dir the episodes are written as RECORD.ANNOTATOR, rhythm
// annotations "+" with aux "(AFIB" and "(N" at the changes, which epicmp reads.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "Parallel.h"
#include "zqecg/clinical/AfEpisodes.h"
#include "zqecg/platform/AtomicFile.h"
#include "zqecg/interop/wfdb/RhythmRecord.h"
#include "zqecg/interop/wfdb/WfdbAnnotations.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"

namespace zq::tool {
namespace {

// Scores AF detection record by record. The registration at the end binds the options and hands
// them to runEvalAf, which refuses bad option pairs, output clashes and too short records before
// the first row is printed. After that, work evaluates several records at once and returns one
// AfEvaluation for each, and done takes these in the order given, prints the row, adds to the sums
// and writes the annotations. The sums are plain locals that only done changes, without a lock.
// Durations stay in samples until afCells divides them by the sampling rate, so the closing rows
// need one rate for all records.
struct EvalAfArgs {
    std::vector<std::string> records;
    double skip = 300;
    std::string beats;  // empty: clinical (the best AF figures, see the README), engine for --method engine
    std::string method = "rr";
    std::string format = "table";
    std::string annotator = "atr";
    std::string annotationsDir;
    std::string outAnnotator = "zqaf";
    bool noAtrial = false;
    unsigned jobs = defaultJobs();
};

// What work passes to done for one record. The durations inside score are in samples of rate; the
// other two are already seconds. The field written is filled even when no annotations directory is
// given.
struct AfEvaluation {
    std::string name;
    clinical::EpisodeScore score;
    double rate = 0;
    double scoredSeconds = 0;
    double longestSeconds = 0;
    std::vector<interop::WfdbAnnotation> written;
};

// An empty optional is a figure that is undefined and prints as "-", which keeps it apart from a
// real 0.00.
std::string afFixed(std::optional<double> f, int digits = 2) {
    if (!f) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, *f);
    return buf;
}

// With right set the spaces go in front, so numbers line up at their last digit. Text of full
// width or more comes back uncut; that early return also keeps the unsigned w - s.size() from
// wrapping around.
std::string afPad(const std::string& s, std::size_t w, bool right) {
    if (s.size() >= w) return s;
    return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

void printAfRow(const std::string& format, const std::string& name, const std::vector<std::string>& cells) {
    std::string line;
    if (format == "table") {
        line = afPad(name, 8, false);
        for (const auto& c : cells) line += " " + afPad(c, 9, true);
    } else {
        line = name;
        for (const auto& c : cells) line += "\t" + c;
    }
    checkedWrite(stdout, line + "\n");
    checkedFlush(stdout);
}

// The cells must stay in the order of the header in runEvalAf. The burden is flagged time over
// scored time: 54000 samples at 360 per second are 150 s, and of 1500 scored seconds that is
// 10.00. With no scored time it is "-".
std::vector<std::string> afCells(const clinical::EpisodeScore& s, double rate, double scoredSeconds,
                                 std::optional<double> longest) {
    const double refS = static_cast<double>(s.refDuration) / rate, testS = static_cast<double>(s.testDuration) / rate;
    return {std::to_string(s.refTotal),
            afFixed(s.episodeSe()),
            std::to_string(s.testTotal),
            afFixed(s.episodePp()),
            afFixed(refS, 0),
            afFixed(testS, 0),
            afFixed(s.durationSe()),
            afFixed(s.durationPp()),
            afFixed(scoredSeconds > 0 ? std::optional<double>(100.0 * testS / scoredSeconds) : std::nullopt),
            afFixed(longest, 0)};
}

// Expects a bare record name: data/mitdb/201 is reduced to 201 by the caller, giving 201.zqaf in
// the directory by default.
std::filesystem::path afAnnotationsOutput(const EvalAfArgs& a, const std::string& record) {
    return std::filesystem::path(a.annotationsDir) / (record + "." + a.outAnnotator);
}

void runEvalAf(const EvalAfArgs& a) {
    if (a.method == "engine" && !a.beats.empty() && a.beats != "engine")
        throw UsageError(std::string("--method: ") + "engine: the engine's AF analysis runs on its own beats (--beats engine)");
    // The .atr file is listed whatever --annotator says, because --beats atr reads it; an output
    // must not fall on it either.
    const std::vector<std::string> annotators = {a.annotator, "atr"};
    const std::vector<FileId> inputs = wfdbRecordInputs(a.records, annotators);
    refuseInput("", inputs);
    if (!a.annotationsDir.empty())
        for (const auto& r : a.records)
            refuseInput(afAnnotationsOutput(a, std::filesystem::path(r).filename().string()).string(), inputs);

    // Every record's header against --skip before the first line is written.
    for (const auto& r : a.records) {
        const auto h = valueOrThrow(interop::readWfdbHeader(r));
        // Written as a negated "less than" so that a NaN fails too. A skip equal to the duration
        // is refused, since nothing would be left to score.
        if (!(a.skip < h.durationSeconds()))
            throw std::runtime_error(r + ": --skip: " + afFixed(a.skip, 0) + " s is not shorter than the record (" +
                                     afFixed(h.durationSeconds(), 0) + " s)");
    }
    const std::vector<std::string> header = {"refEp", "Ep_Se%", "testEp", "Ep_+P%", "refAF_s",
                                             "testAF_s", "Dur_Se%", "Dur_+P%", "burden%", "longest_s"};
    if (a.format != "plain") printAfRow(a.format, "record", header);

    // Runs for several records at the same time, so it reads only the options and writes only its
    // own locals.
    auto work = [&](std::size_t i) {
        const std::filesystem::path record = a.records[i];
        interop::RhythmRecordOptions o;
        // The engine method forces engine beats even when --beats was not given; otherwise an
        // empty --beats ends up as clinical.
        o.source = a.method == "engine" || a.beats == "engine" ? interop::BeatSource::Engine
                   : a.beats == "atr"                           ? interop::BeatSource::Atr
                                                                : interop::BeatSource::Clinical;
        o.atrial = !a.noAtrial;  // the atrial cue of the detector, for the reference beats too
        // --beats atr reads the record's .atr whatever the reference annotator is.
        interop::RhythmRecord r = interop::loadWfdbRhythmRecord(record, o);
        // Overwrites any atrial value the loaded beats still carry, so none reaches
        // recordAfEpisodes.
        if (a.noAtrial)
            for (auto& b : r.beats) b.atrial = std::numeric_limits<double>::quiet_NaN();
        const auto reference = valueOrThrow(interop::readWfdbAnnotations(record, a.annotator));
        const auto refEpisodes = clinical::afEpisodesOf(interop::rhythmLabels(reference), r.length);
        const auto episodes =
            interop::recordAfEpisodes(r, a.method == "engine" ? interop::AfMethod::Engine : interop::AfMethod::Rr);
        AfEvaluation ev;
        ev.name = r.name;
        ev.rate = r.rate;
        // Seconds to samples, rounded to the nearest: 300 s at 360 per second is sample 108000. A
        // record of 650000 samples then has 542000 scored ones, or about 1505.6 s.
        const auto from = static_cast<std::int64_t>(std::llround(a.skip * r.rate));
        ev.score = clinical::scoreEpisodes(refEpisodes, episodes, from, r.length);
        ev.scoredSeconds = static_cast<double>(r.length - from) / r.rate;
        // Taken over the whole record, skipped start included, so it can exceed the flagged time
        // in the same row.
        ev.longestSeconds = static_cast<double>(clinical::longestEpisode(episodes)) / r.rate;
        ev.written = interop::rhythmAnnotations(clinical::labelsOf(episodes, r.firstBeat, r.length));
        return ev;
    };
    clinical::EpisodeScore total, noAf;
    double totalSeconds = 0, noAfSeconds = 0, longest = 0, rate = 0;
    bool mixedRates = false;
    // A failed record is rethrown at its turn, after the rows of the records before it have been
    // printed.
    auto done = [&](std::size_t, const AfEvaluation* ev, const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
        printAfRow(a.format, ev->name, afCells(ev->score, ev->rate, ev->scoredSeconds, ev->longestSeconds));
        // A rate of 0 means no record has been taken yet. Comparing neighbours is enough: if all
        // neighbours agree, all records do.
        if (rate != 0 && rate != ev->rate) mixedRates = true;
        rate = ev->rate;
        total += ev->score;
        totalSeconds += ev->scoredSeconds;
        longest = std::max(longest, ev->longestSeconds);
        if (ev->score.refDuration == 0) {
            noAf += ev->score;
            noAfSeconds += ev->scoredSeconds;
        }
        if (!a.annotationsDir.empty()) throwIfFailed(interop::writeWfdbAnnotations(afAnnotationsOutput(a, ev->name), ev->written));
    };
    runOrdered<AfEvaluation>(a.records.size(), a.jobs, work, done);
    // Raised only here because each record's own row is right at its own rate; only sample counts
    // summed over different rates cannot be turned into seconds.
    if (mixedRates) throw std::runtime_error("the records have different sampling rates: no total is formed");
    if (rate > 0) {
        printAfRow(a.format, "total", afCells(total, rate, totalSeconds, longest));
        // Without any record free of reference AF the scored time is 0, and the burden reads "-".
        printAfRow(a.format, "no-af", afCells(noAf, rate, noAfSeconds, std::nullopt));
    }
    checkedFlush(stdout);
}

Registration evalAfReg([](CommandLine& app) {
    // Shared because the options write into these fields and the callback reads them after this
    // function has returned; the callback's copy keeps them alive.
    auto a = std::make_shared<EvalAfArgs>();
    auto cmd = app.add_subcommand("eval-af", "Find AF episodes in WFDB records and score them as epicmp -A does");
    cmd.add_option("RECORD", a->records, "Records, as paths without extension (e.g. data/mitdb/201)").required().type_name("");
    addNumber(cmd, "--skip", a->skip, "Seconds at the start that are not scored", nonNegative()).capture_default_str();
    cmd.add_option("--beats", a->beats, "Beats the detector reads: clinical (default: the clinical layer's guarded and classified beats), engine (the engine's detections; the only source of --method engine), atr (the beats of the record's .atr)")
        .check(Check::oneOf({"engine", "atr", "clinical"}));
    cmd.add_option("--method", a->method, "rr: the kit's RR-irregularity detector; engine: the engine's own AF analysis")
        .check(Check::oneOf({"rr", "engine"}))
        .capture_default_str();
    cmd.add_option("--annotator", a->annotator, "Reference annotator (file extension) of the rhythm annotations").capture_default_str();
    cmd.add_option("--format", a->format, "plain: tab-separated without a header; tsv: with one; table: aligned columns")
        .check(Check::oneOf({"plain", "tsv", "table"}))
        .capture_default_str();
    cmd.add_option("--annotations-dir", a->annotationsDir, "Write the episodes as RECORD.ANNOTATOR rhythm annotations here")
        .check(Check::existingDirectory());
    cmd.add_option("--out-annotator", a->outAnnotator, "Annotator name (extension) of written episodes")
        .check(Check(
            [](std::string& s) -> std::string {
                // An empty result accepts the name. Separators are refused because the name
                // becomes part of the output path and could lead out of the chosen directory.
                if (s.empty() || s.find_first_of("/\\") != std::string::npos) return "not an annotator name: " + s;
                return {};
            },
            "NAME"))
        .capture_default_str();
    cmd.add_flag("--no-atrial", a->noAtrial,
                 "rr: leave out the atrial cue (the P waves before the beats) and go by the intervals alone");
    addNumber(cmd, "--jobs,-j", a->jobs, "Records evaluated at once (default: the number of cores)", between(1, 1024));
    cmd.callback([a] { runEvalAf(*a); });
});

}  // namespace
}  // namespace zq::tool
