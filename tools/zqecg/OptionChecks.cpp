#include "OptionChecks.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zq::tool {

CLI::Validator finiteRange(double lo, double hi, bool lowOpen) {
    char description[96];
    std::snprintf(description, sizeof description, "FLOAT in %c%g - %g]", lowOpen ? '(' : '[', lo, hi);
    return CLI::Validator(
        [lo, hi, lowOpen](std::string& text) -> std::string {
            const char* begin = text.c_str();
            char* end = nullptr;
            errno = 0;
            double v = std::strtod(begin, &end);
            if (end == begin || *end != '\0') return "\"" + text + "\" is not a number";
            if (!std::isfinite(v) || errno == ERANGE) return "\"" + text + "\" is not a finite number";
            if (v < lo || v > hi || (lowOpen && v == lo)) {
                char range[96];
                std::snprintf(range, sizeof range, "%g must lie between %g and %g%s", v, lo, hi,
                              lowOpen ? " (the lower bound excluded)" : "");
                return range;
            }
            return {};
        },
        description);
}

}  // namespace zq::tool
