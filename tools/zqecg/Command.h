#pragma once
// Sub-commands of the zqecg tool register themselves here: each cmd_*.cpp defines one
// static Registration that adds its sub-command to the CLI11 app, so adding a command
// touches only its own file. The tool compiles as one unity file: each registration (like any
// other name at file scope) is named after its command, e.g. scanReg.
#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

namespace zq::tool {

using CommandSetup = std::function<void(CLI::App& app)>;

std::vector<CommandSetup>& commandRegistry();

struct Registration {
    explicit Registration(CommandSetup setup) { commandRegistry().push_back(std::move(setup)); }
};

// The motion state codes as the commands print them.
inline const char* stateName(int code) {
    switch (code) {
        case 1: return "walking";
        case 2: return "upright";
        case 3: return "running";
        case 4: return "lying";
        default: return "other";
    }
}

}  // namespace zq::tool
