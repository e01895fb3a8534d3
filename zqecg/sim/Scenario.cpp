/*
 * Converts scenario text to segments and back. The parser cuts the list at commas, splits each
 * piece at its colon and optional at sign, and checks activity, duration and cadence before
 * storing the segment, so one bad piece rejects the whole text. The formatter writes the same
 * syntax, which lets its output be fed to the parser again.
 */
#include "zqecg/sim/Scenario.h"

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace zq::sim {

namespace {

constexpr double kMinCadence = 30;
constexpr double kMaxCadence = 250;

// Narrows the view without copying, so the result lives only as long as the caller's text. Line
// breaks are not stripped.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

double parseNumber(std::string_view text, std::string_view segment, const char* what) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "60s". It also accepts "inf" and "nan"; the latter would slip past the callers' range
    // checks, since every such comparison with it is false.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
        throw std::invalid_argument("scenario segment '" + std::string(segment) + "': " + what + " '" +
                                    std::string(text) + "' is not a number");
    }
    return value;
}

MotionActivity parseActivity(std::string_view name, std::string_view segment) {
    if (name == "stand") return MotionActivity::Stand;
    if (name == "sit") return MotionActivity::Sit;
    if (name == "lie") return MotionActivity::Lie;
    if (name == "walk") return MotionActivity::Walk;
    if (name == "run") return MotionActivity::Run;
    throw std::invalid_argument("scenario segment '" + std::string(segment) + "': unknown activity '" +
                                std::string(name) + "' (stand, sit, lie, walk or run)");
}

}  // namespace

std::string_view activityName(MotionActivity activity) {
    switch (activity) {
        case MotionActivity::Stand: return "stand";
        case MotionActivity::Sit: return "sit";
        case MotionActivity::Lie: return "lie";
        case MotionActivity::Walk: return "walk";
        case MotionActivity::Run: return "run";
    }
    return "stand";
}

int motionStateCode(MotionActivity activity) {
    switch (activity) {
        case MotionActivity::Walk: return 1;
        case MotionActivity::Run: return 3;
        case MotionActivity::Lie: return 4;
        // Standing and sitting share this code, so the two cannot be told apart from it.
        default: return 2;
    }
}

bool isMoving(MotionActivity activity) {
    return activity == MotionActivity::Walk || activity == MotionActivity::Run;
}

std::vector<MotionSegment> parseScenario(std::string_view text) {
    std::vector<MotionSegment> segments;
    text = trim(text);
    if (text.empty()) throw std::invalid_argument("scenario is empty");
    while (true) {
        std::size_t comma = text.find(',');
        // Without a comma, find returns npos, and substr then takes all the remaining text as the
        // last piece.
        std::string_view segment = trim(text.substr(0, comma));
        std::size_t colon = segment.find(':');
        // This also catches empty pieces, as in "sit:5,,lie:5", because they have no colon.
        if (colon == std::string_view::npos) {
            throw std::invalid_argument("scenario segment '" + std::string(segment) +
                                        "': expected ACTIVITY:SECONDS[@CADENCE]");
        }
        MotionSegment s;
        s.activity = parseActivity(trim(segment.substr(0, colon)), segment);
        std::string_view rest = segment.substr(colon + 1);
        std::size_t at = rest.find('@');
        s.seconds = parseNumber(trim(rest.substr(0, at)), segment, "duration");
        if (s.seconds <= 0 || s.seconds > 7 * 24 * 3600.0) {
            throw std::invalid_argument("scenario segment '" + std::string(segment) +
                                        "': duration must be above 0 and at most a week");
        }
        if (at != std::string_view::npos) {
            if (!isMoving(s.activity)) {
                throw std::invalid_argument("scenario segment '" + std::string(segment) +
                                            "': only walk and run take a cadence");
            }
            // A bare at sign, as in "walk:60@", reaches parseNumber with empty text and is
            // rejected; it does not fall back to the default cadence.
            s.cadence = parseNumber(trim(rest.substr(at + 1)), segment, "cadence");
            if (s.cadence < kMinCadence || s.cadence > kMaxCadence) {
                throw std::invalid_argument("scenario segment '" + std::string(segment) +
                                            "': cadence must lie between 30 and 250 steps per minute");
            }
        } else if (isMoving(s.activity)) {
            s.cadence = s.activity == MotionActivity::Walk ? 100 : 160;
        }
        segments.push_back(s);
        if (comma == std::string_view::npos) break;
        // After a trailing comma the start equals the text's length, which substr allows; the next
        // pass gets an empty piece and throws.
        text = text.substr(comma + 1);
    }
    return segments;
}

std::string toString(const MotionSegment& segment) {
    std::ostringstream out;
    out.imbue(std::locale::classic());  // the text is parsed back: no decimal comma, no grouping
    out << activityName(segment.activity) << ':' << segment.seconds;
    // The cadence is written even when it came from the default: "walk:120" comes back as
    // "walk:120@100".
    if (isMoving(segment.activity)) out << '@' << segment.cadence;
    return out.str();
}

std::string toString(const std::vector<MotionSegment>& segments) {
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += ',';
        out += toString(s);
    }
    return out;
}

}  // namespace zq::sim
