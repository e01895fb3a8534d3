/*
 * Builds a platform whose directories and user defaults live under one root and installs it, or
 * changes nothing for an empty home.
 */
#include "Home.h"

#include <filesystem>
#include <memory>

#include "zqecg/platform/AsioRunLoop.h"
#include "zqecg/platform/JsonFileKeyValueStore.h"
#include "zqecg/platform/Platform.h"

namespace zq::tool {

void useHome(const std::string& home) {
    if (home.empty()) return;
    // Made absolute here, so a relative home keeps naming the same directory if the working
    // directory changes later.
    const std::filesystem::path root = std::filesystem::absolute(home);
    Platform p;
    p.directories = std::make_shared<AppDirectories>(
        AppDirectoriesOptions{"zqecg", root / "Documents", root / "tmp", root / "Preferences"});
    p.runLoop = std::make_shared<AsioRunLoop>();
    p.clock = std::make_shared<SystemClock>();
    p.userDefaults =
        JsonFileKeyValueStore::open(p.directories->preferencesDirectory() / Platform::kUserDefaultsFileName);
    p.screen = std::make_shared<FixedScreen>();
    Platform::install(std::move(p));
}

}  // namespace zq::tool
