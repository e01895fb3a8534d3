#include "zqecg/platform/BleCentral.h"

#include "zqecg/platform/RunLoop.h"

namespace zq {

UnavailableBleCentral::UnavailableBleCentral(std::shared_ptr<RunLoop> runLoop) : runLoop_(std::move(runLoop)) {}

void UnavailableBleCentral::setDelegate(std::weak_ptr<BleCentralDelegate> delegate) {
    delegate_ = delegate;
    if (!runLoop_) return;
    runLoop_->post([this, delegate] {
        if (auto d = delegate.lock()) d->centralManagerDidUpdateState(*this);
    });
}

}  // namespace zq
