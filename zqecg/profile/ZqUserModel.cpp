/*
 * Guards one profile with one mutex, which whole-profile calls and single-field accessors alike
 * hold for a single copy or move.
 */
#include "zqecg/profile/ZqUserModel.h"

#include <utility>

namespace zq {

ZqUserModel& ZqUserModel::sharedInstance() {
    static ZqUserModel model;  // the profile lives for the process
    return model;
}

ZqUserModel::Profile ZqUserModel::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

void ZqUserModel::setProfile(Profile profile) {
    std::lock_guard lock(mutex_);
    profile_ = std::move(profile);
}

std::string ZqUserModel::get(std::string Profile::*field) const {
    std::lock_guard lock(mutex_);
    // The returned copy is complete before lock is released.
    return profile_.*field;
}

void ZqUserModel::set(std::string Profile::*field, std::string value) {
    std::lock_guard lock(mutex_);
    profile_.*field = std::move(value);
}

}  // namespace zq
