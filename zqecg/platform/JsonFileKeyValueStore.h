#pragma once
// JsonFileKeyValueStore: the persistent user defaults, one JSON object in one file per
// application.
//
// The file is read once, when the store is created; afterwards the store holds the values in
// memory and writes the whole object out after every change: to a temporary file in the same
// directory (mode 0600), fsync, rename over the file, fsync of the directory. A reader, or a
// crash at any moment, therefore sees either the old or the new file, whole. The file always
// ends up with mode 0600, whatever the umask and whatever mode it had before.
//
// A file that exists but cannot be used (unparsable, not a JSON object, unreadable) is never
// overwritten: it is renamed aside to "<name>.damaged-<UTC time>", the error is logged and the
// store starts empty. If it cannot even be moved aside, the store keeps working in memory and
// does not write the file at all (logged). A failed write is logged, the value stays in
// memory, and the next change or synchronize() writes again. Nothing here throws.
//
// Threading: safe for concurrent use from several threads; writes are serialised, and the
// file on disk always holds the state after some complete operation. One store per file per
// process: two stores on the same file would overwrite each other's changes.
#include "zqecg/platform/KeyValueStore.h"

#include <filesystem>

namespace zq {

class JsonFileKeyValueStore final : public KeyValueStore {
public:
    // Loads file (missing: starts empty; its directory is created on the first write).
    explicit JsonFileKeyValueStore(std::filesystem::path file);

    std::optional<nlohmann::json> objectForKey(const std::string& key) const override;
    void setObject(const nlohmann::json& value, const std::string& key) override;
    void removeObjectForKey(const std::string& key) override;
    void updateObject(const std::string& key,
                      const std::function<void(std::optional<nlohmann::json>&)>& fn) override;
    nlohmann::json snapshot() const override;
    // Writes the file again if the last write failed. True when the file holds the current
    // state; false when writing failed again or the store cannot write its file.
    bool synchronize() override;

    const std::filesystem::path& path() const { return file_; }
    // False when the file was unusable and could not be moved aside: changes stay in memory.
    bool persists() const;

private:
    bool writeLocked();  // mutex_ held

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
    bool persists_ = true;
    bool dirty_ = false;  // the last write failed
};

}  // namespace zq
