#include "zqecg/pipeline/EngineLogSinks.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "zqecg/platform/Log.h"

namespace zq {
namespace {

spdlog::level::level_enum spdlogLevel(EngineLogLevel level) {
    switch (level) {
        case EngineLogLevel::info: return spdlog::level::info;
        case EngineLogLevel::warning: return spdlog::level::warn;
        case EngineLogLevel::error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

}  // namespace

spdlog::logger& motionLog() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        // The kit's logger holds one switching sink, which setLogSink and useSyslog change in
        // place: sharing it keeps this logger on whatever sink the host installs.
        const auto& sinks = log().sinks();
        auto l = std::make_shared<spdlog::logger>(kMotionLoggerName, sinks.begin(), sinks.end());
        l->set_level(spdlog::level::info);
        l->flush_on(spdlog::level::warn);
        // A host that registered the name first keeps its own logger there.
        try {
            spdlog::register_logger(l);
        } catch (const spdlog::spdlog_ex&) {
        }
        return l;
    }();
    return *logger;
}

void motionDiagnostic(spdlog::level::level_enum level, std::string_view text) {
    if (!log().should_log(level)) return;
    motionLog().log(level, spdlog::string_view_t(text.data(), text.size()));
}

EngineLog motionEngineLog() {
    return {[](EngineLogLevel level, std::string_view text) { motionDiagnostic(spdlogLevel(level), text); },
            [] { motionLog().flush(); }};
}

EngineLog statisticsEngineLog() {
    return {[](EngineLogLevel level, std::string_view text) {
                log().log(spdlogLevel(level), spdlog::string_view_t(text.data(), text.size()));
            },
            [] { log().flush(); }};
}

}  // namespace zq
