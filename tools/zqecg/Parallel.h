#pragma once
// Runs the items of a batch on worker threads and hands their results back in the given order,
// each as soon as it and every item before it are done. Each worker runs the engines in an
// engine context of its own for every item (a fresh one, so that an item's results are exactly
// those of the item run alone). An item that throws hands its exception to done() in its turn.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zqecg/pipeline/EngineContext.h"

namespace zq::tool {

// The default number of workers: one per core.
inline unsigned defaultJobs() { return std::max(1u, std::thread::hardware_concurrency()); }

// work(i) -> Result runs on a worker; done(i, Result*, std::exception_ptr) runs on the calling
// thread, in order of i (Result* is null when the item threw). With one job everything runs on
// the calling thread. An exception thrown by done() stops the batch (the workers finish their
// current item) and is rethrown.
template <class Result, class Work, class Done>
void runOrdered(std::size_t count, unsigned jobs, Work&& work, Done&& done) {
    auto runOne = [&](std::size_t i, std::optional<Result>& out, std::exception_ptr& error) {
        try {
            EngineContext context;
            EngineScope scope(context);
            out.emplace(work(i));
        } catch (...) {
            error = std::current_exception();
        }
    };
    jobs = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, jobs), std::max<std::size_t>(count, 1)));
    if (jobs == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<Result> out;
            std::exception_ptr error;
            runOne(i, out, error);
            done(i, out ? &*out : nullptr, error);
        }
        return;
    }
    std::vector<std::optional<Result>> results(count);
    std::vector<std::exception_ptr> errors(count);
    std::vector<char> ready(count, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < jobs; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; !stop && (i = next++) < count;) {
                runOne(i, results[i], errors[i]);
                std::lock_guard lock(m);
                ready[i] = 1;
                cv.notify_one();
            }
        });
    std::exception_ptr failure;
    for (std::size_t i = 0; i < count && !failure; ++i) {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return ready[i] != 0; });
        }
        try {
            done(i, results[i] ? &*results[i] : nullptr, errors[i]);
        } catch (...) {
            failure = std::current_exception();
            stop = true;
        }
        results[i].reset();  // its memory goes back as soon as it is handed on
    }
    for (auto& t : workers) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zq::tool
