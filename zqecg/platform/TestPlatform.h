#pragma once
// TestPlatform: the deterministic bundle for tests, kept apart from Platform.h so that the test
// doubles are declared only where a test (or a tool that wants virtual time) asks for them.
//
// TestPlatform::make() gives a Platform whose services are, by their test types:
//   - a ManualRunLoop that is both the main queue and the worker, and drives
//   - a FixedClock (2023-11-14 22:13:20 UTC, UTC offset 0), so one virtual time carries the
//     main queue's time-outs, the background work's back-offs and every wall-clock text;
//   - a MemoryKeyValueStore as the user defaults;
//   - scratch directories, removed when the last copy of the bundle goes;
//   - a FixedScreen whose machine identifier is "iPhone10,3" (1125 x 2436 px, 375 x 812 points);
//   - an UnavailableBleCentral on the manual loop (tests install a simulated central).
// Nothing runs until the test drives the loop (advance, runUntilIdle). So a service that posts
// background work waits for the test: an operation that waits for the worker (such as
// ZQOSSProcessor::waitUntilIdle) must not be called without driving the loop.
//
// Threading: as ManualRunLoop: post from any thread, drive from the test's thread.
#include <chrono>
#include <cstddef>
#include <memory>

#include "zqecg/platform/Clock.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/platform/ManualRunLoop.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/platform/Screen.h"

namespace zq {

struct TestPlatform : Platform {
    std::shared_ptr<ManualRunLoop> manualLoop;  // runLoop and worker
    std::shared_ptr<FixedClock> fixedClock;     // clock
    std::shared_ptr<MemoryKeyValueStore> memoryDefaults;
    std::shared_ptr<FixedScreen> fixedScreen;

    // A new bundle (above). Never fails (a scratch directory that cannot be made is logged by
    // AppDirectories::makeScratch).
    static TestPlatform make();

    // Moves virtual time and the clock forward together, running the calls that fall due.
    std::size_t advance(std::chrono::milliseconds d) const { return manualLoop->advance(d); }
    std::size_t runUntilIdle() const { return manualLoop->runUntilIdle(); }
};

}  // namespace zq
