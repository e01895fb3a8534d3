// zqecg analyze: replays a record file through the kit's whole pipeline and writes every
// result the application would receive, then a summary (and the error against the truth of a
// simulated session).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "Command.h"
#include "InputFile.h"
#include "OptionChecks.h"
#include "Parallel.h"
#include "zqecg/clinical/AfEpisodes.h"
#include "zqecg/clinical/Hrv.h"
#include "zqecg/interop/wfdb/RhythmRecord.h"
#include "zqecg/pipeline/EngineContext.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ResultNames.h"
#include "zqecg/pipeline/ResultRows.h"
#include "zqecg/pipeline/ResultTally.h"
#include "zqecg/storage/RecordReplay.h"

namespace zq::tool {
namespace {

// The parser fills this in through references and pointers to its fields, so the object must
// outlive the registration. The initial values are the defaults of options that are not given.
// clinical is not an option itself but is derived from beats before the command runs.
struct AnalyzeArgs {
    std::vector<std::string> inputs;
    unsigned jobs = defaultJobs();
    std::string format = "jsonl";
    std::string output;
    std::string truth;
    // Kept as text, as the profile takes them. An unset one leaves the user model's value in
    // place.
    std::optional<std::string> height, weight, age;
    bool rhythm = false;  // add the rhythm summary (HRV, AF episodes)
    std::string beats = "engine";
    bool clinical = false;  // --beats clinical: the clinical layer's summary too
};

// What a result stream adds up to.
struct Summary {
    RecordReadReport read;  // frames read and bytes skipped
    ResultTally tally;  // results, the last one, heart rates, time per state, rhythm events
    // Against the truth.
    double hrAbsError = 0;
    // Sums and counts are kept, not means. summaryText divides, and only when the count is not
    // zero.
    long hrCompared = 0, hrWithin5 = 0;
    long stateCompared = 0, stateAgreed = 0;
    std::optional<clinical::BeatCounts> clinical;  // with --beats clinical
};

// What a truth file gives the comparison, each key checked before anything is written.
struct TruthValues {
    // The index is the second of the recording, for activity as well.
    std::vector<double> heartRate;
    std::vector<int> activity;
    std::optional<long long> steps;
};

// Each key is optional: a missing one leaves its list empty or its count unset, and that
// comparison is then left out of the summary. A key that is present must be wholly valid, as the
// first bad element throws with its index, for example heart_rate[3]. Unknown keys are ignored.
TruthValues readTruth(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open truth file " + path + ": " + std::strerror(errno));
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("truth file " + path + " is not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw std::runtime_error("truth file " + path + ": not a JSON object");
    auto bad = [&](const std::string& key, const char* should) {
        return std::runtime_error("truth file " + path + ": \"" + key + "\" " + should);
    };
    // A whole number in [lo, hi], whether JSON wrote it as an integer or not.
    auto whole = [](const nlohmann::json& v, double lo, double hi) {
        // The type is tested first because get<double> throws on a non-number. 12 and 12.0 both
        // pass, 12.5 does not, and the range check keeps the later casts to integers within range.
        if (!v.is_number()) return false;
        double d = v.get<double>();
        return std::isfinite(d) && d >= lo && d <= hi && d == std::floor(d);
    };
    TruthValues t;
    if (auto it = j.find("heart_rate"); it != j.end()) {
        if (!it->is_array()) throw bad("heart_rate", "must be a list of beats per minute");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto& v = (*it)[i];
            // The -1 is only a filler that avoids get<double> on a non-number; the test below
            // refuses such an element by its type.
            double d = v.is_number() ? v.get<double>() : -1;
            if (!v.is_number() || !std::isfinite(d) || d < 0 || d > 400)
                throw bad("heart_rate[" + std::to_string(i) + "]", "must be a heart rate from 0 to 400 beats per minute");
            t.heartRate.push_back(d);
        }
    }
    if (auto it = j.find("activity"); it != j.end()) {
        if (!it->is_array()) throw bad("activity", "must be a list of motion state codes");
        for (std::size_t i = 0; i < it->size(); ++i) {
            if (!whole((*it)[i], 0, 255))
                throw bad("activity[" + std::to_string(i) + "]", "must be a motion state code from 0 to 255");
            t.activity.push_back(static_cast<int>((*it)[i].get<double>()));
        }
    }
    if (auto it = j.find("steps"); it != j.end()) {
        if (!whole(*it, 0, 1e9)) throw bad("steps", "must be a whole number of steps from 0 to 1e9");
        t.steps = static_cast<long long>(it->get<double>());
    }
    return t;
}

// The summary's lines, formatted as they come and written in one go.
struct Lines {
    std::string text;
    // The format attribute counts the implicit object as argument 1, so the format string is 2 and
    // the values start at 3. One call adds at most 511 characters, as vsnprintf cuts what does not
    // fit the buffer; longer lines are built from several calls.
    void operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        text += buf;
    }
};

// Runs one record file through a processor of its own (its own engine context) and writes every
// result to out.
Summary analyzeInto(InputFile& input, const AnalyzeArgs& a, CheckedOutput& out, const std::vector<double>& trueHr,
                    const std::vector<int>& trueActivity, bool progress) {
    if (a.format == "csv") out.write(resultCsvHeader());
    // The user model's default profile, with what the command line gives instead.
    ProfileTexts profile = RecordReplay::defaultProfile();
    // Each given value replaces its default alone, so --weight 80 keeps the default height and
    // age.
    if (a.height) profile.height = a.height;
    if (a.weight) profile.weight = a.weight;
    if (a.age) profile.age = a.age;
    RecordReplay replay({.profile = RecordReplay::fixedProfile(profile)});
    Summary s;
    std::string line;
    // Runs for each result while feed() is working, so it has to be set before the first
    // notification. It writes the row at once and only adds to the counts, so the results
    // themselves are not collected in memory. The line buffer is reused from one result to the
    // next.
    replay.onResult([&](const ZQResult& r) {
        const double fileTime = replay.blockEndSeconds();
        line.clear();
        if (a.format == "jsonl")
            appendResultJson(line, r, fileTime);
        else
            appendResultCsv(line, r, fileTime);
        line += '\n';
        out.write(line);
        // Truncation picks the truth of the second in which the block ends: a block ending at 25.6
        // s is compared with element 25. Results past the end of the truth list are not compared.
        const auto second = static_cast<std::size_t>(fileTime);
        // A heart rate of 0 means there is nothing to compare, and results up to 20 s are left out
        // of the heart rate error. The motion state below has neither exception.
        if (second < trueHr.size() && r.heartRate > 0 && fileTime > 20.0) {
            double e = std::fabs(r.heartRate - trueHr[second]);
            s.hrAbsError += e;
            ++s.hrCompared;
            s.hrWithin5 += e <= 5.0;
        }
        if (second < trueActivity.size()) {
            ++s.stateCompared;
            s.stateAgreed += r.motionState == trueActivity[second];
        }
    });
    // Switched before any data is fed, so that the clinical layer sees the record from its first
    // notification.
    replay.processor().setClinicalAnalysisEnabled(a.clinical);

    const std::uint64_t fileSize = input.size();
    // One mark per hundredth of the file: 7,000,000 bytes give a step of 70,000. The minimum of 1
    // keeps the marks moving for files under 100 bytes.
    std::uint64_t done = 0, step = std::max<std::uint64_t>(fileSize / 100, 1), nextMark = step;
    s.read = input.forEachNotification([&](std::span<const std::uint8_t> n) {
        replay.feed(n);
        done += n.size();
        if (progress && done >= nextMark) {
            std::fprintf(stderr, "\ranalyze: %3llu%%", static_cast<unsigned long long>(done * 100 / fileSize));
            nextMark += step;
        }
    });
    // Blanks out the progress text, whose longest form, "analyze: 100%", has 13 characters.
    if (progress) std::fprintf(stderr, "\r              \r");
    s.tally = replay.tally();
    if (a.clinical) {
        // The analysis is finished before its summary is taken, and only after the last
        // notification has been fed.
        replay.processor().finishClinicalAnalysis();
        s.clinical = replay.processor().clinicalSummary();
    }
    return s;
}

// The summary of one file as the single-file command prints it.
std::string summaryText(const Summary& s, const std::optional<TruthValues>& truth) {
    Lines summary;

    // The duration comes from the whole frames read, so skipped bytes do not lengthen it.
    double seconds = static_cast<double>(s.read.frames) * kFrameSeconds;
    summary("duration\t%.2f s\n", seconds);
    summary("results\t%ld\n", s.tally.results);
    if (s.tally.hrCount)
        summary("heart rate\tmin %d\tavg %.1f\tmax %d\n", s.tally.hrMin, s.tally.hrAverage(), s.tally.hrMax);
    else
        summary("heart rate\tnone\n");
    summary("steps\t%d\n", s.tally.steps());
    summary("energy\t%.3f kcal\n", s.tally.energy());
    for (auto [state, blocks] : s.tally.blocksPerState)
        summary("time %s\t%.1f s\n", std::string(motionStateName(state)).c_str(), blocks * kBlockSeconds);
    // One output line built from several calls: the label, a field per event code, then the line
    // end, which is written even when no event was seen.
    summary("rhythm events");
    for (auto [code, beats] : s.tally.eventsSeen) summary("\t%d:%ld (%s)", code, beats, rhythmEventName(code).c_str());
    summary("\n");
    if (const auto& c = s.clinical) {
        // The clinical layer's beats (see the README, "Beat analysis beyond the engine").
        summary("clinical beats\t%lld\tN %lld\tS %lld\tV %lld\tF %lld\tQ %lld\n", static_cast<long long>(c->beats()),
                static_cast<long long>(c->byClass[0]), static_cast<long long>(c->byClass[1]),
                static_cast<long long>(c->byClass[2]), static_cast<long long>(c->byClass[3]),
                static_cast<long long>(c->byClass[4]));
        summary("clinical burden\tVEB %.2f %%\tSVEB %.2f %%\n", c->vebBurden(), c->svebBurden());
        summary("clinical ectopy\tV couplets %lld\tV runs %lld\tS couplets %lld\tS runs %lld\n",
                static_cast<long long>(c->vCouplets), static_cast<long long>(c->vRuns),
                static_cast<long long>(c->sCouplets), static_cast<long long>(c->sRuns));
        summary("clinical quality\tcoverage %.2f %%\tgood %lld s\tnoisy %lld s\tunreadable %lld s\n",
                100.0 * c->quality.coverage(), static_cast<long long>(c->quality.good),
                static_cast<long long>(c->quality.noisy), static_cast<long long>(c->quality.unreadable));
    }
    if (truth) {
        // The count can be zero although a truth file was given, for example for a record of 20 s
        // or less, and the division needs at least one comparison.
        if (s.hrCompared)
            summary("truth heart rate\tmean abs error %.2f bpm\twithin 5 bpm %.1f %%\n",
                         s.hrAbsError / s.hrCompared, 100.0 * s.hrWithin5 / s.hrCompared);
        if (truth->steps) {
            long long trueSteps = *truth->steps;
            int steps = s.tally.steps();
            // The error is signed: 95 counted against 100 true gives -5.0 %. With 0 true steps
            // there is no ratio, and 0.0 is printed.
            summary("truth steps\t%d counted\t%lld true\terror %.1f %%\n", steps, trueSteps,
                    trueSteps ? 100.0 * (static_cast<double>(steps) - static_cast<double>(trueSteps)) / static_cast<double>(trueSteps) : 0.0);
        }
        if (s.stateCompared)
            summary("truth motion state\tagreement %.1f %%\n", 100.0 * s.stateAgreed / s.stateCompared);
    }
    return summary.text;
}

// The rhythm summary of a record file: HRV over its NN intervals (5-minute windows for the
// spectrum) and its AF episodes, from the engine's beats (or the clinical layer's) in an engine
// context of their own (the pipeline's results are not touched).
std::string rhythmSummaryText(const std::string& path, bool clinical) {
    // The scope makes this context the current one for the rest of the function. The record is
    // loaded again from its path, so nothing is shared with the replay that wrote the results.
    EngineContext context;
    EngineScope scope(context);
    const interop::RhythmRecord r =
        interop::loadRecordFileRhythm(path, clinical ? interop::BeatSource::Clinical : interop::BeatSource::Engine);
    const auto rows = clinical::hrvAnalysis(r.beats, 300.0, r.seconds());
    // The last row covers the whole record and the rows before it are the windows, which is why
    // the window count below is size() - 1 and the loop stops one row early.
    const clinical::HrvFigures& h = rows.back();
    Lines summary;
    // A figure a window cannot give (too few NN intervals) reads "-".
    auto fig = [](double v, int digits) {
        if (!std::isfinite(v)) return std::string("-");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.*f", digits, v);
        return std::string(buf);
    };
    if (h.nnCount >= 2)
        summary("hrv\tNN %d\tkept %.1f %%\tmean NN %.1f ms\tSDNN %.1f ms\tRMSSD %s ms\tpNN50 %s %%\tmean HR %.1f\n",
                h.nnCount, 100.0 * h.kept, h.meanNn, h.sdnn, fig(h.rmssd, 1).c_str(), fig(h.pnn50, 1).c_str(), h.meanHr);
    else
        summary("hrv\tnone\n");
    // A record with no window row gets no spectrum line, nor does one whose total power is not a
    // finite number.
    if (rows.size() > 1 && std::isfinite(h.totalPower))
        summary("hrv spectrum\t%zu windows of 300 s\tVLF %.1f\tLF %.1f\tHF %.1f ms2\tLF/HF %s\n", rows.size() - 1, h.vlf,
                h.lf, h.hf, fig(h.lfHf, 2).c_str());
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const clinical::HrvFigures& w = rows[i];
        summary("hrv window\t%.0f-%.0f s\tNN %d\tSDNN %s ms\tRMSSD %s ms\tpNN50 %s %%\tLF/HF %s\n", w.startS, w.endS,
                w.nnCount, fig(w.sdnn, 1).c_str(), fig(w.rmssd, 1).c_str(), fig(w.pnn50, 1).c_str(), fig(w.lfHf, 2).c_str());
    }
    const auto episodes = interop::recordAfEpisodes(r, interop::AfMethod::Rr);
    // Episode bounds and lengths are in samples, so they are divided by the rate for seconds: at
    // 250 samples per second, sample 5000 is 20.0 s.
    summary("af\tepisodes %zu\tburden %.1f %%\tlongest %.0f s\n", episodes.size(),
            100.0 * clinical::afBurden(episodes, 0, r.length),
            static_cast<double>(clinical::longestEpisode(episodes)) / r.rate);
    constexpr std::size_t kListed = 20;
    for (std::size_t i = 0; i < episodes.size() && i < kListed; ++i)
        summary("af episode\t%.1f s\t%.1f s\n", static_cast<double>(episodes[i].start) / r.rate,
                static_cast<double>(episodes[i].end) / r.rate);
    // The figures above count every episode, while the list stops at 20: with 25 episodes this
    // line reads "(5 more)".
    if (episodes.size() > kListed) summary("af episode\t(%zu more)\n", episodes.size() - kListed);
    return summary.text;
}

// Results go to the output and the summary to wherever it cannot mix with them: to standard output
// when the results go to a file, else to standard error. The truth is read in full before the
// output is made, so a bad truth file leaves no output behind.
void runSingle(const AnalyzeArgs& a) {
    // Every input opened and checked before an output is created.
    InputFile input(a.inputs.front());
    std::vector<FileId> inputs{input.id()};
    std::optional<TruthValues> truth;
    if (!a.truth.empty()) {
        truth = readTruth(a.truth);
        FileId id;
        // The truth file joins the inputs whose identities are handed to the outputs below.
        if (fileIdOf(a.truth, id)) inputs.push_back(id);
    }
    static const std::vector<double> noHr;
    static const std::vector<int> noActivity;
    // The empty statics give the references something to bind to without a truth file; analyzeInto
    // then compares nothing.
    const std::vector<double>& trueHr = truth ? truth->heartRate : noHr;
    const std::vector<int>& trueActivity = truth ? truth->activity : noActivity;

    CheckedOutput out(a.output, inputs);
    std::optional<CheckedOutput> summaryOut;  // standard output when the results go to a file
    if (!a.output.empty() && a.output != "-") summaryOut.emplace("", inputs);

    // Progress is shown only on a terminal and for inputs over 6,400,000 bytes.
    const Summary s = analyzeInto(input, a, out, trueHr, trueActivity, isatty(STDERR_FILENO) && input.size() > 64 * 100000);
    warnSkipped(input.path(), s.read);
    // The whole text is made before either output is completed, so a failure in the rhythm
    // analysis leaves the results uncommitted.
    const std::string text = summaryText(s, truth) + (a.rhythm ? rhythmSummaryText(input.path(), a.clinical) : std::string());
    // The results complete before the summary says how many there are, and put in place only
    // once the summary is out too.
    out.finish();
    if (summaryOut) {
        summaryOut->write(text);
        summaryOut->commit();
    } else {
        std::fputs(text.c_str(), stderr);
    }
    out.commit();
}

// The inputs of a batch: the files given and the record files (*.bin) of the directories given,
// each directory's in name order.
std::vector<std::filesystem::path> batchInputs(const std::vector<std::string>& given) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& g : given) {
        std::error_code ec;
        // Anything that is not a directory is taken as given, whatever its extension. A path that
        // cannot be examined also lands here and fails later in its own row.
        if (!fs::is_directory(g, ec)) {
            files.emplace_back(g);
            continue;
        }
        std::vector<fs::path> inDir;
        // Subdirectories are not entered. The error_code forms end the loop on a failure instead
        // of throwing, and the check after the loop reports it with the directory's name.
        for (fs::directory_iterator it(g, ec), end; !ec && it != end; it.increment(ec))
            // Regular files only (a FIFO would block, a link to /dev/zero never end); a dangling
            // link is kept and fails in its row.
            if (std::error_code kind; it->path().extension() == ".bin") {
                const fs::file_type type = fs::status(it->path(), kind).type();
                if (type == fs::file_type::regular || type == fs::file_type::not_found) inDir.push_back(it->path());
            }
        if (ec) throw std::runtime_error("cannot list " + g + ": " + ec.message());
        // Directory order is unspecified, so sorting keeps the table the same from run to run.
        std::sort(inDir.begin(), inDir.end());
        files.insert(files.end(), inDir.begin(), inDir.end());
    }
    return files;
}

// What a worker hands back for one file. A text starting with "skipped " is a notice beside valid
// figures; other texts mean that the file failed.
struct BatchRow {
    Summary summary;
    std::string error;  // empty: analysed
};

std::string fixed(double v, int precision) {
    std::string s;
    appendFixed(s, v, precision);
    return s;
}

// The table's hr_min, hr_avg and hr_max columns.
std::string hrColumns(const ResultTally& t) {
    // Three dashes keep the table's column count when no heart rate was seen.
    if (!t.hrCount) return "-\t-\t-";
    return std::to_string(t.hrMin) + "\t" + fixed(t.hrAverage(), 1) + "\t" + std::to_string(t.hrMax);
}

void progressBar(std::size_t done, std::size_t total) {
    constexpr int kWidth = 30;
    // Integer division rounds down: 5 of 20 files fill 7 of the 30 cells. The bar is full only
    // when all files are done, or when there are none.
    const int filled = total ? static_cast<int>(done * kWidth / total) : kWidth;
    std::fprintf(stderr, "\ranalyze [%.*s%*s] %zu/%zu files", filled, "==============================", kWidth - filled, "",
                 done, total);
}

// Many files: each file's results go to DIR/NAME.FORMAT, a table of the files to standard output.
void runBatch(const AnalyzeArgs& a) {
    namespace fs = std::filesystem;
    if (!a.truth.empty()) throw UsageError("--truth compares one file with its truth: give one record file");
    if (a.output.empty() || a.output == "-")
        throw UsageError("several record files need -o DIR, the directory for their results");
    // Everything that can be refused as a whole is checked from here to the end of the name loop,
    // before the first file is analysed.
    const auto files = batchInputs(a.inputs);
    if (files.empty()) throw std::runtime_error("no record files (*.bin) to analyse");
    std::error_code ec;
    fs::create_directories(a.output, ec);
    // The result of create_directories is not looked at, because what counts is that a directory
    // is there, whether new or old.
    if (!fs::is_directory(a.output)) throw std::runtime_error("-o " + a.output + ": not a directory");
    // Two inputs may not share a result file.
    std::map<std::string, std::string> outputs;
    std::vector<std::string> outPaths;
    for (const auto& f : files) {
        // Only the stem is kept, so a/x.bin and b/x.bin would both give DIR/x.csv. The same file
        // given twice, directly or through its directory, collides in the same way.
        std::string out = (fs::path(a.output) / f.stem()).string() + "." + a.format;
        auto [it, fresh] = outputs.emplace(out, f.string());
        if (!fresh) throw std::runtime_error(f.string() + " and " + it->second + " would both write " + out);
        outPaths.push_back(out);
    }

    CheckedOutput table("");
    table.print("file\tstatus\tseconds\tresults\thr_min\thr_avg\thr_max\tsteps\tenergy_kcal\n");
    const bool progress = isatty(STDERR_FILENO);
    static const std::vector<double> noHr;
    static const std::vector<int> noActivity;
    long failed = 0, results = 0, steps = 0;
    double seconds = 0, energy = 0;
    ResultTally total;  // the heart rates of every file
    // Runs on the workers, several at once. It only reads the shared arguments and lists and
    // writes to its own row and its own output file, so it needs no lock.
    auto work = [&](std::size_t i) {
        BatchRow row;
        try {
            InputFile input(files[i].string());
            FileId id = input.id();
            CheckedOutput out(outPaths[i], std::span<const FileId>(&id, 1));
            // No percentage here, as files analysed side by side would overwrite each other's on
            // the terminal.
            row.summary = analyzeInto(input, a, out, noHr, noActivity, false);
            // Reached only when the whole file has been analysed; an exception before this leaves
            // the output uncommitted.
            out.commit();
            if (!row.summary.read.clean())
                row.error = "skipped " + std::to_string(row.summary.read.skippedBytes) + " bytes that are not whole frames";
        } catch (const std::exception& e) {
            // The failure becomes the row's text, so one bad file does not stop the batch. The
            // summary is emptied because the commit can fail after the figures are in.
            row.error = e.what();
            row.summary = Summary{};
        }
        return row;
    };
    // Called from done(), which runOrdered runs on the calling thread in input order. The table
    // and the totals therefore need no lock, and the rows follow the inputs whichever worker
    // finishes first.
    auto addRow = [&](std::size_t i, const BatchRow& row, const std::string& status) {
        const Summary& s = row.summary;
        const double secs = static_cast<double>(s.read.frames) * kFrameSeconds;
        const std::string hr = hrColumns(s.tally);
        const int fileSteps = s.tally.steps();
        const double fileEnergy = s.tally.energy();
        table.print("%s\t%s\t%s\t%ld\t%s\t%d\t%s\n", files[i].c_str(), status.c_str(), fixed(secs, 2).c_str(), s.tally.results,
                    hr.c_str(), fileSteps, fixed(fileEnergy, 3).c_str());
        seconds += secs;
        results += s.tally.results;
        // Heart rates are merged from the tallies, not from the rounded columns of the rows.
        total.addHeartRates(s.tally);
        steps += fileSteps;
        energy += fileEnergy;
    };
    std::size_t shown = 0;
    auto done = [&](std::size_t i, const BatchRow* row, const std::exception_ptr&) {
        // 72 blanks cover the bar, which takes 47 columns and the two counts.
        if (progress) std::fprintf(stderr, "\r%*s\r", 72, "");  // the table line goes where the bar was
        const bool skipped = row != nullptr && row->error.rfind("skipped ", 0) == 0;  // analysed all the same
        // row is null when the item threw something that work() did not turn into a text, such as
        // an exception not derived from std::exception. Failed files add nothing to the totals.
        if (row == nullptr || (!row->error.empty() && !skipped)) {
            ++failed;
            table.print("%s\t%s\t-\t-\t-\t-\t-\t-\t-\n", files[i].c_str(), row ? row->error.c_str() : "failed");
        } else {
            addRow(i, *row, skipped ? row->error : "ok");
        }
        std::fflush(stdout);  // a row per file as it is done (errors show at the commit)
        if (progress) progressBar(++shown, files.size());
    };
    runOrdered<BatchRow>(files.size(), a.jobs, work, done);
    if (progress) std::fprintf(stderr, "\r%*s\r", 72, "");
    const std::string hr = hrColumns(total);
    table.print("total\t%zu files, %ld failed\t%s\t%ld\t%s\t%ld\t%s\n", files.size(), failed, fixed(seconds, 2).c_str(),
                results, hr.c_str(), steps, fixed(energy, 3).c_str());
    table.commit();
    // Thrown after the commit, so the table is complete on standard output even when the command
    // ends in an error.
    if (failed) throw std::runtime_error(std::to_string(failed) + " of " + std::to_string(files.size()) + " files failed");
}

void runAnalyze(const AnalyzeArgs& a) {
    std::error_code ec;
    // A single directory goes to the batch even if it holds one record, and so needs -o. The
    // error_code form keeps a path that cannot be examined from throwing here; runSingle then
    // fails on opening it.
    if (a.inputs.size() == 1 && !std::filesystem::is_directory(a.inputs.front(), ec))
        runSingle(a);
    else if (a.rhythm)
        throw UsageError("--rhythm: takes one record file (for many, zqecg hrv and zqecg.af_episodes)");
    else
        runBatch(a);
}

Registration analyzeReg([](CommandLine& app) {
    // Shared because the options and the callback use the arguments after this function has
    // returned; the callback's copy of the pointer keeps them alive.
    auto a = std::make_shared<AnalyzeArgs>();
    auto cmd = app.add_subcommand("analyze", "Replay record files through the whole pipeline and print their results");
    cmd.add_option("FILE", a->inputs,
                    "Record files (.bin) or directories of them. One file: its results and summary; several: "
                    "each file's results in -o DIR and a table of the files on standard output")
        .required()
        .check(Check::existingPath().description(""))
        .type_name("");
    addNumber(cmd, "--jobs,-j", a->jobs, "Files analysed at once (default: the number of cores)", between(1, 1024));
    cmd.add_option("--format", a->format, "Output format: jsonl (one JSON object per result) or csv")
        .check(Check::oneOf({"jsonl", "csv"}));
    cmd.add_option("-o,--output", a->output,
                    "Write the results here instead of standard output (several files: the directory for them)")
        .type_name("FILE|DIR");
    cmd.add_option("--truth", a->truth, "Truth JSON of a simulated session: also print the error against it")
        .type_name("FILE");
    addNumberFunction<int>(cmd, "--height", [a](int v) { a->height = std::to_string(v); },
                           "Body height, cm (default: the user model's 170)", kHeightCm);
    addNumberFunction<int>(cmd, "--weight", [a](int v) { a->weight = std::to_string(v); },
                           "Body weight, kg (default: the user model's 65)", kWeightKg);
    addNumberFunction<int>(cmd, "--age", [a](int v) { a->age = std::to_string(v); },
                           "Age, years (default: the user model's 25)", kAgeYears);
    cmd.add_flag("--rhythm", a->rhythm,
                 "Add the rhythm summary: HRV over the NN intervals and AF episodes (one file; from the clinical layer's "
                 "beats with --beats clinical)");
    cmd.add_option("--beats", a->beats,
                   "engine (default) or clinical: the summary also gives the clinical layer's beats by class, burden, "
                   "couplets, runs and quality coverage")
        .check(Check::oneOf({"engine", "clinical"}));
    cmd.callback([a] {
        // Set here because the value of --beats is known only once the command line has been
        // parsed, and both the replay and the rhythm summary read the flag.
        a->clinical = a->beats == "clinical";
        runAnalyze(*a);
    });
});

}  // namespace
}  // namespace zq::tool
