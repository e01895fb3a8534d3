#pragma once
// ManualRunLoop: a run loop for tests, driven by hand in virtual time. Nothing runs until the
// test calls runUntilIdle(), advance() or run(); those run the due calls on the calling thread,
// in due-time order and then posting order, so a 30-second time-out takes microseconds and
// every run is repeatable.
//
// Virtual time starts at zero and moves only through advance() and run(). When a FixedClock is
// given, it is moved forward by the same amounts, so wall-clock texts follow virtual time.
//
// Threading: post, postAfter and cancelAll are safe from any thread; the driving operations
// should be called from one thread at a time (the test's), and not from within a call.
#include "zqecg/platform/Clock.h"
#include "zqecg/platform/RunLoop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace zq {

class ManualRunLoop final : public RunLoop {
public:
    using Duration = std::chrono::milliseconds;

    explicit ManualRunLoop(std::shared_ptr<FixedClock> clockToDrive = nullptr);

    void post(Task fn) override;
    void postAfter(Duration delay, const void* owner, Task fn) override;
    void cancelAll(const void* owner) override;

    // Runs calls, moving virtual time forward to each next due call, until nothing is pending
    // or stop() is called.
    void run() override;
    void stop() override { stopRequested_ = true; }
    bool isLoopThread() const override;

    // Runs every call due at the current virtual time, including calls they post for now.
    // Returns the number of calls run.
    std::size_t runUntilIdle();
    // Moves virtual time forward by d, running each call when its due time is reached
    // (calls posted meanwhile included). Ends with the time at now() + d and all calls due
    // then run. Returns the number of calls run.
    std::size_t advance(Duration d);

    Duration now() const;
    std::size_t pendingCount() const;
    // Due time of the earliest pending call, if any.
    std::optional<Duration> nextDueTime() const;

private:
    struct Pending {
        const void* owner;
        bool delayed;
        Task fn;
    };
    using Key = std::pair<Duration, std::uint64_t>;  // due time, posting order

    // Pops the earliest call due at or before limit; moves virtual time to its due time.
    bool popDue(Duration limit, Task& out);
    void moveTimeTo(Duration t);
    void runOne(Task& fn);

    mutable std::mutex mutex_;
    std::map<Key, Pending> queue_;
    std::uint64_t nextSeq_ = 0;
    Duration now_{0};
    std::shared_ptr<FixedClock> clock_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::thread::id> runningThread_{};
};

}  // namespace zq
