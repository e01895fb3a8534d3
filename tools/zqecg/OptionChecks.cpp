#include "OptionChecks.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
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

CLI::Option* addResamplerOption(CLI::App* cmd, interop::ResamplerKind& kind) {
    static const std::map<std::string, interop::ResamplerKind> kKinds = {{"ecg", interop::ResamplerKind::Ecg},
                                                                        {"hq", interop::ResamplerKind::Exact}};
    return cmd
        ->add_option("--resampler", kind,
                     "To 200 Hz with: ecg, a filter made for ECG (flat 0-40 Hz); hq, soxr at high quality (flat "
                     "to about 91 Hz, three times the cost; other figures)")
        ->transform(CLI::CheckedTransformer(kKinds, CLI::ignore_case))
        ->default_str("ecg");
}

}  // namespace zq::tool
