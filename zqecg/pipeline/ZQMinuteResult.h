#pragma once
// One minute of a timed walk.
#include <string>

namespace zq {

struct ZQMinuteResult {
    double distance = 0;  // metres walked in the minute
    int turnCount = 0;    // turns in the minute
    int step = 0;         // steps in the minute
    double speed = 0;     // metres per minute
    double mets = 0;      // MET of the minute

    static ZQMinuteResult minuteResultWithDistance(double distance, int turnCount, int step, double speed,
                                                   double mets) {
        return {distance, turnCount, step, speed, mets};
    }

    // "距离 : %f,转身次数 : %d, 步数 : %d, 速度 : %f, mets : %f\r\n"
    std::string resultInfo() const;
};

}  // namespace zq
