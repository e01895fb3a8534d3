#pragma once
// ZQUserConfig: the user's body profile as the application passes it at initialisation.
#include <cstdint>
#include <string>

namespace zq {

struct ZQUserConfig {
    std::int32_t sex = 0;     // sex code, kept but not interpreted by the kit
    std::int32_t height = 0;  // body height, cm
    float weight = 0.0f;      // body weight, kg
    std::int32_t age = 0;     // age, years
    std::string phone{};      // mobile phone number (UTF-8)
};

}  // namespace zq
