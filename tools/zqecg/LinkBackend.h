#pragma once
// The central the link commands (scan, record --device) run on, made by the kit's link
// (zqecg/link/CentralBackends.h): BlueZ ($DBUS_SYSTEM_BUS_ADDRESS overrides the bus), or the
// simulated recorders with --simulate. Without Bluetooth and without --simulate there is no
// central: the constructor throws what is missing and what to do (exit 1), and never falls
// back to the simulator. The kit is installed on a platform
// whose run loop fits: the real one for BlueZ (and --realtime), the manual one in virtual time,
// as fast as it goes, for the simulator.
//
// Simulated recorders: the designated one at kSimulatedRecorder (streaming the session given),
// one of another model at 00:5A:51:00:00:02 and a band of another name at 00:5A:51:00:00:03.
#include <functional>
#include <memory>

#include "CentralTap.h"
#include "zqecg/link/sim/SimulatedCentral.h"
#include "zqecg/platform/ManualRunLoop.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq::tool {

inline constexpr const char* kSimulatedRecorder = "00:5A:51:00:00:01";

class LinkBackend {
public:
    struct Options {
        bool simulate = false;
        bool realtime = false;  // the simulator at its own pace
        sim::SessionOptions session;
    };
    explicit LinkBackend(const Options& options);
    ~LinkBackend();

    bool simulated() const { return simulated_; }
    const Platform& platform() const { return platform_; }
    CentralTap& tap() { return *tap_; }
    // The designated simulated recorder (none on BlueZ).
    linksim::VirtualRecorder* designated() { return designated_; }
    // Seconds of loop time since the backend was made.
    double loopSeconds() const;
    // Runs the loop, calling tick every 200 ms of loop time, until tick returns false.
    void run(const std::function<bool()>& tick);

private:
    bool simulated_ = false;
    Platform platform_;
    std::shared_ptr<ManualRunLoop> manual_;
    std::shared_ptr<BleCentral> central_;
    std::shared_ptr<CentralTap> tap_;
    linksim::VirtualRecorder* designated_ = nullptr;
    std::unique_ptr<ScopedPlatform> installed_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace zq::tool
