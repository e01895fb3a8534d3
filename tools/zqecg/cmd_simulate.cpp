// zqecg simulate: a virtual recorder's session written as a record file, with ground truth.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq::tool {
namespace {

// Simulates one recorder session from the command line and writes its notifications to a record
// file, with the simulator's ground truth as JSON beside it on request. The registration binds the
// options to a shared SimulateArgs, whose initial values are the defaults, and its callback hands
// them to runSimulate. That function turns them into session options, drains the simulator until a
// notification comes back empty, and commits the outputs last.
struct SimulateArgs {
    double seconds = 60;
    std::uint64_t seed = 1;
    double heartRate = 64;
    double battery = 100;
    double pvc = 0.01;
    std::optional<std::string> scenario;
    double turnEvery = 0;
    std::string output;
    std::string truth;
};

void runSimulate(const SimulateArgs& a) {
    sim::SessionOptions options;
    if (!a.scenario) {
        options.motion.segments = {sim::MotionSegment{sim::MotionActivity::Stand, a.seconds, 0}};
    } else {
        try {
            options.motion.segments = sim::parseScenario(*a.scenario);
        } catch (const std::invalid_argument& e) {
            // Only a malformed scenario becomes a usage error; other exceptions pass through
            // unchanged. No output has been opened at this point.
            throw UsageError(std::string("--scenario: ") + e.what());
        }
    }
    options.motion.turnEveryMetres = a.turnEvery;
    options.motion.seed = a.seed;
    options.restingHeartRate = a.heartRate;
    options.batteryStart = a.battery;
    options.pvcProbability = a.pvc;
    // A record file is read back as 64-byte notifications, so it holds the frames only.
    options.shortNotificationEvery = 0;

    // Has to come before either output is opened, so that a clash of names ends the command with
    // nothing written.
    if (!a.truth.empty()) refuseSameOutput(a.output, a.truth, "--output", "--truth");
    sim::SessionSimulator session(options);
    CheckedOutput record(a.output);
    long long frames = 0;
    for (auto n = session.nextNotification(); !n.empty(); n = session.nextNotification()) {
        record.write(n.data(), n.size());
        ++frames;
    }
    // Both complete before either takes its name.
    std::optional<CheckedOutput> truth;
    // The truth is taken after the loop has run the session to its end, so that it covers the same
    // stretch as the record.
    if (!a.truth.empty()) {
        truth.emplace(a.truth);
        truth->write(toJson(session.truth()).dump(1));
        truth->write("\n");
        truth->finish();
    }
    record.finish();
    record.commit();
    if (truth) truth->commit();
    // Goes to standard error because the record itself may be going to standard output.
    std::fprintf(stderr, "zqecg: wrote %lld notifications (%.2f s) to %s\n", frames, static_cast<double>(frames) * kFrameSeconds,
                 record.name().c_str());
}

Registration simulateReg([](CommandLine& app) {
    // Shared with the callback, which runs after this registration function has returned.
    auto args = std::make_shared<SimulateArgs>();
    auto cmd = app.add_subcommand("simulate", "Simulate a recorder session and write its notification stream to a record file");
    auto seconds = addNumber(cmd, "--seconds", args->seconds, "Seconds of standing still (without --scenario)",
                              between(0.06, 7.0 * 86400));
    // Stored through a function so that the optional stays empty unless the option is given. It
    // excludes --seconds because each segment brings its own duration.
    cmd.add_option_function<std::string>(
           "--scenario", [args](const std::string& s) { args->scenario = s; },
           "Segments ACTIVITY:SECONDS[@STEPS_PER_MIN], e.g. stand:60,walk:120@100,run:60@185,lie:60 "
           "(stand, sit, lie, walk, run)")
        .excludes(seconds);
    addNumber(cmd, "--turn-every", args->turnEvery, "A 180-degree corridor turn every this many metres on foot (0: none)",
              between(0, 1e6));
    addNumber(cmd, "--seed", args->seed, "Random seed (same seed, same stream)", nonNegative());
    addNumber(cmd, "--heart-rate", args->heartRate, "Resting heart rate, beats per minute (standing still)",
              between(30, 200));
    addNumber(cmd, "--pvc", args->pvc, "Chance that a beat is a premature ventricular one", between(0, 0.5));
    addNumber(cmd, "--battery", args->battery, "Battery level of the first frame", between(1, 255));
    cmd.add_option("-o,--output", args->output, "Record file to write (.bin; - for standard output)").required().type_name("FILE");
    cmd.add_option("--truth", args->truth, "Write the ground truth as JSON here").type_name("FILE");
    cmd.callback([args] { runSimulate(*args); });
});

}  // namespace
}  // namespace zq::tool
