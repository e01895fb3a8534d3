// zqecg motion: runs the motion engines over a record file's motion samples, unpacked and fed as
// the block pipeline does (Main every block of 16 samples, the MET analyser in batches of 64),
// and prints one tab-separated line per MET batch: last index, total steps, step frequency
// (steps/s), speed (m/s), motion state, MET, energy (kcal), turns, Main's activity level and
// Main's step frequency (steps/min), after a header row naming them.
#include <cstdio>
#include <memory>
#include <string>

#include "CheckedOutput.h"
#include "Command.h"
#include "InputFile.h"
#include "OptionChecks.h"
#include "zqecg/pipeline/BlockUnpack.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/profile/DefaultProfile.h"
#include "zqecg/sim/MotionEngineFeed.h"
#include "zqecg/storage/RecordReplay.h"

namespace zq::tool {
namespace {

struct MotionOptions {
    std::string path;
    int height = kDefaultBodyProfile.height;
    int weight = kDefaultBodyProfile.weight;
    int age = kDefaultBodyProfile.age;
};

void runMotion(const MotionOptions& o) {
    InputFile in(o.path);
    const FileId inputs[] = {in.id()};
    CheckedOutput out("", inputs);
    RecordReplay replay({.analysis = false});
    ZqBleProcessor& processor = replay.processor();
    sim::MotionEngineFeed feed({o.height, o.weight, o.age});
    int indexPos = 0;
    UnpackedBlock block;
    out.print("lastIndex\ttotalStep\tstepFrequency\tspeed\tmotionState\tmets\tenergy\tturns\tmainLevel\t"
              "mainStepFrequency\n");
    processor.setBlockObserver([&](const ProcessingBlock& b) {
        unpackBlock(std::span<const std::uint8_t, kBlockBytes>(b), indexPos, block);
        if (auto f = feed.pushBlock(block)) {
            out.print("%d\t%d\t%.6f\t%.6f\t%d\t%.6f\t%.6f\t%d\t%d\t%d\n", f->lastIndex, f->totalStep,
                        f->stepFrequency, f->speed, f->motionState, f->mets, f->energy, f->turns, f->mainLevel,
                        f->mainStepFrequency);
        }
    });
    const RecordReadReport read =
        in.forEachNotification([&](std::span<const std::uint8_t> n) { replay.feed(n); });
    out.commit();
    warnSkipped(o.path, read);
}

Registration motionReg([](CommandLine& app) {
    auto o = std::make_shared<MotionOptions>();
    auto cmd = app.add_subcommand("motion", "Run the motion engines over a record file, one line per MET batch");
    addInputFile(cmd, o->path, "Record file (.bin)");
    addNumber(cmd, "--height", o->height, "Wearer height, cm (default: the kit's default profile, 170)", kHeightCm);
    addNumber(cmd, "--weight", o->weight, "Wearer body mass, kg (default: the kit's default profile, 65)", kWeightKg);
    addNumber(cmd, "--age", o->age, "Wearer age, years (default: the kit's default profile, 25)", kAgeYears);
    cmd.callback([o] { runMotion(*o); });
});

}  // namespace
}  // namespace zq::tool
