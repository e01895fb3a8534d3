#pragma once
// LogCapture: collects what the kit logs while it lives, for tests that check that a fault
// was reported. Installs itself as the log sink on construction and restores the standard
// error sink on destruction. Only one capture should be alive at a time.
//
// Threading: messages may arrive from any thread; the accessors are safe to call meanwhile.
#include "zqecg/platform/Log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq {

class LogCapture {
public:
    struct Entry {
        spdlog::level::level_enum level;
        std::string message;
    };

    LogCapture() {
        setLogSink(LogHandler([this](spdlog::level::level_enum level, std::string_view message) {
            std::lock_guard lock(mutex_);
            entries_.push_back({level, std::string(message)});
        }));
    }
    ~LogCapture() { useStderrLog(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // True when a message at level or above contains text.
    bool contains(std::string_view text,
                  spdlog::level::level_enum atLeast = spdlog::level::trace) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (e.level >= atLeast && e.message.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace zq
