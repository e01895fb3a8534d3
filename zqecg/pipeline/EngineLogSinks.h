#pragma once
// The log sinks the pipeline gives the engines (EngineLog, zqecg/ecg/EngineLog.h): the engines
// do no I/O, so their diagnostics reach the kit's log through these.
//
// The motion engines write to the logger "zq.motion", which shares the kit's log sinks (zq::log(),
// zqecg/platform/Log.h), so its messages go wherever the host sends the kit's log (standard
// error by default, syslog, or the host's own sink), never to standard output. A host may
// also reach it by name (spdlog::get("zq.motion")) to give motion diagnostics a level of
// their own; the kit-wide level (setLogLevel) applies as well. The statistics write to the
// kit's log itself.
//
// Threading: safe for concurrent use, as the kit's log is.
#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <string_view>

#include "zqecg/ecg/EngineLog.h"

namespace zq {

inline constexpr const char* kMotionLoggerName = "zq.motion";

// Created on first use; lives until the process ends.
spdlog::logger& motionLog();

// Writes text as it is (no formatting) when both the kit-wide and the motion level pass it.
void motionDiagnostic(spdlog::level::level_enum level, std::string_view text);

// The motion engines' sink: motionDiagnostic, and flushing the motion logger.
EngineLog motionEngineLog();
// The statistics' sink: the kit's log, text as it is.
EngineLog statisticsEngineLog();

}  // namespace zq
