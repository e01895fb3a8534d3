/*
 * Converts the stored last-record dictionary into a ZQLastFileInfo and applies changes to that
 * dictionary. Numeric fields go through two steps, JSON value to text and text to a saturated
 * number, so a number gives the same result whether it was stored as text or as a JSON number. The
 * file name takes its own route and becomes a path only after checkRecordName accepts it. Writers
 * hand in a callback that runs inside the store's own update, together with the check that the
 * value is a dictionary.
 */
#include "zqecg/storage/LastRecordSummary.h"

#include <climits>

#include "zqecg/platform/Log.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/storage/RecordName.h"

namespace zq {
namespace {

// Leading blanks, sign and digits, saturating at [lo, hi].
long long lenient(std::string_view t, long long lo, long long hi) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\v' || t[i] == '\f'))
        ++i;
    bool negative = false;
    // One sign at most is consumed, and digits must follow it directly: "- 5" stops at the blank
    // and gives 0.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Accumulate toward the sign's side, so the most negative value is reachable.
    long long v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        const int d = t[i] - '0';
        if (negative) {
            // Tested before multiplying, because signed overflow is undefined. With lo =
            // -2147483648 and v = -214748364, the digit 8 passes and reaches lo exactly, while 9
            // makes the bound -214748363 and returns lo.
            if (v < (lo + d) / 10) return lo;
            v = v * 10 - d;
        } else {
            if (v > (hi - d) / 10) return hi;
            v = v * 10 + d;
        }
    }
    return v;
}

std::string textOf(const nlohmann::json& summary, const char* key) {
    auto it = summary.find(key);
    if (it == summary.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    // The fraction is cut toward zero, so 12.7 becomes "12", just as the text "12.7" would end up
    // as 12.
    if (it->is_number_float()) return std::to_string(static_cast<long long>(it->get<double>()));
    // Booleans, null, arrays and objects give empty text, which the conversions turn into 0.
    return {};
}

}  // namespace

std::int32_t intValue(std::string_view text) {
    // The cast loses nothing, since the value was already limited to the 32-bit range.
    return static_cast<std::int32_t>(lenient(text, INT32_MIN, INT32_MAX));
}

std::int64_t longLongValue(std::string_view text) {
    return static_cast<std::int64_t>(lenient(text, LLONG_MIN, LLONG_MAX));
}

ZQLastFileInfo lastFileInfoFromSummary(const nlohmann::json& summary, const std::filesystem::path& documents) {
    ZQLastFileInfo info;
    if (!summary.is_object()) return info;
    namespace key = userdefaults::summary;
    info.maxHR = intValue(textOf(summary, key::kMaxHr));
    info.minHR = intValue(textOf(summary, key::kMinHr));
    info.avgHR = intValue(textOf(summary, key::kAvgHr));
    info.totalStepNum = intValue(textOf(summary, key::kRealWalkDis));
    info.recordStartTime = longLongValue(textOf(summary, key::kStartTime));
    info.recordDuration = longLongValue(textOf(summary, key::kRecordCount));
    if (auto it = summary.find(key::kFileName); it != summary.end() && it->is_string()) {
        const std::string name = it->get<std::string>();
        // A refused name leaves only filePath empty; the numbers read above are kept. A name that
        // is not a string is passed over without a log entry.
        if (const Status named = checkRecordName(name); !named.ok())
            log().error("last record: the stored record name is not a usable file name ({}); no file path",
                        named.message());
        else
            info.filePath = recordFilePath(documents, name).string();
    }
    return info;
}

ZQLastFileInfo readLastFileInfo(const KeyValueStore& store, const std::filesystem::path& documents) {
    auto value = store.objectForKey(userdefaults::kLastRecordFile);
    // No summary yet is an ordinary state and is not logged, unlike a value of the wrong kind.
    if (!value) return {};
    if (!value->is_object()) {
        log().error("last record: the stored summary under {} is not a dictionary", userdefaults::kLastRecordFile);
        return {};
    }
    return lastFileInfoFromSummary(*value, documents);
}

void updateLastRecordSummary(KeyValueStore& store, const std::function<void(nlohmann::json&)>& fn) {
    store.updateObject(userdefaults::kLastRecordFile, [&](std::optional<nlohmann::json>& value) {
        if (!value || !value->is_object()) {
            if (value)
                log().error("last record: the stored summary under {} is not a dictionary; starting a new one",
                            userdefaults::kLastRecordFile);
            value = nlohmann::json::object();
        }
        // fn edits the existing dictionary in place, so keys it does not touch keep their values.
        fn(*value);
    });
}

}  // namespace zq
