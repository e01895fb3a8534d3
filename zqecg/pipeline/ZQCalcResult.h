#pragma once
// ZQCalcResult lives with the statistics, which read it and sit below the pipeline; this
// header keeps the pipeline's spelling of the include working.
#include "zqecg/stats/ZQCalcResult.h"
