/*
 * Drives the loop in virtual time and checks the order of calls, cancelling by owner, the linked
 * clock and stopping. Calls record what they saw in local variables, which the test compares after
 * the driving method returns, so no real waiting or other thread is involved.
 */
#include "zqecg/platform/ManualRunLoop.h"

#include "zqecg/platform/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zq {
namespace {
using namespace std::chrono_literals;

TEST(ManualRunLoopTest, RunsByDueTimeThenPostingOrder) {
    ManualRunLoop loop;
    std::vector<std::string> order;
    int ownerA = 0, ownerB = 0;
    loop.post([&] { order.push_back("post1"); });
    loop.postAfter(10ms, &ownerA, [&] { order.push_back("A@10"); });
    loop.postAfter(5ms, &ownerA, [&] { order.push_back("A@5"); });
    loop.postAfter(10ms, &ownerB, [&] { order.push_back("B@10"); });
    loop.post([&] {
        order.push_back("post2");
        // A zero delay is due at the current time, like a post, so the sequence number decides and
        // it runs before nested-post.
        loop.postAfter(0ms, nullptr, [&] { order.push_back("zero-delay"); });
        loop.post([&] { order.push_back("nested-post"); });
    });

    // Two queued posts plus the two that post2 adds; the delayed calls wait for time to move.
    EXPECT_EQ(loop.runUntilIdle(), 4u);
    EXPECT_EQ(order, (std::vector<std::string>{"post1", "post2", "zero-delay", "nested-post"}));
    order.clear();

    EXPECT_EQ(loop.advance(4ms), 0u);
    EXPECT_EQ(loop.advance(1ms), 1u);
    // Time goes from 5 to 10 ms, where two calls share a due time and run in posting order,
    // whatever their owner.
    EXPECT_EQ(loop.advance(5ms), 2u);
    EXPECT_EQ(order, (std::vector<std::string>{"A@5", "A@10", "B@10"}));
    EXPECT_EQ(loop.now(), 10ms);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(ManualRunLoopTest, CancelAllWithdrawsOnlyThatOwnersDelayedCalls) {
    ManualRunLoop loop;
    int manager = 0, other = 0;
    std::vector<std::string> ran;
    // The connection pattern: a 10 s and a 30 s time-out, both withdrawn when the
    // connection succeeds at 3 s; another owner's call and plain posts are untouched.
    loop.postAfter(10s, &manager, [&] { ran.push_back("connect-timeout"); });
    loop.postAfter(30s, &manager, [&] { ran.push_back("reconnect-timeout"); });
    loop.postAfter(20s, &other, [&] { ran.push_back("other"); });
    loop.postAfter(3s, nullptr, [&] {
        ran.push_back("connected");
        loop.cancelAll(&manager);
        loop.post([&] { ran.push_back("post-after-cancel"); });
    });
    loop.cancelAll(&ran);  // an owner with nothing pending: no effect

    // The 10 s and 30 s calls were withdrawn at 3 s. The post made then is due at 3 s as well, so
    // it runs ahead of the other owner's call at 20 s.
    loop.advance(60s);
    EXPECT_EQ(ran, (std::vector<std::string>{"connected", "post-after-cancel", "other"}));
}

TEST(ManualRunLoopTest, VirtualTimeDrivesTheClockAndNestedCallsRunOnTime) {
    auto clock = std::make_shared<FixedClock>();
    const auto start = clock->now();
    ManualRunLoop loop(clock);
    std::vector<std::chrono::milliseconds> seen;
    int owner = 0;
    loop.postAfter(10s, &owner, [&] {
        seen.push_back(loop.now());
        EXPECT_TRUE(loop.isLoopThread());
        EXPECT_EQ(clock->now() - start, 10s);
        // Both delays count from 10 s, the due time of the running call, and not from the 20 s
        // that advance() is heading for.
        loop.postAfter(5s, &owner, [&] { seen.push_back(loop.now()); });    // due at 15 s
        loop.postAfter(30s, &owner, [&] { seen.push_back(loop.now()); });   // due at 40 s
    });
    EXPECT_FALSE(loop.isLoopThread());

    loop.advance(20s);
    EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{10s, 15s}));
    EXPECT_EQ(loop.now(), 20s);
    EXPECT_EQ(clock->now() - start, 20s);
    EXPECT_EQ(loop.nextDueTime(), std::optional<std::chrono::milliseconds>(40s));

    // Time moves from 20 s to 40 s in one step, and the clock moves by the same 20 s.
    loop.run();  // jumps straight to the remaining call
    EXPECT_EQ(seen.back(), 40s);
    EXPECT_EQ(clock->now() - start, 40s);
}

TEST(ManualRunLoopTest, StopEndsRunAndAThrowingCallIsLoggedNotFatal) {
    ManualRunLoop loop;
    LogCapture capture;
    int after = 0;
    loop.post([] { throw std::runtime_error("boom"); });
    // Stopping takes effect once this call returns, which leaves the 2 s call queued and time at 1
    // s.
    loop.postAfter(1s, nullptr, [&] { loop.stop(); });
    loop.postAfter(2s, nullptr, [&] { ++after; });
    loop.run();
    EXPECT_TRUE(capture.contains("boom", spdlog::level::err));
    EXPECT_EQ(after, 0);
    EXPECT_EQ(loop.now(), 1s);
    // A second run starts with the stop cleared and picks up the call that was left.
    loop.run();
    EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace zq
