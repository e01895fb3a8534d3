#pragma once
// AsioRunLoop: the real run loop, an Asio io_context driving one queue of calls ordered by due
// time and posting order, with one steady_timer waiting for the earliest.
//
// The host picks the loop's thread: either it calls run() on a thread of its own (typically
// the main thread; run() blocks until stop()), or it calls start() and the loop runs on a
// thread it owns. Every call then runs on that thread, one at a time, in the order RunLoop.h
// promises. Delays are measured on the steady clock from the moment postAfter is called; a
// plain post is due at the moment it is posted, so it runs after an earlier postAfter(0).
//
// Threading: post, postAfter, cancelAll and stop are safe from any thread. Only one thread
// runs the loop at a time; a second run() while one is running is refused (logged). The loop
// must not be destroyed from one of its own calls. Destroying it stops it, joins its own
// thread and drops the calls still pending.
#include "zqecg/platform/RunLoop.h"

#include <memory>

namespace asio {
class io_context;
}

namespace zq {

class AsioRunLoop final : public RunLoop {
public:
    AsioRunLoop();
    ~AsioRunLoop() override;

    void post(Task fn) override;
    void postAfter(std::chrono::milliseconds delay, const void* owner, Task fn) override;
    void cancelAll(const void* owner) override;

    // Runs calls on the calling thread until stop(). A stop() that comes before run() makes
    // it return at once. After returning, the loop can be run again; pending calls are kept.
    void run() override;
    void stop() override;
    bool isLoopThread() const override;

    // Runs the loop on a new thread owned by this object; stop() and the destructor end and
    // join it. Returns false (and logs) when the loop is already running.
    bool start();

    // The underlying context, for services that want to put their own Asio work on the loop
    // (it then runs on the loop's thread too).
    asio::io_context& context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zq
