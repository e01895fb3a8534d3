#pragma once
// BluezCentral: the BleCentral backend for Linux, over BlueZ's D-Bus API (bluetoothd, 5.50 or
// later). It follows the same platform conventions as the simulated central, so the link above
// sees the same behaviour from both:
//
// - State: Unknown until BlueZ's object tree has been read; PoweredOn / PoweredOff from the
//   adapter's Powered property; Unsupported without an adapter (or without BlueZ or a bus);
//   Resetting while bluetoothd has left the bus after having been there; Unauthorized when the
//   bus refuses us BlueZ (see the README for the `bluetooth` group and polkit).
// - Scanning: SetDiscoveryFilter (Transport "le", the asked service UUIDs) and StartDiscovery;
//   each device that advertises one of the services is reported once per scan (with
//   allowDuplicates, again on every change), once it has its name and its manufacturer data
//   (or after a short wait without). Devices BlueZ only remembers (no RSSI) are not reported.
//   Manufacturer data is rebuilt as the advertisement field (company identifier first).
// - Connecting: Device1.Connect. A request stays pending until it is made (Connected), refused
//   (a Connect error that is not a time-out, an abort or a device out of reach) or cancelled:
//   also while the device is out of range, the adapter is off or bluetoothd is gone, with a new
//   attempt after connectRetryDelay. Cancelling a connection (Device1.Disconnect) is reported
//   as a disconnection once BlueZ confirms it; withdrawing a pending request is not reported.
//   Powering off (or losing the adapter or bluetoothd) ends every connection with a
//   disconnection report; a loss of the link is reported with an error.
// - Discovery: services once BlueZ has resolved them (ServicesResolved), characteristics and
//   descriptors from the object tree (GattService1, GattCharacteristic1, GattDescriptor1);
//   UUIDs upper-case, those of the Bluetooth base range in their 16-bit form ("180A").
// - Notifications: StartNotify, then every change of the characteristic's Value property.
//
// Threads: the D-Bus connection runs on a thread of its own (BluezBus); everything it reports
// is posted onto the run loop, where the central's state lives and every delegate callback
// runs. Call the central from the run loop's thread. Destroying it stops the bus thread first;
// no callback arrives afterwards.
//
// The bus is the system bus: $DBUS_SYSTEM_BUS_ADDRESS overrides its address, as everywhere,
// and so does BluezCentralOptions::busAddress.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zqecg/link/bluez/BluezBus.h"
#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/RunLoop.h"

namespace zq::bluez {

struct BluezCentralOptions {
    std::string busAddress;  // empty: the system bus
    std::string adapter;     // "hci0", ...; empty: the first adapter BlueZ lists
    // A connection attempt that timed out or could not start is made again after this.
    std::chrono::milliseconds connectRetryDelay{1000};
    // One Device1.Connect call; BlueZ usually gives up before.
    std::chrono::milliseconds connectCallTimeout{35000};
    // How long a discovered device may lack manufacturer data before it is reported without.
    std::chrono::milliseconds advertisementSettle{500};
    // How long discoverServices waits for BlueZ to resolve the services.
    std::chrono::milliseconds servicesTimeout{20000};
    // How long the constructor waits for the first reading of BlueZ's tree.
    std::chrono::milliseconds startupWait{3000};
};

class BluezCentral final : public BleCentral {
public:
    BluezCentral(std::shared_ptr<RunLoop> runLoop, BluezCentralOptions options = {});
    ~BluezCentral() override;

    // The adapter in use ("" without one).
    const std::string& adapterPath() const { return adapterPath_; }

    // BleCentral.
    void setDelegate(std::weak_ptr<BleCentralDelegate> delegate) override;
    BleManagerState state() const override { return state_; }
    void scanForPeripherals(const std::vector<std::string>& serviceUuids, const BleScanOptions& options) override;
    void stopScan() override;
    bool isScanning() const override { return scanning_; }
    void connectPeripheral(const BlePeripheralPtr& peripheral, const BleConnectOptions& options) override;
    void cancelPeripheralConnection(const BlePeripheralPtr& peripheral) override;
    void discoverServices(const BlePeripheralPtr& peripheral) override;
    void discoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service) override;
    void discoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic) override;
    void setNotifyValue(bool enabled, const BlePeripheralPtr& peripheral,
                        const BleCharacteristic& characteristic) override;

private:
    class Peripheral;
    struct Device {
        std::string adapter;  // the adapter's object path
        std::string address;
        std::optional<std::string> name, alias;
        std::vector<std::string> uuids;  // normalized
        std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturerData;
        std::optional<int> rssi;
        bool connected = false;
        bool servicesResolved = false;
    };
    enum class GattKind { Service, Characteristic, Descriptor };
    struct GattObject {
        GattKind kind = GattKind::Service;
        std::string uuid;    // normalized
        std::string parent;  // the device's, service's or characteristic's path
    };
    struct Link {
        bool pending = false;         // a connection request waits
        bool connectInFlight = false;  // a Device1.Connect call has not answered yet
        bool connected = false;       // reported as connected
        bool disconnecting = false;   // cancelled by the owner; reported once BlueZ confirms
        bool servicesWanted = false;  // discoverServices waits for ServicesResolved
        std::uint64_t generation = 0;
        std::set<std::string> notifying;  // characteristic paths subscribed to
    };

    void apply(BusEvent e);
    void applySnapshot(event::Snapshot& s);
    void applyInterfaces(const std::string& path, const InterfaceMap& interfaces);
    void applyDevice(const std::string& path, const Properties& props, const std::vector<std::string>& invalidated);
    void removeObject(const std::string& path, const std::vector<std::string>& interfaces);
    void onValue(const std::string& path, const std::vector<std::uint8_t>& value);
    void deviceStateChanged(const std::string& path, bool wasConnected, bool wasResolved);
    void forgetTree();
    void updateState();
    void endConnections(const BleError& error);

    void consider(const std::string& devicePath);
    void tryConnect(const std::string& address);
    void onConnectReply(const std::string& address, const std::optional<BusError>& error);
    void becomeConnected(const std::string& address);
    void markLost(const std::string& address, std::optional<BleError> error);
    void reportServices(const std::string& address);

    // The address's device on the adapter in use (devices_.end() when BlueZ has none).
    std::map<std::string, Device>::const_iterator findDevice(const std::string& address) const;
    const Device* deviceOf(const std::string& address) const;
    std::string devicePathOf(const std::string& address) const;
    std::string characteristicPathOf(const std::string& devicePath, const BleCharacteristic& c) const;
    std::shared_ptr<Peripheral> peripheralOf(const std::string& address) { return peripheralOf(address, deviceOf(address)); }
    // The same with the address's device on the adapter in use already at hand (or none).
    std::shared_ptr<Peripheral> peripheralOf(const std::string& address, const Device* device);
    std::shared_ptr<Peripheral> known(const BlePeripheralPtr& p) const;
    void report(std::function<void(BleCentralDelegate&)> fn);
    // The state, to the delegate; unless forced, only when it differs from the last one reported.
    void reportState(bool force);

    std::shared_ptr<RunLoop> runLoop_;
    BluezCentralOptions options_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::weak_ptr<BleCentralDelegate> delegate_;
    BleManagerState state_ = BleManagerState::Unknown;
    std::optional<BleManagerState> lastReportedState_;

    bool busLost_ = false;
    bool bluezPresent_ = false;
    bool bluezSeen_ = false;  // BlueZ was there once (its absence now is a reset)
    bool treeRead_ = false;
    bool unauthorized_ = false;
    std::map<std::string, bool> adapters_;  // path -> powered
    std::string adapterPath_;
    std::map<std::string, Device> devices_;  // by object path
    std::map<std::string, GattObject> gatt_;
    std::map<std::string, std::shared_ptr<Peripheral>> peripherals_;  // by address
    std::map<std::string, Link> links_;                                // by address

    bool scanning_ = false;
    bool discoveryStarted_ = false;
    bool allowDuplicates_ = false;
    std::vector<std::string> scanServices_;
    std::set<std::string> seenThisScan_;
    std::set<std::string> settled_;  // addresses whose wait for manufacturer data is over
    std::set<std::string> settling_;
    std::uint64_t scanGeneration_ = 0;

    const char retryOwner_ = 0, settleOwner_ = 0, servicesOwner_ = 0;
    std::unique_ptr<BluezBus> bus_;  // last: it goes first
};

}  // namespace zq::bluez
