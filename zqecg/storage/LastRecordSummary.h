#pragma once
// The last-record summary "ZQLASTRECORDFILE" (keys in zqecg/platform/UserDefaultsKeys.h) and
// ZQLastFileInfo, the record the facade's lastFileInfo returns from it.
//
// Every change to the summary is one read-modify-write of the store (updateLastRecordSummary),
// so writers that change different keys at the same time lose nothing. A stored value that is
// not a dictionary is reported and replaced by a new one when it is next written; reading it
// gives the zero record.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zqecg/platform/KeyValueStore.h"

namespace zq {

struct ZQLastFileInfo {
    std::int32_t maxHR = 0;          // "maxhr"
    std::int32_t minHR = 0;          // "minhr"
    std::int32_t avgHR = 0;          // "avghr"
    std::int32_t totalStepNum = 0;   // "realWalkDis" (steps)
    std::string filePath;            // the record file named by "fileName"; empty without one
    std::int64_t recordStartTime = 0;  // "startTime", ms since 1970
    std::int64_t recordDuration = 0;   // "recordCount", seconds

    bool operator==(const ZQLastFileInfo&) const = default;
};

// The lenient text-to-number conversions the summary is read with: leading blanks skipped, an
// optional sign, then the leading decimal digits; anything else gives 0. Out of range values
// saturate at the type's limits.
std::int32_t intValue(std::string_view text);
std::int64_t longLongValue(std::string_view text);

// The summary as a ZQLastFileInfo; record files are NAME.bin in documents. A missing key, or
// a value that is not text (a number is taken as its decimal text), gives 0; a record name
// that is not a safe file name gives an empty path (logged).
ZQLastFileInfo lastFileInfoFromSummary(const nlohmann::json& summary, const std::filesystem::path& documents);
// The same from the store ("ZQLASTRECORDFILE" missing or damaged: the zero record, filePath
// empty).
ZQLastFileInfo readLastFileInfo(const KeyValueStore& store, const std::filesystem::path& documents);

// One read-modify-write of the summary: fn gets the stored dictionary (a new empty one when
// there is none or the stored value is not a dictionary, which is logged) and sets its keys.
void updateLastRecordSummary(KeyValueStore& store, const std::function<void(nlohmann::json& summary)>& fn);

}  // namespace zq
