#pragma once
// The live monitor's streaming protocol: one JSON text message per WebSocket frame, each with a
// "type". Server to page:
//
//   hello      {"type":"hello","protocol":1,"sampleRate":200,"baseline":0,"uvPerUnit":4.4278,
//               "wearers":[{"id","name","address"}...]}
//   ecg        {"type":"ecg","w":ID,"t":FIRST,"s":[12 converter values]}  samples FIRST.. of the
//              wearer's stream (200 Hz); microvolts = (s - baseline) * uvPerUnit. Droppable: a
//              viewer that falls behind loses the oldest, and the page sees the jump in "t".
//   values     {"type":"values","w":ID,"heartRate","rr","motion","motionCode","steps","stepRate",
//               "energy","mets","battery","recordTime"}  one per processed block; -1 is "none yet"
//   beat       {"type":"beat","w":ID,"t":SAMPLE,"heartRate","rr","engineClass","event"}  each beat the
//              ECG engine reports (t: its detection); with the AF monitor on (and the clinical
//              layer off) also "af", true while an AF episode is open.
//              When the clinical layer runs, each beat it decides comes again, about 7 s later:
//              {"type":"beat","w":ID,"t":R,"engineT":R,"label":"N"|"S"|"V"|"F"|"Q"|"X","af",
//               "vebBurden","svebBurden","beats"}  t: its R peak (engineT: the engine's), label:
//              its class (X: a detection the guard dropped), the burden (% of the beats) and
//              the beats since the monitor started watching; "af" with the AF monitor on. A
//              page tells the two kinds apart by "label".
//   event      {"type":"event","w":ID,"kind":"rhythm"|"link","code","name","t"}
//   link       {"type":"link","w":ID,"state":"searching"|"connecting"|"connected"|"stalled"|"lost"}
//   recording  {"type":"recording","w":ID,"name":NAME|null}
//
// Page to server: {"type":"drawn","w":ID,"t":SAMPLE,"fps":F}, the last sample it has drawn
// (for the latency figures); anything else is ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "zqecg/pipeline/ZQResult.h"

namespace zq::web {

inline constexpr int kProtocolVersion = 1;
inline constexpr double kSampleRate = 200;
// The frames' ECG words are signed: the live view turns a word v into the converter value
// v * 9 / 2047 / 0.0016 + 2048 and that into (c - 2048) * 1.611328125 uV, so a word is
// 9 / 2047 / 0.0016 * 1.611328125 = 4.4278 uV around 0 (the view's truncation to whole converter
// values left out).
inline constexpr int kEcgBaseline = 0;
inline constexpr double kMicrovoltsPerUnit = 9.0 / 2047.0 / 0.0016 * 1.611328125;

std::string helloMessage(const nlohmann::json& wearers);
std::string ecgMessage(const std::string& wearer, std::int64_t firstSample, std::span<const std::int16_t> samples);
nlohmann::json resultValues(const ZQResult& r);
std::string valuesMessage(const std::string& wearer, const nlohmann::json& values);
std::string beatMessage(const std::string& wearer, std::int64_t sample, int heartRate, int rrMs, int engineClass, int event,
                        std::optional<bool> af = std::nullopt);
std::string clinicalBeatMessage(const std::string& wearer, std::int64_t r, std::int64_t engineR, char label,
                                std::optional<bool> af, double vebBurden, double svebBurden, std::int64_t beats);
std::string eventMessage(const std::string& wearer, const std::string& kind, int code, const std::string& name,
                         std::int64_t sample);
std::string linkMessage(const std::string& wearer, const std::string& state);
std::string recordingMessage(const std::string& wearer, const std::string& name);

}  // namespace zq::web
