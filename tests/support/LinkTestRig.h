/*
 * Ties a manager to a simulated central on one shared run loop. A test adds recorders, starts a
 * scan or connection, advances the time, then reads the counters and lists, which the rig never
 * resets.
 */
#pragma once
// A Bluetooth manager on a simulated central and the manual run loop, with everything its
// callbacks report counted: for the link's tests.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "zqecg/link/ZqBLEManager.h"
#include "zqecg/link/sim/SimulatedCentral.h"
#include "zqecg/platform/TestPlatform.h"
#include "zqecg/storage/ZqFileManager.h"

namespace zq::test {

struct LinkRig {
    // Stays ahead of central and files: members are initialised in declaration order, and those
    // two are built from its run loop, directories and clock.
    TestPlatform t = TestPlatform::make();
    std::shared_ptr<linksim::SimulatedCentral> central = std::make_shared<linksim::SimulatedCentral>(t.runLoop);
    std::shared_ptr<ZqFileManager> files = std::make_shared<ZqFileManager>(t.directories, t.clock);
    std::shared_ptr<ZqBLEManager> manager;
    std::shared_ptr<ZqBleManagerDelegate> delegate = std::make_shared<ZqBleManagerDelegate>();

    std::vector<ZqEcgDeviceModel> found;
    std::vector<ZqBleError> errors;
    int success = 0, fail = 0, disconnected = 0;
    long long notifications = 0;
    std::vector<ZQResult> results;
    std::vector<ZQStreamStall> stalls;

    // reportState false: the central's first state report is left pending.
    explicit LinkRig(bool reportState = true) {
        manager = ZqBLEManager::create({.central = central, .runLoop = t.runLoop, .userDefaults = t.userDefaults,
                                        .fileManager = files, .profileSource = {}});
        // These callbacks capture this, so the rig must stay at one address: a copy would share
        // the manager yet still count into the original.
        delegate->receiveData = [this](std::span<const std::uint8_t>) { ++notifications; };
        delegate->fetchCalResult = [this](const ZQResult& r) { results.push_back(r); };
        delegate->streamStalled = [this](const ZQStreamStall& s) { stalls.push_back(s); };
        manager->setDelegate(delegate);
        if (reportState) t.runUntilIdle();
    }

    linksim::VirtualRecorder& add(linksim::VirtualRecorderOptions o = {}) { return central->addRecorder(std::move(o)); }

    void scan() {
        // Nothing is filtered here: a recorder reported twice appears twice in found.
        manager->scanForPeripherals([this](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>& e) {
            if (m) found.push_back(*m);
            if (e) errors.push_back(*e);
        });
    }
    void connect(const linksim::VirtualRecorder& r) {
        manager->connectPeripheral(
            r.peripheral(), [this] { ++success; }, [this] { ++disconnected; }, [this] { ++fail; });
    }
    void advance(double seconds) const {
        // Adding 0.5 rounds to the nearest millisecond where the cast alone would truncate: 0.0016
        // s gives 1.6 + 0.5 = 2.1, so 2 ms.
        t.advance(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5)));
    }
};

}  // namespace zq::test
