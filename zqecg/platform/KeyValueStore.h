#pragma once
// KeyValueStore: the user defaults of the kit. Keys are texts; values are JSON values (the kit
// stores dictionaries whose values are texts).
//
// Threading: implementations are safe for concurrent use from several threads; each
// operation is atomic with respect to the others. A store is not copyable.
//
// Failures: reads never fail (an absent key reads as nullopt). A store that persists keeps
// the new value in memory even when writing it out fails; the failure is logged and
// synchronize() reports and retries it. See JsonFileKeyValueStore for the file-backed store.
#include <nlohmann/json.hpp>

#include <functional>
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

    // Read-modify-write of one key as one atomic step: fn gets the current value (nullopt when
    // absent) and changes it in place; nullopt afterwards removes the key. Other operations on
    // the store wait meanwhile, so fn must not call back into the store.
    virtual void updateObject(const std::string& key,
                              const std::function<void(std::optional<nlohmann::json>&)>& fn) = 0;
    // Every key with its value, as one JSON object, taken at one moment.
    virtual nlohmann::json snapshot() const = 0;
    // Makes sure everything set so far is durable, retrying a write that failed earlier.
    // True when the stored state is durable (always, for stores that do not persist).
    virtual bool synchronize() { return true; }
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
    void updateObject(const std::string& key,
                      const std::function<void(std::optional<nlohmann::json>&)>& fn) override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        std::optional<nlohmann::json> value;
        if (it != values_.end()) value = it->second;
        fn(value);
        if (value) values_[key] = std::move(*value);
        else values_.erase(key);
    }
    nlohmann::json snapshot() const override {
        std::lock_guard lock(mutex_);
        nlohmann::json all = nlohmann::json::object();
        for (const auto& [key, value] : values_) all[key] = value;
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> values_;
};

}  // namespace zq
