#pragma once
// Motion scenarios for the simulator: a chain of segments, each an activity held for a number of
// seconds, walking and running at a cadence in steps per minute.
//
//   "stand:60,walk:120@100,run:60@160,lie:60"
//
// Activities: stand, sit, lie, walk, run. Walking defaults to 100 and running to 160 steps per
// minute when no cadence is given; a cadence on a still activity is an error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::sim {

enum class MotionActivity { Stand, Sit, Lie, Walk, Run };

struct MotionSegment {
    MotionActivity activity = MotionActivity::Stand;
    double seconds = 0;
    double cadence = 0;  // steps per minute; 0 for still activities
};

struct MotionScenario {
    std::vector<MotionSegment> segments;
    double turnEveryMetres = 0;  // a 180-degree corridor turn after this many metres on foot; 0: none
    std::uint64_t seed = 1;
    // False: the truth keeps no step and turn times (their counts and the distance still), so
    // a long stream's memory stays flat.
    bool keepEventTimes = true;
};

// Parses the segment list. Throws std::invalid_argument naming the faulty segment.
std::vector<MotionSegment> parseScenario(std::string_view text);

// "walk:120@100" style text of one segment, and of a whole list.
std::string toString(const MotionSegment& segment);
std::string toString(const std::vector<MotionSegment>& segments);

std::string_view activityName(MotionActivity activity);
// Motion state code of an activity: 1 walking, 2 upright and still, 3 running, 4 lying.
int motionStateCode(MotionActivity activity);
bool isMoving(MotionActivity activity);

}  // namespace zq::sim
