/*
 * Describes the backends by name and makes a central from one. makeCentral() takes its decision
 * from the entry centralBackend() returns, so an unavailable or unknown backend ends with that
 * entry's reason and no central.
 */
#include "zqecg/link/CentralBackends.h"

#include "zqecg/link/BluezBackend.h"

namespace zq {
namespace {

// What to do when BlueZ cannot run, after what is missing.
constexpr const char* kBluezRemedy =
    "start the Bluetooth service (systemctl start bluetooth), check that `bluetoothctl list` shows an "
    "adapter and that it is powered, or ask for the simulated recorders";

CentralBackendInfo bluezInfo() {
    CentralBackendInfo info{.name = kBluezBackend, .real = true};
#ifdef ZQ_WITH_BLUEZ
    info.built = true;
#endif
    // Asked in every build; without BlueZ support it returns at once with a fixed reason, which
    // the second case below puts into detail.
    const BluezAvailability a = bluezAvailability();
    info.available = a.available;
    if (a.available)
        info.detail = a.adapter;
    else if (!info.built)
        info.detail = "no Bluetooth: " + a.reason + "; ask for the simulated recorders instead";
    else
        info.detail = "no Bluetooth through BlueZ here (" + a.reason + "): " + kBluezRemedy;
    return info;
}

CentralBackendInfo simulatedInfo() {
    return {.name = kSimulatedBackend, .real = false, .built = true, .available = true,
            .detail = "simulated recorders"};
}

}  // namespace

std::vector<CentralBackendInfo> centralBackends() { return {bluezInfo(), simulatedInfo()}; }

CentralBackendInfo centralBackend(std::string_view name) {
    if (name.empty() || name == kBluezBackend) return bluezInfo();
    if (name == kSimulatedBackend) return simulatedInfo();
    // built and available keep their default of false, which is what stops makeCentral() for an
    // unknown name.
    return {.name = std::string(name),
            .detail = "no central backend \"" + std::string(name) + "\" (the kit has \"" + kBluezBackend +
                      "\" and \"" + kSimulatedBackend + "\")"};
}

MadeCentral makeCentral(std::string_view backend, std::shared_ptr<RunLoop> runLoop) {
    MadeCentral made;
    made.backend = centralBackend(backend);
    if (!made.backend.available) return made;
    // Tests the resolved name, as an empty argument has become "bluez" by now. Unknown names have
    // already returned, so the other branch is BlueZ's alone.
    if (made.backend.name == kSimulatedBackend) {
        made.simulated = std::make_shared<linksim::SimulatedCentral>(std::move(runLoop));
        made.central = made.simulated;
    } else {
        made.central = makeBluezCentral(std::move(runLoop));
    }
    return made;
}

}  // namespace zq
