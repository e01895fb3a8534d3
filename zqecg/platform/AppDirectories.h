#pragma once
// AppDirectories: where the application's files live.
//
//   documents    record files          $XDG_DATA_HOME/<app>    (else ~/.local/share/<app>)
//   temporary    archives for upload   $XDG_RUNTIME_DIR/<app>  (else <system temp>/<app>-<uid>)
//   preferences  the user defaults     $XDG_CONFIG_HOME/<app>  (else ~/.config/<app>)
//
// A host may set any of them explicitly. XDG variables holding a relative path are ignored,
// as the XDG base-directory rules require. Each accessor creates its directory on demand
// (mode 0700, the files are health data) and returns the path; a directory that cannot be
// created is logged and its path returned all the same, so the caller's own file operation
// fails and reports. The temporary directory under the shared system temp directory must be
// a real directory owned by this user; otherwise a fresh private one is made instead (logged).
//
// Threading: immutable after construction; safe for concurrent use from several threads.
// Not copyable.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zq {

// Explicit locations; an empty member takes the default above.
struct AppDirectoriesOptions {
    std::string appName = "zqecg";
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> temporary;
    std::optional<std::filesystem::path> preferences;
};

class AppDirectories {
public:
    using Options = AppDirectoriesOptions;
    // Looks up an environment variable; nullopt when unset. Tests pass their own.
    using Environment = std::function<std::optional<std::string>(const char* name)>;
    static std::optional<std::string> processEnvironment(const char* name);

    explicit AppDirectories(Options options = {}, Environment env = &processEnvironment);
    // The defaults for appName.
    explicit AppDirectories(std::string appName);
    ~AppDirectories();
    AppDirectories(const AppDirectories&) = delete;
    AppDirectories& operator=(const AppDirectories&) = delete;

    // Directories in a fresh private directory under the system temp directory, which is
    // removed with everything in it when this object is destroyed. For tests.
    static std::shared_ptr<AppDirectories> makeScratch(const std::string& appName = "zqecg");

    std::filesystem::path documentsDirectory() const;
    std::filesystem::path temporaryDirectory() const;
    std::filesystem::path preferencesDirectory() const;
    const std::string& appName() const { return appName_; }

private:
    std::filesystem::path ensureTemporary() const;

    std::string appName_;
    std::filesystem::path documents_;
    std::filesystem::path temporary_;
    std::filesystem::path preferences_;
    bool temporaryIsShared_ = false;  // under the system temp directory: check the owner
    std::filesystem::path scratchRoot_;  // removed on destruction when set
    mutable std::mutex fallbackMutex_;
    mutable std::optional<std::filesystem::path> temporaryFallback_;
};

}  // namespace zq
