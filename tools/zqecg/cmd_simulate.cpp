// zqecg simulate: a virtual recorder's notification stream written as a record file.
#include <cstdio>
#include <memory>
#include <string>

#include "Command.h"
#include "zqecg/sim/RecordFile.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq::tool {
namespace {

struct SimulateArgs {
    double seconds = 60;
    std::uint64_t seed = 1;
    double heartRate = 70;
    double battery = 100;
    std::string output;
};

void runSimulate(const SimulateArgs& a) {
    sim::RecorderOptions options;
    options.ecg.heartRate = a.heartRate;
    options.ecg.seed = a.seed;
    options.batteryStart = a.battery;
    sim::RecorderSimulator recorder(options);
    auto frames = recorder.frames(a.seconds);
    sim::writeRecordFile(a.output, frames);
    std::fprintf(stderr, "zqecg: wrote %zu notifications (%.2f s) to %s\n", frames.size(), recorder.time(),
                 a.output.c_str());
}

Registration reg([](CLI::App& app) {
    auto args = std::make_shared<SimulateArgs>();
    auto* cmd = app.add_subcommand("simulate", "Simulate a recorder and write its notification stream to a record file");
    cmd->add_option("--seconds", args->seconds, "Seconds of signal")->check(CLI::Range(0.0, 7.0 * 86400));
    cmd->add_option("--seed", args->seed, "Random seed (same seed, same stream)");
    cmd->add_option("--heart-rate", args->heartRate, "Heart rate, beats per minute")->check(CLI::Range(20.0, 250.0));
    cmd->add_option("--battery", args->battery, "Battery level of the first frame")->check(CLI::Range(1.0, 255.0));
    cmd->add_option("-o,--output", args->output, "Record file to write (.bin)")->required();
    cmd->callback([args] { runSimulate(*args); });
});

}  // namespace
}  // namespace zq::tool
