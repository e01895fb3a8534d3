#pragma once
// ZqUserModel moved to the profile module, below the services; this include keeps working.
#include "zqecg/profile/ZqUserModel.h"
