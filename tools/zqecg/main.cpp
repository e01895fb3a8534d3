#include "App.h"

// Exit codes: 0 done, 1 the command failed (nothing of a partial output is left), 2 the
// command line is wrong (nothing was read or written).
int main(int argc, char** argv) { return zq::tool::runTool(argc, argv); }
