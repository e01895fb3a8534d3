#pragma once
// RunLoop: the kit's main queue. Bluetooth events, the pipeline, result delivery and the
// connection time-outs all run as calls on one run loop, one call at a time, so the code
// above it needs no locks. The platform's worker (Platform.h), where background work and its
// back-offs are posted, is a run loop too and keeps the same contract.
//
// Order: every call has a due time, the moment it was posted plus its delay (a plain post and
// postAfter(0) are due when posted). Calls run in due-time order; calls with the same due time
// run in the order they were posted. So an earlier postAfter(0) runs before a later post, and
// a call posted from inside a call (plain or with delay 0) runs after every call that is
// already due. Every implementation keeps this order; the link's time-outs rely on it.
//
// Threading: post, postAfter and cancelAll may be called from any thread. Every call runs on
// the loop's thread (the thread inside run() for AsioRunLoop, the thread that drives a
// ManualRunLoop), never two at a time. Posting order between threads is the order in which
// the posts reach the loop. A call that throws is logged and the loop goes on.
//
// Delayed calls carry an owner, an opaque address (usually `this` of the object that
// scheduled them): cancelAll(owner) withdraws every pending delayed call of that owner, like
// cancelling all of an object's delayed performs. Plain posts have no owner and cannot be
// cancelled. A run loop is not copyable.
#include <chrono>
#include <functional>

namespace zq {

class RunLoop {
public:
    using Task = std::function<void()>;

    RunLoop() = default;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    virtual ~RunLoop() = default;

    // Runs fn on the loop soon, after the calls already due. An empty fn is ignored.
    virtual void post(Task fn) = 0;
    // Runs fn on the loop once delay has passed (a negative delay counts as zero). owner may
    // be null; cancelAll(nullptr) then withdraws it.
    virtual void postAfter(std::chrono::milliseconds delay, const void* owner, Task fn) = 0;
    // Withdraws every pending delayed call of owner. Called on the loop's thread, none of them
    // runs afterwards; called from another thread, one that has already started may finish.
    // Owners without pending calls: no effect.
    virtual void cancelAll(const void* owner) = 0;

    // Runs calls on the calling thread until stop() (AsioRunLoop) or until nothing is left
    // (ManualRunLoop, in virtual time).
    virtual void run() = 0;
    // Makes run() return after the call in progress. Safe from any thread and from a call.
    virtual void stop() = 0;
    // True on the thread that is running the loop's calls right now.
    virtual bool isLoopThread() const = 0;

protected:
    // Runs one call; an exception it throws is logged and the loop carries on.
    static void runGuarded(const Task& fn);
};

}  // namespace zq
