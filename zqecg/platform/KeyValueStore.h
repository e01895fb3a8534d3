#pragma once
// KeyValueStore: the user defaults of the kit. Keys are texts; values are JSON values (the kit
// stores dictionaries whose values are texts). Implementations are safe for concurrent use
// from several threads. A store is not copyable.
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zq {

class KeyValueStore {
public:
    KeyValueStore() = default;
    KeyValueStore(const KeyValueStore&) = delete;
    KeyValueStore& operator=(const KeyValueStore&) = delete;
    virtual ~KeyValueStore() = default;

    // The value stored under key, or nullopt when nothing is stored there.
    virtual std::optional<nlohmann::json> objectForKey(const std::string& key) const = 0;
    // Stores value under key, replacing what was there. Durable when the call returns
    // (for stores that persist).
    virtual void setObject(const nlohmann::json& value, const std::string& key) = 0;
    // Removes key; no effect when it is absent.
    virtual void removeObjectForKey(const std::string& key) = 0;
};

// A store that lives in memory only: for tests and for hosts that keep no defaults.
class MemoryKeyValueStore final : public KeyValueStore {
public:
    std::optional<nlohmann::json> objectForKey(const std::string& key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void setObject(const nlohmann::json& value, const std::string& key) override {
        std::lock_guard lock(mutex_);
        values_[key] = value;
    }
    void removeObjectForKey(const std::string& key) override {
        std::lock_guard lock(mutex_);
        values_.erase(key);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> values_;
};

}  // namespace zq
