#pragma once
// ZqEcgDeviceModel: a discovered recorder as the search callback receives it, and
// fetchEcgDeviceModel, which reads it from the advertisement's manufacturer data.
//
// Manufacturer data, little-endian: bytes 0-1 the company identifier (not read), bytes 2-5 a
// signed 32-bit word V (bits 0-13 the model code, bits 14-31 the serial number, sign-extended),
// bytes 6-7 an unsigned 16-bit date word D (bits 0-6 the year in the century, 7-10 the month,
// 11-15 the day); anything after byte 7 is not read. The device number is
// "%d%02d%02d%04d%06d" of year, month, day, model code and serial: 16 characters for a
// two-digit year, a model code below 10000 and a serial of 0 to 999999.
//
// An advertisement without manufacturer data, or with fewer than 8 bytes of it, gives empty
// texts and no model code (nothing is read past the bytes given).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zqecg/platform/BleCentral.h"

namespace zq {

struct ZqEcgDeviceModel {
    BlePeripheralPtr peripheral;   // set by the Bluetooth manager just before the model is offered
    std::string hardwareVersion;   // the model code, decimal
    std::string firmwareVersion;   // the same
    std::string currentDeviceNo;   // the device number
    // What the manufacturer data held, when it held enough (8 bytes or more).
    std::optional<std::int32_t> modelCode;
    std::optional<std::int32_t> serialNumber;
};

// Manufacturer data for a recorder (the inverse of the parse, for simulators and tests):
// company identifier, V from model code and serial (serial's low 18 bits), D from the date.
std::vector<std::uint8_t> recorderManufacturerData(std::uint16_t companyId, std::int32_t modelCode,
                                                   std::int32_t serial, int year, int month, int day);

ZqEcgDeviceModel fetchEcgDeviceModel(const BleAdvertisement& advertisement);
ZqEcgDeviceModel fetchEcgDeviceModel(std::span<const std::uint8_t> manufacturerData);

}  // namespace zq
