#pragma once
// The wearer's body profile the kit assumes until the application gives one: the user model's
// defaults, and the defaults of every command of the tool and of the Python module; and what a
// wearer can be, the limits those check a given profile against. One place, so that one record
// file gives the same steps, speed and energy whichever of them analyses it, and each refuses
// the same values.
#include <string>

namespace zq {

struct DefaultBodyProfile {
    int height = 170;  // cm
    int weight = 65;   // kg
    int age = 25;      // years
};

inline constexpr DefaultBodyProfile kDefaultBodyProfile{};

// What a wearer can be: whole numbers from lowest to highest, both included.
struct BodyLimit {
    int lowest;
    int highest;
    const char* unit;
    constexpr bool holds(int v) const { return v >= lowest && v <= highest; }
};

inline constexpr BodyLimit kHeightLimit{50, 280, "cm"};
inline constexpr BodyLimit kWeightLimit{10, 500, "kg"};
inline constexpr BodyLimit kAgeLimit{1, 150, "years"};

// The same values as the user model keeps them (decimal texts).
inline std::string defaultProfileText(int DefaultBodyProfile::*field) {
    return std::to_string(kDefaultBodyProfile.*field);
}

}  // namespace zq
