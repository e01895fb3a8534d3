// A tiny application using the installed kit: decodes a simulated stream.
#include <cstdio>

#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/sim/RecorderSimulator.h"

// Runs a simulated recorder's frames through the processor with analysis off. The observer is set
// before the first frame so no block goes uncounted; any count but one exits with 1.
int main() {
    zq::sim::RecorderSimulator recorder({});
    zq::ZqBleProcessor processor(std::make_shared<zq::ZqBleQueues>());
    processor.setAnalysisEnabled(false);
    int blocks = 0;
    processor.setBlockObserver([&](const zq::ProcessingBlock&) { ++blocks; });
    for (const auto& frame : recorder.frames(0.66)) processor.processBleData(frame);
    std::printf("blocks=%d battery=%d\n", blocks, processor.currentBattery());
    return blocks == 1 ? 0 : 1;
}
