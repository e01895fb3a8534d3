/*
 * Runs one call for a loop and turns whatever it throws into a log entry, so the exception never
 * reaches the loop.
 */
#include "zqecg/platform/RunLoop.h"

#include <exception>

#include "zqecg/platform/Log.h"

namespace zq {

void RunLoop::runGuarded(const Task& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log().error("run loop: a call threw: {}", e.what());
    } catch (...) {
        log().error("run loop: a call threw an unknown exception");
    }
}

}  // namespace zq
