/*
 * Keeps the lists of work still to be done in the key-value store: reports, uploads, and the
 * archive names already used. Each list is a dictionary keyed by archive name. Writers go through
 * change(), which edits a list within one updateObject call; readers go through list(), which
 * returns a copy. A stored value of the wrong type therefore never reaches the functions in
 * pending.
 */
#include "zqecg/upload/PendingLists.h"

#include "zqecg/platform/Log.h"
#include "zqecg/platform/UserDefaultsKeys.h"

namespace zq {
namespace {

// Missing keys and values that are not strings both give an empty string, so callers need no type
// checks of their own.
std::string text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One read-modify-write of the list under key.
void change(KeyValueStore& store, const char* key, const std::function<void(nlohmann::json&)>& fn) {
    // Filled inside the update but stored after it, so that the store is not called again from
    // within its own updateObject.
    std::optional<nlohmann::json> damaged;
    store.updateObject(key, [&](std::optional<nlohmann::json>& value) {
        if (!value || !value->is_object()) {
            // A missing value is the normal first use; only one that is present and of the wrong
            // type is put aside.
            if (value) damaged = std::move(*value);
            value = nlohmann::json::object();
        }
        fn(*value);  // an emptied list stays, as the empty dictionary
    });
    if (damaged) {
        log().error("pending list {}: the stored value is not a dictionary; kept under {}.damaged, new list started",
                    key, key);
        store.setObject(*damaged, std::string(key) + ".damaged");
    }
}

// Reading repairs nothing: a damaged value looks like an empty list and stays in place until the
// next change().
nlohmann::json list(const KeyValueStore& store, const char* key) {
    auto v = store.objectForKey(key);
    if (!v || !v->is_object()) return nlohmann::json::object();
    return *v;
}

}  // namespace

// The attempts are written as text, and fromJson reads them back as text: 3 becomes "3" and then 3
// again. Both functions must change together, because a JSON number would be read as 0.
nlohmann::json PendingUpload::toJson() const {
    return {{"archiveName", archiveName}, {"archivePath", archivePath}, {"recordName", recordName},
            {"recordPath", recordPath},   {"report", report},           {"attempts", std::to_string(attempts)}};
}

std::optional<PendingUpload> PendingUpload::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    PendingUpload u;
    u.archiveName = text(j, "archiveName");
    u.archivePath = text(j, "archivePath");
    u.recordName = text(j, "recordName");
    u.recordPath = text(j, "recordPath");
    if (auto it = j.find("report"); it != j.end() && it->is_object()) u.report = *it;
    u.attempts = std::atoi(text(j, "attempts").c_str());
    // The archive name is the one required field, being the key of the entry; other missing fields
    // stay empty.
    if (u.archiveName.empty()) return std::nullopt;
    return u;
}

namespace pending {

void addReport(KeyValueStore& store, const nlohmann::json& report) {
    const std::string name = text(report, "fileName");
    // Filed under the report's own fileName, so a second report of that name replaces the first,
    // and removeReport must be given the same name.
    change(store, userdefaults::kUnloadFile, [&](nlohmann::json& l) { l[name] = report; });
}

void removeReport(KeyValueStore& store, const std::string& archiveName) {
    change(store, userdefaults::kUnloadFile, [&](nlohmann::json& l) { l.erase(archiveName); });
}

std::vector<std::pair<std::string, nlohmann::json>> reports(const KeyValueStore& store) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    const nlohmann::json l = list(store, userdefaults::kUnloadFile);
    for (auto it = l.begin(); it != l.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

bool putUpload(KeyValueStore& store, const PendingUpload& upload) {
    std::string other;
    change(store, userdefaults::kUnuploadObject, [&](nlohmann::json& l) {
        auto it = l.find(upload.archiveName);
        if (it != l.end() && it->is_object() && text(*it, "recordPath") != upload.recordPath) {
            other = text(*it, "recordPath");
            return;
        }
        // Reached for a new name and for an entry with the same recordPath, so putting an upload
        // again updates its report and attempts. An entry of another record has already led to the
        // return above.
        l[upload.archiveName] = upload.toJson();
    });
    if (!other.empty())
        log().error("pending upload {}: the entry is of another record ({}); not replaced by {}", upload.archiveName,
                    other, upload.recordPath);
    return other.empty();
}

// Stricter than putUpload: an existing entry is left alone even if it is of the same record. Test
// and insertion share one change(), so nothing can come between them through this list.
bool reserveUpload(KeyValueStore& store, const PendingUpload& upload) {
    bool taken = false;
    change(store, userdefaults::kUnuploadObject, [&](nlohmann::json& l) {
        if (l.contains(upload.archiveName)) return;
        l[upload.archiveName] = upload.toJson();
        taken = true;
    });
    return taken;
}

bool reserveArchiveName(KeyValueStore& store, const std::string& archiveName, std::int64_t nowSeconds) {
    bool taken = false;
    change(store, userdefaults::kUsedArchiveNames, [&](nlohmann::json& l) {
        // Names made more than two days ago (or "in the future", after the clock was set back)
        // cannot come again: the second they were made in is part of their hashed text.
        for (auto it = l.begin(); it != l.end();) {
            // The value is the time of creation as text. One that is not a string counts as 0 and
            // so falls out as too old.
            const long long made = it->is_string() ? std::atoll(it->get<std::string>().c_str()) : 0;
            // The limits themselves are kept, as both comparisons are strict. erase returns the
            // next entry, so the iterator moves on only in the other branch.
            if (made < nowSeconds - kUsedNameSeconds || made > nowSeconds + kUsedNameSeconds) it = l.erase(it);
            else ++it;
        }
        // Tested after the clearing, so a name that has just expired can be reserved again. A
        // refused call still saves the shortened list.
        if (l.contains(archiveName)) return;
        l[archiveName] = std::to_string(nowSeconds);
        taken = true;
    });
    return taken;
}

// Takes the entry out of the upload list only; the name stays reserved in the list of used names.
// Removing an absent name changes nothing.
void removeUpload(KeyValueStore& store, const std::string& archiveName) {
    change(store, userdefaults::kUnuploadObject, [&](nlohmann::json& l) { l.erase(archiveName); });
}

std::optional<PendingUpload> upload(const KeyValueStore& store, const std::string& archiveName) {
    const auto l = list(store, userdefaults::kUnuploadObject);
    auto it = l.find(archiveName);
    if (it == l.end()) return std::nullopt;
    // An entry that cannot be read gives nullopt, just like one that does not exist.
    return PendingUpload::fromJson(*it);
}

std::vector<PendingUpload> uploads(const KeyValueStore& store) {
    std::vector<PendingUpload> out;
    const nlohmann::json l = list(store, userdefaults::kUnuploadObject);
    // Unreadable entries are left out of the result but not deleted from the store.
    for (const auto& v : l)
        if (auto u = PendingUpload::fromJson(v)) out.push_back(std::move(*u));
    return out;
}

}  // namespace pending
}  // namespace zq
