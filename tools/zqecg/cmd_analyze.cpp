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
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/profile/UserModelProfile.h"

namespace zq::tool {
namespace {

struct AnalyzeArgs {
    std::string input;
    std::string format = "jsonl";
    std::string output;
    std::string truth;
    std::optional<std::string> height, weight, age;
};

const char* const kResultKeys[] = {"recordTime", "mets",      "heartRate",  "stepFrequence", "totalStep", "motionState",
                                   "rhythm",     "rrInterval", "battery",   "turnCount",     "totalEnergy"};

nlohmann::ordered_json toJson(const ZQResult& r) {
    nlohmann::ordered_json j;
    j["recordTime"] = r.recordTime;
    j["mets"] = r.mets;
    j["heartRate"] = r.heartRate;
    j["stepFrequence"] = r.stepFrequence;
    j["totalStep"] = r.totalStep;
    j["motionState"] = r.motionState;
    j["rhythm"] = r.rhythm;
    j["rrInterval"] = r.rrInterval;
    j["battery"] = r.battery;
    j["turnCount"] = r.turnCount;
    j["totalEnergy"] = r.totalEnergy;
    return j;
}

std::string csvRow(const ZQResult& r) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%lld,%.2f,%d,%d,%d,%d,%g,%d,%d,%d,%.6f", static_cast<long long>(r.recordTime), r.mets,
                  r.heartRate, r.stepFrequence, r.totalStep, r.motionState, static_cast<double>(r.rhythm), r.rrInterval,
                  r.battery, r.turnCount, r.totalEnergy);
    return buf;
}

// What a result stream adds up to.
struct Summary {
    long results = 0;
    int hrMin = 0, hrMax = 0;
    double hrSum = 0;
    long hrCount = 0;
    ZQResult last;
    std::map<int, long> blocksPerState;
    std::map<int, long> eventsSeen;  // event code -> beats
    // Against the truth.
    double hrAbsError = 0;
    long hrCompared = 0, hrWithin5 = 0;
    long stateCompared = 0, stateAgreed = 0;
};

const char* stateName(int s) {
    switch (s) {
        case 1: return "walking";
        case 2: return "upright/still";
        case 3: return "running";
        case 4: return "lying";
        default: return "other";
    }
}

// What a truth file gives the comparison, each key checked before anything is written.
struct TruthValues {
    std::vector<double> heartRate;
    std::vector<int> activity;
    std::optional<long long> steps;
};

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
        if (!v.is_number()) return false;
        double d = v.get<double>();
        return std::isfinite(d) && d >= lo && d <= hi && d == std::floor(d);
    };
    TruthValues t;
    if (auto it = j.find("heart_rate"); it != j.end()) {
        if (!it->is_array()) throw bad("heart_rate", "must be a list of beats per minute");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto& v = (*it)[i];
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
    void operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        text += buf;
    }
};

void runAnalyze(const AnalyzeArgs& a) {
    if (a.format != "jsonl" && a.format != "csv") throw std::runtime_error("--format must be jsonl or csv");

    // Every input opened and checked before an output is created.
    InputFile input(a.input);
    std::vector<FileId> inputs{input.id()};
    std::optional<TruthValues> truth;
    if (!a.truth.empty()) {
        truth = readTruth(a.truth);
        FileId id;
        if (fileIdOf(a.truth, id)) inputs.push_back(id);
    }
    static const std::vector<double> noHr;
    static const std::vector<int> noActivity;
    const std::vector<double>& trueHr = truth ? truth->heartRate : noHr;
    const std::vector<int>& trueActivity = truth ? truth->activity : noActivity;

    CheckedOutput out(a.output, inputs);
    std::optional<CheckedOutput> summaryOut;  // standard output when the results go to a file
    if (!a.output.empty() && a.output != "-") summaryOut.emplace("", inputs);
    if (a.format == "csv") {
        for (std::size_t i = 0; i < std::size(kResultKeys); ++i) out.print("%s%s", i ? "," : "", kResultKeys[i]);
        out.write("\n");
    }

    ZqBleProcessor processor(std::make_shared<ZqBleQueues>());
    processor.setUserDefaults(std::make_shared<MemoryKeyValueStore>());  // no training zone
    // The user model's default profile, with what the command line gives instead.
    ProfileTexts profile = profileTexts(ZqUserModel());
    if (a.height) profile.height = a.height;
    if (a.weight) profile.weight = a.weight;
    if (a.age) profile.age = a.age;
    processor.setProfileSource([profile] { return profile; });
    Summary s;
    auto delegate = std::make_shared<ZqBleDelegate>();
    delegate->fetchCalResult = [&](const ZQResult& r) {
        ++s.results;
        s.last = r;
        out.write(a.format == "jsonl" ? toJson(r).dump() : csvRow(r));
        out.write("\n");
        if (r.heartRate > 0) {
            s.hrMin = s.hrCount ? std::min(s.hrMin, r.heartRate) : r.heartRate;
            s.hrMax = s.hrCount ? std::max(s.hrMax, r.heartRate) : r.heartRate;
            s.hrSum += r.heartRate;
            ++s.hrCount;
        }
        ++s.blocksPerState[r.motionState];
        const int(&ecg)[3] = processor.lastEcgOutput();
        if (ecg[1] > 0) ++s.eventsSeen[ecg[2]];
        // The block's signal ends at offset x 0.32 s.
        double t = processor.currentOffset() * 0.32;
        auto second = static_cast<std::size_t>(t);
        if (second < trueHr.size() && r.heartRate > 0 && t > 20.0) {
            double e = std::fabs(r.heartRate - trueHr[second]);
            s.hrAbsError += e;
            ++s.hrCompared;
            s.hrWithin5 += e <= 5.0;
        }
        if (second < trueActivity.size()) {
            ++s.stateCompared;
            s.stateAgreed += r.motionState == trueActivity[second];
        }
    };
    processor.setDelegate(delegate);

    const std::uint64_t fileSize = input.size();
    bool progress = isatty(STDERR_FILENO) && fileSize > 64 * 100000;
    std::uint64_t done = 0, step = std::max<std::uint64_t>(fileSize / 100, 1), nextMark = step;
    const RecordReadReport read = input.forEachNotification([&](std::span<const std::uint8_t> n) {
        processor.processBleData(n);
        done += n.size();
        if (progress && done >= nextMark) {
            std::fprintf(stderr, "\ranalyze: %3llu%%", static_cast<unsigned long long>(done * 100 / fileSize));
            nextMark += step;
        }
    });
    if (progress) std::fprintf(stderr, "\r              \r");
    warnSkipped(a.input, read);
    Lines summary;

    double seconds = static_cast<double>(read.frames) * 0.06;
    summary("duration\t%.2f s\n", seconds);
    summary("results\t%ld\n", s.results);
    if (s.hrCount)
        summary("heart rate\tmin %d\tavg %.1f\tmax %d\n", s.hrMin, s.hrSum / s.hrCount, s.hrMax);
    else
        summary("heart rate\tnone\n");
    summary("steps\t%d\n", std::max(s.last.totalStep, 0));
    summary("energy\t%.3f kcal\n", std::max(s.last.totalEnergy, 0.0));
    for (auto [state, blocks] : s.blocksPerState)
        summary("time %s\t%.1f s\n", stateName(state), blocks * 0.32);
    summary("rhythm events");
    for (auto [code, beats] : s.eventsSeen) summary("\t%d:%ld", code, beats);
    summary("\n");
    if (truth) {
        if (s.hrCompared)
            summary("truth heart rate\tmean abs error %.2f bpm\twithin 5 bpm %.1f %%\n",
                         s.hrAbsError / s.hrCompared, 100.0 * s.hrWithin5 / s.hrCompared);
        if (truth->steps) {
            long long trueSteps = *truth->steps;
            int steps = std::max(s.last.totalStep, 0);
            summary("truth steps\t%d counted\t%lld true\terror %.1f %%\n", steps, trueSteps,
                    trueSteps ? 100.0 * (static_cast<double>(steps) - static_cast<double>(trueSteps)) / static_cast<double>(trueSteps) : 0.0);
        }
        if (s.stateCompared)
            summary("truth motion state\tagreement %.1f %%\n", 100.0 * s.stateAgreed / s.stateCompared);
    }
    // The results complete before the summary says how many there are, and put in place only
    // once the summary is out too.
    out.finish();
    if (summaryOut) {
        summaryOut->write(summary.text);
        summaryOut->commit();
    } else {
        std::fputs(summary.text.c_str(), stderr);
    }
    out.commit();
}

Registration reg([](CLI::App& app) {
    auto a = std::make_shared<AnalyzeArgs>();
    auto* cmd = app.add_subcommand("analyze", "Replay a record file through the whole pipeline and print its results");
    cmd->add_option("file", a->input, "Record file (.bin)")->required()->check(CLI::ExistingFile);
    cmd->add_option("--format", a->format, "jsonl (one JSON object per result) or csv")
        ->check(CLI::IsMember({"jsonl", "csv"}));
    cmd->add_option("-o,--output", a->output, "Write the results here instead of standard output");
    cmd->add_option("--truth", a->truth, "Truth JSON of a simulated session: also print the error against it");
    cmd->add_option_function<int>("--height", [a](int v) { a->height = std::to_string(v); }, "Body height, cm (default: the user model's 170)")
        ->check(heightCheck());
    cmd->add_option_function<int>("--weight", [a](int v) { a->weight = std::to_string(v); }, "Body weight, kg (default: the user model's 65)")
        ->check(weightCheck());
    cmd->add_option_function<int>("--age", [a](int v) { a->age = std::to_string(v); }, "Age, years (default: the user model's 25)")
        ->check(ageCheck());
    cmd->callback([a] { runAnalyze(*a); });
});

}  // namespace
}  // namespace zq::tool
