/*
 * Checks the manufacturer data parse against fixed bytes and against recorderManufacturerData,
 * which also builds inputs for the later tests. The first test compares that function's result
 * with hand-written bytes, so the later ones can build on it. They cover the device number's
 * varying length and data that is absent, short or longer than needed.
 */
#include "zqecg/link/ZqEcgDeviceModel.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq {
namespace {

TEST(ZqEcgDeviceModel, ReadsModelSerialAndDate) {
    // V is 0x0000444D: its low 14 bits are 0x44D = 1101 and the rest, shifted down, is 1. D is
    // 0x7B15, which splits into 21, 6 and 15.
    const std::vector<std::uint8_t> m{0x34, 0x12, 0x4D, 0x44, 0x00, 0x00, 0x15, 0x7B};
    const ZqEcgDeviceModel d = fetchEcgDeviceModel(m);
    EXPECT_EQ(d.currentDeviceNo, "2106151101000001");
    EXPECT_EQ(d.hardwareVersion, "1101");
    EXPECT_EQ(d.firmwareVersion, "1101");
    EXPECT_EQ(d.modelCode, 1101);
    EXPECT_EQ(d.serialNumber, 1);
    EXPECT_EQ(recorderManufacturerData(0x1234, 1101, 1, 21, 6, 15), m);
}

TEST(ZqEcgDeviceModel, DeviceNumberLengths) {
    struct Case {
        std::int32_t model, serial;
        int year;
        const char* expected;
    };
    // 131071 and -131072 are the two ends of a signed 18-bit serial, so both come back unchanged
    // from packing and parsing.
    for (const Case& c : {Case{1101, 1, 5, "506151101000001"},             // one year digit: 15
                          Case{1101, -131072, 21, "2106151101-131072"},    // bit 31 set: negative serial, 17
                          Case{12000, 131071, 99, "99061512000131071"},    // five-digit model code, 17
                          Case{0, 0, 0, "006150000000000"}}) {
        const ZqEcgDeviceModel d = fetchEcgDeviceModel(recorderManufacturerData(0, c.model, c.serial, c.year, 6, 15));
        EXPECT_EQ(d.currentDeviceNo, c.expected);
        EXPECT_EQ(d.modelCode, c.model);
        EXPECT_EQ(d.serialNumber, c.serial);
    }
    // V = 0x8000044D exactly as the bytes give it.
    const ZqEcgDeviceModel neg = fetchEcgDeviceModel(std::vector<std::uint8_t>{0, 0, 0x4D, 0x04, 0x00, 0x80, 0x15, 0x7B});
    // Above the model code only bit 31 is set, and -2^31 shifted down by 14 is -2^17.
    EXPECT_EQ(neg.serialNumber, -131072);
    EXPECT_EQ(neg.currentDeviceNo.size(), 17u);
}

TEST(ZqEcgDeviceModel, MissingOrShortDataGivesEmptyTexts) {
    const std::vector<std::uint8_t> full = recorderManufacturerData(0x1234, 1101, 1, 21, 6, 15);
    for (std::size_t n = 0; n < 8; ++n) {
        // Exactly n bytes on the heap: a read past them is caught under the sanitizers.
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        cut.shrink_to_fit();
        const ZqEcgDeviceModel d = fetchEcgDeviceModel(cut);
        EXPECT_EQ(d.currentDeviceNo, "") << n;
        EXPECT_EQ(d.hardwareVersion, "") << n;
        EXPECT_FALSE(d.modelCode) << n;
    }
    EXPECT_EQ(fetchEcgDeviceModel(BleAdvertisement{}).currentDeviceNo, "");
    std::vector<std::uint8_t> longer = full;
    longer.resize(20, 0xFF);  // bytes after the eighth are not read
    EXPECT_EQ(fetchEcgDeviceModel(longer).currentDeviceNo, "2106151101000001");
}

}  // namespace
}  // namespace zq
