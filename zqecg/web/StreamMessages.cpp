/*
 * Builds the JSON text of the server's messages, one function per kind, from plain values and
 * without any state. resultValues and valuesMessage work as a pair: the first makes the bare
 * figures, the second adds the type and the wearer. Strings must be valid UTF-8, because dump
 * throws on other bytes.
 */
#include "zqecg/web/StreamMessages.h"

#include <cmath>

#include "zqecg/pipeline/ResultNames.h"

namespace zq::web {

std::string helloMessage(const nlohmann::json& wearers) {
    return nlohmann::json{{"type", "hello"},     {"protocol", kProtocolVersion}, {"sampleRate", kSampleRate},
                          {"baseline", kEcgBaseline}, {"uvPerUnit", kMicrovoltsPerUnit}, {"wearers", wearers}}
        .dump();
}

// The wearer goes through dump to be quoted and escaped; the numbers need neither. Wearer "a",
// first sample 120 and samples 5 and -3 give {"type":"ecg","w":"a","t":120,"s":[5,-3]}. Without
// samples "s" is an empty array.
std::string ecgMessage(const std::string& wearer, std::int64_t firstSample, std::span<const std::int16_t> samples) {
    // Built by hand: one of these goes out every 60 ms per wearer to every viewer.
    std::string out = R"({"type":"ecg","w":)" + nlohmann::json(wearer).dump() + R"(,"t":)" + std::to_string(firstSample) +
                      R"(,"s":[)";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(samples[i]);
    }
    out += "]}";
    return out;
}

// A negative motionState gives "-" and is not looked up by name; motionCode still carries the raw
// number.
nlohmann::json resultValues(const ZQResult& r) {
    return {{"heartRate", r.heartRate},
            {"rr", r.rrInterval},
            {"motionCode", r.motionState},
            {"motion", r.motionState < 0 ? std::string("-") : std::string(motionStateName(r.motionState))},
            {"steps", r.totalStep},
            {"stepRate", r.stepFrequence},
            {"energy", r.totalEnergy},
            {"mets", r.mets},
            {"battery", r.battery},
            {"recordTime", r.recordTime}};
}

// Works on a copy, so the caller's values stay as they were.
std::string valuesMessage(const std::string& wearer, const nlohmann::json& values) {
    nlohmann::json m = values;
    m["type"] = "values";
    m["w"] = wearer;
    return m.dump();
}

std::string beatMessage(const std::string& wearer, std::int64_t sample, int heartRate, int rrMs, int engineClass, int event,
                        std::optional<bool> af) {
    nlohmann::json m{{"type", "beat"}, {"w", wearer},         {"t", sample},   {"heartRate", heartRate},
                     {"rr", rrMs},     {"engineClass", engineClass}, {"event", event}};
    // Without a value the key is left out altogether, which a reader can tell from false.
    if (af) m["af"] = *af;
    return m.dump();
}

std::string clinicalBeatMessage(const std::string& wearer, std::int64_t r, std::int64_t engineR, char label,
                                std::optional<bool> af, double vebBurden, double svebBurden, std::int64_t beats) {
    auto r2 = [](double v) { return std::round(v * 100) / 100; };
    // The label becomes a one-character string because the JSON library would write a bare char as
    // a number, 'V' as 86. Burdens are rounded to two decimals, 12.3456 to 12.35.
    nlohmann::json m{{"type", "beat"},        {"w", wearer},        {"t", r},
                     {"engineT", engineR},    {"label", std::string(1, label)},
                     {"vebBurden", r2(vebBurden)}, {"svebBurden", r2(svebBurden)}, {"beats", beats}};
    if (af) m["af"] = *af;
    return m.dump();
}

std::string eventMessage(const std::string& wearer, const std::string& kind, int code, const std::string& name,
                         std::int64_t sample) {
    return nlohmann::json{{"type", "event"}, {"w", wearer}, {"kind", kind}, {"code", code}, {"name", name}, {"t", sample}}
        .dump();
}

std::string linkMessage(const std::string& wearer, const std::string& state) {
    return nlohmann::json{{"type", "link"}, {"w", wearer}, {"state", state}}.dump();
}

std::string recordingMessage(const std::string& wearer, const std::string& name) {
    // The name starts as null and is replaced only when there is one, so an empty name never goes
    // out as "".
    nlohmann::json m{{"type", "recording"}, {"w", wearer}, {"name", nullptr}};
    if (!name.empty()) m["name"] = name;
    return m.dump();
}

}  // namespace zq::web
