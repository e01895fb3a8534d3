#include "zqecg/pipeline/ZQMinuteResult.h"

#include <charconv>

namespace zq {
namespace {

// "%f" and "%d" as the C library writes them in its "C" locale: six decimals after a point,
// digits without grouping, whatever numeric locale the host process has set.
void appendFixed(std::string& out, double v) {
    char buf[400];  // the widest double in fixed notation with six decimals fits
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (ec == std::errc{}) out.append(buf, end);
}

void appendInt(std::string& out, int v) {
    char buf[16];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec == std::errc{}) out.append(buf, end);
}

}  // namespace

std::string ZQMinuteResult::resultInfo() const {
    // "距离 : %f,转身次数 : %d, 步数 : %d, 速度 : %f, mets : %f\r\n"
    std::string out = "距离 : ";
    appendFixed(out, distance);
    out += ",转身次数 : ";
    appendInt(out, turnCount);
    out += ", 步数 : ";
    appendInt(out, step);
    out += ", 速度 : ";
    appendFixed(out, speed);
    out += ", mets : ";
    appendFixed(out, mets);
    out += "\r\n";
    return out;
}

}  // namespace zq
