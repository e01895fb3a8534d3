/*
 * Exercises the process-wide bundle through its life: lazy creation, partial installs, scoped
 * replacement and removal. The bundle is global state, so the tests that depend on a fresh default
 * uninstall first, and each test uninstalls after its last use. Scratch directories and the XDG
 * variables keep the files the tests write out of the user's own directories.
 */
#include "zqecg/platform/Platform.h"
#include "zqecg/platform/TestPlatform.h"

#include "zqecg/platform/AsioRunLoop.h"
#include "zqecg/platform/JsonFileKeyValueStore.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>

namespace zq {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PlatformTest, InstalledCreatesTheRealDefaultsOnceOnFirstUse) {
    auto scratch = AppDirectories::makeScratch();
    const fs::path config = scratch->preferencesDirectory();
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", scratch->documentsDirectory().c_str(), 1);
    // Drops any bundle left from earlier, so that the default is made anew with the variables set
    // above.
    Platform::uninstall();
    EXPECT_FALSE(Platform::current());

    const Platform a = Platform::installed();
    const Platform b = Platform::installed();
    EXPECT_EQ(a.runLoop, b.runLoop);
    EXPECT_EQ(a.userDefaults, b.userDefaults);
    EXPECT_NE(dynamic_cast<AsioRunLoop*>(a.runLoop.get()), nullptr);
    EXPECT_NE(dynamic_cast<SystemClock*>(a.clock.get()), nullptr);
    // The worker is a loop of its own, already running: a post runs without anyone driving it.
    ASSERT_NE(a.worker, nullptr);
    EXPECT_NE(a.worker, a.runLoop);
    std::promise<bool> ran;
    a.worker->post([&] { ran.set_value(a.worker->isLoopThread()); });
    // Taking the future after the post is no race: the promise keeps the result even if the worker
    // has already set it.
    auto ranOnWorker = ran.get_future();
    // The limit turns a worker that never runs into a failed test instead of a hang.
    ASSERT_EQ(ranOnWorker.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ranOnWorker.get());
    auto* store = dynamic_cast<JsonFileKeyValueStore*>(a.userDefaults.get());
    ASSERT_NE(store, nullptr);
    // "zqecg" is the default appName of makeDefault(), which installed() calls without an
    // argument.
    EXPECT_EQ(store->path(), config / "zqecg" / Platform::kUserDefaultsFileName);
    Platform::uninstall();
}

TEST(PlatformTest, InstallFillsGapsAndScopedPlatformRestoresThePrevious) {
    auto test = TestPlatform::make();
    // Only the Platform part is copied in; test keeps its own pointers to the same services, which
    // the last check compares.
    Platform::install(test);
    {
        Platform partial;
        auto store = std::make_shared<MemoryKeyValueStore>();
        partial.userDefaults = store;
        // Given explicitly so that the gap filling does not turn to the real directories.
        partial.directories = test.directories;
        ScopedPlatform scoped(partial);
        const Platform p = Platform::installed();
        EXPECT_EQ(p.userDefaults, store);
        EXPECT_TRUE(p.runLoop && p.worker && p.clock && p.screen);
    }
    // The inner scope has ended, so its destructor has put the first bundle back.
    EXPECT_EQ(Platform::installed().runLoop, test.runLoop);
    Platform::uninstall();
}

TEST(PlatformTest, PartialInstallSharesTheOneStoreOfTheDefaultsFile) {
    // The kit's shared instances keep the store they took from the first bundle; a later
    // partial install must not open a second store on the same file, or the two overwrite each
    // other's values.
    test::ScratchDir scratch;
    ::setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    Platform::uninstall();
    const Platform first = Platform::installed();

    Platform partial;
    // Only the main queue is given, so install() derives the defaults path again and must arrive
    // at the store that first already holds.
    partial.runLoop = std::make_shared<ManualRunLoop>();
    Platform::install(partial);
    const Platform second = Platform::installed();
    EXPECT_EQ(second.userDefaults, first.userDefaults);

    // The newer bundle writes first. If first had a store of its own, that store would not know B,
    // and its write of A could lose it.
    second.userDefaults->setObject(nlohmann::json("through the second"), "B");
    first.userDefaults->setObject(nlohmann::json("through the first"), "A");
    std::ifstream in(scratch / "zqecg" / Platform::kUserDefaultsFileName);
    // With false as the last argument a parse error gives a discarded value, not an exception, and
    // the comparison then fails.
    const auto onDisk = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(onDisk, (nlohmann::json{{"A", "through the first"}, {"B", "through the second"}}));
    Platform::uninstall();
}

TEST(PlatformTest, TestBundleIsDeterministicAndCleansUp) {
    fs::path root;
    {
        auto t = TestPlatform::make();
        const auto t0 = t.clock->now();
        int fired = 0;
        t.runLoop->postAfter(30s, nullptr, [&] { ++fired; });
        t.worker->postAfter(30s, nullptr, [&] { fired += 10; });  // one virtual time for both
        // Both calls are due at 30 s: after 29 s none has run, and one more second runs the two.
        EXPECT_EQ(t.advance(29s), 0u);
        EXPECT_EQ(t.advance(1s), 2u);
        // 1 from the main queue's call plus 10 from the worker's: 11 shows that each ran exactly
        // once.
        EXPECT_EQ(fired, 11);
        EXPECT_EQ(t.clock->now() - t0, 30s);
        EXPECT_EQ(t.clock->secondsSince1970(), FixedClock::kDefaultSecondsSince1970 + 30);
        EXPECT_EQ(t.screen->machineIdentifier(), "iPhone10,3");
        EXPECT_EQ(t.screen->nativeHeightPixels(), 2436);
        root = t.directories->documentsDirectory().parent_path();
        EXPECT_TRUE(fs::is_directory(root));
        // Installing makes a further copy of the bundle; uninstalling must release it, or the
        // scratch directory would outlive t.
        Platform::install(t);
        Platform::uninstall();
    }
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace zq
