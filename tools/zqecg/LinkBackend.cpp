/*
 * Sets up a run loop, a clock and a Bluetooth central that fit each other, installs them as the
 * platform and drives the loop for a command. The loop is chosen first because the central is made
 * on it; the central is then wrapped in the tap, and the platform is installed last, once it is
 * complete. run() later polls the command's tick on that same loop, in virtual or real time.
 */
#include "LinkBackend.h"

#include <cstdio>
#include <stdexcept>

#include "zqecg/link/CentralBackends.h"
#include "zqecg/platform/AsioRunLoop.h"

namespace zq::tool {

LinkBackend::LinkBackend(const Options& o) {
    // Starts from the platform already installed, so what is not replaced below, such as the
    // directories, carries over.
    platform_ = Platform::installed();
    simulated_ = o.simulate;
    if (simulated_ && !o.realtime) {
        auto clock = std::make_shared<FixedClock>(std::chrono::system_clock::now());
        manual_ = std::make_shared<ManualRunLoop>(clock);
        platform_.runLoop = manual_;
        platform_.clock = clock;
    } else {
        platform_.runLoop = std::make_shared<AsioRunLoop>();
        platform_.clock = std::make_shared<SystemClock>();
    }
    MadeCentral made = makeCentral(simulated_ ? kSimulatedBackend : kBluezBackend, platform_.runLoop);
    if (!made) throw std::runtime_error(made.backend.detail + (simulated_ ? "" : " (--simulate)"));
    if (made.simulated) {
        linksim::SimulatedCentral& sim = *made.simulated;
        linksim::VirtualRecorderOptions designated;
        designated.identifier = kSimulatedRecorder;
        designated.serial = 4711;
        designated.session = o.session;
        linksim::VirtualRecorderOptions otherModel;
        otherModel.identifier = "00:5A:51:00:00:02";
        otherModel.modelCode = 1102;
        otherModel.serial = 815;
        otherModel.rssi = -71;
        linksim::VirtualRecorderOptions band;
        band.identifier = "00:5A:51:00:00:03";
        band.name = "HR-Band";
        designated_ = &sim.addRecorder(designated);
        sim.addRecorder(otherModel);
        sim.addRecorder(band);
    } else {
        std::fprintf(stderr, "zqecg: Bluetooth through BlueZ, adapter %s\n", made.backend.detail.c_str());
    }
    central_ = made.central;
    tap_ = std::make_shared<CentralTap>(central_);
    platform_.bleCentral = tap_;
    installed_ = std::make_unique<ScopedPlatform>(platform_);
}

LinkBackend::~LinkBackend() { installed_.reset(); }

double LinkBackend::loopSeconds() const {
    if (manual_) return static_cast<double>(manual_->now().count()) / 1000.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void LinkBackend::run(const std::function<bool()>& tick) {
    constexpr auto kStep = std::chrono::milliseconds(200);
    if (manual_) {
        // Work already queued runs before the first tick. Each true from tick then moves time on
        // by 200 ms: a tick that returns false on its third call has seen 400 ms pass.
        manual_->runUntilIdle();
        while (tick()) manual_->advance(kStep);
        manual_->runUntilIdle();
        return;
    }
    const char owner = 0;
    std::function<void()> periodic = [&] {
        if (tick())
            platform_.runLoop->postAfter(kStep, &owner, periodic);
        else
            platform_.runLoop->stop();
    };
    platform_.runLoop->postAfter(kStep, &owner, periodic);
    platform_.runLoop->run();
    // Drops a tick still queued if the loop ended some other way: periodic refers to locals that
    // are gone once run() returns.
    platform_.runLoop->cancelAll(&owner);
}

}  // namespace zq::tool
