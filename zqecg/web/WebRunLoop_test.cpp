// The web run loop keeps RunLoop's order (the link's time-outs rely on it) while Asio work of
// its own runs on the same context.
#include "zqecg/web/WebRunLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zq::web {
namespace {
using namespace std::chrono_literals;

// Calls are mixed so that each rule shows in one list of names. "neg" has its delay raised to 0
// and so keeps its place between "z1" and "p2". "p1.zero" and "p1.post" are queued while "p1"
// runs, and so come after "p3".
TEST(WebRunLoop, DueTimeThenPostingOrderWithCancelNestedPostsAndOtherAsioWork) {
    WebRunLoop loop;
    constexpr auto kShort = 150ms, kLong = 300ms, kEnd = 450ms;
    // Only the addresses of a, b, c and end matter: they serve as owners.
    int a = 0, b = 0, c = 0, end = 0;
    std::vector<std::string> order;
    int offLoop = 0;
    auto record = [&](const char* name) {
        if (!loop.isLoopThread()) ++offLoop;
        order.emplace_back(name);
    };
    loop.post([&] {
        record("p1");
        loop.postAfter(0ms, &a, [&] { record("p1.zero"); });
        loop.post([&] { record("p1.post"); });
    });
    loop.postAfter(0ms, &b, [&] { record("z1"); });
    loop.postAfter(-5ms, &b, [&] { record("neg"); });
    loop.post([&] {
        record("p2");
        loop.cancelAll(&c);
        // Withdraws the delayed call without an owner but not "p3", which was posted and has a
        // null owner too.
        loop.cancelAll(nullptr);
    });
    loop.postAfter(kLong, &c, [&] { record("c.cancelled"); });
    loop.postAfter(kShort, nullptr, [&] { record("unowned.cancelled"); });
    loop.post([&] { record("p3"); });
    loop.postAfter(kShort, &a, [&] { record("a.short"); });
    loop.postAfter(kLong, &a, [&] { record("a.long"); });
    // Cancels its own owner's calls while running: "b.long.cancelled" goes, and "a.long" with the
    // same delay stays.
    loop.postAfter(kShort, &b, [&] {
        record("b.short");
        loop.cancelAll(&b);
    });
    loop.postAfter(kLong, &b, [&] { record("b.long.cancelled"); });
    loop.postAfter(kEnd, &end, [&] {
        record("end");
        loop.stop();
    });
    // A socket's or timer's work on the same context runs on the loop's thread between the calls.
    boost::asio::steady_timer timer(loop.context(), 225ms);
    // Due at 225 ms, between the short calls at 150 ms and the long ones at 300 ms.
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) record("timer");
    });

    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "z1", "neg", "p2", "p3", "p1.zero", "p1.post", "a.short",
                                               "b.short", "timer", "a.long", "end"}));
    EXPECT_EQ(offLoop, 0);
    EXPECT_FALSE(loop.isLoopThread());
}

// The first run() returns without running anything but leaves the loop ready for another.
TEST(WebRunLoop, AStopBeforeRunReturnsAtOnceAndTheCallsWait) {
    WebRunLoop loop;
    int ran = 0;
    loop.post([&] { ++ran; });
    loop.stop();
    loop.run();
    EXPECT_EQ(ran, 0);
    // The step posted for the first call is still waiting, and in the second run it runs both
    // calls in order: the count goes to 1, then the loop stops.
    loop.post([&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace zq::web
