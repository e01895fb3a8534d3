#include "Command.h"
#include "Home.h"

#include <cstdio>
#include <exception>
#include <iostream>

namespace zq::tool {
std::vector<CommandSetup>& commandRegistry() {
    static std::vector<CommandSetup> registry;
    return registry;
}
}  // namespace zq::tool

// Exit codes: 0 done, 1 the command failed (nothing of a partial output is left), 2 the
// command line is wrong (nothing was read or written).
int main(int argc, char** argv) {
    CLI::App app{"zqecg - the ZQ ECG kit on the command line"};
    app.require_subcommand(1);
    std::string home;
    app.add_option("--home", home, "Keep records, settings and temporary files under DIR (also $ZQ_HOME)")
        ->envname("ZQ_HOME")
        ->type_name("DIR");
    app.fallthrough();  // --home also after the command's name
    app.parse_complete_callback([&home] { zq::tool::useHome(home); });
    for (auto& setup : zq::tool::commandRegistry()) setup(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);  // prints the help or the error
        return rc == 0 ? 0 : 2;
    } catch (const std::exception& e) {
        std::cerr << "zqecg: " << e.what() << "\n";
        return 1;
    }
    // Whatever a command left in standard output's buffer must get out too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::cerr << "zqecg: cannot write standard output\n";
        return 1;
    }
    return 0;
}
