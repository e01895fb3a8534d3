#pragma once
// ZQUserConfig moved to the profile module, below the services; this include keeps working.
#include "zqecg/profile/ZQUserConfig.h"
