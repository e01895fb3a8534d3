/*
 * Converts motion truth to JSON and back, writes it to disk and counts steps within a time window.
 * Reader and writer share key names, so a renamed key must change in both.
 */
#include "zqecg/sim/Truth.h"

#include <algorithm>
#include <stdexcept>

#include "zqecg/platform/AtomicFile.h"

namespace zq::sim {

int MotionTruth::stepsBetween(double from, double to) const {
    return static_cast<int>(std::count_if(stepTimes.begin(), stepTimes.end(),
                                          [&](double t) { return t >= from && t < to; }));
}

nlohmann::json toJson(const MotionTruth& t) {
    return {{"steps", t.steps},           {"turns", t.turns},
            {"step_times", t.stepTimes},  {"turn_times", t.turnTimes},
            {"activity", t.activity},     {"sample_rate", t.sampleRate},
            {"samples", t.samples},       {"distance_m", t.distanceMetres},
            {"scenario", t.scenario},     {"turn_every_m", t.turnEveryMetres}};
}

MotionTruth motionTruthFromJson(const nlohmann::json& j) {
    MotionTruth t;
    t.steps = j.at("steps").get<int>();
    t.turns = j.at("turns").get<int>();
    t.stepTimes = j.at("step_times").get<std::vector<double>>();
    t.turnTimes = j.at("turn_times").get<std::vector<double>>();
    t.activity = j.at("activity").get<std::vector<int>>();
    t.sampleRate = j.value("sample_rate", 50);
    // The default's type sets the type read, so 0LL keeps large sample counts from being narrowed
    // to int.
    t.samples = j.value("samples", 0LL);
    t.distanceMetres = j.value("distance_m", 0.0);
    t.scenario = j.value("scenario", std::string());
    t.turnEveryMetres = j.value("turn_every_m", 0.0);
    return t;
}

void writeTruthFile(const std::filesystem::path& path, const MotionTruth& truth) {
    AtomicFile out(path);
    if (!out.write(toJson(truth).dump(1) + "\n").ok() || !out.commit().ok())
        throw std::runtime_error("cannot write " + path.string() + ": " + out.failure()->reason());
}

}  // namespace zq::sim
