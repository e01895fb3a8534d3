#pragma once
// Platform: the bundle of services the kit takes from the outside world.
//
// The kit's shared instances (the facade, the Bluetooth manager, the file manager, the
// uploader, ...) take their run loop, worker, clock, user defaults, directories and screen from
// the Platform installed at the moment they are created. Platform::installed() gives the
// process's current bundle; on first use, when nothing was installed, it creates the real one
// (makeDefault). A host that wants other services installs its bundle before it first uses the
// kit; a test installs a TestPlatform (TestPlatform.h, or uses ScopedPlatform) before it creates
// the objects under test. Installing later does not reach objects that already took their
// collaborators. However often the bundle is made or filled in, one user-defaults file is one
// store in the process (JsonFileKeyValueStore::open), so objects holding an earlier bundle's
// store and those holding a later one see the same values.
//
// Two run loops, two jobs:
//   runLoop  the kit's main queue (Bluetooth events, the pipeline, result delivery). The real
//            one is not running by itself: the host runs it on the thread that is to be the
//            kit's main thread (runLoop->run(), or AsioRunLoop::start() for a thread of its own).
//   worker   background work that may block: HTTP transfers, archiving, the upload's retry
//            chains and their back-off. The real one is an AsioRunLoop already started on a
//            thread of its own (the only thread the platform starts); no service starts a
//            thread of its own, they post here. Its calls run one at a time, so a long transfer
//            holds up the ones behind it. Delays posted to it (back-offs, time-outs) are
//            measured on the worker's time: the steady clock for the real one, virtual time for
//            a ManualRunLoop.
// clock is the wall clock the services read (time stamps, archive names, request dates). In the
// test bundle the worker is the manual main queue itself and it drives the fixed clock, so
// every delay and every time stamp follows one virtual time.
//
// The log is process-wide and set through Log.h, not through the bundle.
//
// Threading: installed(), install(), uninstall() and current() are safe from any thread. The
// services themselves follow their own headers.
#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/Clock.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/platform/RunLoop.h"
#include "zqecg/platform/Screen.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zq {

struct Platform {
    std::shared_ptr<RunLoop> runLoop{};
    // Background work (see above). Left empty, install() puts a started AsioRunLoop in.
    std::shared_ptr<RunLoop> worker{};
    std::shared_ptr<Clock> clock{};
    std::shared_ptr<KeyValueStore> userDefaults{};
    std::shared_ptr<AppDirectories> directories{};
    std::shared_ptr<Screen> screen{};
    // The Bluetooth LE central, its callbacks on runLoop. Left empty, an UnavailableBleCentral
    // (reporting Unsupported) takes its place; a host or test installs a backend of its own.
    std::shared_ptr<BleCentral> bleCentral{};

    // The user-defaults file inside the preferences directory.
    static constexpr const char* kUserDefaultsFileName = "defaults.json";

    // The real services: an AsioRunLoop (not yet running) as the main queue, a started
    // AsioRunLoop as the worker, the system clock, a JsonFileKeyValueStore in the preferences
    // directory, the XDG directories for appName, the desktop screen and an
    // UnavailableBleCentral. Never fails; a store that cannot be read is handled (logged) by
    // JsonFileKeyValueStore.
    static Platform makeDefault(const std::string& appName = "zqecg");
    // A started AsioRunLoop: the real worker.
    static std::shared_ptr<RunLoop> makeWorker();

    // The process's current bundle; created with makeDefault() on first use if none was
    // installed.
    static Platform installed();
    // Replaces the current bundle. Members left empty are filled with the real services
    // (logged, except the worker and the central, which are filled silently), so a host may
    // replace only some services.
    static void install(Platform platform);
    // Forgets the current bundle; the next installed() creates the default again.
    static void uninstall();
    // The current bundle if one exists, without creating the default.
    static std::optional<Platform> current();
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
