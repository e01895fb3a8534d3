#pragma once
// TrainingZoneReader: the wearer's aerobic training zone as the hosting application keeps it in
// the user defaults, under kTrainAerobicMaxHeartRateKey and kTrainAerobicMinHeartRateKey. The
// application writes them (the kit never does), as decimal text or as JSON numbers; an absent
// key reads as 0, and an unusable value reads as 0 and is logged, once for each new value, so
// a bad setting cannot flood the log at three blocks per second. The pipeline reads the zone
// afresh for every block and hands it to the statistics (ZQHRMotionstatistics) as a value.
//
// Threading: not thread-safe; one reader belongs to the block pipeline's thread, one per run.
#include <memory>
#include <string>

#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/stats/ZQHRMotionstatistics.h"

namespace zq {

// User-defaults keys of the aerobic training zone, written by the hosting application.
inline constexpr const char* kTrainAerobicMaxHeartRateKey = "key_train_aerobic_max_heartrate";
inline constexpr const char* kTrainAerobicMinHeartRateKey = "key_train_aerobic_min_heartrate";

class TrainingZoneReader {
public:
    // Reads from store. A null store reads as one without the zone keys (both bounds 0); that
    // is logged once.
    explicit TrainingZoneReader(std::shared_ptr<const KeyValueStore> store = nullptr);

    // The zone stored now.
    TrainingZone read();

private:
    // A zone bound from the user defaults: 0 when absent or unusable.
    std::int64_t readBound(const char* key, std::string& lastBadValue);

    std::shared_ptr<const KeyValueStore> store_;
    bool noStoreReported_ = false;
    std::string lastBadMax_;  // last unusable value logged, per key, to log each new one once
    std::string lastBadMin_;
};

}  // namespace zq
