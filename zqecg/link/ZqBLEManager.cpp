/*
 * Turns the callbacks of a BLE central into one managed recorder link. A state report or a search
 * starts the scan, a matching advertisement goes to the search callback, and a connection leads
 * through services and characteristics to the subscription, whose notifications feed the delegate
 * and then the processor. Failures and losses meet in reConnectPeripheral(), unless
 * isUserDisconnect_ says the link was given up on purpose. Delayed calls have two owners: the
 * manager itself for the connection limits and stallOwner_ for the silence ticks, so one group can
 * be cancelled without the other.
 */
#include "zqecg/link/ZqBLEManager.h"

#include <mutex>

#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/profile/UserModelProfile.h"
#include "zqecg/storage/ZqFileManager.h"

namespace zq {
namespace {

std::string errorText(const std::optional<BleError>& e) { return e ? e->description : std::string("(null)"); }

std::string nameOf(const BlePeripheralPtr& p) { return p ? p->name() : std::string("(null)"); }

}  // namespace

// The parts after the colon are joined by commas only where something stands before them: a model
// alone gives "msg (code 2): model 1102", and an error with no device, model or reason ends after
// its code.
std::string describe(const ZqBleError& e) {
    std::string text = e.msg + " (code " + std::to_string(e.code) + ")";
    std::string about = e.identifier;
    if (e.modelCode) about += (about.empty() ? "" : ", ") + std::string("model ") + std::to_string(*e.modelCode);
    if (!e.reason.empty()) {
        about += (about.empty() ? "" : ", ") + e.reason;
        if (e.code == 2) about += " (" + std::to_string(ZqBLEManager::kDesignatedModelCode) + ")";
    }
    return about.empty() ? text : text + ": " + about;
}

// The installed Platform is asked only when the central, run loop or defaults store is missing, so
// a caller that supplies all three needs none installed. The profile source and engine context are
// left as given, empty or not.
ZqBLEManager::ZqBLEManager(Collaborators c) : c_(std::move(c)) {
    const bool needPlatform = !c_.central || !c_.runLoop || !c_.userDefaults;
    if (needPlatform) {
        const Platform p = Platform::installed();
        if (!c_.central) c_.central = p.bleCentral;
        if (!c_.runLoop) c_.runLoop = p.runLoop;
        if (!c_.userDefaults) c_.userDefaults = p.userDefaults;
    }
    if (!c_.fileManager) c_.fileManager = ZqFileManager::ShareInstance();
    central_ = c_.central;
    runLoop_ = c_.runLoop;
    queues_ = std::make_shared<ZqBleQueues>();
}

// The delegate is set here and not in the constructor because a weak pointer to the manager exists
// only once a shared_ptr owns it. The constructor is private, so make_shared could not call it.
std::shared_ptr<ZqBLEManager> ZqBLEManager::create(Collaborators collaborators) {
    std::shared_ptr<ZqBLEManager> m(new ZqBLEManager(std::move(collaborators)));
    // Creating the central manager: it reports its state to us next.
    m->central_->setDelegate(std::weak_ptr<BleCentralDelegate>(m));
    return m;
}

// The platform is read on the first call only; later calls return the same instance, which the
// static pointer keeps alive until the process ends.
std::shared_ptr<ZqBLEManager> ZqBLEManager::ShareInstance() {
    static std::once_flag once;
    static std::shared_ptr<ZqBLEManager> instance;
    std::call_once(once, [] {
        Collaborators c;
        c.profileSource = userModelProfileSource();
        c.engineContext = &EngineContext::defaultContext();
        instance = create(std::move(c));
    });
    return instance;
}

// Both owner addresses are about to become invalid, so the calls filed under each are withdrawn. A
// call that ran regardless would find its weak pointer expired and do nothing.
ZqBLEManager::~ZqBLEManager() {
    runLoop_->cancelAll(this);
    runLoop_->cancelAll(&stallOwner_);
}

// Builds the processor on demand. Connection handling may reset it at any time, and the next call
// here makes a new one on the same queues_, with the same sink, defaults and current delegate, so
// references to the old one must not be kept.
ZqBleProcessor& ZqBLEManager::bleProcessor() {
    if (!bleProcessor_) {
        bleProcessor_ = std::make_unique<ZqBleProcessor>(queues_, c_.engineContext);
        bleProcessor_->setRecordSink(c_.fileManager);
        bleProcessor_->setUserDefaults(c_.userDefaults);
        if (c_.profileSource) bleProcessor_->setProfileSource(c_.profileSource);
        bleProcessor_->setDelegate(std::weak_ptr<ZqBleDelegate>(delegate_.lock()));
    }
    return *bleProcessor_;
}

// A processor that exists is told at once; one built later picks up delegate_ by itself.
void ZqBLEManager::setDelegate(std::weak_ptr<ZqBleManagerDelegate> delegate) {
    delegate_ = std::move(delegate);
    if (bleProcessor_) bleProcessor_->setDelegate(std::weak_ptr<ZqBleDelegate>(delegate_.lock()));
}

void ZqBLEManager::callBlock(const Block& block) {
    if (!block) return;
    const Block copy = block;  // the callback may replace the stored one
    copy();
}

// --- state and scanning ---

void ZqBLEManager::centralManagerDidUpdateState(BleCentral& central) {
    // The callbacks below may drop the last outside reference to the manager; this one keeps it
    // alive until the method returns. The other handlers that take self do so for the same reason.
    auto self = shared_from_this();
    // The delegate is told before peripheralState_ changes, so peripheralState() still gives the
    // previous state inside this callback.
    if (auto d = delegate_.lock(); d && d->centralManagerDidUpdateState) d->centralManagerDidUpdateState(central);
    const auto state = static_cast<std::int64_t>(central.state());
    const char* text = nullptr;
    switch (state) {
        case 0: text = "未知状态"; break;
        case 1: text = "重置状态"; break;
        case 2: text = "不支持的状态"; break;
        case 3: text = "未授权的状态"; break;
        case 4: text = "关闭状态"; break;
        case 5: text = "开启状态－可用状态"; break;
        default: return;  // an unknown value: only the delegate hears of it
    }
    log().info("{}", text);
    peripheralState_ = state;
    // Scanning starts whether or not a search was requested. A search made earlier has left its
    // callback in searchBlock_, and this scan is what serves it.
    if (state == 5) scanForService();
}

void ZqBLEManager::scanForService() { central_->scanForPeripherals({kServiceUuid}, BleScanOptions{}); }

// State 5 scans at once and states 1 to 4 report code 1. State 0 means no usable report has come
// yet, so nothing is said: the callback stays stored and the scan follows when Bluetooth turns on.
void ZqBLEManager::scanForPeripherals(SearchBlock searchBlock) {
    searchBlock_ = std::move(searchBlock);
    central_->stopScan();
    log().info("扫描设备");
    if (peripheralState_ == 5) {
        scanForService();
    } else if (searchBlock_ && peripheralState_ != 0) {
        const ZqBleError error{.code = 1, .msg = kBluetoothOffMsg};
        const SearchBlock copy = searchBlock_;
        copy(std::nullopt, error);
        log().info("{}", error.msg);
    }
}

void ZqBLEManager::stopScan() { central_->stopScan(); }

void ZqBLEManager::didDiscoverPeripheral(const BlePeripheralPtr& peripheral, const BleAdvertisement& advertisement,
                                         int /*rssi*/) {
    // The name must match exactly, case included: "vantrel" and "Vantrel2" are dropped without a
    // callback.
    if (!peripheral || peripheral->name() != kDeviceName) return;
    auto self = shared_from_this();
    ZqEcgDeviceModel model = fetchEcgDeviceModel(advertisement);
    // The model code decides, whatever the length of the device number.
    if (model.modelCode) {
        if (*model.modelCode != kDesignatedModelCode) {
            log().info("非sdk设备");
            if (searchBlock_) {
                const SearchBlock copy = searchBlock_;
                copy(std::nullopt, ZqBleError{.code = 2,
                                              .msg = kNotDesignatedMsg,
                                              .identifier = peripheral->identifier(),
                                              .modelCode = model.modelCode,
                                              .reason = kNotDesignatedReason});
            }
            return;
        }
        log().info("sdk设备");
    } else {
        log().warn("link: {} ({}) advertises no usable manufacturer data; offered without the model check",
                   peripheral->name(), peripheral->identifier());
    }
    if (searchBlock_) {
        // The parsed model holds only advertisement data; the peripheral is added here so that the
        // application can pass it back to connectPeripheral().
        model.peripheral = peripheral;
        const SearchBlock copy = searchBlock_;
        copy(model, std::nullopt);
    }
}

// --- connecting ---

void ZqBLEManager::connectPeripheral(const BlePeripheralPtr& peripheral, Block success, Block disConnect,
                                     Block failConnect) {
    // The callbacks are stored before the request goes out, so an answer finds the new ones. They
    // stay in place afterwards and serve the reconnections too: a link lost once and regained
    // calls success twice.
    connectSuccessBlock_ = std::move(success);
    disConnectBlock_ = std::move(disConnect);
    failConnectBlock_ = std::move(failConnect);
    currentPeripheral_ = peripheral;
    // A null peripheral still replaces the callbacks and clears the current one, but starts no
    // request and no time-out.
    if (!peripheral) return;
    central_->connectPeripheral(peripheral, BleConnectOptions{.notifyOnDisconnection = true});
    central_->stopScan();
    std::weak_ptr<ZqBLEManager> weak = weak_from_this();
    // Filed under the manager as owner, so that cancelAll(this) in didConnectPeripheral()
    // withdraws it. Losing that call would report a failure 10 s into a working connection.
    runLoop_->postAfter(kConnectionTimeout, this, [weak] {
        if (auto m = weak.lock()) m->unResponseConnect();
    });
}

// Only reports. The request stays with the central, so a recorder that answers after 12 s gives a
// failure at 10 s and then a success.
void ZqBLEManager::unResponseConnect() {
    callBlock(failConnectBlock_);
    log().info("SDK 连接无应答");
}

// Decides by identifier whether the stream continues. Only the last recorder is remembered: A then
// A keeps the queues, while A, B, A empties them twice. The very first connection counts as the
// same recorder, there being nothing to clear.
void ZqBLEManager::prepareForConnection(const BlePeripheralPtr& peripheral) {
    const std::string id = peripheral->identifier();
    const bool sameRecorder = lastConnectedIdentifier_.empty() || id == lastConnectedIdentifier_;
    if (!sameRecorder) {
        // Another recorder: nothing of the previous one's stream may lead into its own (the
        // queues outlive the processor, so they are emptied here too).
        queues_->dataBuffer.clear();
        queues_->accData.clear();
        if (bleProcessor_ && !bleProcessor_->isRecording()) {
            bleProcessor_.reset();
        } else if (bleProcessor_) {
            log().warn("link: connected to another recorder ({}) while recording; the recording goes on", id);
        }
        log().info("link: another recorder ({}); the byte queues start empty", id);
    }
    lastConnectedIdentifier_ = id;
    // The lowest battery level seen is that of this connection.
    if (bleProcessor_) bleProcessor_->beginConnection(sameRecorder);
}

void ZqBLEManager::didConnectPeripheral(const BlePeripheralPtr& peripheral) {
    if (!peripheral) return;
    auto self = shared_from_this();
    // A connection made while an application's disconnection was under way (or after the
    // reconnection gave up) starts a fresh pipeline. The flag is spent then: left set, it would
    // keep the next unexpected loss from being reconnected.
    if (isUserDisconnect_) {
        // Read before the reset, which destroys the processor that knows the answer.
        const bool recording = bleProcessor_ && bleProcessor_->isRecording();
        bleProcessor_.reset();
        isUserDisconnect_ = false;
        // A recording that runs goes on in the fresh pipeline (same record file).
        if (recording) bleProcessor().startRecord();
    }
    // Withdraws both the 10 s time-out and the 30 s reconnection limit; the latter would otherwise
    // cut the new connection. Stall ticks have another owner and are untouched.
    runLoop_->cancelAll(this);
    prepareForConnection(peripheral);
    log().info("连接到名称为（{}）的设备-成功", peripheral->name());
    central_->discoverServices(peripheral);
    currentPeripheral_ = peripheral;
    // Called last, when the queues are prepared and currentPeripheral_ is set, so the application
    // may use or cancel the connection from inside it.
    callBlock(connectSuccessBlock_);
}

void ZqBLEManager::didDiscoverServices(const BlePeripheralPtr& peripheral, const std::vector<BleService>& services,
                                       const std::optional<BleError>& error) {
    if (error) {
        log().info("Discovered services for {} with error: {}", nameOf(peripheral), error->description);
        return;
    }
    for (const BleService& s : services) {
        log().info("{}", s.uuid);
        central_->discoverCharacteristics(peripheral, s);
    }
}

void ZqBLEManager::didDiscoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service,
                                              const std::vector<BleCharacteristic>& characteristics,
                                              const std::optional<BleError>& error) {
    if (error) {
        log().info("error Discovered characteristics for {} with error: {}", service.uuid, error->description);
        return;
    }
    for (const BleCharacteristic& c : characteristics) log().info("service:{} 的 Characteristic: {}", service.uuid, c.uuid);
    for (const BleCharacteristic& c : characteristics) {
        if (c.uuid == kDataCharacteristicUuid) {
            // Silence is counted from this request and not from the first notification, so a
            // recorder that never sends anything is reported as stalled as well.
            central_->setNotifyValue(true, peripheral, c);
            startStallWatch();
            break;
        }
    }
    for (const BleCharacteristic& c : characteristics) central_->discoverDescriptors(peripheral, c);
}

void ZqBLEManager::didDiscoverDescriptors(const BlePeripheralPtr&, const BleCharacteristic&,
                                          const std::vector<BleDescriptor>& descriptors,
                                          const std::optional<BleError>&) {
    for (const BleDescriptor& d : descriptors) log().info("Descriptor uuid:{}", d.uuid);
}

void ZqBLEManager::didUpdateValue(const BlePeripheralPtr&, const BleCharacteristic& characteristic,
                                  std::span<const std::uint8_t> value, const std::optional<BleError>&) {
    if (characteristic.uuid != kDataCharacteristicUuid) return;
    auto self = shared_from_this();
    // The stall watch hears of every notification, whoever receives it.
    const std::int64_t silent = silentMs_;
    silentMs_ = 0;
    // Only a silence already reported gets a resumption report; shorter gaps just reset the
    // counter. Clearing stallReconnectDone_ lets the next stall trigger its own reconnection.
    if (stalled_) {
        stalled_ = false;
        stallReconnectDone_ = false;
        log().info("link: notifications resumed after {:.2f} s", silent / 1000.0);
        if (auto d = delegate_.lock(); d && d->streamStalled) d->streamStalled({silent / 1000.0, true});
    }
    // Locked again because the streamStalled callback may have dropped or replaced the delegate.
    auto d = delegate_.lock();
    // Without a receiver the bytes go no further: the processor is neither fed nor created.
    if (!d || !d->receiveData) return;
    d->receiveData(value);
    bleProcessor().processBleData(value);
}

void ZqBLEManager::didFailToConnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>& error) {
    auto self = shared_from_this();
    // The callback runs before isUserDisconnect_ is read, so a cancelPeripheral() made from it
    // prevents the reconnection below.
    callBlock(failConnectBlock_);
    currentPeripheral_ = peripheral;
    if (!isUserDisconnect_) reConnectPeripheral();
    isUserDisconnect_ = false;
    log().info("连接到名称为（{}）的设备-失败,原因:{}", nameOf(peripheral), errorText(error));
}

void ZqBLEManager::didDisconnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>&) {
    auto self = shared_from_this();
    // The watch ends before the callback, so no tick counts silence on a link that is gone.
    stopStallWatch();
    log().info("外设连接断开连接 {} \n", nameOf(peripheral));
    callBlock(disConnectBlock_);
    // cancelPeripheral() has emptied this member, so after an application's disconnect the report
    // puts the peripheral back: a current peripheral does not imply a connection.
    currentPeripheral_ = peripheral;
    if (!isUserDisconnect_) reConnectPeripheral();
    // The flag covers one ended link. It is cleared after the decision above so that the next loss
    // reconnects again.
    isUserDisconnect_ = false;
}

// Repeats the request for the known peripheral and limits it to 30 s; with no peripheral left,
// only a new scan can find one.
void ZqBLEManager::reConnectPeripheral() {
    if (currentPeripheral_) {
        log().info("ZQSDK 设备重连");
        central_->connectPeripheral(currentPeripheral_, BleConnectOptions{.notifyOnDisconnection = true});
        central_->stopScan();
        std::weak_ptr<ZqBLEManager> weak = weak_from_this();
        runLoop_->postAfter(kReconnectionTimeout, this, [weak] {
            if (auto m = weak.lock()) m->cancelreConnect();
        });
    } else {
        scanForService();
    }
}

// Giving up takes the same way as an application's disconnect, so the flag is set and no further
// reconnection follows.
void ZqBLEManager::cancelreConnect() { cancelPeripheral(); }

void ZqBLEManager::cancelPeripheral() {
    if (!currentPeripheral_) return;
    // Set before the central is called, since the disconnect report reads it to decide against
    // reconnecting. If no report comes, as for a request that never connected, it stays set until
    // the next connection spends it.
    isUserDisconnect_ = true;
    stopStallWatch();
    const BlePeripheralPtr p = std::move(currentPeripheral_);
    currentPeripheral_.reset();
    central_->cancelPeripheralConnection(p);
}

// --- recording ---

void ZqBLEManager::startRecordWithFileName(const std::string& name) {
    bleProcessor().startRecord();
    c_.fileManager->setFileName(name);
}

void ZqBLEManager::endRedcording() { bleProcessor().endRecord(); }

// --- stall watch ---

void ZqBLEManager::startStallWatch() {
    silentMs_ = 0;
    stalled_ = false;
    stallReconnectDone_ = false;
    // A second subscription restarts the count but not the ticks. Two running chains would add 500
    // ms for every 250 ms that pass.
    if (stallWatching_) return;
    stallWatching_ = true;
    std::weak_ptr<ZqBLEManager> weak = weak_from_this();
    runLoop_->postAfter(kStallTick, &stallOwner_, [weak] {
        if (auto m = weak.lock()) m->stallTick();
    });
}

void ZqBLEManager::stopStallWatch() {
    // Cancels the ticks by their own owner, leaving a pending time-out or reconnection limit in
    // force.
    if (stallWatching_) runLoop_->cancelAll(&stallOwner_);
    stallWatching_ = false;
    if (stalled_) log().info("link: the connection ended while its notifications had stopped");
    stalled_ = false;
    silentMs_ = 0;
}

void ZqBLEManager::stallTick() {
    auto self = shared_from_this();
    std::weak_ptr<ZqBLEManager> weak = weak_from_this();
    // The next tick is posted before any callback runs. If the delegate then cancels the
    // connection, stopStallWatch() finds this tick and removes it; posted at the end, it would
    // outlive the stop.
    runLoop_->postAfter(kStallTick, &stallOwner_, [weak] {
        if (auto m = weak.lock()) m->stallTick();
    });
    // Silence is counted in ticks and not read from a clock: twelve ticks of 250 ms reach the 3000
    // ms threshold.
    silentMs_ += kStallTick.count();
    if (!stalled_ && silentMs_ >= kStallThreshold.count()) {
        stalled_ = true;
        log().warn("link: no notification from {} for {:.2f} s while connected", nameOf(currentPeripheral_),
                   silentMs_ / 1000.0);
        if (auto d = delegate_.lock(); d && d->streamStalled) d->streamStalled({silentMs_ / 1000.0, false});
    }
    // Checked afresh because the delegate may just have ended the link, which clears stalled_ and
    // currentPeripheral_. A setting of 5.0 acts at 5000 ms, the 20th tick; one of 1.5 still waits
    // for the stall at 3000 ms.
    if (stalled_ && stallReconnectSeconds_ && !stallReconnectDone_ && currentPeripheral_ &&
        silentMs_ >= static_cast<std::int64_t>(*stallReconnectSeconds_ * 1000.0)) {
        // Set before the cancel so that later ticks of the same stall do not cancel again while
        // the loss report is on its way.
        stallReconnectDone_ = true;
        log().warn("link: cancelling the silent connection to reconnect");
        // Not the application's disconnect: the loss report then reconnects as after any loss.
        central_->cancelPeripheralConnection(currentPeripheral_);
    }
}

}  // namespace zq
