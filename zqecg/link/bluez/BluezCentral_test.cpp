// The BlueZ backend against python3-dbusmock's BlueZ template on a private bus: the Bluetooth
// manager on top, as the facade uses it, on the manual run loop (virtual time for the link's
// time-outs, real time for the bus).
#include "zqecg/link/bluez/BluezCentral.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/BluezMock.h"
#include "tests/support/TestSupport.h"
#include "zqecg/link/ZqBLEManager.h"
#include "zqecg/platform/TestPlatform.h"
#include "zqecg/sim/SessionSimulator.h"
#include "zqecg/storage/ZqFileManager.h"

namespace zq::bluez {
namespace {

using namespace std::chrono_literals;

// The mock commands take these strings as device addresses, and the central hands the same string
// back as the peripheral's identifier, so the tests compare the two directly.
constexpr const char* kRecorder = "C0:5A:51:00:11:01";
constexpr const char* kOtherModel = "C0:5A:51:00:11:02";
constexpr const char* kOtherName = "C0:5A:51:00:11:03";
constexpr const char* kNoManufacturerData = "C0:5A:51:00:11:04";
constexpr const char* kOtherService = "C0:5A:51:00:11:05";
constexpr const char* kServiceUuid = "00000010-7a51-4b28-9e3c-5d1f6a2b8c47";

// Only model and serial vary; the other arguments are fixed, and 21, 6 and 15 come back as the
// first digits of the device number. Model 1101 with serial 4711 gives "2106151101004711": 21, 06,
// 15, then 1101, then the serial padded to six digits.
std::string manufacturerHex(std::int32_t model, std::int32_t serial) {
    return test::BluezMockBus::hex(recorderManufacturerData(0x1234, model, serial, 21, 6, 15));
}

// Ten minutes of standing, far more than the 20 seconds the tests stream from it, so
// nextNotification does not run dry inside stream().
sim::SessionOptions standing() {
    sim::SessionOptions o;
    o.motion.segments = sim::parseScenario("stand:600");
    return o;
}

class BluezCentralTest : public ::testing::Test {
protected:
    void SetUp() override {
        mock = std::make_unique<test::BluezMockBus>(scratch.path());
        if (!mock->skipReason().empty()) GTEST_SKIP() << "no BlueZ mock here: " << mock->skipReason();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mock->address().c_str(), 1);
        // The adapter has to exist before start() builds the central, whose first reading of the
        // tree would otherwise find none. The bus address is set in the environment for the same
        // reason: the options made in start() leave busAddress empty.
        mock->command("adapter");
    }
    void TearDown() override {
        // Users go before what they use: the manager, then the central, then the bus. Stopping the
        // mock first would show a live central a lost bus. After a skip the first two are still
        // null, which reset() accepts.
        manager.reset();
        central.reset();
        mock.reset();
    }

    void addRecorder(const char* address = kRecorder, int rssi = -55) {
        // The fields are address, name, manufacturer data, service and RSSI; other tests pass "-"
        // for a field the device lacks. The "gatt" command that follows is needed for connecting
        // tests, since without a GATT tree there is nothing to subscribe to.
        mock->command(std::string("device ") + address + " Vantrel " + manufacturerHex(1101, 4711) + " " +
                      kServiceUuid + " " + std::to_string(rssi));
        mock->command(std::string("gatt ") + address);
    }

    // The central and the manager on it (the central reads BlueZ's tree first).
    void start() {
        BluezCentralOptions o;
        // Shorter than the default 500 ms, so a device without manufacturer data is offered
        // sooner.
        o.advertisementSettle = 200ms;
        central = std::make_shared<BluezCentral>(t.runLoop, o);
        manager = ZqBLEManager::create({.central = central, .runLoop = t.runLoop, .userDefaults = t.userDefaults,
                                        .fileManager = files, .profileSource = {}});
        delegate->receiveData = [this](std::span<const std::uint8_t>) { ++notifications; };
        delegate->fetchCalResult = [this](const ZQResult& r) { results.push_back(r); };
        manager->setDelegate(delegate);
        // 5 is the manager's number for a usable adapter; the power-off test waits for 4. A failed
        // ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(pumpUntil([&] { return manager->peripheralState() == 5; })) << manager->peripheralState();
    }

    void scan() {
        manager->scanForPeripherals([this](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>& e) {
            // Both lists grow across scans, so a test that scans twice clears them before counting
            // again.
            if (m) found.push_back(*m);
            if (e) errors.push_back(*e);
        });
    }

    BlePeripheralPtr findRecorder() {
        scan();
        // EXPECT rather than ASSERT, because the function returns a value; after a time-out the
        // search below finds nothing and the caller gets nullptr.
        EXPECT_TRUE(pumpUntil([&] {
            return std::any_of(found.begin(), found.end(), [](const auto& m) { return m.peripheral->identifier() == kRecorder; });
        }));
        for (const auto& m : found)
            if (m.peripheral->identifier() == kRecorder) return m.peripheral;
        return nullptr;
    }

    void connect(const BlePeripheralPtr& p) {
        // The manager keeps these callbacks for later reconnections too, so they count: after a
        // link loss success goes to 2 without another call of connect().
        manager->connectPeripheral(p, [this] { ++success; }, [this] { ++disconnected; }, [this] { ++fail; });
    }

    // Connected and subscribed: the mock's data characteristic notifies.
    void connectAndSubscribe(const BlePeripheralPtr& p) {
        connect(p);
        // Exactly 1, so this helper suits only the first connection of a test. After a
        // reconnection the tests wait for their own count and call waitNotifying() themselves.
        ASSERT_TRUE(pumpUntil([&] { return success == 1; }));
        waitNotifying();
    }

    void waitNotifying() {
        for (int i = 0; i < 500; ++i) {
            // Discovery and subscription advance on this loop, so one long blocking wait in the
            // mock would hold up the very thing it waits for. Hence many short waits, each
            // throwing while there is no subscription yet. Virtual time stands still here, so no
            // virtual time-out can expire meanwhile.
            t.runUntilIdle();
            try {
                mock->command(std::string("wait-notifying ") + kRecorder + " 0.01");
                return;
            } catch (const std::runtime_error&) {
            }
        }
        FAIL() << "the data characteristic was never subscribed";
    }

    // Streams `seconds` of the session's notifications through the mock and waits until the
    // manager has taken them all.
    void stream(sim::SessionSimulator& session, double seconds) {
        const long long before = notifications;
        long long sent = 0;
        // One frame covers 0.06 s and a fraction is cut off: 10 s gives 166 frames, 5 s gives 83.
        const auto frames = static_cast<long long>(seconds / 0.06);
        for (long long f = 0; f < frames;) {
            std::string line = std::string("stream ") + kRecorder;
            for (int i = 0; i < 100 && f < frames; ++i) {
                const auto n = session.nextNotification();
                ASSERT_FALSE(n.empty()) << "the session ended";
                // Only 64-byte notifications count as frames. Others are sent and counted in
                // `sent`, but do not bring the end nearer, so a batch of 100 notifications may
                // hold fewer than 100 frames.
                f += n.size() == 64;
                streamed.push_back(n);
                line += " " + test::BluezMockBus::hex(n);
                ++sent;
            }
            // The mock answers with the number of notifications it sent. The line has one space
            // before the address and one before each payload: two payloads make three spaces, less
            // one is two.
            ASSERT_EQ(std::to_string(std::count(line.begin(), line.end(), ' ') - 1), mock->command(line));
            t.runUntilIdle();
        }
        // Equality catches duplicates as well as losses. The difference from `before` is needed
        // because the counter runs on over several streams and connections.
        ASSERT_TRUE(pumpUntil([&] { return notifications - before == sent; }))
            << "delivered " << notifications - before << " of " << sent;
    }

    long long calls(const char* address, const char* method) {
        const std::string answer = mock->command(std::string("calls ") + address + " " + method);
        // The count is the first word of the answer and the recorded arguments may follow; without
        // a space find() gives npos and the whole answer is taken.
        return std::stoll(answer.substr(0, answer.find(' ')));
    }

    // Runs the loop (moving virtual time 5 ms for each real millisecond or so) until pred holds.
    template <typename Pred>
    bool pumpUntil(Pred pred, std::chrono::milliseconds realLimit = 10s) {
        const auto end = std::chrono::steady_clock::now() + realLimit;
        while (std::chrono::steady_clock::now() < end) {
            // The loop runs before the check, so callbacks already posted are counted, and a
            // condition that holds then costs no virtual time. The limit is real time: 10 s allow
            // at most about 50 s of virtual time.
            t.runUntilIdle();
            if (pred()) return true;
            t.advance(5ms);
            std::this_thread::sleep_for(1ms);
        }
        // One last round for what the bus posted during the final sleep.
        t.runUntilIdle();
        return pred();
    }
    // Lets virtual time pass (and the bus answer meanwhile).
    void pass(std::chrono::milliseconds virtualTime) {
        // Unlike pumpUntil this spends the full time, which is what a test needs to show that
        // nothing happens. The small steps with a real pause let bus replies arrive between
        // timers; 10 s make 500 steps.
        for (auto left = virtualTime; left > 0ms; left -= 20ms) {
            t.advance(20ms);
            std::this_thread::sleep_for(200us);
        }
        t.runUntilIdle();
    }

    test::ScratchDir scratch;
    std::unique_ptr<test::BluezMockBus> mock;
    TestPlatform t = TestPlatform::make();
    // Built from members of `t`, so it must stay declared after it.
    std::shared_ptr<ZqFileManager> files = std::make_shared<ZqFileManager>(t.directories, t.clock);
    std::shared_ptr<BluezCentral> central;
    std::shared_ptr<ZqBLEManager> manager;
    std::shared_ptr<ZqBleManagerDelegate> delegate = std::make_shared<ZqBleManagerDelegate>();
    std::vector<ZqEcgDeviceModel> found;
    std::vector<ZqBleError> errors;
    int success = 0, fail = 0, disconnected = 0;
    long long notifications = 0;
    std::vector<ZQResult> results;
    std::vector<std::vector<std::uint8_t>> streamed;  // everything the mock sent
};

TEST_F(BluezCentralTest, ScanOffersTheDesignatedRecorderAndFiltersTheRest) {
    // Two devices BlueZ has heard before the scan, the others while it runs.
    mock->command(std::string("device ") + kOtherModel + " Vantrel " + manufacturerHex(1102, 815) + " " + kServiceUuid);
    mock->command(std::string("device ") + kOtherService + " Vantrel " + manufacturerHex(1101, 5) + " -");
    // Started only now, so the two devices above come from the first reading of the tree, while
    // those added after scan() arrive as changes.
    start();
    EXPECT_EQ(central->adapterPath(), "/org/bluez/hci0");
    scan();
    addRecorder(kRecorder, -48);
    mock->command(std::string("device ") + kOtherName + " HR-Band " + manufacturerHex(1101, 9) + " " + kServiceUuid);
    mock->command(std::string("device ") + kNoManufacturerData + " Vantrel - " + kServiceUuid);
    // Of the five devices two are offered, one gives an error and two stay silent.
    ASSERT_TRUE(pumpUntil([&] { return found.size() == 2 && errors.size() == 1; })) << found.size() << " " << errors.size();
    pass(2s);  // nothing more comes: each device once, the rest filtered

    EXPECT_EQ(found.size(), 2u);
    // The order is fixed by the wait: the recorder has its manufacturer data at once, the other
    // device is held back for the 200 ms of advertisementSettle.
    EXPECT_EQ(found[0].peripheral->identifier(), kRecorder);
    EXPECT_EQ(found[0].peripheral->name(), "Vantrel");
    EXPECT_EQ(found[0].currentDeviceNo, "2106151101004711");
    EXPECT_EQ(found[0].hardwareVersion, "1101");
    // Without manufacturer data: offered unchecked, after the wait for a scan response.
    EXPECT_EQ(found[1].peripheral->identifier(), kNoManufacturerData);
    EXPECT_EQ(found[1].currentDeviceNo, "");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 2);
    EXPECT_EQ(errors[0].msg, ZqBLEManager::kNotDesignatedMsg);

    // BlueZ was asked for LE devices of the recorder service.
    const std::string filter = mock->command("calls adapter SetDiscoveryFilter");
    EXPECT_NE(filter.find("'le'"), std::string::npos) << filter;
    EXPECT_NE(filter.find(kServiceUuid), std::string::npos) << filter;
    EXPECT_GE(calls("adapter", "StartDiscovery"), 1);
    EXPECT_TRUE(central->isScanning());

    // A new scan reports the recorder again; stopping ends discovery.
    found.clear();
    errors.clear();
    scan();
    ASSERT_TRUE(pumpUntil([&] { return found.size() == 2 && errors.size() == 1; }));
    manager->stopScan();
    // Gives the StopDiscovery call time to reach the mock before it is counted.
    pass(200ms);
    EXPECT_FALSE(central->isScanning());
    EXPECT_GE(calls("adapter", "StopDiscovery"), 1);
}

TEST_F(BluezCentralTest, AMinuteOfStreamingReachesTheResults) {
    addRecorder();
    start();
    const BlePeripheralPtr p = findRecorder();
    ASSERT_TRUE(p);
    connectAndSubscribe(p);
    EXPECT_EQ(p->state(), BlePeripheralState::Connected);
    EXPECT_FALSE(central->isScanning());  // connecting stops the scan

    sim::SessionOptions o;
    // The segments add up to the 60 s streamed below.
    o.motion.segments = sim::parseScenario("stand:20,walk:40@110");
    sim::SessionSimulator session(o);
    stream(session, 60);

    // The same results as the notifications give straight into a pipeline of its own.
    ZqBleProcessor reference(std::make_shared<ZqBleQueues>());
    reference.setUserDefaults(t.userDefaults);
    std::vector<ZQResult> expected;
    auto sink = std::make_shared<ZqBleDelegate>();
    sink->fetchCalResult = [&](const ZQResult& r) { expected.push_back(r); };
    reference.setDelegate(sink);
    // The very bytes the mock sent, so any difference in the results comes from the way through
    // the bus and the manager.
    for (const auto& n : streamed) reference.processBleData(n);
    // 60 s / 0.32 s is 187 whole blocks; 170 leaves room for those held back.
    ASSERT_GE(expected.size(), 170u);  // 0.32-s blocks of a minute, less the frames held back
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_EQ(results[i].heartRate, expected[i].heartRate) << i;
        ASSERT_EQ(results[i].totalStep, expected[i].totalStep) << i;
        ASSERT_EQ(results[i].rrInterval, expected[i].rrInterval) << i;
    }
    const ZQResult& last = results.back();
    const double truth = session.truth().heartRate.back();
    EXPECT_NEAR(last.heartRate, truth, 8) << "truth " << truth;
    EXPECT_GT(last.totalStep, 40);
    EXPECT_GT(last.battery, 0);
    // A second Connect would mean the link broke and was restored unnoticed during the stream.
    EXPECT_EQ(calls(kRecorder, "Connect"), 1);
}

TEST_F(BluezCentralTest, LinkLossIsReconnectedAndTheStreamGoesOn) {
    addRecorder();
    start();
    const BlePeripheralPtr p = findRecorder();
    connectAndSubscribe(p);
    sim::SessionSimulator session(standing());
    stream(session, 10);
    const std::size_t before = results.size();

    mock->command(std::string("drop ") + kRecorder);
    ASSERT_TRUE(pumpUntil([&] { return disconnected == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return success == 2; }));  // the manager reconnects by itself
    // A subscription ends with its connection; streaming before the new one is in place would lose
    // notifications and fail the count in stream().
    waitNotifying();
    stream(session, 10);
    // 166 frames are 9.96 s, or 31 blocks of 0.32 s.
    EXPECT_GE(results.size(), before + 30);
    EXPECT_EQ(calls(kRecorder, "Connect"), 2);
    EXPECT_EQ(fail, 0);
}

TEST_F(BluezCentralTest, RecorderAwayPastTheReconnectionLimitIsGivenUp) {
    addRecorder();
    start();
    const BlePeripheralPtr p = findRecorder();
    connectAndSubscribe(p);
    // Set before the drop, so that even the first reconnection attempt finds the recorder out of
    // reach.
    mock->command(std::string("away ") + kRecorder + " on");
    mock->command(std::string("drop ") + kRecorder);
    ASSERT_TRUE(pumpUntil([&] { return disconnected == 1; }));
    // Attempts time out and are made again while the request is pending ...
    pass(10s);
    const long long attempts = calls(kRecorder, "Connect");
    // The count includes the first, successful connection, so this asks for at least three further
    // attempts in 10 s, with a retry delay of 1 s.
    EXPECT_GE(attempts, 4);
    EXPECT_EQ(fail, 0);  // a time-out is no refusal
    // ... until the 30-s limit withdraws the request.
    pass(25s);
    EXPECT_EQ(manager->currentPeripheral(), nullptr);
    const long long atLimit = calls(kRecorder, "Connect");
    mock->command(std::string("away ") + kRecorder + " off");
    // Five retry delays with the recorder back in reach: a request still pending would connect
    // now.
    pass(5s);
    EXPECT_EQ(calls(kRecorder, "Connect"), atLimit);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(disconnected, 1);
}

TEST_F(BluezCentralTest, AdapterPowerOffEndsTheSessionAndPowerOnResumesIt) {
    addRecorder();
    start();
    const BlePeripheralPtr p = findRecorder();
    connectAndSubscribe(p);
    sim::SessionSimulator session(standing());
    stream(session, 5);

    mock->command("power off");
    ASSERT_TRUE(pumpUntil([&] { return disconnected == 1 && manager->peripheralState() == 4; }));
    EXPECT_EQ(central->state(), BleManagerState::PoweredOff);
    pass(3s);  // the pending reconnection waits for the adapter
    EXPECT_EQ(success, 1);
    EXPECT_EQ(disconnected, 1);  // one report, although BlueZ also said Connected = false

    mock->command("power on");
    ASSERT_TRUE(pumpUntil([&] { return success == 2; }));
    waitNotifying();
    const std::size_t before = results.size();
    stream(session, 5);
    EXPECT_GT(results.size(), before);
}

TEST_F(BluezCentralTest, UserDisconnectIsReportedOnceAndNotReconnected) {
    addRecorder();
    start();
    const BlePeripheralPtr p = findRecorder();
    connectAndSubscribe(p);
    manager->cancelPeripheral();
    ASSERT_TRUE(pumpUntil([&] { return disconnected == 1; }));
    // Long enough for a reconnection to show itself, had one been requested.
    pass(5s);
    EXPECT_EQ(disconnected, 1);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(calls(kRecorder, "Disconnect"), 1);
    EXPECT_EQ(calls(kRecorder, "Connect"), 1);
    EXPECT_EQ(p->state(), BlePeripheralState::Disconnected);
}

TEST_F(BluezCentralTest, RefusedConnectionFailsAndTheNextAttemptSucceeds) {
    addRecorder();
    start();
    const BlePeripheralPtr p = findRecorder();
    mock->command(std::string("refuse ") + kRecorder + " on");
    connect(p);
    // At least one, since the manager tries again by itself and may be refused more than once
    // before the mock relents. The later success also comes without a second connect().
    ASSERT_TRUE(pumpUntil([&] { return fail >= 1; }));
    mock->command(std::string("refuse ") + kRecorder + " off");
    ASSERT_TRUE(pumpUntil([&] { return success == 1; }));
    waitNotifying();
}

TEST_F(BluezCentralTest, NothingArrivesAfterTheCentralIsGone) {
    addRecorder();
    start();
    const BlePeripheralPtr p = findRecorder();
    connectAndSubscribe(p);
    // A receiver that outlives the central.
    struct Counter : BleCentralDelegate {
        int calls = 0;
        void centralManagerDidUpdateState(BleCentral&) override { ++calls; }
        void didUpdateValue(const BlePeripheralPtr&, const BleCharacteristic&, std::span<const std::uint8_t>,
                            const std::optional<BleError>&) override {
            ++calls;
        }
    };
    // Held by the test because the central keeps its delegate weakly; if it expired, a count of
    // zero would prove nothing.
    auto counter = std::make_shared<Counter>();
    central->setDelegate(counter);
    sim::SessionSimulator session(standing());
    std::string line = std::string("stream ") + kRecorder;
    for (int i = 0; i < 300; ++i) line += " " + test::BluezMockBus::hex(session.nextNotification());
    mock->command(line);  // under way to the central, and partly posted to the loop already
    // Real time only: the bus thread can post, but the loop does not run, so the posted work is
    // still queued when the central is destroyed.
    std::this_thread::sleep_for(20ms);
    manager.reset();
    central.reset();
    // Runs that leftover work, which must now notice that its central is gone and do nothing.
    t.runUntilIdle();
    EXPECT_EQ(counter->calls, 0);
}

}  // namespace
}  // namespace zq::bluez
