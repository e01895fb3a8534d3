#pragma once
// Where the zqecg commands keep records, settings and temporary files. By default the kit's
// own places (the XDG locations, see AppDirectories.h); with --home DIR (or $ZQ_HOME) all of
// them under DIR: DIR/Documents (record files), DIR/Preferences (the user defaults,
// defaults.json) and DIR/tmp, so a run can be kept apart from the user's own settings.
#include <string>

namespace zq::tool {

// Installs the platform for home (nothing for an empty one: the defaults apply).
void useHome(const std::string& home);

}  // namespace zq::tool
