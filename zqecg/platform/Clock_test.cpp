/*
 * Checks the text and the counts that clocks give for known moments. The fixed clock is moved
 * through offsets, an advance and a reset, so its expected texts hold on any machine. The system
 * clock is checked by changing the process's TZ variable, which is put back afterwards because
 * later tests in the process share it.
 */
#include "zqecg/platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zq {
namespace {
using namespace std::chrono;

TEST(ClockTest, FixedClockCountsAndFormatsInItsOwnOffset) {
    FixedClock clock(Clock::TimePoint(milliseconds(1'700'000'000'900)));
    EXPECT_EQ(clock.secondsSince1970(), 1'700'000'000);  // fraction dropped
    EXPECT_EQ(clock.millisecondsSince1970(), 1'700'000'000'900);
    EXPECT_DOUBLE_EQ(clock.timeIntervalSince1970(), 1'700'000'000.9);

    struct Case {
        seconds offset;
        const char* format;
        const char* expected;
    };
    // Each row sets its own offset on the one shared clock, so the rows do not depend on their
    // order.
    const Case cases[] = {
        {0s, timefmt::kDateTime, "2023-11-14 22:13:20"},
        {0s, timefmt::kCompact, "20231114221320"},
        {hours(8), timefmt::kDateTime, "2023-11-15 06:13:20"},  // the next local day
        {hours(8), timefmt::kDate, "2023-11-15"},
        {hours(-5), timefmt::kTime, "17:13:20"},
        {hours(8), "%z", "+0800"},
        {0s, "", ""},
    };
    for (const auto& c : cases) {
        clock.setUtcOffset(c.offset);
        EXPECT_EQ(clock.formatNow(c.format), c.expected) << c.format << " offset " << c.offset.count();
    }

    clock.setUtcOffset(0s);
    clock.advance(seconds(100));
    // 100 seconds after 22:13:20 is 22:15:00.
    EXPECT_EQ(clock.formatNow(timefmt::kTime), "22:15:00");
    clock.set(Clock::TimePoint(seconds(0)));
    EXPECT_EQ(clock.formatNow(timefmt::kDateTime), "1970-01-01 00:00:00");
    // A long result is not cut off.
    const std::string many(300, 'x');
    // 304 characters do not fit the first 64-byte buffer, so format has to grow it.
    EXPECT_EQ(clock.formatNow(many + "%Y"), many + "1970");
}

TEST(ClockTest, SystemClockFormatsInTheProcessTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer getenv returned. In the POSIX
    // form below, CST-8 means eight hours east of UTC.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "CST-8", 1);  // POSIX form, needs no zone database
    ::tzset();
    SystemClock clock;
    EXPECT_EQ(clock.format(Clock::TimePoint(seconds(1'700'000'000)), timefmt::kDateTime),
              "2023-11-15 06:13:20");
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace zq
