// zqecg analyze: replays a record file through the kit's whole pipeline and writes every
// result the application would receive, then a summary (and the error against the truth of a
// simulated session).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Command.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/sdk/UserModelProfile.h"
#include "zqecg/sim/RecordFile.h"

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

void runAnalyze(const AnalyzeArgs& a) {
    if (a.format != "jsonl" && a.format != "csv") throw std::runtime_error("--format must be jsonl or csv");
    std::error_code sizeError;
    const std::uint64_t fileSize = std::filesystem::file_size(a.input, sizeError);

    std::optional<nlohmann::json> truth;
    if (!a.truth.empty()) {
        std::ifstream in(a.truth);
        if (!in) throw std::runtime_error("cannot open truth file " + a.truth);
        try {
            truth = nlohmann::json::parse(in);
        } catch (const nlohmann::json::exception& e) {
            throw std::runtime_error("truth file " + a.truth + " is not valid JSON: " + e.what());
        }
    }
    std::vector<double> trueHr;
    std::vector<int> trueActivity;
    if (truth) {
        if (truth->contains("heart_rate")) trueHr = truth->at("heart_rate").get<std::vector<double>>();
        if (truth->contains("activity")) trueActivity = truth->at("activity").get<std::vector<int>>();
    }

    FILE* out = stdout;
    std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, &std::fclose);
    if (!a.output.empty()) {
        file.reset(std::fopen(a.output.c_str(), "w"));
        if (!file) throw std::runtime_error("cannot create " + a.output);
        out = file.get();
    }
    FILE* summaryOut = a.output.empty() ? stderr : stdout;
    if (a.format == "csv") {
        for (std::size_t i = 0; i < std::size(kResultKeys); ++i) std::fprintf(out, "%s%s", i ? "," : "", kResultKeys[i]);
        std::fputc('\n', out);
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
        if (a.format == "jsonl") {
            std::fprintf(out, "%s\n", toJson(r).dump().c_str());
        } else {
            std::fprintf(out, "%s\n", csvRow(r).c_str());
        }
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

    bool progress = isatty(STDERR_FILENO) && !sizeError && fileSize > 64 * 100000;
    std::uint64_t done = 0, step = std::max<std::uint64_t>(fileSize / 100, 1), nextMark = step;
    const std::uint64_t size = sim::forEachNotificationInFile(a.input, [&](std::span<const std::uint8_t> n) {
        processor.processBleData(n);
        done += n.size();
        if (progress && done >= nextMark) {
            std::fprintf(stderr, "\ranalyze: %3llu%%", static_cast<unsigned long long>(done * 100 / fileSize));
            nextMark += step;
        }
    });
    if (progress) std::fprintf(stderr, "\r              \r");
    if (size % 64)
        std::fprintf(stderr, "zqecg: %s: %llu trailing bytes are not a whole notification\n", a.input.c_str(),
                     static_cast<unsigned long long>(size % 64));

    double seconds = static_cast<double>(size / 64) * 0.06;
    std::fprintf(summaryOut, "duration\t%.2f s\n", seconds);
    std::fprintf(summaryOut, "results\t%ld\n", s.results);
    if (s.hrCount)
        std::fprintf(summaryOut, "heart rate\tmin %d\tavg %.1f\tmax %d\n", s.hrMin, s.hrSum / s.hrCount, s.hrMax);
    else
        std::fprintf(summaryOut, "heart rate\tnone\n");
    std::fprintf(summaryOut, "steps\t%d\n", std::max(s.last.totalStep, 0));
    std::fprintf(summaryOut, "energy\t%.3f kcal\n", std::max(s.last.totalEnergy, 0.0));
    for (auto [state, blocks] : s.blocksPerState)
        std::fprintf(summaryOut, "time %s\t%.1f s\n", stateName(state), blocks * 0.32);
    std::fprintf(summaryOut, "rhythm events");
    for (auto [code, beats] : s.eventsSeen) std::fprintf(summaryOut, "\t%d:%ld", code, beats);
    std::fprintf(summaryOut, "\n");
    if (truth) {
        if (s.hrCompared)
            std::fprintf(summaryOut, "truth heart rate\tmean abs error %.2f bpm\twithin 5 bpm %.1f %%\n",
                         s.hrAbsError / s.hrCompared, 100.0 * s.hrWithin5 / s.hrCompared);
        if (truth->contains("steps")) {
            int trueSteps = truth->at("steps").get<int>();
            int steps = std::max(s.last.totalStep, 0);
            std::fprintf(summaryOut, "truth steps\t%d counted\t%d true\terror %.1f %%\n", steps, trueSteps,
                         trueSteps ? 100.0 * (steps - trueSteps) / trueSteps : 0.0);
        }
        if (s.stateCompared)
            std::fprintf(summaryOut, "truth motion state\tagreement %.1f %%\n", 100.0 * s.stateAgreed / s.stateCompared);
    }
}

Registration reg([](CLI::App& app) {
    auto a = std::make_shared<AnalyzeArgs>();
    auto* cmd = app.add_subcommand("analyze", "Replay a record file through the whole pipeline and print its results");
    cmd->add_option("file", a->input, "Record file (.bin)")->required()->check(CLI::ExistingFile);
    cmd->add_option("--format", a->format, "jsonl (one JSON object per result) or csv")
        ->check(CLI::IsMember({"jsonl", "csv"}));
    cmd->add_option("-o,--output", a->output, "Write the results here instead of standard output");
    cmd->add_option("--truth", a->truth, "Truth JSON of a simulated session: also print the error against it");
    cmd->add_option_function<int>("--height", [a](int v) { a->height = std::to_string(v); }, "Body height, cm (default: the user model's 170)");
    cmd->add_option_function<int>("--weight", [a](int v) { a->weight = std::to_string(v); }, "Body weight, kg (default: the user model's 65)");
    cmd->add_option_function<int>("--age", [a](int v) { a->age = std::to_string(v); }, "Age, years (default: the user model's 25)");
    cmd->callback([a] { runAnalyze(*a); });
});

}  // namespace
}  // namespace zq::tool
