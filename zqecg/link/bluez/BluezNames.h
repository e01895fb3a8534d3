#pragma once
// What BlueZ's D-Bus API gives, in the forms the link expects: UUID texts, the manufacturer data
// of an advertisement, and which errors of a connection attempt leave the request pending.
//
// Pure functions, no D-Bus: the central uses them on what it has read from the bus.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::bluez {

// A UUID as the link compares it: upper-case, and a UUID of the Bluetooth base range
// (0000xxxx-0000-1000-8000-00805F9B34FB) in its short form "XXXX", as a phone platform gives it.
// BlueZ writes every UUID in full and in lower case.
std::string normalizeUuid(std::string_view uuid);

// The full lower-case form BlueZ takes in a discovery filter ("180A" becomes
// "0000180a-0000-1000-8000-00805f9b34fb"; a 128-bit UUID is only lowered).
std::string bluezUuid(std::string_view uuid);

// BlueZ keeps manufacturer data as a dictionary from company identifier to the bytes after it.
// The advertisement carries them as one field whose first two bytes are the company identifier,
// little-endian: this rebuilds that field. With several entries (rare: two manufacturer fields)
// the one of the lowest identifier is taken. None for an empty dictionary.
std::optional<std::vector<std::uint8_t>> manufacturerDataField(const std::map<std::uint16_t, std::vector<std::uint8_t>>& data);

// Whether a failed Device1.Connect leaves the request pending (the device is out of range, the
// attempt timed out or was aborted, the adapter is not ready, the device object is gone for now)
// rather than ending it as a refused connection. errorName is the D-Bus error name,
// message its text.
bool connectErrorLeavesRequestPending(std::string_view errorName, std::string_view message);

}  // namespace zq::bluez
