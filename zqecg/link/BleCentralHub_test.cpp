/*
 * Compares whole recording sessions run through hub clients with the same sessions run alone on a
 * central, then watches single clients that share peripherals. The session half gives each wearer
 * a Station, takes them through scan, connect, record and end on one run loop, and keeps results,
 * file bytes and link counts as Outcomes. The rig half puts counting delegates on client centrals.
 * Both halves move the loop on between a request and the check of its effect, because callbacks
 * arrive as calls on that loop.
 */
#include "zqecg/link/BleCentralHub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "zqecg/link/ZqBLEManager.h"
#include "zqecg/link/sim/SimulatedCentral.h"
#include "zqecg/platform/TestPlatform.h"
#include "zqecg/storage/ZqFileManager.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using linksim::SimulatedCentral;
using linksim::VirtualRecorder;
using linksim::VirtualRecorderOptions;

// The tuple holds references into r, so r must outlive it. Two results count as equal on these
// fields alone; a field left out here is not compared.
auto fields(const ZQResult& r) {
    return std::tie(r.recordTime, r.mets, r.heartRate, r.stepFrequence, r.totalStep, r.motionState, r.rhythm,
                    r.rrInterval, r.battery, r.turnCount, r.totalEnergy);
}

// One wearer's station: a manager of its own (its own processor, queues and engine context),
// recording to a file of its own.
struct Station {
    std::shared_ptr<ZqFileManager> files;
    std::shared_ptr<ZqBLEManager> manager;
    std::shared_ptr<ZqBleManagerDelegate> delegate = std::make_shared<ZqBleManagerDelegate>();
    // Filled by scan(); connect() can use only what this station's own central offered.
    std::map<std::string, BlePeripheralPtr> offered;  // by identifier
    std::vector<ZQResult> results;
    int connects = 0, losses = 0;

    Station(const TestPlatform& t, std::shared_ptr<BleCentral> central) {
        files = std::make_shared<ZqFileManager>(t.directories, t.clock);
        manager = ZqBLEManager::create(
            {.central = std::move(central),
                                         .runLoop = t.runLoop,
                                         .userDefaults = t.userDefaults,
                                         .fileManager = files,
                                         .profileSource = {},
                                         .engineContext = nullptr});
        delegate->receiveData = [](std::span<const std::uint8_t>) {};
        // Captures this, as the lambdas in scan() and connect() do, so a Station must stay at one
        // address; runSession() holds each through a unique_ptr.
        delegate->fetchCalResult = [this](const ZQResult& r) { results.push_back(r); };
        manager->setDelegate(delegate);
    }
    void scan() {
        // Reports without a model or a peripheral are skipped, and a repeated offer replaces the
        // earlier pointer under its identifier.
        manager->scanForPeripherals([this](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>&) {
            if (m && m->peripheral) offered[m->peripheral->identifier()] = m->peripheral;
        });
    }
    void connect(const std::string& id) {
        // A failed ASSERT returns from connect() only; the caller goes on without a connection,
        // and its counts stay at 0.
        ASSERT_TRUE(offered.count(id)) << id << " was not offered";
        manager->connectPeripheral(offered.at(id), [this] { ++connects; }, [this] { ++losses; }, {});
    }
    // Gives an empty string both when there is no record path and when the file cannot be opened,
    // so the size check in the test is what proves that a record exists.
    std::string recordBytes() {
        const auto path = files->recordFilePath();
        if (!path) return {};
        std::ifstream in(*path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// Three wearers doing different things; the second one's link drops and comes back.
std::vector<VirtualRecorderOptions> wearers() {
    std::vector<VirtualRecorderOptions> w(3);
    w[0].identifier = "REC-A";
    w[0].serial = 11;
    w[0].session.motion = {sim::parseScenario("stand:20,walk:70@105"), 0, 11};
    w[1].identifier = "REC-B";
    w[1].serial = 22;
    w[1].session.motion = {sim::parseScenario("walk:90@120"), 15, 22};
    w[1].session.restingHeartRate = 72;
    w[1].session.batteryStart = 60;
    // With the drop set at 30 s and 4 s away, the return falls well inside the 80 s recording,
    // which gives this wearer two connects and one loss.
    w[1].dropLinkAfter = 30s;
    w[1].awayAfterDrop = 4s;
    w[2].identifier = "REC-C";
    w[2].serial = 33;
    w[2].session.motion = {sim::parseScenario("sit:25,run:65@165"), 0, 33};
    w[2].session.pvcProbability = 0.05;
    return w;
}

// Copied out of a Station, so it outlives the session's manager, loop and central.
struct Outcome {
    std::vector<ZQResult> results;
    std::string record;
    int connects = 0, losses = 0;
};

// Runs the stations in one process on one loop: scanned, connected at 1 s, recorded for 80 s.
// With a hub every station has a client central of it; without one (a single wearer) the
// manager sits on the central itself, as in the single-device kit.
std::vector<Outcome> runSession(const std::vector<VirtualRecorderOptions>& options, bool hub) {
    // Each call builds its own platform and central, so a run alone shares neither with the run
    // together.
    TestPlatform t = TestPlatform::make();
    auto central = std::make_shared<SimulatedCentral>(t.runLoop);
    for (const auto& o : options) central->addRecorder(o);
    // Without a hub every station would get the same central, which reports to one delegate, so
    // hub = false suits a single wearer only.
    std::shared_ptr<BleCentralHub> shared = hub ? BleCentralHub::create(central, t.runLoop) : nullptr;
    std::vector<std::unique_ptr<Station>> stations;
    for (std::size_t i = 0; i < options.size(); ++i)
        stations.push_back(std::make_unique<Station>(t, shared ? shared->makeCentral() : central));
    // Lets calls already queued run before scanning, among them the first state report that the
    // hub posts to each client.
    t.runUntilIdle();
    for (auto& s : stations) s->scan();
    // Gives the scans time to fill offered, which connect() looks up next.
    t.advance(1s);
    for (std::size_t i = 0; i < options.size(); ++i) {
        stations[i]->connect(options[i].identifier);
        // The stations share the platform's directories; the identifier in the name tells their
        // records apart.
        stations[i]->manager->startRecordWithFileName("wearer-" + options[i].identifier);
    }
    t.advance(80s);
    std::vector<Outcome> out;
    for (auto& s : stations) {
        // Recording ends before recordBytes() reads the file back.
        s->manager->endRedcording();
        out.push_back({s->results, s->recordBytes(), s->connects, s->losses});
    }
    return out;
}

TEST(BleCentralHub, ThreeRecordersThroughTheirOwnManagersGiveExactlyWhatEachGivesAlone) {
    const auto w = wearers();
    const std::vector<Outcome> together = runSession(w, true);
    ASSERT_EQ(together.size(), 3u);
    for (std::size_t i = 0; i < w.size(); ++i) {
        SCOPED_TRACE(w[i].identifier);
        // The reference: the same options, with the manager directly on its own central.
        const Outcome alone = runSession({w[i]}, false).at(0);
        const Outcome& mine = together[i];
        // Guards against two empty runs passing as equal.
        ASSERT_GT(alone.results.size(), 50u);
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the
        // length of one.
        ASSERT_EQ(mine.results.size(), alone.results.size());
        for (std::size_t k = 0; k < alone.results.size(); ++k)
            ASSERT_TRUE(fields(mine.results[k]) == fields(alone.results[k])) << "result " << k;
        EXPECT_GT(alone.record.size(), 64u * 1000);
        // Compared inside EXPECT_TRUE, so a mismatch prints the two sizes instead of the binary
        // contents.
        EXPECT_TRUE(mine.record == alone.record) << mine.record.size() << " vs " << alone.record.size() << " bytes";
        EXPECT_EQ(mine.connects, alone.connects);
        EXPECT_EQ(mine.losses, alone.losses);
    }
    // The streams differ, so nothing above compared a stream with itself.
    EXPECT_TRUE(together[0].record != together[1].record);
    EXPECT_NE(together[0].results.back().heartRate, together[2].results.back().heartRate);
    // The second wearer's link dropped and came back through its own manager only.
    EXPECT_EQ(together[1].connects, 2);
    EXPECT_EQ(together[1].losses, 1);
    EXPECT_EQ(together[0].connects, 1);
    EXPECT_EQ(together[0].losses, 0);
}

// What each client sees of a peripheral that several hold or scan for.
struct HubRig {
    // Members are initialised in this order: the central needs t's loop, and the hub needs both.
    TestPlatform t = TestPlatform::make();
    std::shared_ptr<SimulatedCentral> central = std::make_shared<SimulatedCentral>(t.runLoop);
    std::shared_ptr<BleCentralHub> hub = BleCentralHub::create(central, t.runLoop);

    struct Listener : BleCentralDelegate {
        // Counted by identifier, so a peripheral reported twice in one scan shows up as 2.
        std::map<std::string, int> discovered;
        int connected = 0, disconnected = 0, services = 0;
        long long values = 0;
        void didDiscoverPeripheral(const BlePeripheralPtr& p, const BleAdvertisement&, int) override {
            ++discovered[p->identifier()];
        }
        void didConnectPeripheral(const BlePeripheralPtr&) override { ++connected; }
        void didDisconnectPeripheral(const BlePeripheralPtr&, const std::optional<BleError>&) override { ++disconnected; }
        void didDiscoverServices(const BlePeripheralPtr&, const std::vector<BleService>&,
                                 const std::optional<BleError>&) override {
            ++services;
        }
        void didUpdateValue(const BlePeripheralPtr&, const BleCharacteristic&, std::span<const std::uint8_t>,
                            const std::optional<BleError>&) override {
            ++values;
        }
    };
    // The listener is held apart from the central, so its counts can still be read after the
    // central is reset.
    struct Client {
        std::shared_ptr<BleCentral> central;
        std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    };
    Client client() {
        Client c{hub->makeCentral()};
        c.central->setDelegate(c.listener);
        return c;
    }
    // The default list passes a scan filtered by the manager's service; another list makes a
    // recorder that such a scan must not report.
    VirtualRecorder& add(const std::string& id, std::vector<std::string> services = {ZqBLEManager::kServiceUuid}) {
        VirtualRecorderOptions o;
        o.identifier = id;
        o.advertisedServices = std::move(services);
        return central->addRecorder(o);
    }
    static void subscribe(Client& c, const VirtualRecorder& r) {
        c.central->setNotifyValue(true, r.peripheral(),
                                  {ZqBLEManager::kServiceUuid, ZqBLEManager::kDataCharacteristicUuid});
    }
};

TEST(BleCentralHub, EachClientHearsOfEachPeripheralOncePerItsOwnScan) {
    HubRig g;
    g.add("R1");
    // Advertises another service, so a's unfiltered scan finds it and b's filtered one does not.
    g.add("R2", {"180D"});
    auto a = g.client(), b = g.client();
    a.central->scanForPeripherals({}, {});
    g.t.advance(1s);
    b.central->scanForPeripherals({ZqBLEManager::kServiceUuid}, {});  // restarts the central's scan
    g.t.advance(1s);
    // The central's scan has started twice by now, yet a still counts R1 once, because its own
    // scan was never restarted.
    EXPECT_EQ(a.listener->discovered, (std::map<std::string, int>{{"R1", 1}, {"R2", 1}}));
    EXPECT_EQ(b.listener->discovered, (std::map<std::string, int>{{"R1", 1}}));
    a.central->stopScan();
    EXPECT_TRUE(g.central->isScanning());  // b still scans
    a.central->scanForPeripherals({}, {});
    g.t.advance(1s);
    // Only a began a new scan, so its count for R1 goes from 1 to 2 while b's stays at 1.
    EXPECT_EQ(a.listener->discovered["R1"], 2);
    EXPECT_EQ(b.listener->discovered["R1"], 1);
    a.central->stopScan();
    b.central->stopScan();
    EXPECT_FALSE(g.central->isScanning());
}

TEST(BleCentralHub, APeripheralHeldByTwoClientsStaysUntilTheLastLetsGo) {
    HubRig g;
    VirtualRecorder& r = g.add("R1");
    auto a = g.client(), b = g.client();
    a.central->connectPeripheral(r.peripheral(), {});
    b.central->connectPeripheral(r.peripheral(), {});
    g.t.advance(1s);
    EXPECT_EQ(a.listener->connected, 1);
    EXPECT_EQ(b.listener->connected, 1);
    // Two requests, each answered to its client, share one link on the recorder.
    EXPECT_EQ(r.connections(), 1);
    // Discovery answers go to the client that asked.
    a.central->discoverServices(r.peripheral());
    g.t.advance(100ms);
    EXPECT_EQ(a.listener->services, 1);
    EXPECT_EQ(b.listener->services, 0);
    HubRig::subscribe(a, r);
    HubRig::subscribe(b, r);
    g.t.advance(2s);
    EXPECT_GT(a.listener->values, 20);
    // Both subscribed before the loop moved on, so each notification must have reached both.
    EXPECT_EQ(a.listener->values, b.listener->values);

    // a lets go: only a hears of it, and b's stream goes on.
    a.central->cancelPeripheralConnection(r.peripheral());
    g.t.advance(2s);
    EXPECT_EQ(a.listener->disconnected, 1);
    EXPECT_EQ(b.listener->disconnected, 0);
    EXPECT_TRUE(r.connected());
    // The counts were equal when a let go and a's then stood still, so the difference is what b
    // received afterwards.
    EXPECT_GT(b.listener->values, a.listener->values + 20);

    // A client that goes away ends the link it alone holds; a drop reaches every holder.
    a.central->connectPeripheral(r.peripheral(), {});
    // The link is still up through b, so a's request is answered without the recorder connecting
    // again.
    g.t.advance(100ms);
    EXPECT_EQ(a.listener->connected, 2);
    r.dropLink(1s);
    g.t.advance(100ms);
    // Two for a, its own cancellation and this drop; b sees the drop as its first.
    EXPECT_EQ(a.listener->disconnected, 2);
    EXPECT_EQ(b.listener->disconnected, 1);
    b.central->connectPeripheral(r.peripheral(), {});
    // Longer than the 1 s passed to dropLink(), so b's request can be met once the recorder is
    // back.
    g.t.advance(2s);
    EXPECT_EQ(b.listener->connected, 2);
    // The hub keeps clients by weak pointer, so this ends b's client. Since a did not ask again
    // after the drop, b was the last holder and the link must end with it.
    b.central.reset();
    g.t.advance(100ms);
    EXPECT_FALSE(r.connected());
}

}  // namespace
}  // namespace zq
