#pragma once
// The two pending lists of the uploader in the user defaults:
//
//   "ZQUNLOADFILE"      archive name -> the record report (a dictionary) that the service has
//                       not accepted yet;
//   "ZQUNUPLOADOBJECT"  archive name -> a PendingUpload: a finished record whose object put
//                       has not succeeded yet, with the report captured when it ended.
//   "ZQUSEDARCHIVENAMES" archive name -> the second it was made (text): every name handed out
//                       in the last two days, so that no name is given twice (see
//                       reserveArchiveName).
//
// An emptied list is stored as the empty dictionary (a reader of the key finds a list).
//
// Every change is one KeyValueStore::updateObject: a read of the stored list, one change and a
// store, atomic against every other writer (the main thread ending a recording, the retry
// worker). A stored value that is not a dictionary is logged and set aside under
// "<key>.damaged" before a new list is started, so nothing in it is lost.
//
// Threading: safe from any thread (the store is).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zqecg/platform/KeyValueStore.h"

namespace zq {

struct PendingUpload {
    std::string archiveName;
    std::string archivePath;  // the zip in the temporary directory (re-created when gone)
    std::string recordName;
    std::string recordPath;   // the record file the archive is made of
    nlohmann::json report;    // the report to send once the object is stored
    int attempts = 0;         // puts tried so far

    nlohmann::json toJson() const;
    static std::optional<PendingUpload> fromJson(const nlohmann::json& j);
};

namespace pending {

// ZQUNLOADFILE: sets the entry of report["fileName"] (replacing one of the same name).
void addReport(KeyValueStore& store, const nlohmann::json& report);
void removeReport(KeyValueStore& store, const std::string& archiveName);
// Every pending report, in the list's key order.
std::vector<std::pair<std::string, nlohmann::json>> reports(const KeyValueStore& store);

// ZQUNUPLOADOBJECT. putUpload sets the entry of upload.archiveName, but never replaces an entry
// of another record (another recordPath): that is refused, logged, and false returned.
bool putUpload(KeyValueStore& store, const PendingUpload& upload);
// Enters upload only when no entry of its name exists; false (nothing changed) otherwise.
bool reserveUpload(KeyValueStore& store, const PendingUpload& upload);
void removeUpload(KeyValueStore& store, const std::string& archiveName);
std::optional<PendingUpload> upload(const KeyValueStore& store, const std::string& archiveName);
std::vector<PendingUpload> uploads(const KeyValueStore& store);

// ZQUSEDARCHIVENAMES: takes archiveName for a new record when it was not handed out in the last
// kUsedNameSeconds (one atomic step; entries older than that are dropped on the way). False when
// the name is taken.
inline constexpr std::int64_t kUsedNameSeconds = 2 * 86'400;
bool reserveArchiveName(KeyValueStore& store, const std::string& archiveName, std::int64_t nowSeconds);

}  // namespace pending
}  // namespace zq
