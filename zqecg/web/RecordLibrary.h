#pragma once
// RecordLibrary: the records of the documents directory as the live monitor offers them: the
// list (name, start, duration, heart-rate range, upload state), a stretch of a record's ECG for
// playback, the printed report (PDF) and the EDF+ export.
//
// A name from a request becomes a file only through resolve: it must pass the record-name check
// (recordNameProblem: no "/", "\", "..", control characters), and NAME.bin must be a regular
// file right inside the documents directory, not a symbolic link (so no link leads out).
//
// Heart-rate ranges come from running a record through the kit's pipeline once; they are kept
// per (name, size, time), and records longer than two hours show none (too long to analyse on
// the server's one thread).
//
// Threading: the monitor's thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "zqecg/platform/KeyValueStore.h"

namespace zq::web {

struct Refusal {
    int status = 404;  // the HTTP status to answer with
    std::string reason;
};

class RecordLibrary {
public:
    RecordLibrary(std::filesystem::path documents, std::shared_ptr<KeyValueStore> userDefaults);

    std::variant<std::filesystem::path, Refusal> resolve(std::string_view name) const;
    // Every record; those in recordingNow are marked as being recorded (and not analysed).
    nlohmann::json list(const std::set<std::string>& recordingNow);
    // Up to 60 s of the record from `from` seconds: {"name","sampleRate","from","duration",
    // "baseline","uvPerUnit","samples":[...], "beats":[{"t","heartRate","event"}]}.
    nlohmann::json ecg(const std::filesystem::path& record, double from, double seconds) const;
    // The printed report and the EDF+ export into out. Throw std::runtime_error with the reason.
    void writeReport(const std::filesystem::path& record, const std::filesystem::path& out) const;
    void writeEdf(const std::filesystem::path& record, const std::filesystem::path& out) const;

    const std::filesystem::path& documents() const { return documents_; }

private:
    struct Analysis {
        std::uintmax_t size = 0;
        std::int64_t mtime = 0;
        double seconds = 0;
        std::optional<int> minHR, maxHR;
    };
    std::filesystem::path documents_;
    std::shared_ptr<KeyValueStore> userDefaults_;
    std::map<std::string, Analysis> analysed_;
};

}  // namespace zq::web
