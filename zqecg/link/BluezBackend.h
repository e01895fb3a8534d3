#pragma once
// Whether the link can run on BlueZ here, and its central when it can. The BlueZ backend is
// optional in the build (it needs sdbus-c++); without it BlueZ is never available. Hosts choose
// a backend through CentralBackends.h, which uses these.
#include <memory>
#include <string>

#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/RunLoop.h"

namespace zq {

struct BluezAvailability {
    bool available = false;
    std::string adapter;  // the adapter that would be used (object path)
    std::string reason;   // why not, in words for the user
};

// Asks the system bus ($DBUS_SYSTEM_BUS_ADDRESS overrides its address) whether BlueZ is there
// with at least one adapter. Blocking, a few seconds at most.
BluezAvailability bluezAvailability();

// BlueZ's central on runLoop; nullptr when the kit was built without the BlueZ backend.
std::shared_ptr<BleCentral> makeBluezCentral(std::shared_ptr<RunLoop> runLoop);

}  // namespace zq
