#pragma once
// BleCentral: the Bluetooth LE central the kit's link runs on. It scans for peripherals that
// advertise a service, connects to one, discovers its services, characteristics and
// descriptors, subscribes to a characteristic and reports what happens through one delegate.
//
// Backends sit behind this one interface: the simulated central (zqecg/link/sim/) with virtual
// recorders, BlueZ over D-Bus, or UnavailableBleCentral below where a system has no Bluetooth.
// Nothing above it knows which one runs.
//
// Callbacks: every delegate callback arrives as a call on the central's RunLoop (given to the
// backend when it is made), never from inside an operation of the central; so the delegate
// may call any operation from a callback. Setting a delegate makes the central report its
// state to it (a call posted to the loop), as creating a platform central manager does.
//
// The delegate is held weakly: once the owner releases it, callbacks stop silently.
//
// Errors: operations return nothing; a failure arrives through a callback with a BleError
// (connection failed, discovery failed). An operation on a peripheral handle that this central
// did not give out is ignored (logged by the backend).
//
// Threading: a central belongs to its run loop's thread; call it from there.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zq {

class RunLoop;

// The central's state, with the values the link stores.
enum class BleManagerState : std::int64_t {
    Unknown = 0,
    Resetting = 1,
    Unsupported = 2,
    Unauthorized = 3,
    PoweredOff = 4,
    PoweredOn = 5,
};

enum class BlePeripheralState { Disconnected, Connecting, Connected, Disconnecting };

struct BleError {
    int code = 0;
    std::string description;
};

// A peripheral handle, as the central gives it out with a discovery. Handles of the same
// peripheral compare equal by identifier.
class BlePeripheral {
public:
    virtual ~BlePeripheral() = default;
    // The advertised or cached name ("" when it has none).
    virtual std::string name() const = 0;
    // An identifier stable for the peripheral while the central lives.
    virtual std::string identifier() const = 0;
    virtual BlePeripheralState state() const = 0;
};
using BlePeripheralPtr = std::shared_ptr<BlePeripheral>;

struct BleService {
    std::string uuid;  // upper-case UUID text
};

struct BleCharacteristic {
    std::string serviceUuid;
    std::string uuid;  // upper-case UUID text
};

struct BleDescriptor {
    std::string characteristicUuid;
    std::string uuid;
};

// What a peripheral advertises. manufacturerData is the manufacturer-specific data as sent
// (its first two bytes are the company identifier); absent when the advertisement has none.
struct BleAdvertisement {
    std::optional<std::string> localName;
    std::vector<std::string> serviceUuids;
    std::optional<std::vector<std::uint8_t>> manufacturerData;
};

struct BleScanOptions {
    bool allowDuplicates = false;  // false: each peripheral is reported once per scan
};

struct BleConnectOptions {
    bool notifyOnDisconnection = false;
};

class BleCentral;

// The receiver of a central's reports (the central's and the peripherals' callbacks in one).
// Every operation has an empty default, so a receiver implements what it needs.
class BleCentralDelegate {
public:
    virtual ~BleCentralDelegate() = default;
    virtual void centralManagerDidUpdateState(BleCentral& central) { (void)central; }
    virtual void didDiscoverPeripheral(const BlePeripheralPtr& peripheral, const BleAdvertisement& advertisement,
                                       int rssi) {
        (void)peripheral, (void)advertisement, (void)rssi;
    }
    virtual void didConnectPeripheral(const BlePeripheralPtr& peripheral) { (void)peripheral; }
    virtual void didFailToConnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>& error) {
        (void)peripheral, (void)error;
    }
    virtual void didDisconnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>& error) {
        (void)peripheral, (void)error;
    }
    virtual void didDiscoverServices(const BlePeripheralPtr& peripheral, const std::vector<BleService>& services,
                                     const std::optional<BleError>& error) {
        (void)peripheral, (void)services, (void)error;
    }
    virtual void didDiscoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service,
                                            const std::vector<BleCharacteristic>& characteristics,
                                            const std::optional<BleError>& error) {
        (void)peripheral, (void)service, (void)characteristics, (void)error;
    }
    virtual void didDiscoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic,
                                        const std::vector<BleDescriptor>& descriptors,
                                        const std::optional<BleError>& error) {
        (void)peripheral, (void)characteristic, (void)descriptors, (void)error;
    }
    virtual void didUpdateValue(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic,
                                std::span<const std::uint8_t> value, const std::optional<BleError>& error) {
        (void)peripheral, (void)characteristic, (void)value, (void)error;
    }
};

class BleCentral {
public:
    BleCentral() = default;
    BleCentral(const BleCentral&) = delete;
    BleCentral& operator=(const BleCentral&) = delete;
    virtual ~BleCentral() = default;

    // The receiver of every callback; its state is reported to it next.
    virtual void setDelegate(std::weak_ptr<BleCentralDelegate> delegate) = 0;
    virtual BleManagerState state() const = 0;

    // Scans for peripherals advertising one of serviceUuids (all when empty), replacing a scan
    // that runs. Ignored while not powered on.
    virtual void scanForPeripherals(const std::vector<std::string>& serviceUuids, const BleScanOptions& options) = 0;
    virtual void stopScan() = 0;
    virtual bool isScanning() const = 0;

    // Asks for a connection. It stays pending until it is made (didConnectPeripheral), fails
    // (didFailToConnectPeripheral) or is cancelled; a pending request never times out.
    virtual void connectPeripheral(const BlePeripheralPtr& peripheral, const BleConnectOptions& options) = 0;
    // Ends a connection (didDisconnectPeripheral follows) or withdraws a pending request
    // (nothing is reported).
    virtual void cancelPeripheralConnection(const BlePeripheralPtr& peripheral) = 0;

    // Discovery on a connected peripheral: all its services, all characteristics of a service,
    // the descriptors of a characteristic.
    virtual void discoverServices(const BlePeripheralPtr& peripheral) = 0;
    virtual void discoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service) = 0;
    virtual void discoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic) = 0;
    // Subscribes to (or ends) the notifications of a characteristic: didUpdateValue follows
    // for each one.
    virtual void setNotifyValue(bool enabled, const BlePeripheralPtr& peripheral,
                                const BleCharacteristic& characteristic) = 0;
};

// The central of a system without Bluetooth: it reports Unsupported and does nothing else.
class UnavailableBleCentral final : public BleCentral {
public:
    explicit UnavailableBleCentral(std::shared_ptr<RunLoop> runLoop);
    void setDelegate(std::weak_ptr<BleCentralDelegate> delegate) override;
    BleManagerState state() const override { return BleManagerState::Unsupported; }
    void scanForPeripherals(const std::vector<std::string>&, const BleScanOptions&) override {}
    void stopScan() override {}
    bool isScanning() const override { return false; }
    void connectPeripheral(const BlePeripheralPtr&, const BleConnectOptions&) override {}
    void cancelPeripheralConnection(const BlePeripheralPtr&) override {}
    void discoverServices(const BlePeripheralPtr&) override {}
    void discoverCharacteristics(const BlePeripheralPtr&, const BleService&) override {}
    void discoverDescriptors(const BlePeripheralPtr&, const BleCharacteristic&) override {}
    void setNotifyValue(bool, const BlePeripheralPtr&, const BleCharacteristic&) override {}

private:
    std::shared_ptr<RunLoop> runLoop_;
    std::weak_ptr<BleCentralDelegate> delegate_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zq
