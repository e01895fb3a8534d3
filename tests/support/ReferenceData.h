// Where the PhysioNet reference records are (no test framework needed: the benchmarks use it
// too). See the README's "Reference data" section for the layout.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zq::test {

inline constexpr const char* kReferenceDataMissing =
    "MIT-BIH records not found; set ZQ_DATA_DIR, see README";

// The directory holding the PhysioNet reference records (mitdb/, nstdb/): $ZQ_DATA_DIR when set,
// else the shared data directory beside the checkout when it exists. Empty when neither holds
// mitdb/.
inline std::optional<std::filesystem::path> referenceDataDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (const char* env = std::getenv("ZQ_DATA_DIR"); env && *env) {
        fs::path dir(env);
        if (fs::is_directory(dir / "mitdb", ec)) return dir;
        return std::nullopt;
    }
#ifdef ZQ_SHARED_DATA_DIR
    fs::path dir(ZQ_SHARED_DATA_DIR);
    if (fs::is_directory(dir / "mitdb", ec)) return fs::weakly_canonical(dir, ec);
#endif
    return std::nullopt;
}

// True where the records must be present (CI sets ZQ_REQUIRE_DATA=1): a test that needs them
// then fails instead of being skipped.
inline bool referenceDataRequired() {
    const char* env = std::getenv("ZQ_REQUIRE_DATA");
    return env && std::string(env) == "1";
}

}  // namespace zq::test
