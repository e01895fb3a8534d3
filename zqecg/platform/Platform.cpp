/*
 * Assembles the real services and keeps at most one current bundle for the process, in a single
 * mutex-guarded optional. Callers get a copy of the bundle, so its shared pointers keep the
 * services alive for them even after a replacement. install() completes a partial bundle before it
 * takes the lock, then swaps it in. ScopedPlatform is built on current(), install() and
 * uninstall().
 */
#include "zqecg/platform/Platform.h"

#include "zqecg/platform/AsioRunLoop.h"
#include "zqecg/platform/JsonFileKeyValueStore.h"
#include "zqecg/platform/Log.h"

#include <mutex>

namespace zq {
namespace {

struct Installed {
    std::mutex mutex;
    std::optional<Platform> platform;
};

// The local static is constructed on the first call, and the language makes that safe between
// threads, so even a static initialiser elsewhere may ask for the platform.
Installed& installedState() {
    static Installed s;
    return s;
}

}  // namespace

Platform Platform::makeDefault(const std::string& appName) {
    Platform p;
    p.directories = std::make_shared<AppDirectories>(appName);
    p.runLoop = std::make_shared<AsioRunLoop>();
    p.worker = makeWorker();
    p.clock = std::make_shared<SystemClock>();
    // The path comes from p.directories, so the directories must be made before the store.
    p.userDefaults =
        JsonFileKeyValueStore::open(p.directories->preferencesDirectory() / kUserDefaultsFileName);
    p.screen = std::make_shared<FixedScreen>();
    p.bleCentral = std::make_shared<UnavailableBleCentral>(p.runLoop);
    return p;
}

std::shared_ptr<RunLoop> Platform::makeWorker() {
    auto worker = std::make_shared<AsioRunLoop>();
    worker->start();  // a new loop is never running yet, so this cannot be refused
    return worker;
}

Platform Platform::installed() {
    auto& s = installedState();
    std::lock_guard lock(s.mutex);
    // The default is made while the lock is held, so two threads racing on first use get the same
    // bundle. Code reached from makeDefault() must not call back into these functions, since the
    // mutex is not recursive.
    if (!s.platform) s.platform = makeDefault();
    return *s.platform;
}

void Platform::install(Platform platform) {
    if (!platform.runLoop || !platform.clock || !platform.userDefaults || !platform.directories ||
        !platform.screen) {
        log().warn("platform: installed bundle lacks some services; the real ones fill the gaps");
        const std::string app = platform.directories ? platform.directories->appName() : "zqecg";
        // Filled first, because the store's path below is taken from the directories.
        if (!platform.directories) platform.directories = std::make_shared<AppDirectories>(app);
        if (!platform.runLoop) platform.runLoop = std::make_shared<AsioRunLoop>();
        if (!platform.clock) platform.clock = std::make_shared<SystemClock>();
        if (!platform.userDefaults)
            platform.userDefaults = JsonFileKeyValueStore::open(
                platform.directories->preferencesDirectory() / kUserDefaultsFileName);
        if (!platform.screen) platform.screen = std::make_shared<FixedScreen>();
    }
    if (!platform.worker) platform.worker = makeWorker();
    // Comes after the gaps are filled, so the central is given a run loop that is not null.
    if (!platform.bleCentral) platform.bleCentral = std::make_shared<UnavailableBleCentral>(platform.runLoop);
    auto& s = installedState();
    // Holds the new bundle until the swap and the replaced one after it. It is declared outside
    // the locked block so that a service's destructor may itself use Platform without deadlock.
    std::optional<Platform> old(std::move(platform));
    {
        std::lock_guard lock(s.mutex);
        old.swap(s.platform);
    }
    // The replaced services are released here, outside the lock.
}

void Platform::uninstall() {
    auto& s = installedState();
    std::optional<Platform> old;
    {
        std::lock_guard lock(s.mutex);
        old.swap(s.platform);
    }
    // old's services are released here, outside the lock.
}

std::optional<Platform> Platform::current() {
    auto& s = installedState();
    std::lock_guard lock(s.mutex);
    return s.platform;
}

// previous_ is initialised before the body runs, so it captures the state from before the install;
// it stays empty if there was no bundle.
ScopedPlatform::ScopedPlatform(Platform platform) : previous_(Platform::current()) {
    Platform::install(std::move(platform));
}

// Scopes that nest must end in reverse order, or an older bundle is put back over a newer one.
ScopedPlatform::~ScopedPlatform() {
    if (previous_) Platform::install(std::move(*previous_));
    else Platform::uninstall();
}

}  // namespace zq
