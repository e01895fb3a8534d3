#pragma once
// EngineLog: where an engine's diagnostics go, given to the engine as a value by whoever runs
// it. The engines do no I/O of their own: the pipeline hands them a sink that writes to the
// kit's log (zqecg/pipeline/EngineLogSinks.h); a test hands them one that collects the texts; an
// empty EngineLog drops everything. The engines of all three engine modules use it, so it lives
// in the lowest one.
//
// Diagnostics are rare (bad input, a summary line on request), never per sample.
//
// Threading: an EngineLog is called from the thread that runs its engine; the functions it
// holds must be safe for that (the pipeline's are safe from any thread).
#include <functional>
#include <string_view>

namespace zq {

enum class EngineLogLevel { info, warning, error };

struct EngineLog {
    // Writes one message (without a newline). Empty: messages are dropped.
    std::function<void(EngineLogLevel, std::string_view)> write;
    // Pushes out what has been written so far. Empty: nothing to do.
    std::function<void()> flush;

    void info(std::string_view text) const { send(EngineLogLevel::info, text); }
    void warning(std::string_view text) const { send(EngineLogLevel::warning, text); }
    void error(std::string_view text) const { send(EngineLogLevel::error, text); }
    void send(EngineLogLevel level, std::string_view text) const {
        if (write) write(level, text);
    }
    void flushNow() const {
        if (flush) flush();
    }
};

}  // namespace zq
