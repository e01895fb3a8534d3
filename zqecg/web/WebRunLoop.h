#pragma once
// WebRunLoop: the kit's run loop on a Boost.Asio io_context, so that the live monitor's HTTP and
// WebSocket server (Boost.Beast, which speaks Boost.Asio) and the kit (link, pipeline, facade)
// run on one thread, one call at a time, with no locks between them. It keeps RunLoop's order
// exactly as AsioRunLoop does (one queue ordered by due time and posting order, a steady_timer
// for the earliest call); the server's sockets are ordinary Asio work on the same context.
//
// Threading: post, postAfter, cancelAll and stop are safe from any thread; run() blocks the
// calling thread until stop(). The loop must not be destroyed from one of its own calls.
#include <memory>

#include "zqecg/platform/RunLoop.h"

namespace boost::asio {
class io_context;
}

namespace zq::web {

class WebRunLoop final : public RunLoop {
public:
    WebRunLoop();
    ~WebRunLoop() override;

    void post(Task fn) override;
    void postAfter(std::chrono::milliseconds delay, const void* owner, Task fn) override;
    void cancelAll(const void* owner) override;
    // Runs calls and the context's other work on the calling thread until stop(). A stop()
    // before run() makes it return at once; afterwards the loop can be run again.
    void run() override;
    void stop() override;
    bool isLoopThread() const override;

    // The context the server's sockets and timers run on.
    boost::asio::io_context& context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zq::web
