#include "zqecg/profile/ConFunc.h"

#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/profile/Utf16.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace zq {
namespace {

constexpr std::int64_t kMissingValueMarker = -999;

bool isNineKeyUnit(char16_t u) { return u >= 0x278B && u <= 0x2792; }

bool isAsciiLetterOrDigit(char16_t u) {
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The lenient text-to-integer reading of the platform: leading spaces and tabs skipped, an
// optional sign, then the leading decimal digits; anything else ends the number, no digits
// give 0. Saturates instead of overflowing, so a long digit run never wraps onto the marker.
std::int64_t leadingInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpaceOrTab(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t magnitude = 0;
    for (; i < text.size() && isAsciiDigit(text[i]); ++i) {
        const int digit = text[i] - '0';
        if (magnitude > (kMax - digit) / 10) {
            magnitude = kMax;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    return negative ? -magnitude : magnitude;
}

// True when a double truncated toward zero gives the marker; checked on the double itself,
// so no out-of-range conversion to an integer happens (NaN compares false).
bool truncatesToMarker(double d) {
    return d > static_cast<double>(kMissingValueMarker - 1) &&
           d <= static_cast<double>(kMissingValueMarker);
}

// Why value cannot be written as JSON text, or nullptr when it can (strings are checked by
// the strict dump itself).
const char* unserialisable(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_float:
        return std::isfinite(value.get<double>()) ? nullptr : "a number is not finite";
    case nlohmann::json::value_t::binary:
        return "binary data has no JSON text";
    case nlohmann::json::value_t::discarded:
        return "a value is a parse failure";
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
        for (const auto& member : value)
            if (const char* why = unserialisable(member)) return why;
        return nullptr;
    default:
        return nullptr;
    }
}

}  // namespace

bool ConFunc::compareUserName(std::string_view name) {
    const auto units = toUtf16(name);
    if (!units || units->empty() || units->size() >= 32) return false;
    if (isNineKeyUnit(units->back())) return true;
    for (char16_t u : *units)
        if (!isAsciiLetterOrDigit(u)) return false;
    return true;
}

bool ConFunc::comparePhone(std::string_view text) {
    // 1+ [345789]+ \d{9}, matched against the whole text. '1' is not in the middle set, so
    // the split is unique: the last nine are the digits, the rest is a run of 1s followed by
    // a non-empty run of the set.
    constexpr std::size_t kTail = 9;
    if (text.size() < kTail + 2) return false;
    for (char c : text)
        if (!isAsciiDigit(c)) return false;
    const std::string_view head = text.substr(0, text.size() - kTail);
    std::size_t ones = 0;
    while (ones < head.size() && head[ones] == '1') ++ones;
    if (ones == 0 || ones == head.size()) return false;
    for (char c : head.substr(ones))
        if (std::string_view("345789").find(c) == std::string_view::npos) return false;
    return true;
}

bool ConFunc::isNineKeyChinese(std::string_view text) {
    const auto units = toUtf16(text);
    if (!units) return false;
    for (char16_t u : *units)
        if (!isNineKeyUnit(u)) return false;
    return true;
}

bool ConFunc::isBlankString(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null:
    case T::discarded:
        return true;
    case T::number_integer:
        return value.get<std::int64_t>() == kMissingValueMarker;
    case T::number_float:
        return truncatesToMarker(value.get<double>());
    case T::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (leadingInteger(text) == kMissingValueMarker) return true;  // "-999" among them
        for (char c : text)
            if (!isSpaceOrTab(c)) return false;
        return true;
    }
    default:  // unsigned numbers are never negative; booleans, objects, arrays, binary
        return false;
    }
}

std::string ConFunc::convertJSONWithDic(const nlohmann::json& dic) {
    const char* why = dic.is_object() ? unserialisable(dic) : "the value is not a dictionary";
    if (!why) {
        try {
            return dic.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception&) {
            why = "a text is not valid UTF-8";  // the only failure a strict dump reports
        }
    }
    // The content is not logged: reports carry the app identifier.
    log().error("ConFunc: converting the dictionary to JSON failed: {}", why);
    return kJsonConversionFailed;
}

std::string ConFunc::getNowTimeTimestamp3() {
    return getNowTimeTimestamp3(*Platform::installed().clock);
}

std::string ConFunc::getNowTimeTimestamp3(const Clock& clock) {
    // Whole seconds first (toward zero), then times 1000: the text always ends in "000".
    return std::to_string(clock.secondsSince1970() * 1000);
}

}  // namespace zq
