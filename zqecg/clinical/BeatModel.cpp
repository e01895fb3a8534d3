/*
 * Binds the constant tables of the included file into two views, one per model, and hands them out
 * by reference.
 */
#include "zqecg/clinical/BeatModel.h"

#include <cstdint>

namespace zq::clinical {
namespace {
#include "zqecg/clinical/BeatModel.inc"

// Read-only tables: no state of the library's own.
constexpr TreesView kModel{kBeatModelClasses, kBeatModelFeatures, kBeatModelDepth, kBeatModelTrees,
                           kBeatModelBase,    kBeatModelSplit,    kBeatModelThreshold, kBeatModelLeaf};
// The values are positional: the sizes go classes, features, depth, trees, and two of them swapped
// would still compile.
constexpr TreesView kClassModel{kClassModelClasses, kClassModelFeatures, kClassModelDepth, kClassModelTrees,
                                kClassModelBase,    kClassModelSplit,    kClassModelThreshold, kClassModelLeaf};
}  // namespace

const TreesView& beatModel() { return kModel; }
const TreesView& beatClassModel() { return kClassModel; }

}  // namespace zq::clinical
