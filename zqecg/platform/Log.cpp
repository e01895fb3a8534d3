#include "zqecg/platform/Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include <syslog.h>

#include <memory>
#include <mutex>

namespace zq {
namespace {

constexpr const char* kLoggerName = "zqecg";
constexpr const char* kStderrPattern = "[%Y-%m-%d %H:%M:%S.%e] [zqecg] [%l] %v";

// Forwards the bare message text to a host function. base_sink serialises the calls.
class HandlerSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit HandlerSink(LogHandler handler) : handler_(std::move(handler)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        handler_(msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    LogHandler handler_;
};

// The logger writes into one distribution sink whose single child is swapped; the logger
// object itself never changes, so references to it stay valid.
struct LogState {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> switcher =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::logger> logger;

    LogState() {
        switcher->set_sinks({makeStderrSink()});
        logger = std::make_shared<spdlog::logger>(kLoggerName, switcher);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::warn);
        // Registering lets a host reach it through spdlog::get("zqecg"); a host that already
        // registered that name keeps its own logger there, and the kit keeps writing here.
        try {
            spdlog::register_logger(logger);
        } catch (const spdlog::spdlog_ex&) {
        }
    }

    static spdlog::sink_ptr makeStderrSink() {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_pattern(kStderrPattern);
        return sink;
    }
};

LogState& state() {
    static LogState s;
    return s;
}

}  // namespace

spdlog::logger& log() { return *state().logger; }

void useStderrLog() { state().switcher->set_sinks({LogState::makeStderrSink()}); }

void useSyslog(const std::string& ident) {
    auto sink = std::make_shared<spdlog::sinks::syslog_sink_mt>(ident, LOG_PID, LOG_USER, true);
    sink->set_pattern("%v");
    state().switcher->set_sinks({sink});
}

void setLogSink(spdlog::sink_ptr sink) {
    if (!sink) {
        useStderrLog();
        return;
    }
    state().switcher->set_sinks({std::move(sink)});
}

void setLogSink(LogHandler handler) {
    if (!handler) {
        useStderrLog();
        return;
    }
    state().switcher->set_sinks({std::make_shared<HandlerSink>(std::move(handler))});
}

void setLogLevel(spdlog::level::level_enum level) { state().logger->set_level(level); }

}  // namespace zq
