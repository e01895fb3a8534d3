/*
 * Converts between BlueZ's conventions and the link's, working only on its arguments. The two UUID
 * functions run in opposite directions over one shared suffix: one raises the case and shortens,
 * the other expands and lowers. The remaining two rebuild an advertised field from BlueZ's
 * dictionary and sort connection errors by name, looking into the message text only for BlueZ's
 * general failure.
 */
#include "zqecg/link/bluez/BluezNames.h"

#include <algorithm>
#include <cctype>

namespace zq::bluez {
namespace {

constexpr std::string_view kBaseSuffix = "-0000-1000-8000-00805F9B34FB";

// The cast matters: std::toupper is undefined for a negative char, which a byte above 0x7F can be.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string normalizeUuid(std::string_view uuid) {
    std::string u = upper(uuid);
    // The length is tested first, so substr(8) stays in range. The leading "0000" must match too:
    // 1234180A with the base suffix needs all eight digits and stays whole.
    if (u.size() == 36 && u.compare(0, 4, "0000") == 0 && std::string_view(u).substr(8) == kBaseSuffix)
        return u.substr(4, 4);
    return u;
}

std::string bluezUuid(std::string_view uuid) {
    // Four digits get the zero prefix and the suffix, eight digits only the suffix; other lengths
    // pass through lowered and unchecked.
    if (uuid.size() == 4) return lower("0000" + std::string(uuid) + std::string(kBaseSuffix));
    if (uuid.size() == 8) return lower(std::string(uuid) + std::string(kBaseSuffix));
    return lower(uuid);
}

std::optional<std::vector<std::uint8_t>> manufacturerDataField(
    const std::map<std::uint16_t, std::vector<std::uint8_t>>& data) {
    if (data.empty()) return std::nullopt;
    const auto& [company, bytes] = *data.begin();  // the map is ordered: the lowest identifier
    std::vector<std::uint8_t> field;
    field.reserve(bytes.size() + 2);
    // Low byte first: 0x1234 gives 34 12.
    field.push_back(static_cast<std::uint8_t>(company & 0xFF));
    field.push_back(static_cast<std::uint8_t>(company >> 8));
    field.insert(field.end(), bytes.begin(), bytes.end());
    return field;
}

bool connectErrorLeavesRequestPending(std::string_view errorName, std::string_view message) {
    // The D-Bus call itself ran out of time, or the object is not (yet) there.
    if (errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Timeout" ||
        errorName == "org.freedesktop.DBus.Error.TimedOut" || errorName == "org.freedesktop.DBus.Error.UnknownObject" ||
        errorName == "org.freedesktop.DBus.Error.UnknownMethod" || errorName == "org.freedesktop.DBus.Error.ServiceUnknown")
        return true;
    if (errorName == "org.bluez.Error.NotReady" || errorName == "org.bluez.Error.InProgress" ||
        errorName == "org.bluez.Error.DoesNotExist")
        return true;
    // BlueZ reports an unanswered LE connection as a failure with the kernel's reason.
    if (errorName == "org.bluez.Error.Failed") {
        // Lowered because the wording varies in case: "Timeout was reached" has to match
        // "timeout".
        const std::string m = lower(message);
        return contains(m, "abort") || contains(m, "timeout") || contains(m, "timed out") || contains(m, "host is down") ||
               contains(m, "not available") || contains(m, "in progress");
    }
    return false;
}

}  // namespace zq::bluez
