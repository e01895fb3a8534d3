#pragma once
// The MET analyser's seven parallel arrays for a batch of motion sample records: index
// positions and, as doubles, accelerometer and gyroscope values, in the batch's order. The
// storage is kept between batches, so feeding batch after batch allocates nothing.
#include <cstdint>
#include <span>
#include <vector>

#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/pipeline/ZQMotionAnalyserAccGryData.h"

namespace zq {

struct MetBatchArrays {
    std::vector<int> index;
    std::vector<double> accX, accY, accZ, gryX, gryY, gryZ;

    void fill(std::span<const ZQMotionAnalyserAccGryData> batch) {
        const std::size_t n = batch.size();
        index.resize(n);
        for (auto* v : {&accX, &accY, &accZ, &gryX, &gryY, &gryZ}) v->resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const ZQMotionAnalyserAccGryData& d = batch[i];
            index[i] = d.indexPos;
            accX[i] = d.accX;
            accY[i] = d.accY;
            accZ[i] = d.accZ;
            gryX[i] = d.gryX;
            gryY[i] = d.gryY;
            gryZ[i] = d.gryZ;
        }
    }

    // MotionAnalyser::CalcMETs on the filled arrays, stamped with timestamp (seconds since 1970).
    void calcMETs(MotionAnalyser& analyser, std::int64_t timestamp = 0) const {
        analyser.CalcMETs(index.data(), accX.data(), accY.data(), accZ.data(), gryX.data(), gryY.data(), gryZ.data(),
                          static_cast<int>(index.size()), timestamp);
    }
};

}  // namespace zq
