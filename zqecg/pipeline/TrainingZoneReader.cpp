#include "zqecg/pipeline/TrainingZoneReader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "zqecg/platform/Log.h"

namespace zq {
namespace {

// Truncation toward zero that cannot overflow: NaN gives 0, values beyond the int64 range give
// its limits.
std::int64_t truncToInt64(double x) {
    if (std::isnan(x)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());  // -2^63, exact
    if (x <= lo) return std::numeric_limits<std::int64_t>::min();
    if (x >= -lo) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(x);
}

// A whole-number or decimal text (surrounding white space allowed, decimals truncated toward
// zero); nullopt for anything else.
std::optional<std::int64_t> parseIntegerText(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    const char* begin = text.data();
    const char* end = text.data() + text.size();

    std::int64_t whole = 0;
    auto [p, ec] = std::from_chars(begin, end, whole);
    if (ec == std::errc() && p == end) return whole;

    double value = 0;
    auto [q, ec2] = std::from_chars(begin, end, value, std::chars_format::general);
    if (ec2 == std::errc() && q == end && std::isfinite(value))
        return truncToInt64(value);
    return std::nullopt;
}

// A zone bound as the application may have stored it: decimal text (the kit's habit) or a
// JSON number. nullopt when the value is neither.
std::optional<std::int64_t> zoneBoundValue(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return parseIntegerText(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            return static_cast<std::int64_t>(u > kMax ? kMax : u);
        }
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            if (!std::isfinite(d)) return std::nullopt;
            return truncToInt64(d);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

TrainingZoneReader::TrainingZoneReader(std::shared_ptr<const KeyValueStore> store) : store_(std::move(store)) {}

TrainingZone TrainingZoneReader::read() {
    TrainingZone zone;
    zone.max = readBound(kTrainAerobicMaxHeartRateKey, lastBadMax_);
    zone.min = readBound(kTrainAerobicMinHeartRateKey, lastBadMin_);
    return zone;
}

std::int64_t TrainingZoneReader::readBound(const char* key, std::string& lastBadValue) {
    if (!store_) {
        if (!noStoreReported_) {
            noStoreReported_ = true;
            log().warn("statistics: no user defaults store; training zone bounds read as 0");
        }
        return 0;
    }
    const std::optional<nlohmann::json> stored = store_->objectForKey(key);
    if (!stored) return 0;  // the application has not set this bound
    if (auto bound = zoneBoundValue(*stored)) {
        lastBadValue.clear();
        return *bound;
    }
    // Unusable value: read as 0, and say so once for each new value.
    std::string shown = stored->dump();
    if (shown != lastBadValue) {
        log().error("statistics: user default \"{}\" holds {}, not a heart rate; read as 0", key, shown);
        lastBadValue = std::move(shown);
    }
    return 0;
}

}  // namespace zq
