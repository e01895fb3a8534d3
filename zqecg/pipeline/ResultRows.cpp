/*
 * Renders one result as a JSON object or a CSV row by appending to the caller's string, so one
 * buffer can collect many rows. Numbers go through small to_chars helpers, which ignore the
 * locale. Both row functions write their fields by hand in the order of kResultRowKeys, from which
 * only the CSV header is built; a change to the keys therefore has to be made in all three places.
 */
#include "zqecg/pipeline/ResultRows.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zq {
namespace {

// The longest 64-bit value, with its sign, takes 20 characters, so 24 are enough.
void appendInt(std::string& out, long long v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// JSON has no NaN or infinity, so those become null. Other values use the JSON library's own
// formatter, which makes a row match its dump() exactly.
void appendJsonNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, v));
}

void appendGeneral(std::string& out, double v) {  // %g
    char buf[64];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6).ptr);
}

}  // namespace

// Room for a sign, 309 digits, the point and up to 201 decimals.
void appendFixed(std::string& out, double v, int precision) {
    char buf[512];  // %.6f of the largest double has 309 digits before the point
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision).ptr);
}

void appendResultJson(std::string& out, const ZQResult& r, double fileTime) {
    out += "{\"recordTime\":";
    appendInt(out, r.recordTime);
    out += ",\"mets\":";
    appendJsonNumber(out, r.mets);
    out += ",\"heartRate\":";
    appendInt(out, r.heartRate);
    out += ",\"stepFrequence\":";
    appendInt(out, r.stepFrequence);
    out += ",\"totalStep\":";
    appendInt(out, r.totalStep);
    out += ",\"motionState\":";
    appendInt(out, r.motionState);
    out += ",\"rhythm\":";
    appendJsonNumber(out, static_cast<double>(r.rhythm));
    out += ",\"rrInterval\":";
    appendInt(out, r.rrInterval);
    out += ",\"battery\":";
    appendInt(out, r.battery);
    out += ",\"turnCount\":";
    appendInt(out, r.turnCount);
    out += ",\"totalEnergy\":";
    appendJsonNumber(out, r.totalEnergy);
    out += ",\"fileTime\":";
    appendJsonNumber(out, fileTime);
    out += '}';
}

void appendResultCsv(std::string& out, const ZQResult& r, double fileTime) {
    appendInt(out, r.recordTime);
    out += ',';
    appendFixed(out, r.mets, 2);
    for (int v : {r.heartRate, r.stepFrequence, r.totalStep, r.motionState}) {
        out += ',';
        appendInt(out, v);
    }
    out += ',';
    // Six significant digits, as %g gives: 0.125 stays 0.125 and 1e-7 reads 1e-07.
    appendGeneral(out, static_cast<double>(r.rhythm));
    for (int v : {r.rrInterval, r.battery, r.turnCount}) {
        out += ',';
        appendInt(out, v);
    }
    out += ',';
    appendFixed(out, r.totalEnergy, 6);
    out += ',';
    appendFixed(out, fileTime, 2);
}

std::string resultCsvHeader() {
    std::string s;
    for (const char* key : kResultRowKeys) {
        // An empty string means the first key, which takes no comma before it.
        if (!s.empty()) s += ',';
        s += key;
    }
    return s + '\n';
}

}  // namespace zq
