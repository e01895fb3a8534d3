/*
 * Packs a recorder's model code, serial and date into eight bytes of manufacturer data, and reads
 * such bytes back into a ZqEcgDeviceModel. The advertisement overload hands its bytes to the span
 * overload, which does the parsing. Both directions rely on the same bit positions, so a change to
 * one needs the matching change in the other.
 */
#include "zqecg/link/ZqEcgDeviceModel.h"

#include <cstdio>
#include <vector>

namespace zq {

std::vector<std::uint8_t> recorderManufacturerData(std::uint16_t companyId, std::int32_t modelCode,
                                                   std::int32_t serial, int year, int month, int day) {
    // The unsigned shift keeps the low 18 bits of a negative serial too. Model code 1101 (0x44D)
    // with serial 1 gives 0x44D | 0x4000 = 0x444D, stored as 4D 44 00 00.
    const std::uint32_t v = (static_cast<std::uint32_t>(modelCode) & 0x3FFFu) |
                            (static_cast<std::uint32_t>(serial) << 14);
    const std::uint16_t d = static_cast<std::uint16_t>((year & 0x7F) | ((month & 0xF) << 7) | ((day & 0x1F) << 11));
    return {static_cast<std::uint8_t>(companyId), static_cast<std::uint8_t>(companyId >> 8),
            static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24),
            static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8)};
}

ZqEcgDeviceModel fetchEcgDeviceModel(std::span<const std::uint8_t> m) {
    ZqEcgDeviceModel model;
    if (m.size() < 8) return model;
    const std::uint32_t raw = static_cast<std::uint32_t>(m[2]) | static_cast<std::uint32_t>(m[3]) << 8 |
                              static_cast<std::uint32_t>(m[4]) << 16 | static_cast<std::uint32_t>(m[5]) << 24;
    const auto v = static_cast<std::int32_t>(raw);
    const unsigned d = static_cast<unsigned>(m[6]) | static_cast<unsigned>(m[7]) << 8;
    const std::int32_t modelCode = v & 0x3FFF;
    const std::int32_t serial = v >> 14;  // arithmetic shift: a set bit 31 gives a negative serial
    const int year = static_cast<int>(d & 0x7F);
    const int month = static_cast<int>((d >> 7) & 0xF);
    const int day = static_cast<int>((d >> 11) & 0x1F);
    model.modelCode = modelCode;
    model.serialNumber = serial;
    model.hardwareVersion = model.firmwareVersion = std::to_string(modelCode);
    char buf[64];
    // The widths are minimums, not limits: the longest text is 19 characters (year 127, a
    // five-digit model code, serial -131072), which fits buf.
    std::snprintf(buf, sizeof buf, "%d%02d%02d%04d%06d", year, month, day, modelCode, serial);
    model.currentDeviceNo = buf;
    return model;
}

ZqEcgDeviceModel fetchEcgDeviceModel(const BleAdvertisement& advertisement) {
    if (!advertisement.manufacturerData) return {};
    return fetchEcgDeviceModel(std::span<const std::uint8_t>(*advertisement.manufacturerData));
}

}  // namespace zq
