#pragma once
// Platform: the bundle of services the kit takes from the outside world.
//
// The kit's shared instances (the facade, the Bluetooth manager, the file manager, ...) take
// their run loop, clock, user defaults, directories and screen from the Platform installed at
// the moment they are created. Platform::installed() gives the process's current bundle; on
// first use, when nothing was installed, it creates the real one (makeDefault). A host that
// wants other services installs its bundle before it first uses the kit; a test installs
// makeTest() (or uses ScopedPlatform) before it creates the objects under test. Installing
// later does not reach objects that already took their collaborators. However often the
// bundle is made or filled in, one user-defaults file is one store in the process
// (JsonFileKeyValueStore::open), so objects holding an earlier bundle's store and those
// holding a later one see the same values.
//
// The real run loop is not running by itself: the host runs it on the thread that is to be
// the kit's main thread (runLoop->run(), or AsioRunLoop::start() for a thread of its own).
// The log is process-wide and set through Log.h, not through the bundle.
//
// Threading: installed() and install() are safe from any thread. The services themselves
// follow their own headers.
#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/Clock.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/platform/ManualRunLoop.h"
#include "zqecg/platform/RunLoop.h"
#include "zqecg/platform/Screen.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zq {

struct TestPlatform;

struct Platform {
    std::shared_ptr<RunLoop> runLoop{};
    std::shared_ptr<Clock> clock{};
    std::shared_ptr<KeyValueStore> userDefaults{};
    std::shared_ptr<AppDirectories> directories{};
    std::shared_ptr<Screen> screen{};
    // The Bluetooth LE central, its callbacks on runLoop. Left empty, an UnavailableBleCentral
    // (reporting Unsupported) takes its place; a host or test installs a backend of its own.
    std::shared_ptr<BleCentral> bleCentral{};

    // The user-defaults file inside the preferences directory.
    static constexpr const char* kUserDefaultsFileName = "defaults.json";

    // The real services: an AsioRunLoop (not yet running), the system clock, a
    // JsonFileKeyValueStore in the preferences directory, the XDG directories for appName, the
    // desktop screen and an UnavailableBleCentral.
    static Platform makeDefault(const std::string& appName = "zqecg");
    // Deterministic services: a ManualRunLoop that drives a FixedClock, a MemoryKeyValueStore,
    // scratch directories removed with the bundle, and a FixedScreen whose machine identifier
    // is "iPhone10,3" (1125 x 2436 px, 375 x 812 points); an UnavailableBleCentral on the
    // manual loop (tests install a simulated central).
    static TestPlatform makeTest();

    // The process's current bundle; created with makeDefault() on first use if none was
    // installed.
    static Platform installed();
    // Replaces the current bundle. Members left empty are filled from makeDefault() (logged),
    // so a host may replace only some services.
    static void install(Platform platform);
    // Forgets the current bundle; the next installed() creates the default again.
    static void uninstall();
    // The current bundle if one exists, without creating the default.
    static std::optional<Platform> current();
};

// makeTest()'s bundle with its services by their test types, so a test can drive them.
struct TestPlatform : Platform {
    std::shared_ptr<ManualRunLoop> manualLoop;
    std::shared_ptr<FixedClock> fixedClock;
    std::shared_ptr<MemoryKeyValueStore> memoryDefaults;
    std::shared_ptr<FixedScreen> fixedScreen;

    // Moves virtual time and the clock forward together, running the calls that fall due.
    std::size_t advance(std::chrono::milliseconds d) const { return manualLoop->advance(d); }
    std::size_t runUntilIdle() const { return manualLoop->runUntilIdle(); }
};

// Installs a bundle for the lifetime of a scope and puts the previous state back afterwards.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform platform);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    std::optional<Platform> previous_;
};

}  // namespace zq
