#pragma once
// BleCentralHub: one Bluetooth LE central shared by several receivers. A central reports to
// one delegate, and a ZqBLEManager is the delegate of its central; to run several managers
// (one per recorder, each with its own processor and queues) over one adapter, the hub
// becomes the delegate of the real central (simulated or BlueZ) and hands out client
// centrals, one per manager. Each client is a whole BleCentral with its own delegate, scan,
// connections and subscriptions, as if it were alone on the adapter:
//
//  - state reports go to every client; a client's scan reports each peripheral once per scan
//    of its own, filtered by its own service list, whoever else scans (the hub scans the
//    central for all of them and restarts that scan when a client starts one);
//  - connection reports, discovery answers and notifications go only to the clients that
//    asked for that peripheral (discovery answers to the client that asked, in order);
//  - two clients may hold the same peripheral: it stays connected until the last one cancels
//    (the others see their cancellation reported as a disconnection only to them), and a
//    subscription ends on the peripheral when the last subscriber ends it;
//  - a client that is destroyed withdraws its requests and ends the connections and
//    subscriptions that only it holds.
//
// Every callback a client receives arrives as a call on the run loop, never from inside one of
// its operations, as the BleCentral contract requires; a client's delegate may call any
// operation of any client from a callback.
//
// Threading: the hub and its clients belong to the central's run loop thread.
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/RunLoop.h"

namespace zq {

class BleCentralHub final : public BleCentralDelegate, public std::enable_shared_from_this<BleCentralHub> {
public:
    // Becomes central's delegate (its state is reported to the clients as they come). Callbacks
    // the hub makes up itself (a client's first state report, a shared connection's) go through
    // runLoop, which must be the central's.
    static std::shared_ptr<BleCentralHub> create(std::shared_ptr<BleCentral> central, std::shared_ptr<RunLoop> runLoop);
    ~BleCentralHub() override;
    BleCentralHub(const BleCentralHub&) = delete;
    BleCentralHub& operator=(const BleCentralHub&) = delete;

    // A new client central; it keeps the hub alive.
    std::shared_ptr<BleCentral> makeCentral();

    BleCentral& central() { return *central_; }

    // BleCentralDelegate: what the central reports, handed on.
    void centralManagerDidUpdateState(BleCentral& central) override;
    void didDiscoverPeripheral(const BlePeripheralPtr& peripheral, const BleAdvertisement& advertisement,
                               int rssi) override;
    void didConnectPeripheral(const BlePeripheralPtr& peripheral) override;
    void didFailToConnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>& error) override;
    void didDisconnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>& error) override;
    void didDiscoverServices(const BlePeripheralPtr& peripheral, const std::vector<BleService>& services,
                             const std::optional<BleError>& error) override;
    void didDiscoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service,
                                    const std::vector<BleCharacteristic>& characteristics,
                                    const std::optional<BleError>& error) override;
    void didDiscoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic,
                                const std::vector<BleDescriptor>& descriptors,
                                const std::optional<BleError>& error) override;
    void didUpdateValue(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic,
                        std::span<const std::uint8_t> value, const std::optional<BleError>& error) override;

private:
    class Client;
    friend class Client;
    BleCentralHub(std::shared_ptr<BleCentral> central, std::shared_ptr<RunLoop> runLoop);

    // The clients alive now, in the order they were made.
    std::vector<std::shared_ptr<Client>> clients() const;
    // Whether a client other than except holds (connected, or asked for when pending) the peripheral.
    bool heldByOthers(const Client* except, const std::string& id, bool pendingToo) const;
    bool subscribedByOthers(const Client* except, const std::string& id, const std::string& characteristic) const;
    void restartScan();
    // The clients that asked for a discovery answer, first come first served.
    using AnswerKey = std::pair<std::string, std::string>;
    void awaitAnswer(AnswerKey key, const std::shared_ptr<Client>& client);
    std::shared_ptr<Client> takeAnswerer(const AnswerKey& key);
    // A client going away: withdraws what only it holds.
    void release(Client& client);

    std::shared_ptr<BleCentral> central_;
    std::shared_ptr<RunLoop> runLoop_;
    std::vector<std::weak_ptr<Client>> clients_;
    std::set<std::string> linked_;         // peripherals connected on the central
    std::vector<std::string> scanList_;    // the services of the central's scan (empty: all)
    // Discovery requests waiting for their answer, by (peripheral, what was asked).
    std::map<std::pair<std::string, std::string>, std::deque<std::weak_ptr<Client>>> answerers_;
};

}  // namespace zq
