/*
 * Turns the changing tree of BlueZ objects into the Bluetooth central's states and delegate
 * reports. Events from the bus arrive on the run loop in apply, update the adapter, device and
 * GATT maps, and from there drive the manager state, the scan filter and the per-address links.
 * Requests go the other way as bus calls, and a link changes on their replies or on property
 * changes, whichever comes first. Reports to the delegate are posted, never made from inside a
 * request. Replies, timers and reports can outlive what they belong to, so they are checked
 * against a liveness token and generation counters.
 */
#include "zqecg/link/bluez/BluezCentral.h"

#include <algorithm>

#include "zqecg/link/bluez/BluezNames.h"
#include "zqecg/platform/Log.h"

namespace zq::bluez {
namespace {

// Limit for quick calls such as StartDiscovery, StartNotify and Disconnect. Connect takes its
// limit from the options instead, as it may have to wait for the device.
constexpr auto kShortCall = std::chrono::seconds(5);

// Gives null both for an absent property and for one of another type, so callers treat a wrongly
// typed value as not sent. The pointer leads into props and lives no longer than that map.
template <typename T>
const T* get(const Properties& props, const char* name) {
    const auto it = props.find(name);
    if (it == props.end()) return nullptr;
    return std::get_if<T>(&it->second);
}

// D-Bus can name a property as invalidated without sending a new value. The old value then no
// longer holds, which differs from a property that is not mentioned and keeps its value.
bool invalidates(const std::vector<std::string>& invalidated, const char* name) {
    return std::find(invalidated.begin(), invalidated.end(), name) != invalidated.end();
}

std::string describe(const BusError& e) { return e.name + ": " + e.message; }

// The error of a link that ended without being cancelled.
BleError deviceDisconnected() { return BleError{.code = 7, .description = "The device disconnected."}; }

// The adapter's path in a path below it ("/org/bluez/hci0/dev_..." gives "/org/bluez/hci0").
std::string adapterPrefix(const std::string& path) {
    constexpr std::string_view prefix = "/org/bluez/";
    if (path.compare(0, prefix.size(), prefix) != 0) return {};
    // The search starts behind the 11 characters of the prefix. For "/org/bluez/hci0/dev_X" it
    // finds the slash at 15, and the first 15 characters are "/org/bluez/hci0". A path with no
    // further slash is returned whole, and one outside the prefix gives an empty string.
    const auto slash = path.find('/', prefix.size());
    return slash == std::string::npos ? path : path.substr(0, slash);
}

}  // namespace

// The central's own object for one address, handed to the delegate through the read-only base
// interface. Name and state are set only by the central; the name stays empty until a device
// record supplies one, and the address never changes because peripherals_ is keyed by it.
class BluezCentral::Peripheral final : public BlePeripheral {
public:
    explicit Peripheral(std::string address) : address_(std::move(address)) {}
    std::string name() const override { return name_; }
    std::string identifier() const override { return address_; }
    BlePeripheralState state() const override { return state_; }
    void setName(std::string n) { name_ = std::move(n); }
    void setState(BlePeripheralState s) { state_ = s; }

private:
    std::string address_;
    std::string name_;
    BlePeripheralState state_ = BlePeripheralState::Disconnected;
};

// --- life ---

BluezCentral::BluezCentral(std::shared_ptr<RunLoop> runLoop, BluezCentralOptions options)
    : runLoop_(std::move(runLoop)), options_(std::move(options)) {
    // Everything posted holds only a weak reference to this token. Once the destructor resets
    // alive_, a late task sees it expired and leaves the dead central alone.
    std::weak_ptr<int> alive = alive_;
    std::shared_ptr<RunLoop> loop = runLoop_;
    // Called on the bus thread, so it must touch nothing of the central there; it only moves the
    // task to the loop and tests the token when the task runs. Since replies pass through here
    // too, the reply lambdas below can capture this without a check of their own.
    auto post = [loop, alive](BluezBus::Task t) {
        loop->post([alive, t = std::move(t)] {
            if (!alive.expired()) t();
        });
    };
    bus_ = std::make_unique<BluezBus>(options_.busAddress, post, [this](BusEvent e) { apply(std::move(e)); });
    // Comes last because events may be posted as soon as the bus thread runs. It may block for up
    // to startupWait, but the events themselves are applied later, when the loop runs.
    bus_->start(options_.startupWait);
}

BluezCentral::~BluezCentral() {
    bus_.reset();  // joins the bus thread: nothing is posted any more
    runLoop_->cancelAll(&retryOwner_);
    runLoop_->cancelAll(&settleOwner_);
    runLoop_->cancelAll(&servicesOwner_);
    alive_.reset();  // calls already posted find the central gone
}

// The delegate is looked up when the task runs, not when it is posted, so a report goes to
// whichever delegate is set by then and is dropped if that one is gone. Posting also means a
// delegate can call back into the central without re-entering a method halfway through its
// changes.
void BluezCentral::report(std::function<void(BleCentralDelegate&)> fn) {
    std::weak_ptr<int> alive = alive_;
    runLoop_->post([this, alive, fn = std::move(fn)] {
        if (alive.expired()) return;
        if (auto d = delegate_.lock()) fn(*d);
    });
}

// Because the state is read at delivery, short flickers vanish: if PoweredOn was reported last and
// the state goes off and on again before the loop runs, both posted reports find PoweredOn and are
// dropped. With force the report is made even if nothing changed.
void BluezCentral::reportState(bool force) {
    report([this, force](BleCentralDelegate& d) {
        // Each report tells the state at the moment it runs: a second one with nothing new is dropped.
        if (!force && lastReportedState_ == state_) return;
        lastReportedState_ = state_;
        d.centralManagerDidUpdateState(*this);
    });
}

void BluezCentral::setDelegate(std::weak_ptr<BleCentralDelegate> delegate) {
    delegate_ = std::move(delegate);
    // Forced, since a new delegate has to learn the current state even if the previous one was
    // already told.
    reportState(true);
}

// --- what the bus reports ---

void BluezCentral::apply(BusEvent e) {
    if (auto* lost = std::get_if<event::BusLost>(&e)) {
        log().error("bluez: no D-Bus system bus ({})", describe(lost->error));
        busLost_ = true;
        // forgetTree ends the links with its own error before updateState runs. By the time
        // updateState notices the missing adapter no link is connected any more, so each loss is
        // reported once.
        forgetTree();
        updateState();
    } else if (auto* owner = std::get_if<event::ServiceOwner>(&e)) {
        // A repeated owner event changes nothing. Without this check a second "absent" would clear
        // the tree and log again.
        if (owner->present == bluezPresent_) return;
        bluezPresent_ = owner->present;
        if (!owner->present) {
            log().warn("bluez: bluetoothd has left the bus");
            forgetTree();
        } else {
            log().info("bluez: bluetoothd is on the bus");
        }
        updateState();
    } else if (auto* snap = std::get_if<event::Snapshot>(&e)) {
        applySnapshot(*snap);
    } else if (auto* added = std::get_if<event::InterfacesAdded>(&e)) {
        // Changes that arrive before the snapshot are dropped here and in the two cases below,
        // because the snapshot replaces the maps as a whole.
        if (!treeRead_) return;
        applyInterfaces(added->path, added->interfaces);
    } else if (auto* removed = std::get_if<event::InterfacesRemoved>(&e)) {
        if (!treeRead_) return;
        removeObject(removed->path, removed->interfaces);
    } else if (auto* changed = std::get_if<event::PropertiesChanged>(&e)) {
        if (!treeRead_) return;
        const std::string& path = changed->path;
        if (changed->interface == kAdapterInterface) {
            auto it = adapters_.find(path);
            if (it == adapters_.end()) return;
            // A change that does not mention Powered leaves the stored value as it is.
            if (const bool* powered = get<bool>(changed->changed, "Powered")) it->second = *powered;
            updateState();
        } else if (changed->interface == kDeviceInterface) {
            // A change carries only some properties. Creating a record from it would give a device
            // without an address, so unknown paths wait for their InterfacesAdded or a snapshot.
            if (!devices_.count(path)) return;
            applyDevice(path, changed->changed, changed->invalidated);
        } else if (changed->interface == kCharacteristicInterface) {
            if (const auto* value = get<std::vector<std::uint8_t>>(changed->changed, "Value")) onValue(path, *value);
        }
    }
}

// Replaces the maps rather than merging, so objects missing from the new tree disappear. Links are
// kept by address in links_ and survive the rebuild if their device is still connected.
void BluezCentral::applySnapshot(event::Snapshot& s) {
    // The old tree goes; connections whose device is no longer connected in the new one end.
    const auto oldDevices = devices_;
    adapters_.clear();
    devices_.clear();
    gatt_.clear();
    // Set even when reading failed. Otherwise updateState would stay at its "tree not read" step
    // and never reach Unauthorized, or Unsupported when no adapter is known.
    treeRead_ = true;
    unauthorized_ = false;
    if (s.error) {
        if (s.error->name == "org.freedesktop.DBus.Error.AccessDenied") {
            unauthorized_ = true;
            log().error("bluez: access to BlueZ refused ({}); see the README on permissions", describe(*s.error));
        } else {
            log().error("bluez: BlueZ's objects could not be read ({})", describe(*s.error));
        }
    }
    for (const auto& [path, interfaces] : s.objects) applyInterfaces(path, interfaces);
    // applyDevice cannot notice these losses: after the clear each device counts as fresh, with no
    // earlier connected state. So devices that were connected before and are now absent or
    // disconnected are looked up here, and their links ended.
    for (const auto& [path, old] : oldDevices) {
        auto it = devices_.find(path);
        const bool nowConnected = it != devices_.end() && it->second.connected;
        if (old.connected && !nowConnected) {
            auto link = links_.find(old.address);
            if (link != links_.end() && link->second.connected)
                markLost(old.address, deviceDisconnected());
        }
    }
    updateState();
}

// Used for whole trees and for single added objects. Interfaces other than the five handled here
// are skipped.
void BluezCentral::applyInterfaces(const std::string& path, const InterfaceMap& interfaces) {
    for (const auto& [name, props] : interfaces) {
        if (name == kAdapterInterface) {
            const bool* powered = get<bool>(props, "Powered");
            // A missing or wrongly typed Powered counts as off, so the state does not become
            // PoweredOn on an adapter that has not said so.
            adapters_[path] = powered && *powered;
            updateState();
        } else if (name == kDeviceInterface) {
            applyDevice(path, props, {});
        } else if (name == kServiceInterface || name == kCharacteristicInterface || name == kDescriptorInterface) {
            GattObject g;
            g.kind = name == kServiceInterface          ? GattKind::Service
                     : name == kCharacteristicInterface ? GattKind::Characteristic
                                                        : GattKind::Descriptor;
            // Each GATT object names its parent under a different property: a service its device,
            // a characteristic its service, a descriptor its characteristic. Discovery and onValue
            // follow these links.
            const char* parentKey = name == kServiceInterface          ? "Device"
                                    : name == kCharacteristicInterface ? "Service"
                                                                       : "Characteristic";
            if (const auto* uuid = get<std::string>(props, "UUID")) g.uuid = normalizeUuid(*uuid);
            if (const auto* parent = get<std::string>(props, parentKey)) {
                g.parent = *parent;
            } else {
                // Without a parent property the path itself tells it:
                // ".../dev_X/service000a/char000b" is cut at the last slash and gives
                // ".../dev_X/service000a". The result is empty if the path has no slash.
                const auto slash = path.rfind('/');
                g.parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
            }
            gatt_[path] = std::move(g);
        }
    }
}

// Takes both a full property set and a partial change. Fields not mentioned keep their value,
// invalidated ones are cleared, and then the result is passed on to the link and to the scan
// filter.
void BluezCentral::applyDevice(const std::string& path, const Properties& props,
                               const std::vector<std::string>& invalidated) {
    // Must be asked before devices_[path] creates the record. The earlier flags are saved as well,
    // since deviceStateChanged acts on the transition and not on the value alone.
    const bool fresh = !devices_.count(path);
    Device& d = devices_[path];
    const bool wasConnected = !fresh && d.connected;
    const bool wasResolved = !fresh && d.servicesResolved;
    // A first guess from the path, overwritten by the Adapter property if that is sent. The
    // adapter matters because devices of other adapters are ignored by scans and lookups.
    if (fresh) d.adapter = adapterPrefix(path);
    if (const auto* v = get<std::string>(props, "Adapter")) d.adapter = *v;
    if (const auto* v = get<std::string>(props, "Address")) d.address = *v;
    if (const auto* v = get<std::string>(props, "Name")) d.name = *v;
    if (const auto* v = get<std::string>(props, "Alias")) d.alias = *v;
    if (const auto* v = get<std::vector<std::string>>(props, "UUIDs")) {
        // The list is sent whole, so it replaces the old one. UUIDs are kept in normalized form to
        // compare equal with the scan filter.
        d.uuids.clear();
        for (const auto& u : *v) d.uuids.push_back(normalizeUuid(u));
    }
    if (const auto* v = get<std::map<std::uint16_t, std::vector<std::uint8_t>>>(props, "ManufacturerData"))
        d.manufacturerData = *v;
    if (const auto* v = get<std::int64_t>(props, "RSSI")) d.rssi = static_cast<int>(*v);
    if (const auto* v = get<bool>(props, "Connected")) d.connected = *v;
    if (const auto* v = get<bool>(props, "ServicesResolved")) d.servicesResolved = *v;
    if (invalidates(invalidated, "RSSI")) d.rssi.reset();
    if (invalidates(invalidated, "ManufacturerData")) d.manufacturerData.clear();
    if (invalidates(invalidated, "Name")) d.name.reset();
    if (d.address.empty()) return;  // not a device we can name

    if (auto it = peripherals_.find(d.address); it != peripherals_.end() && d.name) it->second->setName(*d.name);
    deviceStateChanged(path, wasConnected, wasResolved);
    consider(path);
    // A wanted connection may have been waiting for its device to show up, as tryConnect gives up
    // when there is no path. A new record supplies the path, so the attempt is made now.
    if (fresh) {
        auto link = links_.find(d.address);
        if (link != links_.end() && link->second.pending) tryConnect(d.address);
    }
}

// Acts on edges only: Connected going true completes a pending request, going false ends a
// connected link. A device connected by someone else has no pending link here and causes no
// report.
void BluezCentral::deviceStateChanged(const std::string& path, bool wasConnected, bool wasResolved) {
    const Device& d = devices_.at(path);
    if (d.adapter != adapterPath_) return;
    auto it = links_.find(d.address);
    if (it == links_.end()) return;
    Link& link = it->second;
    if (d.connected && !wasConnected && link.pending) {
        becomeConnected(d.address);
    } else if (!d.connected && wasConnected && link.connected) {
        // A loss that was asked for carries no error; one that came by itself does. The return
        // keeps the ended link away from the services check below.
        markLost(d.address, link.disconnecting ? std::nullopt : std::optional<BleError>(deviceDisconnected()));
        return;
    }
    // Answers a discoverServices that came before BlueZ had resolved them. If nobody has asked,
    // nothing is reported, and a later request finds servicesResolved set and is answered at once.
    if (d.servicesResolved && !wasResolved && link.connected && link.servicesWanted) reportServices(d.address);
}

void BluezCentral::removeObject(const std::string& path, const std::vector<std::string>& interfaces) {
    for (const auto& name : interfaces) {
        if (name == kAdapterInterface) {
            adapters_.erase(path);
            updateState();
        } else if (name == kDeviceInterface) {
            auto it = devices_.find(path);
            if (it == devices_.end()) continue;
            // Copied, because the erase below destroys the record and the address is still needed
            // to find the link.
            const std::string address = it->second.address;
            const bool onOurAdapter = it->second.adapter == adapterPath_;
            devices_.erase(it);
            auto link = links_.find(address);
            if (onOurAdapter && link != links_.end() && link->second.connected)
                markLost(address, deviceDisconnected());
        } else {
            gatt_.erase(path);
        }
    }
}

// Used when the bus or bluetoothd is gone. Clearing treeRead_ makes apply ignore object changes
// until the next snapshot.
void BluezCentral::forgetTree() {
    endConnections(BleError{.code = 0, .description = "Bluetooth is not available."});
    adapters_.clear();
    devices_.clear();
    gatt_.clear();
    treeRead_ = false;
}

// Derives the state afresh from the flags and maps, so it can be called after any change. The
// order of the tests is the precedence: bus, then service, then tree, then permission, and only
// then the adapter's power.
void BluezCentral::updateState() {
    BleManagerState s = BleManagerState::Unsupported;
    std::string adapter;
    if (busLost_) {
        s = BleManagerState::Unsupported;
    } else if (!bluezPresent_) {
        // Once bluetoothd has been seen, its absence counts as a restart. A restart goes Resetting
        // while the owner is gone, stays Resetting until the snapshot is in, and then takes the
        // adapter's state.
        s = bluezSeen_ ? BleManagerState::Resetting : BleManagerState::Unsupported;
    } else if (!treeRead_) {
        s = state_ == BleManagerState::Unknown ? BleManagerState::Unknown : BleManagerState::Resetting;
    } else if (unauthorized_) {
        s = BleManagerState::Unauthorized;
    } else {
        if (!options_.adapter.empty()) {
            const std::string wanted = "/org/bluez/" + options_.adapter;
            if (adapters_.count(wanted)) adapter = wanted;
        } else if (!adapters_.empty()) {
            // The first path in string order, so hci0 comes before hci1, but hci10 would come
            // before hci2. A wanted adapter from the options has no such fallback: if it is
            // absent, none is used.
            adapter = adapters_.begin()->first;
        }
        s = adapter.empty() ? BleManagerState::Unsupported
                            : adapters_.at(adapter) ? BleManagerState::PoweredOn : BleManagerState::PoweredOff;
    }
    if (bluezPresent_) bluezSeen_ = true;
    // Runs before adapterPath_ is replaced and before the early return, because moving from one
    // powered adapter to another leaves the state equal but still ends the links. Going from no
    // adapter to a first one ends nothing.
    if (adapter != adapterPath_ && !adapterPath_.empty())
        endConnections(BleError{.code = 0, .description = "The Bluetooth adapter has gone."});
    adapterPath_ = adapter;
    if (s == state_) return;
    const bool wasOn = state_ == BleManagerState::PoweredOn;
    state_ = s;
    log().info("bluez: state {} (adapter {})", static_cast<int>(s), adapterPath_.empty() ? "none" : adapterPath_);
    // Placed before reportState so that the disconnect reports are queued ahead of the state
    // report. state_ already holds the new value when either of them runs.
    if (wasOn && s != BleManagerState::PoweredOn)
        endConnections(BleError{.code = 0, .description = "Bluetooth is not powered on."});
    reportState(false);
    // Requests made or left waiting while the power was off start now; tryConnect skips those
    // whose call is still under way.
    if (s == BleManagerState::PoweredOn)
        for (auto& [address, link] : links_)
            if (link.pending) tryConnect(address);
}

// Ends the scan and the connected links but leaves pending requests alone, so they can resume at
// the next PoweredOn. The loop over links_ stays valid because markLost only touches an entry that
// already exists.
void BluezCentral::endConnections(const BleError& error) {
    scanning_ = false;
    discoveryStarted_ = false;
    runLoop_->cancelAll(&settleOwner_);
    for (auto& [address, link] : links_)
        if (link.connected) markLost(address, link.disconnecting ? std::nullopt : std::optional<BleError>(error));
}

// --- scanning ---

void BluezCentral::scanForPeripherals(const std::vector<std::string>& serviceUuids, const BleScanOptions& options) {
    if (state_ != BleManagerState::PoweredOn) {
        log().warn("bluez: scan asked for while not powered on; ignored");
        return;
    }
    scanning_ = true;
    allowDuplicates_ = options.allowDuplicates;
    scanServices_.clear();
    std::vector<std::string> filter;
    // Each UUID is kept twice: normalized for the match in consider, and in BlueZ's form for the
    // discovery filter.
    for (const auto& u : serviceUuids) {
        scanServices_.push_back(normalizeUuid(u));
        filter.push_back(bluezUuid(u));
    }
    // A new scan starts with no memory of what was reported or waited for. The raised generation
    // also cancels reports already queued by the previous scan, and all this must be done before
    // the loop over known devices at the end.
    seenThisScan_.clear();
    settled_.clear();
    settling_.clear();
    runLoop_->cancelAll(&settleOwner_);
    ++scanGeneration_;
    bus_->setDiscoveryFilter(adapterPath_, filter, [](const std::optional<BusError>& e) {
        if (e) log().warn("bluez: SetDiscoveryFilter failed ({})", describe(*e));
    });
    // A scan started over a running one only replaces the filter; StartDiscovery is sent once
    // until stopScan or endConnections clears the flag. InProgress is no failure, as discovery is
    // then already under way.
    if (!discoveryStarted_) {
        discoveryStarted_ = true;
        bus_->call(adapterPath_, kAdapterInterface, "StartDiscovery", kShortCall, [](const std::optional<BusError>& e) {
            if (e && e->name != "org.bluez.Error.InProgress") log().warn("bluez: StartDiscovery failed ({})", describe(*e));
        });
    }
    // Devices BlueZ already knows may send no further change, so they are considered right away.
    // Those without a current RSSI are left out by consider.
    for (const auto& [path, d] : devices_) consider(path);
}

// The raised generation makes discoveries still queued on the loop fall silent, even if a new scan
// starts before they run.
void BluezCentral::stopScan() {
    scanning_ = false;
    ++scanGeneration_;
    runLoop_->cancelAll(&settleOwner_);
    if (discoveryStarted_ && !adapterPath_.empty()) {
        bus_->call(adapterPath_, kAdapterInterface, "StopDiscovery", kShortCall, [](const std::optional<BusError>&) {
            // "No discovery started" and the like: nothing to stop.
        });
    }
    discoveryStarted_ = false;
}

// Called on each device change, at scan start and when a settle wait ends; it decides whether the
// device is reported now, later or not at all. With several service UUIDs, one match is enough.
void BluezCentral::consider(const std::string& devicePath) {
    if (!scanning_) return;
    auto it = devices_.find(devicePath);
    if (it == devices_.end()) return;
    const Device& d = it->second;
    if (d.adapter != adapterPath_ || !d.rssi || !d.name) return;  // remembered, not heard; or unnamed yet
    if (!allowDuplicates_ && seenThisScan_.count(d.address)) return;
    if (auto link = links_.find(d.address); link != links_.end() && link->second.connected) return;
    if (!scanServices_.empty()) {
        const bool match = std::any_of(scanServices_.begin(), scanServices_.end(), [&](const std::string& s) {
            return std::find(d.uuids.begin(), d.uuids.end(), s) != d.uuids.end();
        });
        if (!match) return;
    }
    if (d.manufacturerData.empty() && !settled_.count(d.address)) {
        // The scan response may still bring it: wait a moment before reporting without.
        if (settling_.insert(d.address).second) {
            // Only the first sight of an address in a scan starts the wait; later changes without
            // data just return. If manufacturer data comes in meanwhile, the device passes this
            // block and is reported at once. Otherwise the timer puts the address in settled_, and
            // the same device then passes without data.
            std::weak_ptr<int> alive = alive_;
            const std::uint64_t generation = scanGeneration_;
            const std::string address = d.address;
            runLoop_->postAfter(options_.advertisementSettle, &settleOwner_, [this, alive, generation, address] {
                if (alive.expired() || generation != scanGeneration_) return;
                settled_.insert(address);
                if (const std::string path = devicePathOf(address); !path.empty()) consider(path);
            });
        }
        return;
    }
    seenThisScan_.insert(d.address);
    BleAdvertisement ad;
    ad.localName = d.name;
    ad.serviceUuids = d.uuids;
    ad.manufacturerData = manufacturerDataField(d.manufacturerData);
    // Values are copied into the report, since the device record may change or disappear before
    // the loop delivers it.
    const int rssi = *d.rssi;
    const BlePeripheralPtr p = peripheralOf(d.address, &d);
    const std::uint64_t generation = scanGeneration_;
    report([this, p, ad, rssi, generation](BleCentralDelegate& del) {
        if (!scanning_ || generation != scanGeneration_) return;  // the scan ended meanwhile
        del.didDiscoverPeripheral(p, ad, rssi);
    });
}

// --- connections ---

void BluezCentral::connectPeripheral(const BlePeripheralPtr& peripheral, const BleConnectOptions&) {
    auto p = known(peripheral);
    if (!p) {
        log().warn("bluez: connect to a peripheral this central did not report; ignored");
        return;
    }
    // Creates the link on first use. A second request for a link that is connected or pending is
    // ignored, so it yields no second report.
    Link& link = links_[p->identifier()];
    if (link.connected || link.pending) return;
    link.pending = true;
    // A new generation makes retry timers of an earlier, withdrawn request stale; otherwise they
    // could start an attempt for this one.
    ++link.generation;
    p->setState(BlePeripheralState::Connecting);
    tryConnect(p->identifier());
}

// May be called at any time, as it does nothing unless a request is pending, no Connect is under
// way and the power is on. Callers are the request itself, the retry timer, a reappearing device
// and the return to PoweredOn.
void BluezCentral::tryConnect(const std::string& address) {
    auto it = links_.find(address);
    if (it == links_.end()) return;
    Link& link = it->second;
    if (!link.pending || link.connectInFlight || state_ != BleManagerState::PoweredOn) return;
    const std::string path = devicePathOf(address);
    if (path.empty()) return;  // waits for the device to appear again
    link.connectInFlight = true;
    log().info("bluez: connecting {}", address);
    bus_->call(path, kDeviceInterface, "Connect", options_.connectCallTimeout,
               [this, address](const std::optional<BusError>& e) { onConnectReply(address, e); });
}

// Four outcomes: withdrawn or already settled, connected, try again later, or final failure. The
// in-flight flag is cleared first in all of them, or no further Connect could be sent for this
// address.
void BluezCentral::onConnectReply(const std::string& address, const std::optional<BusError>& error) {
    Link& link = links_[address];
    link.connectInFlight = false;
    // Also reached when Connected went true before this reply: becomeConnected has then cleared
    // pending, and link.connected keeps the new connection from being ended here.
    if (!link.pending) {
        // Withdrawn meanwhile: a connection that came anyway is ended quietly.
        if (!error && !link.connected)
            if (const std::string path = devicePathOf(address); !path.empty())
                bus_->call(path, kDeviceInterface, "Disconnect", kShortCall, [](const std::optional<BusError>&) {});
        return;
    }
    if (!error || error->name == "org.bluez.Error.AlreadyConnected") {
        becomeConnected(address);
        return;
    }
    if (connectErrorLeavesRequestPending(error->name, error->message)) {
        log().info("bluez: connecting {} did not succeed yet ({}); trying again", address, describe(*error));
        // The request stays pending and the peripheral stays Connecting during the delay. The
        // generation check drops the retry if the request was withdrawn or replaced in that time.
        std::weak_ptr<int> alive = alive_;
        const std::uint64_t generation = link.generation;
        runLoop_->postAfter(options_.connectRetryDelay, &retryOwner_, [this, alive, address, generation] {
            if (alive.expired()) return;
            auto it = links_.find(address);
            if (it != links_.end() && it->second.generation == generation) tryConnect(address);
        });
        return;
    }
    link.pending = false;
    auto p = peripheralOf(address);
    p->setState(BlePeripheralState::Disconnected);
    const BleError e{.code = 14, .description = describe(*error)};
    report([p, e](BleCentralDelegate& d) { d.didFailToConnectPeripheral(p, e); });
}

// Reached from the Connect reply and from the Connected property, in either order. The first one
// clears pending, so the second returns and the delegate hears of the connection once.
// Subscriptions and service requests start empty for each connection.
void BluezCentral::becomeConnected(const std::string& address) {
    Link& link = links_[address];
    if (!link.pending || link.connected) return;
    link.pending = false;
    link.connected = true;
    link.disconnecting = false;
    link.servicesWanted = false;
    link.notifying.clear();
    auto p = peripheralOf(address);
    p->setState(BlePeripheralState::Connected);
    log().info("bluez: connected {}", address);
    report([p](BleCentralDelegate& d) { d.didConnectPeripheral(p); });
}

// The one place where a connected link ends. Several causes can meet, such as a Disconnect reply
// and Connected going false; the first one reports and the others return at the check.
void BluezCentral::markLost(const std::string& address, std::optional<BleError> error) {
    Link& link = links_[address];
    if (!link.connected) return;
    link.connected = false;
    link.pending = false;
    link.disconnecting = false;
    link.servicesWanted = false;
    link.notifying.clear();
    // Makes everything tied to the ended connection stale: the services timeout, a pending
    // Disconnect reply and values queued for the delegate.
    ++link.generation;
    auto p = peripheralOf(address);
    p->setState(BlePeripheralState::Disconnected);
    log().info("bluez: {} disconnected{}", address, error ? " (" + error->description + ")" : std::string());
    report([p, error](BleCentralDelegate& d) { d.didDisconnectPeripheral(p, error); });
}

void BluezCentral::cancelPeripheralConnection(const BlePeripheralPtr& peripheral) {
    auto p = known(peripheral);
    if (!p) return;
    const std::string address = p->identifier();
    auto it = links_.find(address);
    if (it == links_.end()) return;
    Link& link = it->second;
    const std::string path = devicePathOf(address);
    if (link.connected) {
        if (link.disconnecting) return;
        link.disconnecting = true;
        p->setState(BlePeripheralState::Disconnecting);
        // Without a device record there is nothing to call Disconnect on and no reply to wait for,
        // so the link ends here.
        if (path.empty()) {
            markLost(address, std::nullopt);
            return;
        }
        const std::uint64_t generation = link.generation;
        // Reported once BlueZ confirms: the reply or Connected going false, whichever comes first.
        bus_->call(path, kDeviceInterface, "Disconnect", kShortCall,
                   [this, address, generation](const std::optional<BusError>& e) {
                       if (e) log().warn("bluez: Disconnect of {} failed ({})", address, describe(*e));
                       // If Connected went false first, markLost has raised the generation and
                       // this reply does nothing. Otherwise the reply ends the link, with or
                       // without an error in it.
                       auto it = links_.find(address);
                       if (it != links_.end() && it->second.generation == generation && it->second.disconnecting)
                           markLost(address, std::nullopt);
                   });
    } else if (link.pending) {  // a withdrawn request is not reported
        link.pending = false;
        // Stops a waiting retry. If a Connect is still under way, its reply finds pending cleared
        // and ends any connection that came of it.
        ++link.generation;
        p->setState(BlePeripheralState::Disconnected);
        if (link.connectInFlight && !path.empty())  // Disconnect also cancels a Connect under way
            bus_->call(path, kDeviceInterface, "Disconnect", kShortCall, [](const std::optional<BusError>&) {});
    }
}

// --- discovery and notifications ---

void BluezCentral::discoverServices(const BlePeripheralPtr& peripheral) {
    auto p = known(peripheral);
    if (!p) return;
    const std::string address = p->identifier();
    auto it = links_.find(address);
    if (it == links_.end() || !it->second.connected) return;
    const Device* d = deviceOf(address);
    // Already resolved, for example when the device was connected before this request: no further
    // change of ServicesResolved would come, so the answer is given now.
    if (d && d->servicesResolved) {
        reportServices(address);
        return;
    }
    it->second.servicesWanted = true;
    // The wait ends with either the services or this error. reportServices clears servicesWanted,
    // and a loss raises the generation, so in both cases the timer finds nothing left to do.
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = it->second.generation;
    runLoop_->postAfter(options_.servicesTimeout, &servicesOwner_, [this, alive, address, generation, p] {
        if (alive.expired()) return;
        auto it = links_.find(address);
        if (it == links_.end() || it->second.generation != generation || !it->second.servicesWanted) return;
        it->second.servicesWanted = false;
        const BleError e{.code = 3, .description = "BlueZ did not resolve the device's services in time."};
        report([p, e](BleCentralDelegate& d) { d.didDiscoverServices(p, {}, e); });
    });
}

void BluezCentral::reportServices(const std::string& address) {
    Link& link = links_[address];
    link.servicesWanted = false;
    const std::string devicePath = devicePathOf(address);
    std::vector<BleService> services;
    // Only services whose parent is this device on the adapter in use; gatt_ holds the objects of
    // all devices together.
    for (const auto& [path, g] : gatt_)
        if (g.kind == GattKind::Service && g.parent == devicePath) services.push_back(BleService{g.uuid});
    auto p = peripheralOf(address);
    report([p, services](BleCentralDelegate& d) { d.didDiscoverServices(p, services, std::nullopt); });
}

void BluezCentral::discoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service) {
    auto p = known(peripheral);
    if (!p) return;
    auto it = links_.find(p->identifier());
    if (it == links_.end() || !it->second.connected) return;
    const std::string devicePath = devicePathOf(p->identifier());
    std::string servicePath;
    // If a device has the same service UUID twice, the first in path order is taken. An unknown
    // service ends in an empty list without an error.
    for (const auto& [path, g] : gatt_)
        if (g.kind == GattKind::Service && g.parent == devicePath && g.uuid == service.uuid) {
            servicePath = path;
            break;
        }
    std::vector<BleCharacteristic> cs;
    for (const auto& [path, g] : gatt_)
        if (g.kind == GattKind::Characteristic && !servicePath.empty() && g.parent == servicePath)
            cs.push_back(BleCharacteristic{service.uuid, g.uuid});
    report([p, service, cs](BleCentralDelegate& d) { d.didDiscoverCharacteristics(p, service, cs, std::nullopt); });
}

// Answered from gatt_ without a bus call, like the characteristics. The test for an empty path
// keeps an unknown characteristic from matching objects that have no parent.
void BluezCentral::discoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic) {
    auto p = known(peripheral);
    if (!p) return;
    auto it = links_.find(p->identifier());
    if (it == links_.end() || !it->second.connected) return;
    const std::string charPath = characteristicPathOf(devicePathOf(p->identifier()), characteristic);
    std::vector<BleDescriptor> ds;
    for (const auto& [path, g] : gatt_)
        if (g.kind == GattKind::Descriptor && !charPath.empty() && g.parent == charPath)
            ds.push_back(BleDescriptor{characteristic.uuid, g.uuid});
    report([p, characteristic, ds](BleCentralDelegate& d) {
        d.didDiscoverDescriptors(p, characteristic, ds, std::nullopt);
    });
}

void BluezCentral::setNotifyValue(bool enabled, const BlePeripheralPtr& peripheral,
                                  const BleCharacteristic& characteristic) {
    auto p = known(peripheral);
    if (!p) return;
    const std::string address = p->identifier();
    auto it = links_.find(address);
    if (it == links_.end() || !it->second.connected) return;
    const std::string charPath = characteristicPathOf(devicePathOf(address), characteristic);
    if (charPath.empty()) {
        log().warn("bluez: {} has no characteristic {} to subscribe to", address, characteristic.uuid);
        return;
    }
    if (enabled) {
        // notifying holds the paths wanted by this connection, and onValue delivers only those.
        // Enabling twice sends one StartNotify, and disabling something never enabled sends
        // nothing.
        if (!it->second.notifying.insert(charPath).second) return;
        bus_->call(charPath, kCharacteristicInterface, "StartNotify", kShortCall,
                   [address](const std::optional<BusError>& e) {
                       if (e) log().warn("bluez: StartNotify on {} failed ({})", address, describe(*e));
                   });
    } else if (it->second.notifying.erase(charPath)) {
        bus_->call(charPath, kCharacteristicInterface, "StopNotify", kShortCall, [](const std::optional<BusError>&) {});
    }
}

// Climbs from the characteristic to its service and on to the device by the stored parents, and
// drops the value if a step is missing. It also needs a connected link that asked for this path,
// since Value can change for other reasons than our own subscription.
void BluezCentral::onValue(const std::string& path, const std::vector<std::uint8_t>& value) {
    auto c = gatt_.find(path);
    if (c == gatt_.end() || c->second.kind != GattKind::Characteristic) return;
    auto s = gatt_.find(c->second.parent);
    if (s == gatt_.end()) return;
    auto d = devices_.find(s->second.parent);
    if (d == devices_.end() || d->second.adapter != adapterPath_) return;
    const std::string& address = d->second.address;
    auto link = links_.find(address);
    if (link == links_.end() || !link->second.connected || !link->second.notifying.count(path)) return;
    auto p = peripheralOf(address, &d->second);  // d is the address's device on the adapter in use
    const BleCharacteristic characteristic{s->second.uuid, c->second.uuid};
    // Taken now and compared at delivery. A value received under generation 4 is dropped if the
    // link has ended by then, as markLost has made it 5.
    const std::uint64_t generation = link->second.generation;
    report([this, p, characteristic, value, generation, address](BleCentralDelegate& del) {
        // A value that was under way when the link ended is not delivered after the loss report.
        auto it = links_.find(address);
        if (it == links_.end() || it->second.generation != generation) return;
        del.didUpdateValue(p, characteristic, value, std::nullopt);
    });
}

// --- lookups ---

std::map<std::string, BluezCentral::Device>::const_iterator BluezCentral::findDevice(const std::string& address) const {
    // Both address and adapter must match, because two adapters can each have a record of the same
    // device. The walk is linear, as devices_ is keyed by path.
    return std::find_if(devices_.begin(), devices_.end(),
                        [&](const auto& e) { return e.second.address == address && e.second.adapter == adapterPath_; });
}

// Points into devices_, so it must not be kept across anything that may erase the record, such as
// a new snapshot or a removal.
const BluezCentral::Device* BluezCentral::deviceOf(const std::string& address) const {
    const auto it = findDevice(address);
    return it == devices_.end() ? nullptr : &it->second;
}

std::string BluezCentral::devicePathOf(const std::string& address) const {
    const auto it = findDevice(address);
    return it == devices_.end() ? std::string() : it->first;
}

// An empty service UUID in c matches any service of the device; the first characteristic in path
// order wins. Returns an empty string if the device or the characteristic is not known.
std::string BluezCentral::characteristicPathOf(const std::string& devicePath, const BleCharacteristic& c) const {
    if (devicePath.empty()) return {};
    for (const auto& [path, g] : gatt_) {
        if (g.kind != GattKind::Characteristic || g.uuid != c.uuid) continue;
        auto s = gatt_.find(g.parent);
        if (s != gatt_.end() && s->second.parent == devicePath && (c.serviceUuid.empty() || s->second.uuid == c.serviceUuid))
            return path;
    }
    return {};
}

// Creates the peripheral on first use and then returns the same object for the address, so
// pointers held by the delegate follow later state and name changes. Entries stay when the device
// record goes, which lets a loss be reported after its removal.
std::shared_ptr<BluezCentral::Peripheral> BluezCentral::peripheralOf(const std::string& address, const Device* device) {
    auto& p = peripherals_[address];
    if (!p) p = std::make_shared<Peripheral>(address);
    if (device && device->name) p->setName(*device->name);
    return p;
}

// Looks the peripheral up by identifier and returns the central's own object, not the one passed
// in. Null input and addresses never seen here give null, which callers take as a reason to ignore
// the request.
std::shared_ptr<BluezCentral::Peripheral> BluezCentral::known(const BlePeripheralPtr& peripheral) const {
    if (!peripheral) return nullptr;
    auto it = peripherals_.find(peripheral->identifier());
    return it == peripherals_.end() ? nullptr : it->second;
}

}  // namespace zq::bluez
