// zqecg frames: decodes a record file through the kit's frame decoder and prints one line per
// processing block: block number, lowest and highest converter value, battery level (after a
// header row naming them).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "CheckedOutput.h"
#include "Command.h"
#include "InputFile.h"
#include "OptionChecks.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/storage/RecordReplay.h"

namespace zq::tool {
namespace {

void runFrames(const std::string& path) {
    InputFile in(path);
    const FileId inputs[] = {in.id()};
    CheckedOutput out("", inputs);
    RecordReplay replay({.analysis = false});
    ZqBleProcessor& processor = replay.processor();
    out.print("block\tlowest\thighest\tbattery\n");
    long blockNumber = 0;
    processor.setBlockObserver([&](const ProcessingBlock& block) {
        int lo = 0, hi = 0;
        for (std::size_t j = 0; j < kBlockEcgSamples; ++j) {
            int c = converterValue(readInt16LE(block.data() + 2 * j));
            lo = j == 0 ? c : std::min(lo, c);
            hi = j == 0 ? c : std::max(hi, c);
        }
        // The battery is the one after the frame that completed this block: the observer runs
        // inside that frame's step, after its battery byte was taken.
        out.print("%ld\t%d\t%d\t%d\n", ++blockNumber, lo, hi, processor.currentBattery());
    });
    const RecordReadReport read =
        in.forEachNotification([&](std::span<const std::uint8_t> n) { replay.feed(n); });
    out.commit();
    warnSkipped(path, read);
}

Registration framesReg([](CommandLine& app) {
    auto path = std::make_shared<std::string>();
    auto cmd = app.add_subcommand("frames", "Decode a record file and print one line per processing block");
    addInputFile(cmd, *path, "Record file (.bin)");
    cmd.callback([path] { runFrames(*path); });
});

}  // namespace
}  // namespace zq::tool
