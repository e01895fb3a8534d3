/*
 * Sits between a delegate and a BLE central: commands go down to the inner central unchanged, and
 * events come back up through the tap to the delegate. For this setDelegate makes the tap itself
 * the inner central's delegate and keeps the caller's in outer_. While a discovery is handed on,
 * current_ holds a copy of it, which code called by the delegate can read through current(). The
 * tap must be owned by a shared_ptr before setDelegate is called, because it hands out a weak
 * pointer to itself. An event that finds the outer delegate gone is dropped.
 */
#pragma once
// CentralTap: a BleCentral that passes everything through to another one and remembers the
// discovery it is handing on, so a command can tell, inside the kit's search callback, which
// device (address, advertisement, RSSI) the callback is about: the kit's search callback carries
// neither the RSSI nor, for a refused device, the device.
#include <memory>
#include <optional>

#include "zqecg/platform/BleCentral.h"

namespace zq::tool {

class CentralTap final : public BleCentral, public BleCentralDelegate, public std::enable_shared_from_this<CentralTap> {
public:
    struct Discovery {
        BlePeripheralPtr peripheral;
        BleAdvertisement advertisement;
        int rssi = 0;
    };

    // inner must not be null: the forwarding methods dereference it without a check.
    explicit CentralTap(std::shared_ptr<BleCentral> inner) : inner_(std::move(inner)) {}
    // The discovery being reported right now, if any.
    const Discovery* current() const { return current_ ? &*current_ : nullptr; }
    BleCentral& inner() { return *inner_; }

    void setDelegate(std::weak_ptr<BleCentralDelegate> delegate) override {
        // The outer delegate is stored first, so an event the inner central reports during its own
        // setDelegate already finds its receiver. Without a shared_ptr owner weak_from_this would
        // be empty, and no event would reach the tap.
        outer_ = std::move(delegate);
        inner_->setDelegate(std::weak_ptr<BleCentralDelegate>(weak_from_this()));
    }
    BleManagerState state() const override { return inner_->state(); }
    void scanForPeripherals(const std::vector<std::string>& uuids, const BleScanOptions& o) override {
        inner_->scanForPeripherals(uuids, o);
    }
    void stopScan() override { inner_->stopScan(); }
    bool isScanning() const override { return inner_->isScanning(); }
    void connectPeripheral(const BlePeripheralPtr& p, const BleConnectOptions& o) override { inner_->connectPeripheral(p, o); }
    void cancelPeripheralConnection(const BlePeripheralPtr& p) override { inner_->cancelPeripheralConnection(p); }
    void discoverServices(const BlePeripheralPtr& p) override { inner_->discoverServices(p); }
    void discoverCharacteristics(const BlePeripheralPtr& p, const BleService& s) override {
        inner_->discoverCharacteristics(p, s);
    }
    void discoverDescriptors(const BlePeripheralPtr& p, const BleCharacteristic& c) override {
        inner_->discoverDescriptors(p, c);
    }
    void setNotifyValue(bool on, const BlePeripheralPtr& p, const BleCharacteristic& c) override {
        inner_->setNotifyValue(on, p, c);
    }

    void centralManagerDidUpdateState(BleCentral&) override {
        // The delegate is given the tap and not the inner central, so what it calls on that
        // reference keeps passing through here.
        if (auto d = outer_.lock()) d->centralManagerDidUpdateState(*this);
    }
    void didDiscoverPeripheral(const BlePeripheralPtr& p, const BleAdvertisement& ad, int rssi) override {
        auto d = outer_.lock();
        if (!d) return;
        // Set before the call and cleared after it, so current() is null outside a report. A
        // pointer taken from current() ends with the callback; whoever needs the discovery longer
        // must copy it.
        current_ = Discovery{p, ad, rssi};
        d->didDiscoverPeripheral(p, ad, rssi);
        current_.reset();
    }
    void didConnectPeripheral(const BlePeripheralPtr& p) override {
        if (auto d = outer_.lock()) d->didConnectPeripheral(p);
    }
    void didFailToConnectPeripheral(const BlePeripheralPtr& p, const std::optional<BleError>& e) override {
        if (auto d = outer_.lock()) d->didFailToConnectPeripheral(p, e);
    }
    void didDisconnectPeripheral(const BlePeripheralPtr& p, const std::optional<BleError>& e) override {
        if (auto d = outer_.lock()) d->didDisconnectPeripheral(p, e);
    }
    void didDiscoverServices(const BlePeripheralPtr& p, const std::vector<BleService>& s,
                             const std::optional<BleError>& e) override {
        if (auto d = outer_.lock()) d->didDiscoverServices(p, s, e);
    }
    void didDiscoverCharacteristics(const BlePeripheralPtr& p, const BleService& s, const std::vector<BleCharacteristic>& c,
                                    const std::optional<BleError>& e) override {
        if (auto d = outer_.lock()) d->didDiscoverCharacteristics(p, s, c, e);
    }
    void didDiscoverDescriptors(const BlePeripheralPtr& p, const BleCharacteristic& c, const std::vector<BleDescriptor>& ds,
                                const std::optional<BleError>& e) override {
        if (auto d = outer_.lock()) d->didDiscoverDescriptors(p, c, ds, e);
    }
    void didUpdateValue(const BlePeripheralPtr& p, const BleCharacteristic& c, std::span<const std::uint8_t> v,
                        const std::optional<BleError>& e) override {
        if (auto d = outer_.lock()) d->didUpdateValue(p, c, v, e);
    }

private:
    std::shared_ptr<BleCentral> inner_;
    // Held weakly, so the tap does not keep its delegate alive; each event locks it, which keeps
    // it alive for the length of that call.
    std::weak_ptr<BleCentralDelegate> outer_;
    std::optional<Discovery> current_;
};

}  // namespace zq::tool
