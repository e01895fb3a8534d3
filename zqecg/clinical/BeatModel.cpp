#include "zqecg/clinical/BeatModel.h"

#include <cstdint>

namespace zq::clinical {
namespace {
#include "zqecg/clinical/BeatModel.inc"

// Read-only tables: no state of the library's own.
constexpr TreesView kModel{kBeatModelClasses, kBeatModelFeatures, kBeatModelDepth, kBeatModelTrees,
                           kBeatModelBase,    kBeatModelSplit,    kBeatModelThreshold, kBeatModelLeaf};
}  // namespace

const TreesView& beatModel() { return kModel; }

}  // namespace zq::clinical
