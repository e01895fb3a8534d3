#pragma once
// The wearer's profile as the block pipeline reads it, taken from the user model: its height,
// weight and age texts. The pipeline sits below the user model, so whoever creates a processor
// hands it this source.
#include <functional>

#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/profile/ZqUserModel.h"

namespace zq {

inline ProfileTexts profileTexts(const ZqUserModel& model) {
    ZqUserModel::Profile p = model.profile();  // one consistent snapshot
    return ProfileTexts{p.height, p.weight, p.age};
}

// A profile source for ZqBleProcessor::setProfileSource reading the given model (by default the
// shared one) each time the processor creates its adaptor.
inline std::function<ProfileTexts()> userModelProfileSource(ZqUserModel& model = ZqUserModel::sharedInstance()) {
    return [&model] { return profileTexts(model); };
}

}  // namespace zq
