/*
 * Collects samples for two ways of drawing them, filling from empty and then giving up the oldest
 * for each new one. While filling() holds, a sample goes in at currentPointsCount_; afterwards the
 * buffer shifts by one place. Both modes advance that one count, so a change of mode needs
 * resetContainer first.
 */
#include "zqecg/display/PointContainer.h"

#include <algorithm>
#include <cmath>

#include "zqecg/platform/Platform.h"
#include "zqecg/profile/ConFunc.h"

namespace zq {

std::shared_ptr<PointContainer> PointContainer::sharedContainer() {
    static const std::shared_ptr<PointContainer> shared =
        std::make_shared<PointContainer>(*Platform::installed().screen);
    return shared;
}

PointContainer::PointContainer(double screenWidth, float pointsPerMM)
    : s_(pointsPerMM * 0.125f), u_(screenWidth - 25) {
    // At 8 points per mm a sample takes 1 point, so a 375 point screen has 350 usable and n is
    // 350. A screen no wider than 25 points gives 0.
    n_ = s_ > 0 && u_ > 0 ? static_cast<std::int64_t>(std::floor(u_ / s_)) : 0;
    const auto size = static_cast<std::size_t>(n_ + 1);
    refresh_.assign(size, {});
    translation_.assign(size, {});
    temp_.assign(size, {});
}

PointContainer::PointContainer(const Screen& screen)
    : PointContainer(screen.boundsSize().width, ConFunc::getPtEveryMM(screen)) {}

void PointContainer::resetContainer() {
    std::fill(refresh_.begin(), refresh_.end(), ui::Point{});
    std::fill(translation_.begin(), translation_.end(), ui::Point{});
    std::fill(temp_.begin(), temp_.end(), ui::Point{});
    numberOfTranslationElements_ = 0;
    numberOfRefreshElements_ = 0;
    currentPointsCount_ = 0;
}

void PointContainer::addPointAsTranslationChangeform(ui::Point p) {
    const int c = currentPointsCount_;
    if (filling()) {
        temp_[c] = p;
        numberOfTranslationElements_ = c + 1;
        currentPointsCount_ = c + 1;
        // Each x stays in place while the values are laid in reverse: y of 1, 2, 3 becomes 3, 2,
        // 1.
        for (int i = 0; i <= c; ++i) translation_[i] = {temp_[i].x, temp_[c - i].y};
        return;
    }
    // Runs from the end downwards so that each value is copied before it is overwritten.
    for (std::int64_t k = n_; k >= 1; --k) translation_[k].y = translation_[k - 1].y;
    translation_[0] = {0, p.y};
    numberOfTranslationElements_ = n_;
}

void PointContainer::addPointAsRefreshChangeform(ui::Point p) {
    const int c = currentPointsCount_;
    if (filling()) {
        refresh_[c] = p;
        numberOfRefreshElements_ = c + 1;
        currentPointsCount_ = c + 1;
        return;
    }
    if (n_ < 1) return;
    std::move(refresh_.begin() + 1, refresh_.begin() + n_, refresh_.begin());
    refresh_[n_ - 1] = p;
    numberOfRefreshElements_ = n_;
}

}  // namespace zq
