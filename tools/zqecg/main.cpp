#include "Command.h"

#include <exception>
#include <iostream>

namespace zq::tool {
std::vector<CommandSetup>& commandRegistry() {
    static std::vector<CommandSetup> registry;
    return registry;
}
}  // namespace zq::tool

int main(int argc, char** argv) {
    CLI::App app{"zqecg - the ZQ ECG kit on the command line"};
    app.require_subcommand(1);
    for (auto& setup : zq::tool::commandRegistry()) setup(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "zqecg: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
