#pragma once
// UserModelProfile moved to the profile module, below the services; this include keeps working.
#include "zqecg/profile/UserModelProfile.h"
