#include "zqecg/display/toolkit/Control.h"

namespace zq::ui {

void Control::addTarget(Target target, ControlEvent event) {
    if (target) targets_.emplace_back(event, std::move(target));
}

void Control::sendActionsForControlEvents(ControlEvent event) {
    // A target may add targets: call a copy.
    const auto targets = targets_;
    for (const auto& [e, t] : targets)
        if (e == event) t(*this);
}

}  // namespace zq::ui
