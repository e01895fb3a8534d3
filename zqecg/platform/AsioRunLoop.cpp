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
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zq {


// Delayed calls are recorded in `delayed` under the mutex; their timers are created, armed and
// cancelled only on the loop's thread, so no timer object is ever touched by two threads. A
// timer that fires runs its call only if the record is still there, which is what makes
// cancelAll on the loop's thread final even for a timer whose handler was already queued.
struct AsioRunLoop::Impl {
    struct Delayed {
        const void* owner;
        Task fn;
        std::chrono::steady_clock::time_point due;
        std::shared_ptr<asio::steady_timer> timer;  // set on the loop's thread when armed
    };

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Delayed> delayed;
    std::uint64_t nextId = 0;
    std::atomic<bool> running{false};
    std::atomic<std::thread::id> loopThread{};
    std::optional<std::thread> ownThread;
    std::mutex threadMutex;

    void arm(std::uint64_t id) {
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard lock(mutex);
            auto it = delayed.find(id);
            if (it == delayed.end()) return;  // cancelled before it was armed
            timer = std::make_shared<asio::steady_timer>(io, it->second.due);
            it->second.timer = timer;
        }
        timer->async_wait([this, id](const std::error_code& ec) {
            if (ec) return;  // cancelled
            Task fn;
            {
                std::lock_guard lock(mutex);
                auto it = delayed.find(id);
                if (it == delayed.end()) return;
                fn = std::move(it->second.fn);
                delayed.erase(it);
            }
            runGuarded(fn);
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
    std::lock_guard lock(impl_->threadMutex);
    if (impl_->ownThread) {
        if (impl_->ownThread->get_id() == std::this_thread::get_id()) {
            log().error("run loop: destroyed from its own call; its thread is left to finish");
            impl_->ownThread->detach();
        } else {
            impl_->ownThread->join();
        }
    }
    // Timers go before the io_context they belong to.
    std::lock_guard mapLock(impl_->mutex);
    impl_->delayed.clear();
}

void AsioRunLoop::post(Task fn) {
    if (!fn) return;
    asio::post(impl_->io, [fn = std::move(fn)] { runGuarded(fn); });
}

void AsioRunLoop::postAfter(std::chrono::milliseconds delay, const void* owner, Task fn) {
    if (!fn) return;
    if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
    const auto due = std::chrono::steady_clock::now() + delay;
    std::uint64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->nextId++;
        impl_->delayed.emplace(id, Impl::Delayed{owner, std::move(fn), due, nullptr});
    }
    asio::post(impl_->io, [impl = impl_.get(), id] { impl->arm(id); });
}

void AsioRunLoop::cancelAll(const void* owner) {
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto it = impl_->delayed.begin(); it != impl_->delayed.end();) {
            if (it->second.owner == owner) {
                if (it->second.timer) timers.push_back(std::move(it->second.timer));
                it = impl_->delayed.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (timers.empty()) return;
    // Releases the timers early; the records are gone already, so they would not run anyway.
    asio::post(impl_->io, [timers = std::move(timers)] {
        for (const auto& t : timers) t->cancel();
    });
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
