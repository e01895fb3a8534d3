#include "zqecg/platform/AsioRunLoop.h"

#include "zqecg/platform/Log.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zq {

// Every call, plain or delayed, waits in one queue ordered by (due time, posting sequence); a
// plain post is due at the moment it is posted. So the loop keeps RunLoop's contract by
// construction: due-time order, posting order for ties, and a call posted for now from inside a
// call runs after the calls that were already due.
//
// The queue lives under the mutex. One steady_timer, touched only on the loop's thread, waits
// for the earliest due time; each step (pump) runs a bounded batch of due calls and then
// hands control back to the io_context, so other Asio work on the context gets its turn, and
// stop() takes effect after the call in progress. A call leaves the queue only when it is about
// to run, which makes cancelAll on the loop's thread final.
struct AsioRunLoop::Impl {
    using TimePoint = std::chrono::steady_clock::time_point;
    using Key = std::pair<TimePoint, std::uint64_t>;  // due time, posting order
    struct Pending {
        const void* owner;
        bool delayed;  // only delayed calls can be withdrawn
        Task fn;
    };

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::steady_timer timer{io};  // loop thread only

    std::mutex mutex;
    std::map<Key, Pending> queue;
    std::uint64_t nextSeq = 0;
    bool stepQueued = false;  // a pump() is waiting in the io_context
    TimePoint timerDue = TimePoint::max();  // what the timer waits for; max = idle
    std::uint64_t timerGeneration = 0;

    std::atomic<bool> running{false};
    std::atomic<std::thread::id> loopThread{};
    std::optional<std::thread> ownThread;
    std::mutex threadMutex;

    void enqueue(std::chrono::milliseconds delay, const void* owner, bool delayed, Task fn) {
        bool kick = false;
        {
            std::lock_guard lock(mutex);
            // The time is taken under the lock, so posting order and due order agree across
            // threads.
            const Key key{std::chrono::steady_clock::now() + delay, nextSeq++};
            const auto it = queue.emplace(key, Pending{owner, delayed, std::move(fn)}).first;
            // A new earliest call needs the loop's attention: it may be due already, or due
            // before what the timer waits for.
            if (it == queue.begin() && !stepQueued && key.first < timerDue) kick = stepQueued = true;
        }
        if (kick) asio::post(io, [this] { pump(true); });
    }

    // On the loop's thread: runs the calls that were due when it started, in order, a bounded
    // batch at a time (handing back to the io_context after each call would make Asio poll its
    // reactor once per call), then sets the timer for the next one.
    void pump(bool queuedStep) {
        constexpr int kBatch = 64;
        std::unique_lock lock(mutex);
        if (queuedStep) stepQueued = false;
        const TimePoint start = std::chrono::steady_clock::now();
        for (int n = 0; n < kBatch; ++n) {
            if (queue.empty()) return;
            const auto head = queue.begin();
            const TimePoint due = head->first.first;
            if (due > start) {
                // Posted during this batch and due already: another step; else the timer.
                if (due <= std::chrono::steady_clock::now()) break;
                if (due != timerDue) arm(due);
                return;
            }
            Task fn = std::move(head->second.fn);
            queue.erase(head);
            lock.unlock();
            runGuarded(fn);
            fn = nullptr;  // what the call captured goes before the next one runs
            lock.lock();
            if (io.stopped()) break;  // stop() takes effect after the call in progress
        }
        if (!queue.empty() && !stepQueued) {
            stepQueued = true;
            asio::post(io, [this] { pump(true); });
        }
    }

    // On the loop's thread with the mutex held. Setting a new expiry aborts the earlier wait.
    void arm(TimePoint due) {
        timerDue = due;
        const std::uint64_t generation = ++timerGeneration;
        timer.expires_at(due);
        timer.async_wait([this, generation](const std::error_code& ec) {
            {
                std::lock_guard lock(mutex);
                if (ec || generation != timerGeneration) return;  // replaced or cancelled
                timerDue = TimePoint::max();
            }
            pump(false);
        });
    }

    void runHere() {
        loopThread.store(std::this_thread::get_id());
        try {
            io.run();
        } catch (const std::exception& e) {
            log().error("run loop: stopped by an exception: {}", e.what());
        }
        loopThread.store(std::thread::id{});
        io.restart();
        running.store(false);
    }
};

AsioRunLoop::AsioRunLoop() : impl_(std::make_unique<Impl>()) {}

AsioRunLoop::~AsioRunLoop() {
    impl_->io.stop();
    {
        std::lock_guard lock(impl_->threadMutex);
        if (impl_->ownThread) {
            if (impl_->ownThread->get_id() == std::this_thread::get_id()) {
                log().error("run loop: destroyed from its own call; its thread is left to finish");
                impl_->ownThread->detach();
            } else {
                impl_->ownThread->join();
            }
        }
    }
    // The pending calls are dropped outside the lock: what they captured may post again.
    std::map<Impl::Key, Impl::Pending> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        dropped.swap(impl_->queue);
    }
}

void AsioRunLoop::post(Task fn) {
    if (!fn) return;
    impl_->enqueue(std::chrono::milliseconds::zero(), nullptr, false, std::move(fn));
}

void AsioRunLoop::postAfter(std::chrono::milliseconds delay, const void* owner, Task fn) {
    if (!fn) return;
    if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
    impl_->enqueue(delay, owner, true, std::move(fn));
}

void AsioRunLoop::cancelAll(const void* owner) {
    std::vector<Task> withdrawn;
    {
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
    // Released outside the lock; a timer left waiting for a withdrawn call finds nothing due
    // and waits for the next one.
}

void AsioRunLoop::run() {
    if (impl_->running.exchange(true)) {
        log().error("run loop: run() called while the loop is already running; ignored");
        return;
    }
    impl_->runHere();
}

bool AsioRunLoop::start() {
    std::lock_guard lock(impl_->threadMutex);
    if (impl_->running.exchange(true)) {
        log().error("run loop: start() called while the loop is already running; ignored");
        return false;
    }
    if (impl_->ownThread) impl_->ownThread->join();  // an earlier thread that was stopped
    impl_->ownThread.emplace([impl = impl_.get()] { impl->runHere(); });
    return true;
}

void AsioRunLoop::stop() {
    impl_->io.stop();
    std::lock_guard lock(impl_->threadMutex);
    if (impl_->ownThread && impl_->ownThread->get_id() != std::this_thread::get_id()) {
        impl_->ownThread->join();
        impl_->ownThread.reset();
    }
}

bool AsioRunLoop::isLoopThread() const { return impl_->loopThread.load() == std::this_thread::get_id(); }

asio::io_context& AsioRunLoop::context() { return impl_->io; }

}  // namespace zq
