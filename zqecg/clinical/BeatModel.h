#pragma once
// The trained beat model compiled into the library (BeatModel.inc, written by
// `zqecg train-classifier` from the DS1 records; see the README).
#include "zqecg/clinical/BoostedTrees.h"

namespace zq::clinical {

// The model's tables; trees == 0 when the library was built without one.
const TreesView& beatModel();
// The class model for the beats the beat model keeps (trees == 0 when built without one).
const TreesView& beatClassModel();

}  // namespace zq::clinical
