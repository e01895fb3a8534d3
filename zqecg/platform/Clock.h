#pragma once
// Clock: wall-clock time for the kit (time stamps, record names, local-time texts).
//
// A Clock gives the current time and turns a time into local calendar time; formatting is
// built on those two. SystemClock reads the system clock and the process's time zone;
// FixedClock is set by a test and uses a fixed UTC offset, so its texts do not depend on the
// machine's time zone. Durations and delayed calls do not come from here (see RunLoop).
//
// Threading: every Clock is safe for concurrent use from several threads. A clock is not
// copyable.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace zq {

// strftime formats for the texts the kit writes.
namespace timefmt {
inline constexpr const char* kDateTime = "%Y-%m-%d %H:%M:%S";  // 2024-03-05 14:07:09
inline constexpr const char* kDate = "%Y-%m-%d";               // 2024-03-05
inline constexpr const char* kTime = "%H:%M:%S";               // 14:07:09
inline constexpr const char* kCompact = "%Y%m%d%H%M%S";        // 20240305140709
}  // namespace timefmt

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;

    // The current time.
    virtual TimePoint now() const = 0;
    // The local calendar time of t (tm_gmtoff set to the offset in effect).
    virtual std::tm toLocal(TimePoint t) const = 0;

    // Whole seconds since 1970 of now(), the fraction dropped (toward zero).
    std::int64_t secondsSince1970() const;
    // Milliseconds since 1970 of now(), the fraction dropped.
    std::int64_t millisecondsSince1970() const;
    // Seconds since 1970 of now() with the fraction.
    double timeIntervalSince1970() const;

    // t in local time, formatted with strftime(3) (see timefmt). An empty format gives "".
    std::string format(TimePoint t, std::string_view strftimeFormat) const;
    std::string formatNow(std::string_view strftimeFormat) const { return format(now(), strftimeFormat); }
};

// The system clock in the process's time zone (TZ, /etc/localtime).
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    std::tm toLocal(TimePoint t) const override;
};

// A clock that stands still until it is set or advanced. Local time is UTC plus a fixed
// offset (0 unless given).
class FixedClock final : public Clock {
public:
    // 2023-11-14 22:13:20 UTC: a round time stamp (1 700 000 000 s) for tests.
    static constexpr std::int64_t kDefaultSecondsSince1970 = 1'700'000'000;

    explicit FixedClock(TimePoint t = TimePoint(std::chrono::seconds(kDefaultSecondsSince1970)),
                        std::chrono::seconds utcOffset = std::chrono::seconds(0));

    TimePoint now() const override;
    std::tm toLocal(TimePoint t) const override;

    void set(TimePoint t);
    void advance(std::chrono::system_clock::duration d);
    void setUtcOffset(std::chrono::seconds offset) { utcOffset_.store(offset.count()); }

private:
    std::atomic<std::int64_t> ticks_;      // system_clock ticks since 1970
    std::atomic<std::int64_t> utcOffset_;  // seconds east of UTC
};

}  // namespace zq
