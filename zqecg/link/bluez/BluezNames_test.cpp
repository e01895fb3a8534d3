/*
 * Checks the BlueZ conversions on literal values, without a bus. Two tests run tables of cases
 * through the functions and attach the input to a failure, so the failing row can be told from the
 * output. The manufacturer data test goes one step further and feeds the rebuilt field to the
 * device identity, which ties the byte order here to what that reader accepts.
 */
#include "zqecg/link/bluez/BluezNames.h"

#include <gtest/gtest.h>

#include "zqecg/link/ZqEcgDeviceModel.h"

namespace zq::bluez {
namespace {

TEST(BluezNames, UuidsReadAsThePhonePlatformGivesThem) {
    const struct {
        const char* bluez;
        const char* link;
    } cases[] = {
        {"00000010-7a51-4b28-9e3c-5d1f6a2b8c47", "00000010-7A51-4B28-9E3C-5D1F6A2B8C47"},
        {"0000180a-0000-1000-8000-00805f9b34fb", "180A"},
        {"00002902-0000-1000-8000-00805f9b34fb", "2902"},
        {"1234180a-0000-1000-8000-00805f9b34fb", "1234180A-0000-1000-8000-00805F9B34FB"},  // 32-bit: kept whole
    };
    // Each row is checked in both directions, so the table can only hold pairs that convert back
    // exactly: full lower case on the left, the link's form on the right. An upper-case BlueZ text
    // would fail the second check.
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeUuid(c.bluez), c.link) << c.bluez;
        EXPECT_EQ(bluezUuid(c.link), c.bluez) << c.link;
    }
}

TEST(BluezNames, ManufacturerDictionaryBecomesTheAdvertisedField) {
    // The recorder's field 34 12 4D 44 00 00 15 7B reaches BlueZ as {0x1234: 4D 44 00 00 15 7B}.
    const auto field = manufacturerDataField({{0x1234, {0x4D, 0x44, 0x00, 0x00, 0x15, 0x7B}}});
    // ASSERT rather than EXPECT: it leaves the test before an empty optional is dereferenced
    // below.
    ASSERT_TRUE(field);
    EXPECT_EQ(*field, (std::vector<std::uint8_t>{0x34, 0x12, 0x4D, 0x44, 0x00, 0x00, 0x15, 0x7B}));
    EXPECT_EQ(fetchEcgDeviceModel(*field).currentDeviceNo, "2106151101000001");

    EXPECT_FALSE(manufacturerDataField({}));
    // Two fields: the lowest company identifier, so the choice does not depend on arrival order.
    const auto two = manufacturerDataField({{0x0900, {1}}, {0x0075, {2, 3}}});
    // 0x0075 wins although 0x0900 is written first, and its high byte is kept as 00.
    EXPECT_EQ(*two, (std::vector<std::uint8_t>{0x75, 0x00, 2, 3}));
    // A company identifier alone: two bytes, which the device identity finds too short.
    EXPECT_EQ(*manufacturerDataField({{0xABCD, {}}}), (std::vector<std::uint8_t>{0xCD, 0xAB}));
}

// The Failed rows are decided by their message, the others by name alone. "Connection refused"
// shares the name Failed with pending rows but holds none of the searched phrases, so it ends the
// request.
TEST(BluezNames, ConnectErrorsThatLeaveTheRequestPending) {
    const struct {
        const char* name;
        const char* message;
        bool pending;
    } cases[] = {
        {"org.bluez.Error.Failed", "le-connection-abort-by-local", true},
        {"org.bluez.Error.Failed", "Software caused connection abort", true},
        {"org.bluez.Error.Failed", "Timeout was reached", true},
        {"org.bluez.Error.Failed", "Host is down", true},
        {"org.bluez.Error.NotReady", "Resource Not Ready", true},
        {"org.bluez.Error.InProgress", "In Progress", true},
        {"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", true},
        {"org.freedesktop.DBus.Error.UnknownObject", "no such object", true},
        {"org.bluez.Error.Failed", "Connection refused", false},
        {"org.bluez.Error.AuthenticationFailed", "Authentication Failed", false},
        {"org.bluez.Error.NotPermitted", "Not permitted", false},
        {"org.freedesktop.DBus.Error.AccessDenied", "Rejected send message", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connectErrorLeavesRequestPending(c.name, c.message), c.pending) << c.name << ": " << c.message;
}

}  // namespace
}  // namespace zq::bluez
