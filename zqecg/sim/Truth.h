#pragma once
// Ground truth of a simulated motion stream, and its JSON form.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zq::sim {

struct MotionTruth {
    int sampleRate = 50;
    long long samples = 0;
    int steps = 0;                    // true steps (heel strikes)
    int turns = 0;                    // 180-degree turns
    std::vector<double> stepTimes;    // seconds from the stream's first sample
    std::vector<double> turnTimes;    // seconds, middle of each turn
    std::vector<int> activity;        // motion state code per second: 1 walk, 2 upright, 3 run, 4 lying
    double distanceMetres = 0;        // walked and run
    std::string scenario;             // the segment list, as parsed
    double turnEveryMetres = 0;

    // True steps with a time in [from, to) seconds.
    int stepsBetween(double from, double to) const;
};

// {"steps", "turns", "step_times", "turn_times", "activity", "sample_rate", "samples",
//  "distance_m", "scenario", "turn_every_m"}
nlohmann::json toJson(const MotionTruth& truth);
MotionTruth motionTruthFromJson(const nlohmann::json& j);

// Writes the JSON to path. Throws std::runtime_error with the reason on failure.
void writeTruthFile(const std::filesystem::path& path, const MotionTruth& truth);

}  // namespace zq::sim
