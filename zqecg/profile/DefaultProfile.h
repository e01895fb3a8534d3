#pragma once
// The wearer's body profile the kit assumes until the application gives one: the user model's
// defaults, and the defaults of every command of the tool and of the Python module. One place, so
// that one record file gives the same steps, speed and energy whichever of them analyses it.
#include <string>

namespace zq {

struct DefaultBodyProfile {
    int height = 170;  // cm
    int weight = 65;   // kg
    int age = 25;      // years
};

inline constexpr DefaultBodyProfile kDefaultBodyProfile{};

// The same values as the user model keeps them (decimal texts).
inline std::string defaultProfileText(int DefaultBodyProfile::*field) {
    return std::to_string(kDefaultBodyProfile.*field);
}

}  // namespace zq
