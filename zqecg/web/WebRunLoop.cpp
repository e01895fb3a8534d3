/*
 * Runs posted and delayed calls in order on the one thread that is inside run(). post and
 * postAfter put a call into the queue through enqueue, which wakes the loop by posting a pump step
 * when the call is due before anything already arranged. pump takes due calls off the head and
 * runs them with the mutex released, then posts another step or arms the timer for the next call.
 * The mutex guards the queue and the wake-up fields beside it.
 */
#include "zqecg/web/WebRunLoop.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zqecg/platform/Log.h"

namespace zq::web {

// The same queue as AsioRunLoop's: every call waits in one map ordered by (due time, posting
// sequence), a bounded batch runs per step so the sockets get their turn between batches, and a
// call leaves the queue only when it is about to run (cancelAll on the loop's thread is final).
struct WebRunLoop::Impl {
    using TimePoint = std::chrono::steady_clock::time_point;
    using Key = std::pair<TimePoint, std::uint64_t>;
    struct Pending {
        const void* owner;
        // Tells postAfter calls from post calls. Both may have a null owner, and
        // cancelAll(nullptr) must leave the posted ones alone.
        bool delayed;
        Task fn;
    };

    boost::asio::io_context io{1};
    // Keeps io.run() from returning while nothing is queued.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    boost::asio::steady_timer timer{io};

    std::mutex mutex;
    std::map<Key, Pending> queue;
    std::uint64_t nextSeq = 0;
    // True while a posted step has yet to start, so that no second one is posted beside it.
    bool stepQueued = false;
    TimePoint timerDue = TimePoint::max();
    std::uint64_t timerGeneration = 0;
    std::atomic<bool> running{false};
    std::atomic<std::thread::id> loopThread{};

    void enqueue(std::chrono::milliseconds delay, const void* owner, bool delayed, Task fn) {
        bool kick = false;
        {
            std::lock_guard lock(mutex);
            // The clock is read under the lock, and nextSeq orders calls that fall on the same
            // instant.
            const Key key{std::chrono::steady_clock::now() + delay, nextSeq++};
            const auto it = queue.emplace(key, Pending{owner, delayed, std::move(fn)}).first;
            // With the timer set for 300 ms, a call due at 150 ms needs a step to set it earlier;
            // one due at 450 ms does not.
            if (it == queue.begin() && !stepQueued && key.first < timerDue) kick = stepQueued = true;
        }
        if (kick) boost::asio::post(io, [this] { pump(true); });
    }

    void pump(bool queuedStep) {
        constexpr int kBatch = 64;
        std::unique_lock lock(mutex);
        if (queuedStep) stepQueued = false;
        // Read once per step: a call posted by a running call is due later than this and usually
        // waits for a later step, so calls that keep posting cannot hold up the sockets.
        const TimePoint start = std::chrono::steady_clock::now();
        for (int n = 0; n < kBatch; ++n) {
            if (queue.empty()) return;
            const auto head = queue.begin();
            const TimePoint due = head->first.first;
            if (due > start) {
                // The call became due while this step ran, so another step is posted below and no
                // timer is needed.
                if (due <= std::chrono::steady_clock::now()) break;
                if (due != timerDue) arm(due);
                return;
            }
            Task fn = std::move(head->second.fn);
            queue.erase(head);
            // Released so that the call can use post, postAfter or cancelAll without deadlock. The
            // call is also destroyed before locking again, as its captures may do the same.
            lock.unlock();
            runGuarded(fn);
            fn = nullptr;
            lock.lock();
            // The call stopped the loop. The rest stays queued, and the step posted below takes it
            // up at the next run().
            if (io.stopped()) break;
        }
        if (!queue.empty() && !stepQueued) {
            stepQueued = true;
            boost::asio::post(io, [this] { pump(true); });
        }
    }

    // Called with the mutex held. Setting a new time cancels the old wait, but a handler that was
    // already queued still arrives without an error; the generation number turns it away.
    void arm(TimePoint due) {
        timerDue = due;
        const std::uint64_t generation = ++timerGeneration;
        timer.expires_at(due);
        timer.async_wait([this, generation](const boost::system::error_code& ec) {
            {
                std::lock_guard lock(mutex);
                if (ec || generation != timerGeneration) return;
                timerDue = TimePoint::max();
            }
            pump(false);
        });
    }
};

WebRunLoop::WebRunLoop() : impl_(std::make_unique<Impl>()) {}

WebRunLoop::~WebRunLoop() {
    impl_->io.stop();
    // Declared outside the lock's scope, so the calls are destroyed after the mutex is released
    // and while impl_ still exists.
    std::map<Impl::Key, Impl::Pending> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        dropped.swap(impl_->queue);
    }
}

void WebRunLoop::post(Task fn) {
    if (fn) impl_->enqueue(std::chrono::milliseconds::zero(), nullptr, false, std::move(fn));
}

void WebRunLoop::postAfter(std::chrono::milliseconds delay, const void* owner, Task fn) {
    if (!fn) return;
    if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
    impl_->enqueue(delay, owner, true, std::move(fn));
}

void WebRunLoop::cancelAll(const void* owner) {
    std::vector<Task> withdrawn;  // released outside the lock
    std::lock_guard lock(impl_->mutex);
    for (auto it = impl_->queue.begin(); it != impl_->queue.end();) {
        if (it->second.delayed && it->second.owner == owner) {
            withdrawn.push_back(std::move(it->second.fn));
            it = impl_->queue.erase(it);
        } else {
            ++it;
        }
    }
}

void WebRunLoop::run() {
    if (impl_->running.exchange(true)) {
        log().error("web run loop: run() called while the loop is already running; ignored");
        return;
    }
    impl_->loopThread.store(std::this_thread::get_id());
    try {
        impl_->io.run();
    } catch (const std::exception& e) {
        log().error("web run loop: stopped by an exception: {}", e.what());
    }
    // restart() clears the stopped state, without which the next run() would return at once.
    // running is cleared last, so no other run() can start before that.
    impl_->loopThread.store(std::thread::id{});
    impl_->io.restart();
    impl_->running.store(false);
}

void WebRunLoop::stop() { impl_->io.stop(); }

bool WebRunLoop::isLoopThread() const { return impl_->loopThread.load() == std::this_thread::get_id(); }

boost::asio::io_context& WebRunLoop::context() { return impl_->io; }

}  // namespace zq::web
