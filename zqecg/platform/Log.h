#pragma once
// Log: the kit's system log, a thin facade over spdlog.
//
// Every part of the kit writes through zq::log(), one spdlog logger named "zqecg". By default
// it writes to standard error; a host may send it to syslog (useSyslog) or install its own
// sink, either an spdlog sink or a plain function (setLogSink). Changing the sink never
// invalidates the logger: code may keep the reference returned by log().
//
// Threading: safe for concurrent use from several threads, including changing the sink
// while other threads log (each message goes to either the old or the new sink, whole).
//
// Secrets (access keys, signatures, tokens, passwords) are never passed to the log; a caller
// that formats a request or a configuration writes only the parts that are not secret.
#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <functional>
#include <string>
#include <string_view>

namespace zq {

// The kit's logger ("zqecg"). Created on first use; lives until the process ends.
spdlog::logger& log();

// Receives each message that passes the level: its level and its text (no time stamp or
// level prefix; the host adds its own). Called on the thread that logs, one call at a time.
using LogHandler = std::function<void(spdlog::level::level_enum level, std::string_view message)>;

// Sends the log to standard error with a time-stamped pattern (the default).
void useStderrLog();
// Sends the log to syslog(3) under ident, facility LOG_USER; the pattern is the message only.
void useSyslog(const std::string& ident = "zqecg");
// Replaces the sink by the host's own spdlog sink (its own formatter is kept). A null sink
// restores the standard error sink.
void setLogSink(spdlog::sink_ptr sink);
// Replaces the sink by a function. An empty function restores the standard error sink.
void setLogSink(LogHandler handler);

// Lowest level written (default info).
void setLogLevel(spdlog::level::level_enum level);

}  // namespace zq
