/*
 * Shares one Bluetooth central among several clients, each of which looks like a central of its
 * own. A client's call reaches the shared central only when the other clients do not already cover
 * it, and the hub, as that central's delegate, hands each report on to the clients concerned.
 * Clients own the hub while the hub refers to them weakly, so the hub lives at least as long as
 * its last client. Handlers that change the records of several clients do so before the first
 * callback, because a callback may call back in. Nothing here takes a lock, so calls and reports
 * must not run at the same time.
 */
#include "zqecg/link/BleCentralHub.h"

#include <algorithm>
#include <functional>

#include "zqecg/platform/Log.h"

namespace zq {
namespace {

using SubscriptionKey = std::pair<std::string, std::string>;  // (peripheral, service + characteristic)

// A null peripheral gives an empty id, so callers can look it up without a test of their own.
std::string idOf(const BlePeripheralPtr& p) { return p ? p->identifier() : std::string(); }

// The service is part of the key, so the same characteristic UUID under two services makes two
// subscriptions.
std::string characteristicKey(const BleCharacteristic& c) { return c.serviceUuid + '/' + c.uuid; }

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// A client: a central of its own for one receiver, over the hub's central.
class BleCentralHub::Client final : public BleCentral, public std::enable_shared_from_this<Client> {
public:
    explicit Client(std::shared_ptr<BleCentralHub> hub) : hub_(std::move(hub)) {}
    // Runs while the members are still intact, so the hub can read what this client held and give
    // it up.
    ~Client() override { hub_->release(*this); }

    // The first state report goes through the loop, so the delegate is not called from inside this
    // function. The delegate is looked up when the post runs: if it has been replaced by then, the
    // new one gets the report.
    void setDelegate(std::weak_ptr<BleCentralDelegate> delegate) override {
        delegate_ = std::move(delegate);
        post([this](BleCentralDelegate& d) { d.centralManagerDidUpdateState(*this); });
    }
    BleManagerState state() const override { return hub_->central_->state(); }

    void scanForPeripherals(const std::vector<std::string>& serviceUuids, const BleScanOptions& options) override {
        // The request is not remembered, so the client has to ask again once the state is
        // PoweredOn.
        if (state() != BleManagerState::PoweredOn) {
            log().warn("central hub: scan asked for while not powered on; ignored");
            return;
        }
        scanning_ = true;
        scanServices_ = serviceUuids;
        allowDuplicates_ = options.allowDuplicates;
        // A new scan reports every peripheral afresh, also when it replaces one that is still
        // running.
        seen_.clear();
        hub_->restartScan();
    }
    void stopScan() override {
        if (!scanning_) return;
        scanning_ = false;
        // The other clients may still be scanning; the central stops only if none is, and
        // otherwise goes on with their services alone.
        hub_->restartScan();
    }
    bool isScanning() const override { return scanning_; }

    void connectPeripheral(const BlePeripheralPtr& peripheral, const BleConnectOptions& options) override {
        const std::string id = idOf(peripheral);
        // Asking again for a connection already held does nothing and brings no second report.
        if (!peripheral || connected_.count(id)) return;
        if (hub_->linked_.count(id)) {  // another client holds the link: it is ours too
            pending_.erase(id);
            connected_[id] = peripheral;
            // The client may cancel before the loop gets here, so the connection is looked up
            // again before it is reported.
            post([this, peripheral, id](BleCentralDelegate& d) {
                if (connected_.count(id)) d.didConnectPeripheral(peripheral);
            });
            return;
        }
        // Recorded before the central is asked: didConnectPeripheral goes by pending_, and a
        // report made from within the call would otherwise find no one waiting and cancel the
        // connection.
        pending_[id] = peripheral;
        hub_->central_->connectPeripheral(peripheral, options);
    }

    void cancelPeripheralConnection(const BlePeripheralPtr& peripheral) override {
        const std::string id = idOf(peripheral);
        if (connected_.count(id)) {
            // Requests of others need not be counted here: when a link comes up they all turn into
            // connections, and while it is up new ones are granted at once.
            if (!hub_->heldByOthers(this, id, false)) {
                // The last holder: the central ends the link, and its report reaches us.
                hub_->central_->cancelPeripheralConnection(connected_[id]);
                // connected_ keeps its entry until didDisconnectPeripheral, which also clears the
                // subscriptions and tells the delegate.
                return;
            }
            endSubscriptions(id, true);
            connected_.erase(id);
            // For this client the connection is over, with no error, though the link stays up for
            // the others.
            post([peripheral](BleCentralDelegate& d) { d.didDisconnectPeripheral(peripheral, std::nullopt); });
        } else if (pending_.erase(id)) {  // a withdrawn request is not reported
            // The central's attempt goes on as long as another client still waits for the same
            // peripheral.
            if (!hub_->heldByOthers(this, id, true)) hub_->central_->cancelPeripheralConnection(peripheral);
        }
    }

    void discoverServices(const BlePeripheralPtr& peripheral) override {
        if (!connected_.count(idOf(peripheral))) return;
        // Queued before the question is put, so that an answer given from within the call finds
        // its client. Answers carry no sender: those with the same key are handed out in the order
        // of asking.
        hub_->awaitAnswer({idOf(peripheral), "services"}, shared_from_this());
        hub_->central_->discoverServices(peripheral);
    }
    void discoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service) override {
        if (!connected_.count(idOf(peripheral))) return;
        // The words in front of the UUID keep questions about services and about characteristics
        // apart in the one map.
        hub_->awaitAnswer({idOf(peripheral), "service " + service.uuid}, shared_from_this());
        hub_->central_->discoverCharacteristics(peripheral, service);
    }
    void discoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic) override {
        if (!connected_.count(idOf(peripheral))) return;
        hub_->awaitAnswer({idOf(peripheral), "characteristic " + characteristicKey(characteristic)}, shared_from_this());
        hub_->central_->discoverDescriptors(peripheral, characteristic);
    }

    void setNotifyValue(bool enabled, const BlePeripheralPtr& peripheral,
                        const BleCharacteristic& characteristic) override {
        const std::string id = idOf(peripheral);
        if (!connected_.count(id)) return;
        const SubscriptionKey key{id, characteristicKey(characteristic)};
        const bool others = hub_->subscribedByOthers(this, id, key.second);
        if (enabled) {
            // A repeated request stops here. The central is told only of the first subscriber, and
            // later ones share the values that already arrive.
            if (!subscribed_.emplace(key, Subscription{peripheral, characteristic}).second) return;
            if (!others) hub_->central_->setNotifyValue(true, peripheral, characteristic);
        } else {
            if (!subscribed_.erase(key)) return;
            if (!others) hub_->central_->setNotifyValue(false, peripheral, characteristic);
        }
    }

    // Forgets this client's subscriptions to a peripheral; with tellCentral, ends on the
    // peripheral those nobody else holds.
    void endSubscriptions(const std::string& id, bool tellCentral) {
        for (auto it = subscribed_.begin(); it != subscribed_.end();) {
            if (it->first.first != id) {
                ++it;
                continue;
            }
            // The client's own entry is still in the map but is not counted among the others. It
            // is erased only afterwards, since the call needs its peripheral and characteristic.
            if (tellCentral && !hub_->subscribedByOthers(this, id, it->first.second))
                hub_->central_->setNotifyValue(false, it->second.peripheral, it->second.characteristic);
            it = subscribed_.erase(it);
        }
    }

    // Runs fn with the delegate on the loop, unless the client or its delegate is gone by then.
    void post(std::function<void(BleCentralDelegate&)> fn) {
        std::weak_ptr<Client> weak = weak_from_this();
        hub_->runLoop_->post([weak, fn = std::move(fn)] {
            const auto self = weak.lock();
            if (!self) return;
            // self keeps the client alive through the call, so the plain this captured in fn stays
            // valid even if the delegate lets go of the client meanwhile.
            if (auto d = self->delegate_.lock()) fn(*d);
        });
    }

    // Kept so that a subscription can be ended when only the peripheral's id is at hand.
    struct Subscription {
        BlePeripheralPtr peripheral;
        BleCharacteristic characteristic;
    };

    // Owning in this direction only: if the hub owned its clients too, neither would ever be
    // freed.
    const std::shared_ptr<BleCentralHub> hub_;
    std::weak_ptr<BleCentralDelegate> delegate_;
    bool scanning_ = false;
    bool allowDuplicates_ = false;
    // Empty means peripherals with any service.
    std::vector<std::string> scanServices_;
    std::set<std::string> seen_;  // reported during this client's scan
    // Keyed by peripheral id; an id is in at most one of the two.
    std::map<std::string, BlePeripheralPtr> pending_, connected_;
    std::map<SubscriptionKey, Subscription> subscribed_;
};

// --- the hub ---

BleCentralHub::BleCentralHub(std::shared_ptr<BleCentral> central, std::shared_ptr<RunLoop> runLoop)
    : central_(std::move(central)), runLoop_(std::move(runLoop)) {}

BleCentralHub::~BleCentralHub() = default;

std::shared_ptr<BleCentralHub> BleCentralHub::create(std::shared_ptr<BleCentral> central,
                                                     std::shared_ptr<RunLoop> runLoop) {
    std::shared_ptr<BleCentralHub> hub(new BleCentralHub(std::move(central), std::move(runLoop)));
    // Done here because a constructor cannot yet hand out a weak pointer to its own object.
    hub->central_->setDelegate(std::weak_ptr<BleCentralDelegate>(hub));
    return hub;
}

std::shared_ptr<BleCentral> BleCentralHub::makeCentral() {
    auto client = std::make_shared<Client>(shared_from_this());
    clients_.push_back(client);
    return client;
}

// Returns owning pointers in a list of its own, so a callback may create or drop clients while a
// caller is still going through it.
std::vector<std::shared_ptr<BleCentralHub::Client>> BleCentralHub::clients() const {
    std::vector<std::shared_ptr<Client>> live;
    for (const auto& w : clients_)
        if (auto c = w.lock()) live.push_back(std::move(c));
    return live;
}

// With pendingToo an unanswered connection request counts as holding too.
bool BleCentralHub::heldByOthers(const Client* except, const std::string& id, bool pendingToo) const {
    for (const auto& c : clients())
        if (c.get() != except && (c->connected_.count(id) || (pendingToo && c->pending_.count(id)))) return true;
    return false;
}

bool BleCentralHub::subscribedByOthers(const Client* except, const std::string& id,
                                       const std::string& characteristic) const {
    for (const auto& c : clients())
        if (c.get() != except && c->subscribed_.count({id, characteristic})) return true;
    return false;
}

// Merges the wishes of all scanning clients into the one scan the central can run: clients asking
// for {s1} and {s1, s2} give {s1, s2}. One client without a list makes the scan unfiltered, and
// one that wants duplicates turns them on; didDiscoverPeripheral then cuts the reports back for
// each client.
void BleCentralHub::restartScan() {
    // Expired clients are skipped everywhere else and dropped from the list only here.
    std::erase_if(clients_, [](const std::weak_ptr<Client>& w) { return w.expired(); });
    bool any = false, all = false, duplicates = false;
    std::vector<std::string> services;
    for (const auto& c : clients()) {
        if (!c->scanning_) continue;
        any = true;
        all = all || c->scanServices_.empty();
        duplicates = duplicates || c->allowDuplicates_;
        for (const auto& s : c->scanServices_)
            if (!contains(services, s)) services.push_back(s);
    }
    if (!any) {
        central_->stopScan();
        return;
    }
    // A fresh scan on the central reports every peripheral again; each client's own record of
    // what it has seen keeps its reports to one per scan of its own.
    scanList_ = all ? std::vector<std::string>{} : services;
    central_->scanForPeripherals(scanList_, BleScanOptions{.allowDuplicates = duplicates});
}

// A client that asks twice is queued twice, one entry for each answer due.
void BleCentralHub::awaitAnswer(AnswerKey key, const std::shared_ptr<Client>& client) {
    answerers_[std::move(key)].push_back(client);
}

std::shared_ptr<BleCentralHub::Client> BleCentralHub::takeAnswerer(const AnswerKey& key) {
    const auto it = answerers_.find(key);
    if (it == answerers_.end()) return nullptr;
    std::shared_ptr<Client> client;
    // Clients that are gone are passed over. With a queue of a lost A and a live B, the first
    // answer goes to B, and a second finds no key and is dropped by the caller.
    while (!client && !it->second.empty()) {
        client = it->second.front().lock();
        it->second.pop_front();
    }
    if (it->second.empty()) answerers_.erase(it);
    return client;
}

void BleCentralHub::release(Client& client) {
    // The client is expired by now, so clients() no longer counts it.
    for (const auto& [id, p] : client.pending_)
        if (!heldByOthers(&client, id, true)) central_->cancelPeripheralConnection(p);
    // Where this was the last holder the link itself ends, so its subscriptions need no separate
    // call. Where others stay, those that only this client had are ended.
    for (const auto& [id, p] : client.connected_) {
        if (!heldByOthers(&client, id, false))
            central_->cancelPeripheralConnection(p);
        else
            client.endSubscriptions(id, true);
    }
    if (client.scanning_) {
        client.scanning_ = false;
        restartScan();
    }
}

// --- what the central reports ---

void BleCentralHub::centralManagerDidUpdateState(BleCentral& central) {
    const bool on = central.state() == BleManagerState::PoweredOn;
    for (const auto& c : clients()) {
        // Clients have to ask for a new scan when the state returns to PoweredOn.
        if (!on) c->scanning_ = false;  // as the central's own scan ends
        if (auto d = c->delegate_.lock()) d->centralManagerDidUpdateState(*c);
    }
}

void BleCentralHub::didDiscoverPeripheral(const BlePeripheralPtr& peripheral, const BleAdvertisement& advertisement,
                                          int rssi) {
    const std::string id = idOf(peripheral);
    for (const auto& c : clients()) {
        if (!c->scanning_) continue;
        // The central scans for every client's services: a client that asked for fewer hears
        // only of peripherals advertising one of its own.
        const auto& mine = c->scanServices_;
        // True when this client's list takes in the whole scan list: the central has then already
        // filtered for it, and the advertisement need not name a service. With lists {s1} and {s1,
        // s2} the scan list is {s1, s2}: the second client hears everything, the first only of
        // advertisements naming s1. An empty scan list means no filtering took place, so the
        // advertisement decides.
        const bool covered = mine.empty() || (!scanList_.empty() && std::all_of(scanList_.begin(), scanList_.end(),
                                                                               [&](const auto& s) { return contains(mine, s); }));
        const bool match = covered || std::any_of(advertisement.serviceUuids.begin(), advertisement.serviceUuids.end(),
                                                  [&](const auto& s) { return contains(mine, s); });
        if (!match) continue;
        // Comes after the match, so a peripheral first heard without a wanted service is not yet
        // marked as seen and can still be reported later.
        if (!c->allowDuplicates_ && !c->seen_.insert(id).second) continue;
        if (auto d = c->delegate_.lock()) d->didDiscoverPeripheral(peripheral, advertisement, rssi);
    }
}

void BleCentralHub::didConnectPeripheral(const BlePeripheralPtr& peripheral) {
    const std::string id = idOf(peripheral);
    // Set before the callbacks, so a client that asks for this peripheral from one of them joins
    // the link at once.
    linked_.insert(id);
    std::vector<std::shared_ptr<Client>> asked;
    for (const auto& c : clients()) {
        if (!c->pending_.erase(id)) continue;
        c->connected_[id] = peripheral;
        asked.push_back(c);
    }
    if (asked.empty()) {  // every request was withdrawn meanwhile
        central_->cancelPeripheralConnection(peripheral);
        return;
    }
    for (const auto& c : asked) {
        if (!c->connected_.count(id)) continue;  // cancelled from an earlier client's callback
        if (auto d = c->delegate_.lock()) d->didConnectPeripheral(peripheral);
    }
}

void BleCentralHub::didFailToConnectPeripheral(const BlePeripheralPtr& peripheral,
                                               const std::optional<BleError>& error) {
    const std::string id = idOf(peripheral);
    // All requests are cleared before the first callback. A client that tries again from its
    // callback then leaves a new request that this failure does not wipe out.
    std::vector<std::shared_ptr<Client>> asked;
    for (const auto& c : clients())
        if (c->pending_.erase(id)) asked.push_back(c);
    for (const auto& c : asked)
        if (auto d = c->delegate_.lock()) d->didFailToConnectPeripheral(peripheral, error);
}

void BleCentralHub::didDisconnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>& error) {
    const std::string id = idOf(peripheral);
    // Cleared first, so that a client reconnecting from its callback goes to the central and is
    // not taken to be linked.
    linked_.erase(id);
    // Questions still open will not be answered on this link; left in place, they would take the
    // answers meant for clients of the next one.
    std::erase_if(answerers_, [&](const auto& entry) { return entry.first.first == id; });
    std::vector<std::shared_ptr<Client>> held;
    for (const auto& c : clients()) {
        if (!c->connected_.erase(id)) continue;
        // The link is gone, so there is nothing to end on the peripheral.
        c->endSubscriptions(id, false);
        held.push_back(c);
    }
    for (const auto& c : held)
        if (auto d = c->delegate_.lock()) d->didDisconnectPeripheral(peripheral, error);
}

void BleCentralHub::didDiscoverServices(const BlePeripheralPtr& peripheral, const std::vector<BleService>& services,
                                        const std::optional<BleError>& error) {
    const auto c = takeAnswerer({idOf(peripheral), "services"});
    // The answer has been used up even if its client has let go of the peripheral since; it is not
    // passed to another.
    if (!c || !c->connected_.count(idOf(peripheral))) return;
    if (auto d = c->delegate_.lock()) d->didDiscoverServices(peripheral, services, error);
}

void BleCentralHub::didDiscoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service,
                                               const std::vector<BleCharacteristic>& characteristics,
                                               const std::optional<BleError>& error) {
    const auto c = takeAnswerer({idOf(peripheral), "service " + service.uuid});
    if (!c || !c->connected_.count(idOf(peripheral))) return;
    if (auto d = c->delegate_.lock()) d->didDiscoverCharacteristics(peripheral, service, characteristics, error);
}

void BleCentralHub::didDiscoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic,
                                           const std::vector<BleDescriptor>& descriptors,
                                           const std::optional<BleError>& error) {
    const auto c = takeAnswerer({idOf(peripheral), "characteristic " + characteristicKey(characteristic)});
    if (!c || !c->connected_.count(idOf(peripheral))) return;
    if (auto d = c->delegate_.lock()) d->didDiscoverDescriptors(peripheral, characteristic, descriptors, error);
}

void BleCentralHub::didUpdateValue(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic,
                                   std::span<const std::uint8_t> value, const std::optional<BleError>& error) {
    const SubscriptionKey key{idOf(peripheral), characteristicKey(characteristic)};
    // Picked out before the first callback, so a client that subscribes during one of them does
    // not get this value.
    std::vector<std::shared_ptr<Client>> subscribers;
    for (const auto& c : clients())
        if (c->subscribed_.count(key)) subscribers.push_back(c);
    for (const auto& c : subscribers) {
        if (!c->subscribed_.count(key)) continue;  // ended from an earlier subscriber's callback
        // The span does not own its bytes, so a delegate that needs them later has to copy them.
        if (auto d = c->delegate_.lock()) d->didUpdateValue(peripheral, characteristic, value, error);
    }
}

}  // namespace zq
