#pragma once
// The central's backends by name, and the central made from one, in the spirit of SimpleBLE's
// frontend: a host (the zqecg tool, the Python module, an application) asks here and gets the
// same answer everywhere.
//
//  - "bluez": real recorders through BlueZ over D-Bus ($DBUS_SYSTEM_BUS_ADDRESS overrides the
//    bus). Built when the kit has sdbus-c++; it can run where the system bus has BlueZ with at
//    least one adapter.
//  - "simulated": the simulated central (virtual recorders the host adds). It always runs, and
//    only when asked for by name.
//
// The real backend is the default, and nothing here falls back to the simulator: a host that
// asks for a real recorder and has no Bluetooth gets no central and the reason, in words for
// the user (what is missing and what to do), never a simulated recorder in its place.
//
// Threading: any thread; centralBackends() and makeCentral() for BlueZ block for a few
// seconds at most while they ask the bus. The central belongs to the run loop given.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zqecg/link/sim/SimulatedCentral.h"
#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/RunLoop.h"

namespace zq {

inline constexpr const char* kBluezBackend = "bluez";
inline constexpr const char* kSimulatedBackend = "simulated";

struct CentralBackendInfo {
    std::string name{};
    bool real = false;       // talks to real recorders (not the simulator)
    bool built = false;      // this build of the kit has it
    bool available = false;  // it can run here now
    // Available: what it runs on (BlueZ: the adapter's object path). Otherwise: what is missing
    // and what to do.
    std::string detail{};
};

// Every backend the kit knows, the real one first, with whether it can run here now (asks the
// system bus for BlueZ).
std::vector<CentralBackendInfo> centralBackends();
// One backend's entry; unknown names give an entry that is neither built nor available.
CentralBackendInfo centralBackend(std::string_view name);

struct MadeCentral {
    std::shared_ptr<BleCentral> central;  // none when the backend cannot run here
    CentralBackendInfo backend;           // the backend asked for, with the reason when there is no central
    // The simulated backend's central (the same object as central), for the host to add its
    // virtual recorders; none on a real backend.
    std::shared_ptr<linksim::SimulatedCentral> simulated;
    explicit operator bool() const { return static_cast<bool>(central); }
};

// The central of the backend named (empty: the real one, "bluez") on runLoop. An unknown name,
// a backend not built or one that cannot run here gives no central and the reason in
// backend.detail; it never gives another backend's central.
MadeCentral makeCentral(std::string_view backend, std::shared_ptr<RunLoop> runLoop);

}  // namespace zq
