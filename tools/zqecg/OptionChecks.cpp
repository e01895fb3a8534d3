/*
 * Builds the number check and the options that several commands share. checkedNumber() turns one
 * set of limits into both the help text and the test on the typed text, and limitsText() words the
 * two alike. The option helpers bind the caller's variable by reference, so it must live until
 * parsing is over.
 */
#include "OptionChecks.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace zq::tool {
namespace {

std::string numberText(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// "must be positive", "must lie between 30 and 200", ...: no bound a user never gave.
std::string limitsText(NumberLimits l) {
    // The bounds are compared exactly with the marker for "no bound": {0, kNoBound, true} gives
    // "must be positive", {0, 4800, true} gives "must be more than 0 and at most 4800".
    const bool noLow = l.lo == -kNoBound, noHigh = l.hi == kNoBound;
    if (noLow && noHigh) return "";
    if (noHigh) {
        if (l.lo == 0) return l.lowOpen ? "must be positive" : "must be 0 or more";
        return (l.lowOpen ? "must be more than " : "must be at least ") + numberText(l.lo);
    }
    if (noLow) return "must be at most " + numberText(l.hi);
    if (l.lowOpen) return "must be more than " + numberText(l.lo) + " and at most " + numberText(l.hi);
    return "must lie between " + numberText(l.lo) + " and " + numberText(l.hi);
}

}  // namespace

Check checkedNumber(NumberLimits limits, bool whole) {
    std::string description = limitsText(limits);
    if (!description.empty()) description = "(" + description + ")";
    return Check(
        [limits, whole](std::string& text) -> std::string {
            const char* begin = text.c_str();
            char* end = nullptr;
            // strtod() sets errno on a range error but does not clear it on success, so an old
            // ERANGE would refuse a good number.
            errno = 0;
            const double value = std::strtod(begin, &end);
            if (end == begin || *end != '\0') return "\"" + text + "\" is not a number";
            // "nan" parses as a number and has to stop here: comparisons with NaN are false, so
            // the limits below would let it through.
            if (!std::isfinite(value) || errno == ERANGE) return "\"" + text + "\" is not a finite number";
            if (whole && value != std::trunc(value)) return "\"" + text + "\" is not a whole number";
            if (value < limits.lo || value > limits.hi || (limits.lowOpen && value == limits.lo))
                return text + " " + limitsText(limits);
            return {};
        },
        description, kCheckedNumber);
}

Option addInputFile(Command& cmd, std::string& path, const std::string& description) {
    return cmd.add_option("FILE", path, description)
        .required()
        .check(Check::existingFile().description(""))
        .type_name("");
}

Option addResamplerOption(Command& cmd, interop::ResamplerKind& kind) {
    static const std::map<std::string, interop::ResamplerKind> kKinds = {{"ecg", interop::ResamplerKind::Ecg},
                                                                        {"hq", interop::ResamplerKind::Exact}};
    auto lower = [](std::string s) {
        // tolower() is undefined for negative char values, hence the step through unsigned char.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // at() throws for an unknown name, so it relies on the check below to refuse those first. Both
    // lower the name, so "HQ" is taken as hq.
    return cmd
        .add_option_function<std::string>(
            "--resampler", [&kind, lower](const std::string& name) { kind = kKinds.at(lower(name)); },
            "To 200 Hz with: ecg, a filter made for ECG (flat 0-40 Hz); hq, soxr at high quality (flat "
            "to about 91 Hz, three times the cost; other figures)")
        .check(Check(
            [lower](std::string& name) -> std::string {
                return kKinds.count(lower(name)) ? "" : "\"" + name + "\" is neither ecg nor hq";
            },
            ""))
        .type_name("ecg|hq")
        .default_str("ecg");
}

}  // namespace zq::tool
