/*
 * Drives the manager against simulated recorders on a run loop whose time moves only when a test
 * advances it, so limits of 10 s and 30 s are checked exactly and without waiting. The rig owns
 * the manager and central and collects callbacks as counters and lists, which the tests compare
 * after each step. Connection outcomes and advertisement checks are tables of cases;
 * notifications, battery levels and stalls have tests of their own. The order of advance() calls
 * matters throughout, because each one places a check just before or after a deadline.
 */
#include "zqecg/link/ZqBLEManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/LinkTestRig.h"
#include "zqecg/platform/LogCapture.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using linksim::ConnectAnswer;
using linksim::ManufacturerDataKind;
using linksim::VirtualRecorder;
using linksim::VirtualRecorderOptions;
using test::LinkRig;

// --- the connection state table, in virtual time ---

struct Expect {
    // Totals of the three callbacks over the whole case, compared exactly, so a repeated report
    // fails as surely as a lacking one.
    int success, fail, disconnected;
    bool current;        // a current peripheral
    bool userFlag;       // isUserDisconnect
    bool connected;      // the recorder is connected
    bool pending;        // a connection request of the recorder waits
};

// The run function may hold checks of its own for moments on the way; the expected values describe
// the state after it returns.
struct StateCase {
    const char* name;
    std::function<void(LinkRig&, VirtualRecorder&)> run;
    Expect expect;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class ConnectionStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(ConnectionStates, FollowTheTable) {
    LinkRig rig;
    VirtualRecorder& r = rig.add();
    GetParam().run(rig, r);
    const Expect& e = GetParam().expect;
    EXPECT_EQ(rig.success, e.success);
    EXPECT_EQ(rig.fail, e.fail);
    EXPECT_EQ(rig.disconnected, e.disconnected);
    EXPECT_EQ(static_cast<bool>(rig.manager->currentPeripheral()), e.current);
    EXPECT_EQ(rig.manager->isUserDisconnect(), e.userFlag);
    EXPECT_EQ(r.connected(), e.connected);
    // A waiting request is seen only in the peripheral's state, as the manager keeps no flag for
    // it.
    EXPECT_EQ(r.peripheral()->state() == BlePeripheralState::Connecting, e.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Link, ConnectionStates,
    ::testing::Values(
        // Connected in time: the 10-s time-out is withdrawn, so no failure follows.
        StateCase{"ConnectingThenConnected",
                  [](LinkRig& g, VirtualRecorder& r) {
                      g.connect(r);
                      // Twenty seconds go well past the 10 s time-out, so one not withdrawn would
                      // show as a failure.
                      g.advance(20);
                  },
                  {1, 0, 0, true, false, true, false}},
        // A platform failure reports at once and starts a reconnection; the 10-s time-out still
        // reports; the reconnection's 30-s limit then gives up like an application disconnect.
        StateCase{"ConnectingThenFailed",
                  [](LinkRig& g, VirtualRecorder& r) {
                      r.setConnectAnswer(ConnectAnswer::Refuse);
                      g.connect(r);
                      // Long enough for the refusal and short of any time-out, so the one failure
                      // counted here is the refusal itself.
                      g.advance(0.3);
                      EXPECT_EQ(g.fail, 1);
                      r.setConnectAnswer(ConnectAnswer::Ignore);  // the reconnection hangs
                      // Now at 10.3 s, just past the first attempt's time-out, which a failed
                      // attempt does not withdraw.
                      g.advance(10);
                      EXPECT_EQ(g.fail, 2);  // the time-out of the first attempt
                      EXPECT_TRUE(g.manager->currentPeripheral());
                      // Now at 35.3 s. The reconnection began within the first 0.3 s, so its 30 s
                      // limit has passed by 30.3 s at the latest; giving up leaves the user flag
                      // set and no current peripheral.
                      g.advance(25);
                  },
                  {0, 2, 0, false, true, false, false}},
        // No answer: the time-out reports after 10 s, the request stays, and a success can follow.
        StateCase{"ConnectingTimesOutThenSucceeds",
                  [](LinkRig& g, VirtualRecorder& r) {
                      r.dropLink(15s);  // away: the request waits
                      g.connect(r);
                      // The checks at 9.9 s and 10.1 s enclose the time-out. The last step ends at
                      // 16.1 s, after the recorder returns at 15 s, and the request still waiting
                      // then succeeds.
                      g.advance(9.9);
                      EXPECT_EQ(g.fail, 0);
                      g.advance(0.2);
                      EXPECT_EQ(g.fail, 1);
                      g.advance(6);
                  },
                  {1, 1, 0, true, false, true, false}},
        // An unexpected loss: disconnect callback, reconnection, connected again.
        StateCase{"LostThenReconnected",
                  [](LinkRig& g, VirtualRecorder& r) {
                      g.connect(r);
                      g.advance(2);
                      // Lost at 2 s and back at 7 s; the case ends at 8 s. The expected two
                      // successes are the first connection and the reconnection, both through the
                      // same stored callback.
                      r.dropLink(5s);
                      g.advance(1);
                      EXPECT_EQ(g.disconnected, 1);
                      EXPECT_TRUE(r.peripheral()->state() == BlePeripheralState::Connecting);
                      g.advance(5);
                  },
                  {2, 0, 1, true, false, true, false}},
        // Lost and not back within 30 s: the manager cancels the request and forgets the peripheral.
        StateCase{"LostThenReconnectionGivesUp",
                  [](LinkRig& g, VirtualRecorder& r) {
                      g.connect(r);
                      g.advance(2);
                      r.dropLink(60s);
                      // The checks at 29.5 s and 30.5 s after the loss enclose the reconnection
                      // limit. The request ends without having connected, so no disconnect report
                      // clears the flag and it is expected to be still set.
                      g.advance(29.5);
                      EXPECT_TRUE(g.manager->currentPeripheral());
                      g.advance(1);
                  },
                  {1, 0, 1, false, true, false, false}},
        // The application's disconnect: one disconnect callback, no reconnection, flag cleared.
        StateCase{"UserDisconnect",
                  [](LinkRig& g, VirtualRecorder& r) {
                      g.connect(r);
                      g.advance(2);
                      g.manager->cancelPeripheral();
                      // The flag is up because the disconnect report has not run yet. That report
                      // clears it and stores the peripheral again, hence the expected current
                      // peripheral without a connection.
                      EXPECT_TRUE(g.manager->isUserDisconnect());
                      EXPECT_FALSE(g.manager->currentPeripheral());
                      // Forty seconds outlast both the 10 s and the 30 s limit, so a hidden
                      // reconnection would show in the connection count.
                      g.advance(40);
                      EXPECT_EQ(r.connections(), 1);
                  },
                  {1, 0, 1, true, false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZqBLEManager, ConnectionAfterTheReconnectionGaveUpReconnectsItsNextLoss) {
    LinkRig rig;
    VirtualRecorder& r = rig.add();
    rig.connect(r);
    rig.advance(2);
    r.dropLink(40s);
    // The limit runs out 30 s after the loss, 10 s before the recorder returns, so its return
    // finds no request and the test has to connect by hand.
    rig.advance(45);  // given up
    ASSERT_TRUE(rig.manager->isUserDisconnect());
    rig.connect(r);
    rig.advance(1);
    EXPECT_EQ(rig.success, 2);
    // The connection itself must spend the flag; left set, it would keep the next loss from being
    // reconnected.
    EXPECT_FALSE(rig.manager->isUserDisconnect());
    r.dropLink(2s);
    rig.advance(3);
    EXPECT_EQ(rig.success, 3);  // reconnected by itself
}

TEST(ZqBLEManager, AdapterOffEndsTheLinkAndOnBringsItBack) {
    LinkRig rig;
    VirtualRecorder& r = rig.add();
    rig.connect(r);
    rig.advance(3);
    rig.central->powerOff();
    rig.advance(1);
    EXPECT_EQ(rig.manager->peripheralState(), 4);
    EXPECT_EQ(rig.disconnected, 1);
    EXPECT_FALSE(r.connected());
    // With the second before it this makes 11 s, inside the 30 s limit. A wait beyond that limit
    // would end in a cancelled request and no second success.
    rig.advance(10);  // the reconnection request waits for the adapter
    rig.central->powerOn();
    rig.advance(1);
    EXPECT_EQ(rig.manager->peripheralState(), 5);
    EXPECT_EQ(rig.success, 2);
    EXPECT_TRUE(r.connected());
}

TEST(ZqBLEManager, WithoutBluetoothTheScanReportsCodeOne) {
    TestPlatform t = TestPlatform::make();  // its central is an UnavailableBleCentral
    auto files = std::make_shared<ZqFileManager>(t.directories, t.clock);
    auto m = ZqBLEManager::create({.central = t.bleCentral, .runLoop = t.runLoop, .userDefaults = t.userDefaults,
                                   .fileManager = files, .profileSource = {}});
    // The state report arrives through the run loop. Without this step the state would still be 0,
    // and a scan in state 0 reports nothing.
    t.runUntilIdle();
    EXPECT_EQ(m->peripheralState(), 2);
    std::vector<int> codes;
    // The error comes back inside the call, so the list is compared without running the loop
    // again. A callback without an error would add 0 and fail the comparison.
    m->scanForPeripherals([&](const auto&, const std::optional<ZqBleError>& e) { codes.push_back(e ? e->code : 0); });
    EXPECT_EQ(codes, std::vector<int>{1});
}

// --- scanning and discovery ---

TEST(ZqBLEManager, ScanBeforeTheFirstStateReportStartsWithPoweredOn) {
    LinkRig rig(/*reportState=*/false);
    rig.add();
    // In state 0 the scan is silent: the callback is stored, no error is given, and the first
    // powered-on report starts the search.
    rig.scan();
    EXPECT_TRUE(rig.errors.empty());
    rig.advance(1);
    EXPECT_EQ(rig.manager->peripheralState(), 5);
    ASSERT_EQ(rig.found.size(), 1u);
    EXPECT_TRUE(rig.errors.empty());
}

TEST(ZqBLEManager, ScanWhileBluetoothIsOffGivesCodeOne) {
    LinkRig rig;
    rig.central->powerOff();
    // A short step so that the state report reaches the manager before the scan looks at it.
    rig.advance(0.1);
    rig.scan();
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_EQ(rig.errors[0].code, 1);
    EXPECT_EQ(rig.errors[0].domain, "NSCocoaErrorDomain");
    EXPECT_EQ(rig.errors[0].msg, "手机蓝牙非开启状态");
    rig.central->powerOn();  // scans by itself
    // The recorder appears only after the error, and the test does not scan again: it is found
    // through the callback kept from the failed search.
    rig.add();
    rig.advance(1);
    EXPECT_EQ(rig.found.size(), 1u);
}

struct DiscoveryCase {
    const char* name;
    VirtualRecorderOptions recorder;
    // Refused means the search callback gets an error; Ignored means it is not called at all, as
    // for a foreign name.
    enum { Offered, Refused, Ignored } outcome;
    const char* deviceNo;  // when offered
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

// Builds the options for one table row; the defaults are a valid year and serial with complete
// manufacturer data, so a row names only what it varies.
VirtualRecorderOptions rec(std::string name, int model, int year = 21, int serial = 1,
                           ManufacturerDataKind kind = ManufacturerDataKind::Full) {
    VirtualRecorderOptions o;
    o.name = std::move(name);
    o.modelCode = model;
    o.year = year;
    o.serial = serial;
    o.manufacturerData = kind;
    return o;
}

TEST_P(Discovery, OffersOnlyTheDesignatedModelOfTheMakersName) {
    LinkRig rig;
    rig.add(GetParam().recorder);
    // Installed before the scan so that the messages logged during discovery are caught.
    LogCapture logs;
    rig.scan();
    rig.advance(1);
    switch (GetParam().outcome) {
        case DiscoveryCase::Offered:
            ASSERT_EQ(rig.found.size(), 1u);
            EXPECT_TRUE(rig.errors.empty());
            EXPECT_EQ(rig.found[0].currentDeviceNo, GetParam().deviceNo);
            EXPECT_EQ(rig.found[0].peripheral, rig.central->recorders()[0]->peripheral());
            // Applies to the rows without readable manufacturer data: such a recorder is offered,
            // but the log must say that its model was not checked.
            if (!rig.found[0].modelCode) { EXPECT_TRUE(logs.contains("no usable manufacturer data")); }
            break;
        case DiscoveryCase::Refused:
            EXPECT_TRUE(rig.found.empty());
            ASSERT_EQ(rig.errors.size(), 1u);
            EXPECT_EQ(rig.errors[0].code, 2);
            EXPECT_EQ(rig.errors[0].msg, "非指定设备");
            // Beside the kit's own text: which device, the model its data holds, and why.
            EXPECT_EQ(rig.errors[0].identifier, rig.central->recorders()[0]->peripheral()->identifier());
            // The fixed number works because each refused row of the table uses model 1102.
            EXPECT_EQ(rig.errors[0].modelCode, 1102);
            EXPECT_EQ(describe(rig.errors[0]), "非指定设备 (code 2): " + rig.errors[0].identifier +
                                                   ", model 1102, not the recorder model this kit is set to (1101)");
            EXPECT_TRUE(logs.contains("非sdk设备"));
            break;
        case DiscoveryCase::Ignored:
            EXPECT_TRUE(rig.found.empty());
            EXPECT_TRUE(rig.errors.empty());
            break;
    }
}

// The expected numbers are year, 0615, model and serial in one text: year 21, model 1101 and
// serial 1 give the 16 characters 2106151101000001, year 5 gives 15, and serial -131072 gives 17.
// The last two rows carry model 1102 and are still offered, because a code that cannot be read
// cannot refuse.
INSTANTIATE_TEST_SUITE_P(
    Link, Discovery,
    ::testing::Values(
        DiscoveryCase{"Designated16", rec("Vantrel", 1101), DiscoveryCase::Offered, "2106151101000001"},
        DiscoveryCase{"OtherModel16", rec("Vantrel", 1102), DiscoveryCase::Refused, ""},
        DiscoveryCase{"ForeignName", rec("Vantrel2", 1101), DiscoveryCase::Ignored, ""},
        DiscoveryCase{"LowerCaseName", rec("vantrel", 1101), DiscoveryCase::Ignored, ""},
        DiscoveryCase{"Designated15", rec("Vantrel", 1101, 5), DiscoveryCase::Offered, "506151101000001"},
        // The parsed model decides whatever the device number's length.
        DiscoveryCase{"OtherModelYearBelowTen", rec("Vantrel", 1102, 5), DiscoveryCase::Refused, ""},
        DiscoveryCase{"OtherModelNegativeSerial", rec("Vantrel", 1102, 21, -131072), DiscoveryCase::Refused, ""},
        DiscoveryCase{"DesignatedNegativeSerial", rec("Vantrel", 1101, 21, -131072), DiscoveryCase::Offered,
                      "2106151101-131072"},
        DiscoveryCase{"NoManufacturerData", rec("Vantrel", 1102, 21, 1, ManufacturerDataKind::Missing),
                      DiscoveryCase::Offered, ""},
        DiscoveryCase{"ShortManufacturerData", rec("Vantrel", 1102, 21, 1, ManufacturerDataKind::Short),
                      DiscoveryCase::Offered, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- notifications ---

TEST(ZqBLEManager, NotificationsReachTheDelegateAndThePipeline) {
    LinkRig rig;
    VirtualRecorder& r = rig.add();
    rig.connect(r);
    rig.advance(12);
    EXPECT_GT(r.framesSent(), 150);
    // Equality shows that each notification sent reached the delegate exactly once.
    EXPECT_EQ(rig.notifications, r.notificationsSent());
    ASSERT_FALSE(rig.results.empty());
    EXPECT_EQ(rig.results.back().battery, 100);
}

TEST(ZqBLEManager, WithoutReceiveDataNotificationsAreDropped) {
    LinkRig rig;
    // Removed before connecting, so that not even the first notification finds a receiver.
    rig.delegate->receiveData = nullptr;
    VirtualRecorder& r = rig.add();
    rig.connect(r);
    rig.advance(12);
    EXPECT_GT(r.framesSent(), 150);
    EXPECT_TRUE(rig.results.empty());
    // The processor is created on first use, so its absence shows that no data got as far as the
    // pipeline.
    EXPECT_FALSE(rig.manager->hasBleProcessor());
}

TEST(ZqBLEManager, NotificationOfAnotherCharacteristicIsIgnored) {
    LinkRig rig;
    // The content does not matter here; only the characteristic's UUID decides whether the
    // delegate is called. The peripheral may be null because the handler does not read it.
    std::vector<std::uint8_t> frame(64, 0);
    rig.manager->didUpdateValue(nullptr, BleCharacteristic{ZqBLEManager::kServiceUuid, "00000012-7A51-4B28-9E3C-5D1F6A2B8C47"},
                                frame, std::nullopt);
    EXPECT_EQ(rig.notifications, 0);
    rig.manager->didUpdateValue(nullptr, BleCharacteristic{ZqBLEManager::kServiceUuid, ZqBLEManager::kDataCharacteristicUuid},
                                frame, std::nullopt);
    EXPECT_EQ(rig.notifications, 1);
}

// A different recorder starts with empty queues, a fresh pipeline and its own battery level;
// the same recorder coming back keeps them.
TEST(ZqBLEManager, AnotherRecorderStartsWithEmptyQueuesAndItsOwnBattery) {
    LinkRig rig;
    VirtualRecorderOptions a;
    // The two levels are far apart and the first is the lower one. Since the lowest level seen is
    // kept, a 40 carried over would hide the second recorder's 90.
    a.session.batteryStart = 40;
    VirtualRecorderOptions b;
    b.session.batteryStart = 90;
    VirtualRecorder& ra = rig.add(a);
    VirtualRecorder& rb = rig.add(b);
    std::size_t queuedAtSuccess = 0;
    const ZqBleProcessor* processorAtSuccess = nullptr;
    // Used instead of the rig's own connect so that the queues and processor are sampled inside
    // the success callback, before data of the new connection can change them.
    auto connect = [&](VirtualRecorder& r) {
        rig.manager->connectPeripheral(
            r.peripheral(),
            [&] {
                ++rig.success;
                queuedAtSuccess = rig.manager->dataBuffer().size() + rig.manager->accData().size();
                // Asking hasBleProcessor() first matters, because bleProcessor() would create the
                // very object whose absence is tested.
                processorAtSuccess = rig.manager->hasBleProcessor() ? &rig.manager->bleProcessor() : nullptr;
            },
            {}, {});
    };
    connect(ra);
    rig.advance(12);
    ASSERT_FALSE(rig.results.empty());
    EXPECT_EQ(rig.results.back().battery, 40);
    const ZqBleProcessor* first = &rig.manager->bleProcessor();

    // Same recorder back after a loss: queues and processor carry on.
    ra.dropLink(1s);
    const std::size_t queuedAtLoss = rig.manager->dataBuffer().size() + rig.manager->accData().size();
    // Makes sure there is something to carry over; with empty queues the comparison after the
    // reconnection would prove nothing.
    ASSERT_GT(queuedAtLoss, 0u);
    rig.advance(2);
    EXPECT_EQ(queuedAtSuccess, queuedAtLoss);
    EXPECT_EQ(processorAtSuccess, first);

    rig.manager->cancelPeripheral();
    rig.advance(1);
    // Cleared so that front() below is the first result from the second recorder.
    rig.results.clear();
    connect(rb);
    rig.advance(12);
    EXPECT_EQ(queuedAtSuccess, 0u);
    EXPECT_EQ(processorAtSuccess, nullptr);
    ASSERT_FALSE(rig.results.empty());
    // The first result is checked rather than the last, since a level or queued bytes left from
    // the other recorder would show there.
    EXPECT_EQ(rig.results.front().battery, 90);
}

TEST(ZqBLEManager, BatteryStartsAfreshWithEachConnection) {
    LinkRig rig;
    VirtualRecorder& r = rig.add();
    rig.connect(r);
    rig.advance(12);
    // Lower than anything this recorder reports, so as the lowest level seen it would stay at 20
    // if the new connection did not start afresh.
    rig.manager->bleProcessor().setCurrentBattery(20);  // as if it had been low before a recharge
    r.dropLink(1s);
    rig.advance(2);
    // Cleared after the reconnection, so that the results checked below come from the new
    // connection.
    rig.results.clear();
    rig.advance(3);
    ASSERT_FALSE(rig.results.empty());
    EXPECT_EQ(rig.results.back().battery, 100);
}

// --- stalls ---

TEST(ZqBLEManager, StallIsReportedOnceAndAgainWhenDataResumes) {
    LinkRig rig;
    VirtualRecorder& r = rig.add();
    rig.connect(r);
    rig.advance(5);
    LogCapture logs;
    // The steps that follow stand at 2.5, 3.5, 5.5 and 6.5 s of silence: before the 3 s threshold,
    // after it, still silent, and after the data returns at 6 s.
    r.goSilent(6s);
    rig.advance(2.5);
    EXPECT_TRUE(rig.stalls.empty());
    EXPECT_FALSE(rig.manager->isStalled());
    rig.advance(1);
    ASSERT_EQ(rig.stalls.size(), 1u);
    EXPECT_FALSE(rig.stalls[0].resumed);
    EXPECT_GE(rig.stalls[0].secondsSinceLastNotification, 3.0);
    // The upper bound allows for the tick length and for the phase between the last notification
    // and the ticks.
    EXPECT_LT(rig.stalls[0].secondsSinceLastNotification, 3.5);
    rig.advance(2);
    EXPECT_EQ(rig.stalls.size(), 1u);  // once per stall
    rig.advance(1);
    ASSERT_EQ(rig.stalls.size(), 2u);
    EXPECT_TRUE(rig.stalls[1].resumed);
    EXPECT_NEAR(rig.stalls[1].secondsSinceLastNotification, 6.0, 0.3);  // measured in 0.25-s ticks
    // No reconnection time is set here, so a stall is only reported and the connection stays up.
    EXPECT_EQ(rig.success, 1);  // nothing else changed
    EXPECT_EQ(rig.disconnected, 0);
    int warned = 0;
    // Each comparison counts as 0 or 1, so the sum is the number of matching entries.
    for (const auto& e : logs.entries()) warned += e.message.find("no notification") != std::string::npos;
    EXPECT_EQ(warned, 1);
}

TEST(ZqBLEManager, StallReconnectCancelsAndReconnectsThroughTheLossPath) {
    LinkRig rig;
    rig.manager->setStallReconnectSeconds(5.0);
    VirtualRecorder& r = rig.add();
    rig.connect(r);
    rig.advance(5);
    // The silence lasts 5.5 s, half a second beyond the setting of 5.0. The check at 5.2 s falls
    // between the two, so the link has been cancelled before data could resume on it.
    r.goSilent(5500ms);
    rig.advance(5.2);
    EXPECT_EQ(rig.disconnected, 1);
    // The stall watch cancels through the central and not through cancelPeripheral(), so the flag
    // stays down and the loss leads to a reconnection, seen as the second success.
    EXPECT_FALSE(rig.manager->isUserDisconnect());
    rig.advance(1);
    EXPECT_EQ(rig.success, 2);
    const long long before = rig.notifications;
    rig.advance(3);
    // A reconnection alone is not enough: the data must flow again, which takes a new subscription
    // on the new connection.
    EXPECT_GT(rig.notifications, before + 40);
}

}  // namespace
}  // namespace zq
