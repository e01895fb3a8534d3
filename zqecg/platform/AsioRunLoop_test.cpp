#include "zqecg/platform/AsioRunLoop.h"

#include "zqecg/platform/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zq {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Waits for a call posted after everything else; generous, so a slow machine only waits.
void drain(AsioRunLoop& loop, std::chrono::milliseconds after = 0ms) {
    std::promise<void> done;
    auto f = done.get_future();
    loop.postAfter(after, nullptr, [&] { done.set_value(); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

TEST(AsioRunLoopTest, RunsPostsFromAnyThreadOnTheLoopThreadInOrder) {
    AsioRunLoop loop;
    ASSERT_TRUE(loop.start());
    EXPECT_FALSE(loop.start());  // one thread at a time

    constexpr int kThreads = 4, kPerThread = 200;
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
    std::atomic<int> offLoop{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                loop.post([&, t, i] {
                    if (!loop.isLoopThread()) ++offLoop;
                    seen[t].push_back(i);
                });
        });
    }
    for (auto& p : posters) p.join();
    drain(loop);
    EXPECT_FALSE(loop.isLoopThread());
    EXPECT_EQ(offLoop, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

TEST(AsioRunLoopTest, DelayedCallsRunNoEarlierThanAskedAndCancelAllIsPerOwner) {
    AsioRunLoop loop;
    loop.start();
    int ownerA = 0, ownerB = 0;
    std::atomic<bool> ranA{false}, ranB{false};
    SteadyClock::time_point ranBAt{};
    const auto posted = SteadyClock::now();
    loop.postAfter(40ms, &ownerA, [&] { ranA = true; });
    loop.postAfter(40ms, &ownerB, [&] { ranBAt = SteadyClock::now(); ranB = true; });
    loop.cancelAll(&ownerA);
    drain(loop, 80ms);
    EXPECT_FALSE(ranA);
    EXPECT_TRUE(ranB);
    EXPECT_GE(ranBAt - posted, 40ms);
}

TEST(AsioRunLoopTest, CancelAllOnTheLoopThreadStopsATimerThatHasAlreadyExpired) {
    AsioRunLoop loop;
    loop.start();
    int owner = 0;
    std::atomic<bool> ran{false};
    loop.post([&] {
        loop.postAfter(1ms, &owner, [&] { ran = true; });
        loop.post([&] {
            // The timer is armed by now and expires while this call blocks the loop; its
            // completion is ready to run as soon as this call returns.
            std::this_thread::sleep_for(30ms);
            loop.cancelAll(&owner);
        });
    });
    drain(loop, 60ms);
    EXPECT_FALSE(ran);
}

TEST(AsioRunLoopTest, RunOnTheCallersThreadStopsAndRestartsKeepingPendingCalls) {
    AsioRunLoop loop;
    LogCapture capture;
    std::vector<int> ran;
    loop.stop();
    loop.run();  // a stop before run makes it return at once
    loop.post([&] { ran.push_back(1); });
    loop.post([] { throw std::runtime_error("bad call"); });
    loop.post([&] { ran.push_back(2); loop.stop(); });
    loop.postAfter(20ms, nullptr, [&] { ran.push_back(3); loop.stop(); });
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(capture.contains("bad call", spdlog::level::err));
    loop.run();  // the delayed call is still pending
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace zq
