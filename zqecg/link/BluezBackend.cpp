/*
 * Defines the same two functions in either build: with ZQ_WITH_BLUEZ they use the bus and BlueZ's
 * central, without it they report BlueZ as unavailable and give no central.
 */
#include "zqecg/link/BluezBackend.h"

#ifdef ZQ_WITH_BLUEZ
#include "zqecg/link/bluez/BluezBus.h"
#include "zqecg/link/bluez/BluezCentral.h"
#endif

namespace zq {

#ifdef ZQ_WITH_BLUEZ

BluezAvailability bluezAvailability() {
    const auto probe = bluez::BluezBus::probe({}, std::chrono::seconds(3));
    BluezAvailability a;
    // BlueZ without an adapter counts as unavailable; with several, the first listed is named.
    a.available = probe.bluezPresent && !probe.adapters.empty();
    if (!probe.adapters.empty()) a.adapter = probe.adapters.front();
    a.reason = probe.problem;
    return a;
}

std::shared_ptr<BleCentral> makeBluezCentral(std::shared_ptr<RunLoop> runLoop) {
    return std::make_shared<bluez::BluezCentral>(std::move(runLoop));
}

#else

BluezAvailability bluezAvailability() { return {false, {}, "this build of the kit has no BlueZ support (sdbus-c++)"}; }

std::shared_ptr<BleCentral> makeBluezCentral(std::shared_ptr<RunLoop>) { return nullptr; }

#endif

}  // namespace zq
