#pragma once
// Sub-commands of the zqecg tool register themselves here: each cmd_*.cpp defines one
// static Registration that adds its sub-command to the command line (CommandLine.h; only
// App.cpp sees the parser itself), so adding a command touches only its own file. The tool
// compiles in unity batches: each registration (like any other name at file scope) is named
// after its command, e.g. scanReg.
#include "CommandLine.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace zq::tool {

using CommandSetup = std::function<void(CommandLine& app)>;

// A command's set-up and where it is registered: the tool lists its commands in the order of
// their files (and of the registrations in a file), whatever order the files' registrations
// run in when the program starts.
struct RegisteredCommand {
    CommandSetup setup;
    std::string file;
    std::uint_least32_t line = 0;
};

std::vector<RegisteredCommand>& commandRegistry();

// The file and line come from the compiler's builtins (std::source_location is not there for
// clang 14 with GCC 12's library).
struct Registration {
    explicit Registration(CommandSetup setup, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        commandRegistry().push_back({std::move(setup), file, static_cast<std::uint_least32_t>(line)});
    }
};

// A time in ms since 1970 as the commands show it: local "YYYY-MM-DD HH:MM:SS" ("none" for 0).
inline std::string localDateTime(std::int64_t ms) {
    if (ms <= 0) return "none";
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    char buf[32] = "?";
    if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace zq::tool
