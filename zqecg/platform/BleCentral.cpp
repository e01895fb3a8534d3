/*
 * Tells each new delegate the state of a central without Bluetooth, through a call posted to the
 * run loop.
 */
#include "zqecg/platform/BleCentral.h"

#include "zqecg/platform/RunLoop.h"

namespace zq {

UnavailableBleCentral::UnavailableBleCentral(std::shared_ptr<RunLoop> runLoop) : runLoop_(std::move(runLoop)) {}

void UnavailableBleCentral::setDelegate(std::weak_ptr<BleCentralDelegate> delegate) {
    delegate_ = delegate;
    if (!runLoop_) return;
    // The posted call holds only weak references, so it prolongs no lifetime.
    std::weak_ptr<int> alive = alive_;
    runLoop_->post([this, alive, delegate] {
        if (alive.expired()) return;  // the central went first
        if (auto d = delegate.lock()) d->centralManagerDidUpdateState(*this);
    });
}

}  // namespace zq
