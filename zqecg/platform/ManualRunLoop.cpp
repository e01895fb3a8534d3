/*
 * Keeps pending calls in a map ordered by due time and then sequence number, and runs them on the
 * thread that drives the loop. The driving methods repeat popDue and runOne until nothing is due
 * within their limit; popping a call also moves virtual time. The mutex guards the queue and the
 * time but is released while a call runs, so calls may post and cancel.
 */
#include "zqecg/platform/ManualRunLoop.h"

#include "zqecg/platform/Log.h"

#include <exception>

namespace zq {

ManualRunLoop::ManualRunLoop(std::shared_ptr<FixedClock> clockToDrive)
    : clock_(std::move(clockToDrive)) {}

void ManualRunLoop::post(Task fn) {
    if (!fn) return;
    std::lock_guard lock(mutex_);
    queue_.emplace(Key{now_, nextSeq_++}, Pending{nullptr, false, std::move(fn)});
}

void ManualRunLoop::postAfter(Duration delay, const void* owner, Task fn) {
    if (!fn) return;
    if (delay < Duration::zero()) delay = Duration::zero();
    std::lock_guard lock(mutex_);
    queue_.emplace(Key{now_ + delay, nextSeq_++}, Pending{owner, true, std::move(fn)});
}

void ManualRunLoop::cancelAll(const void* owner) {
    std::lock_guard lock(mutex_);
    // Plain posts carry a null owner too; the delayed flag keeps them when cancelAll(nullptr) is
    // called.
    std::erase_if(queue_, [owner](const auto& kv) {
        return kv.second.delayed && kv.second.owner == owner;
    });
}

bool ManualRunLoop::isLoopThread() const { return runningThread_.load() == std::this_thread::get_id(); }

ManualRunLoop::Duration ManualRunLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualRunLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<ManualRunLoop::Duration> ManualRunLoop::nextDueTime() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

void ManualRunLoop::moveTimeTo(Duration t) {
    // Called with mutex_ held.
    if (t <= now_) return;
    // The clock gets the difference, so it keeps its own starting point.
    if (clock_) clock_->advance(t - now_);
    now_ = t;
}

bool ManualRunLoop::popDue(Duration limit, Task& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    auto it = queue_.begin();
    if (it->first.first > limit) return false;
    // Time moves before the call runs, so a delay posted from inside it counts from its due time.
    moveTimeTo(it->first.first);
    out = std::move(it->second.fn);
    queue_.erase(it);
    return true;
}

void ManualRunLoop::runOne(Task& fn) {
    const auto previous = runningThread_.exchange(std::this_thread::get_id());
    runGuarded(fn);
    runningThread_.store(previous);
}

std::size_t ManualRunLoop::runUntilIdle() {
    std::size_t count = 0;
    Task fn;
    // The limit is read again on each pass, and now() releases the mutex before popDue takes it.
    while (popDue(now(), fn)) {
        runOne(fn);
        ++count;
    }
    return count;
}

std::size_t ManualRunLoop::advance(Duration d) {
    if (d < Duration::zero()) d = Duration::zero();
    const Duration target = now() + d;
    std::size_t count = 0;
    Task fn;
    while (popDue(target, fn)) {
        runOne(fn);
        ++count;
    }
    // Everything due by target has run, including calls posted meanwhile.
    std::lock_guard lock(mutex_);
    // Covers the stretch after the last call: with one call due at 5 ms, advance(8ms) from zero
    // still ends at 8.
    moveTimeTo(target);
    return count;
}

void ManualRunLoop::run() {
    // Clears any earlier stop, so only a stop() made during this run ends it.
    stopRequested_ = false;
    Task fn;
    while (!stopRequested_ && popDue(Duration::max(), fn)) runOne(fn);
    stopRequested_ = false;
}

}  // namespace zq
