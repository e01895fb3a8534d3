// zqecg simulate: a virtual recorder's session written as a record file, with ground truth.
#include <cstdio>
#include <memory>
#include <string>

#include "Command.h"
#include "zqecg/sim/RecordFile.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq::tool {
namespace {

struct SimulateArgs {
    double seconds = 60;
    std::uint64_t seed = 1;
    double heartRate = 64;
    double battery = 100;
    double pvc = 0.01;
    std::string scenario;
    double turnEvery = 0;
    std::string output;
    std::string truth;
};

void runSimulate(const SimulateArgs& a) {
    sim::SessionOptions options;
    if (a.scenario.empty()) {
        options.motion.segments = {sim::MotionSegment{sim::MotionActivity::Stand, a.seconds, 0}};
    } else {
        try {
            options.motion.segments = sim::parseScenario(a.scenario);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(std::string("--scenario: ") + e.what());
        }
    }
    options.motion.turnEveryMetres = a.turnEvery;
    options.motion.seed = a.seed;
    options.restingHeartRate = a.heartRate;
    options.batteryStart = a.battery;
    options.pvcProbability = a.pvc;
    // A record file is read back as 64-byte notifications, so it holds the frames only.
    options.shortNotificationEvery = 0;

    sim::SessionSimulator session(options);
    std::vector<sim::Frame> frames;
    frames.reserve(static_cast<std::size_t>(session.duration() / 0.06) + 1);
    for (auto n = session.nextNotification(); !n.empty(); n = session.nextNotification()) {
        sim::Frame f;
        std::copy(n.begin(), n.end(), f.begin());
        frames.push_back(f);
    }
    sim::writeRecordFile(a.output, frames);
    if (!a.truth.empty()) sim::writeTruthFile(a.truth, session.truth());
    std::fprintf(stderr, "zqecg: wrote %zu notifications (%.2f s) to %s\n", frames.size(), frames.size() * 0.06,
                 a.output.c_str());
}

Registration reg([](CLI::App& app) {
    auto args = std::make_shared<SimulateArgs>();
    auto* cmd = app.add_subcommand("simulate", "Simulate a recorder session and write its notification stream to a record file");
    auto* seconds = cmd->add_option("--seconds", args->seconds, "Seconds of standing still (without --scenario)")
                        ->check(CLI::Range(0.0, 7.0 * 86400));
    cmd->add_option("--scenario", args->scenario,
                    "Segments ACTIVITY:SECONDS[@STEPS_PER_MIN], e.g. stand:60,walk:120@100,run:60@160,lie:60 "
                    "(stand, sit, lie, walk, run)")
        ->excludes(seconds);
    cmd->add_option("--turn-every", args->turnEvery, "A 180-degree corridor turn every this many metres on foot")
        ->check(CLI::Range(0.0, 1e6));
    cmd->add_option("--seed", args->seed, "Random seed (same seed, same stream)");
    cmd->add_option("--heart-rate", args->heartRate, "Resting heart rate, beats per minute (standing still)")
        ->check(CLI::Range(30.0, 200.0));
    cmd->add_option("--pvc", args->pvc, "Chance that a beat is a premature ventricular one")->check(CLI::Range(0.0, 0.5));
    cmd->add_option("--battery", args->battery, "Battery level of the first frame")->check(CLI::Range(1.0, 255.0));
    cmd->add_option("-o,--output", args->output, "Record file to write (.bin)")->required();
    cmd->add_option("--truth", args->truth, "Write the ground truth as JSON here");
    cmd->callback([args] { runSimulate(*args); });
});

}  // namespace
}  // namespace zq::tool
