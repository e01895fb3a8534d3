/*
 * Wires the test doubles together, storing each under its own type for the test to drive and again
 * in the Platform member that the kit reads.
 */
#include "zqecg/platform/TestPlatform.h"

namespace zq {

TestPlatform TestPlatform::make() {
    TestPlatform t;
    t.fixedClock = std::make_shared<FixedClock>();
    // The loop is given the clock it moves, so the clock must exist first.
    t.manualLoop = std::make_shared<ManualRunLoop>(t.fixedClock);
    t.memoryDefaults = std::make_shared<MemoryKeyValueStore>();
    t.fixedScreen = std::make_shared<FixedScreen>(
        ScreenDescription{.bounds = {375, 812}, .nativeHeightPixels = 2436,
                          .machineIdentifier = "iPhone10,3"});
    t.runLoop = t.manualLoop;
    t.worker = t.manualLoop;
    t.clock = t.fixedClock;
    t.userDefaults = t.memoryDefaults;
    t.directories = AppDirectories::makeScratch();
    t.screen = t.fixedScreen;
    t.bleCentral = std::make_shared<UnavailableBleCentral>(t.runLoop);
    return t;
}

}  // namespace zq
