#pragma once
// The zqecg tool as a function, so that tests can build the same command line the tool parses.
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace zq::tool {

// Adds the tool's global options and every registered command to app; --home is kept in home.
void buildApp(CLI::App& app, std::string& home);

// The whole tool: parses argv, runs the command and returns the exit code (0 done, 1 the
// command failed, 2 the command line is wrong).
int runTool(int argc, char** argv);

// The registered name nearest to word (edit distance), "" when none is near enough.
std::string nearestCommand(const CLI::App& app, const std::string& word);

}  // namespace zq::tool
