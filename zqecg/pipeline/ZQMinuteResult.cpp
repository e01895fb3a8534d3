#include "zqecg/pipeline/ZQMinuteResult.h"

#include <cstdio>

namespace zq {

std::string ZQMinuteResult::resultInfo() const {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "距离 : %f,转身次数 : %d, 步数 : %d, 速度 : %f, mets : %f\r\n", distance,
                          turnCount, step, speed, mets);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    // Huge values (e.g. 1e300 with six decimals) do not fit the stack buffer.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "距离 : %f,转身次数 : %d, 步数 : %d, 速度 : %f, mets : %f\r\n", distance,
                  turnCount, step, speed, mets);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace zq
