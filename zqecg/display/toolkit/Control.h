#pragma once
// Control: a view that tells its targets when its value changed.
#include <functional>
#include <vector>

#include "zqecg/display/toolkit/View.h"

namespace zq::ui {

enum class ControlEvent { ValueChanged };

class Control : public View {
public:
    using View::View;
    using Target = std::function<void(Control&)>;

    void addTarget(Target target, ControlEvent event);
    void sendActionsForControlEvents(ControlEvent event);

private:
    std::vector<std::pair<ControlEvent, Target>> targets_;
};

}  // namespace zq::ui
