/*
 * Turns time points into counts since 1970 and into calendar text. The counting and formatting
 * code in the base class goes through the virtual now() and toLocal(), so a subclass changes the
 * results by overriding those two. SystemClock leaves the calendar conversion to the process's
 * time zone, while FixedClock adds its own offset and converts as UTC. FixedClock keeps its time
 * and offset in two separate atomics.
 */
#include "zqecg/platform/Clock.h"

#include <vector>

namespace zq {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

std::int64_t Clock::secondsSince1970() const {
    return duration_cast<seconds>(now().time_since_epoch()).count();
}

std::int64_t Clock::millisecondsSince1970() const {
    return duration_cast<milliseconds>(now().time_since_epoch()).count();
}

double Clock::timeIntervalSince1970() const {
    return duration<double>(now().time_since_epoch()).count();
}

std::string Clock::format(TimePoint t, std::string_view strftimeFormat) const {
    if (strftimeFormat.empty()) return {};
    const std::tm local = toLocal(t);
    // strftime returns 0 both for "buffer too small" and for an empty result; a trailing
    // blank makes every result non-empty, and it is cut off again below.
    std::string fmt(strftimeFormat);
    fmt += ' ';
    // Starts at 64 bytes and grows fourfold: a 305-character result fails at 64 and 256 and fits
    // at 1024. A failure at 65536 bytes ends the loop.
    std::vector<char> buf(64);
    for (;;) {
        const std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &local);
        if (n > 0) return std::string(buf.data(), n - 1);
        if (buf.size() >= 64 * 1024) return {};  // absurd format; nothing sensible to return
        buf.resize(buf.size() * 4);
    }
}

std::tm SystemClock::toLocal(TimePoint t) const {
    const std::time_t secs = system_clock::to_time_t(t);
    std::tm out{};
    localtime_r(&secs, &out);
    return out;
}

FixedClock::FixedClock(TimePoint t, seconds utcOffset)
    : ticks_(t.time_since_epoch().count()), utcOffset_(utcOffset.count()) {}

Clock::TimePoint FixedClock::now() const { return TimePoint(system_clock::duration(ticks_.load())); }

std::tm FixedClock::toLocal(TimePoint t) const {
    const std::int64_t offset = utcOffset_.load();
    // Shifting the seconds first lets gmtime_r yield local fields: 1700000000 plus 28800 reads as
    // 06:13:20 on the next day.
    const std::time_t secs = system_clock::to_time_t(t) + static_cast<std::time_t>(offset);
    std::tm out{};
    gmtime_r(&secs, &out);
    // gmtime_r sets a zero offset, so the real one is put back for %z.
    out.tm_gmtoff = static_cast<long>(offset);
    out.tm_zone = offset == 0 ? "UTC" : "";
    return out;
}

void FixedClock::set(TimePoint t) { ticks_.store(t.time_since_epoch().count()); }

void FixedClock::advance(system_clock::duration d) { ticks_.fetch_add(d.count()); }

}  // namespace zq
