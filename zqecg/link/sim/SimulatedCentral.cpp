/*
 * Plays a Bluetooth adapter and its recorders entirely through calls posted on a run loop. A scan
 * posts discoveries, a connection request posts a delayed answer, and a subscription starts a tick
 * that reposts itself and hands notifications to the delegate. Flags on each recorder hold its
 * state, while generation counters on the scan and on each request make calls posted earlier
 * harmless once they are outdated. Delayed calls are posted under the recorder they concern, so
 * destroying it cancels them. A client has to connect before discovery or subscription has an
 * effect.
 */
#include "zqecg/link/sim/SimulatedCentral.h"

#include <algorithm>

#include "zqecg/link/ZqEcgDeviceModel.h"
#include "zqecg/platform/Log.h"
#include "zqecg/storage/RecordFileReader.h"

namespace zq::linksim {
namespace {

constexpr const char* kRecorderService = "00000010-7A51-4B28-9E3C-5D1F6A2B8C47";
constexpr const char* kDataCharacteristic = "00000011-7A51-4B28-9E3C-5D1F6A2B8C47";
constexpr const char* kControlCharacteristic = "00000012-7A51-4B28-9E3C-5D1F6A2B8C47";
constexpr const char* kDeviceInformationService = "180A";
constexpr const char* kManufacturerNameCharacteristic = "2A29";
constexpr const char* kClientConfigurationDescriptor = "2902";
constexpr std::chrono::milliseconds kFrameInterval{60};
constexpr std::chrono::milliseconds kDiscoveryDelay{40};

}  // namespace

// --- the peripheral handle ---

class VirtualRecorder::Peripheral final : public BlePeripheral {
public:
    Peripheral(std::string name, std::string identifier) : name_(std::move(name)), identifier_(std::move(identifier)) {}
    std::string name() const override { return name_; }
    std::string identifier() const override { return identifier_; }
    BlePeripheralState state() const override { return state_; }
    void setState(BlePeripheralState s) { state_ = s; }

private:
    std::string name_, identifier_;
    BlePeripheralState state_ = BlePeripheralState::Disconnected;
};

// A record file's frames, read through the kit's reader.
class VirtualRecorder::FileSource {
public:
    FileSource(std::filesystem::path path, bool loop) : path_(std::move(path)), loop_(loop) { open(); }
    // An empty result means there is no frame to send, either at the end of the file or after an
    // error. Once the reader has been dropped, later calls also come straight to the empty result.
    std::vector<std::uint8_t> next() {
        DeviceFrame frame;
        try {
            if (reader_ && reader_->next(frame)) return {frame.begin(), frame.end()};
            // Looping reopens the file to start again at its first frame. A file that gave no
            // frames is not reopened, as it would only end again.
            if (loop_ && reader_ && reader_->report().frames > 0) {
                open();
                if (reader_ && reader_->next(frame)) return {frame.begin(), frame.end()};
            }
        } catch (const std::exception& e) {  // not a record file, a read error: the recorder falls silent
            log().error("simulated central: {}", e.what());
            reader_.reset();
        }
        done_ = true;
        return {};
    }
    bool done() const { return done_; }

private:
    void open() {
        // A failed open is logged, not thrown, so the recorder can still be built, advertise and
        // connect. done() then turns true at the first next(), not here.
        try {
            reader_ = std::make_unique<RecordFileReader>(path_);
        } catch (const std::exception& e) {
            log().error("simulated central: {}", e.what());
            reader_.reset();
        }
    }
    std::filesystem::path path_;
    bool loop_;
    std::unique_ptr<RecordFileReader> reader_;
    bool done_ = false;
};

// --- the recorder ---

VirtualRecorder::VirtualRecorder(SimulatedCentral& central, VirtualRecorderOptions options, int index)
    : central_(central), options_(std::move(options)) {
    if (options_.identifier.empty()) options_.identifier = "SIM-RECORDER-" + std::to_string(index);
    peripheral_ = std::make_shared<Peripheral>(options_.name, options_.identifier);
    // Exactly one of file_ and session_ is set from here on; signalDone() and nextNotification()
    // use session_ unchecked whenever file_ is null.
    if (!options_.recordFile.empty()) {
        file_ = std::make_unique<FileSource>(options_.recordFile, options_.loopRecordFile);
    } else {
        if (options_.session.motion.segments.empty()) options_.session.motion.segments = sim::parseScenario("stand:600");
        session_ = std::make_unique<sim::SessionSimulator>(options_.session);
    }
}

// Posted calls hold a bare pointer to the recorder, so both owners must be cancelled: this for
// faults, discoveries and connection answers, tickOwner_ for the stream.
VirtualRecorder::~VirtualRecorder() {
    central_.runLoop_->cancelAll(this);
    central_.runLoop_->cancelAll(&tickOwner_);
}

BleAdvertisement VirtualRecorder::advertisement() const {
    BleAdvertisement a;
    a.localName = options_.name;
    a.serviceUuids = options_.advertisedServices;
    if (options_.manufacturerData != ManufacturerDataKind::Missing) {
        auto m = recorderManufacturerData(options_.companyId, options_.modelCode, options_.serial, options_.year,
                                          options_.month, options_.day);
        if (options_.manufacturerData == ManufacturerDataKind::Short) m.resize(5);
        a.manufacturerData = std::move(m);
    }
    return a;
}

bool VirtualRecorder::signalDone() const { return file_ ? file_->done() : session_->done(); }

std::vector<std::uint8_t> VirtualRecorder::nextNotification() { return file_ ? file_->next() : session_->nextNotification(); }

void VirtualRecorder::startStreaming() {
    // A second subscription must not start a second chain of ticks, which would double the rate.
    if (subscribed_) return;
    subscribed_ = true;
    central_.runLoop_->postAfter(kFrameInterval, &tickOwner_, [this] { tick(); });
    // Set once and never cleared, so a subscription after a reconnect does not schedule the same
    // faults again.
    if (faultsScheduled_) return;
    faultsScheduled_ = true;
    if (options_.dropLinkAfter)
        central_.runLoop_->postAfter(*options_.dropLinkAfter, this, [this] { dropLink(options_.awayAfterDrop); });
    if (options_.silentAfter)
        central_.runLoop_->postAfter(*options_.silentAfter, this, [this] { goSilent(options_.silentFor); });
}

// Cancels the ticks alone. Calls posted under this, such as the return after a dropped link, have
// to survive the end of the stream.
void VirtualRecorder::stopStreaming() {
    subscribed_ = false;
    central_.runLoop_->cancelAll(&tickOwner_);
}

void VirtualRecorder::tick() {
    if (!subscribed_ || !connected_) return;
    // The next tick is posted before anything is sent. The rhythm therefore goes on through
    // silence, and a callback that unsubscribes cancels this tick through stopStreaming().
    central_.runLoop_->postAfter(kFrameInterval, &tickOwner_, [this] { tick(); });
    if (silent_) return;
    auto d = central_.delegate_.lock();
    const BleCharacteristic data{kRecorderService, kDataCharacteristic};
    // A frame per tick; a short notification goes out just before the frame it follows.
    for (int guard = 0; guard < 4; ++guard) {
        std::vector<std::uint8_t> n = nextNotification();
        if (n.empty()) return;  // the signal has run out: the recorder stays connected and silent
        ++notificationsSent_;
        const bool frame = n.size() == 64;
        framesSent_ += frame;
        const BlePeripheralPtr p = peripheral_;  // the delegate may cancel from the callback
        if (d) d->didUpdateValue(p, data, n, std::nullopt);
        // The flags are read again because the callback may have unsubscribed or disconnected;
        // nothing more may be sent then.
        if (frame || !connected_ || !subscribed_) return;
    }
}

// A request that is pending while the recorder is not connected survives the drop and waits for
// the return. Even with awayFor at 0 the recorder stays away until the loop runs the posted call.
void VirtualRecorder::dropLink(std::chrono::milliseconds awayFor) {
    away_ = true;
    log().info("simulated central: {} drops the link, away for {} ms", options_.identifier, awayFor.count());
    if (connected_) central_.disconnect(*this, BleError{.code = 6, .description = "The connection has timed out unexpectedly."});
    central_.runLoop_->postAfter(awayFor, this, [this] {
        away_ = false;
        log().info("simulated central: {} is back", options_.identifier);
        // away_ has to be cleared before these two calls, since both pass over a recorder that is
        // away. A request made during the absence gets its full connectLatency from now.
        if (pending_) central_.answerRequest(*this);
        central_.announce();
    });
}

// Only sending stops: ticks go on, but tick() returns before it takes a notification, so the
// signal resumes where it paused.
void VirtualRecorder::goSilent(std::chrono::milliseconds duration) {
    silent_ = true;
    log().info("simulated central: {} goes silent for {} ms", options_.identifier, duration.count());
    central_.runLoop_->postAfter(duration, this, [this] { silent_ = false; });
}

// --- the central ---

SimulatedCentral::SimulatedCentral(std::shared_ptr<RunLoop> runLoop) : runLoop_(std::move(runLoop)) {}

// The recorders go first, while runLoop_ is still there, because their destructors cancel calls
// through it.
SimulatedCentral::~SimulatedCentral() { recorders_.clear(); }

VirtualRecorder& SimulatedCentral::addRecorder(VirtualRecorderOptions options) {
    // The number is the size before insertion plus one, so the first recorder is 1. Holding
    // recorders by pointer keeps the returned reference valid when the vector grows.
    recorders_.push_back(std::make_unique<VirtualRecorder>(*this, std::move(options), static_cast<int>(recorders_.size()) + 1));
    VirtualRecorder& r = *recorders_.back();
    if (scanning_) announce();
    return r;
}

VirtualRecorder* SimulatedCentral::recorderOf(const BlePeripheralPtr& peripheral) const {
    if (!peripheral) return nullptr;
    // Another handle with the same identifier also finds the recorder. If two recorders share an
    // identifier, their own handles aside, the one added first is found, so identifiers should be
    // distinct.
    for (const auto& r : recorders_)
        if (r->peripheral_ == peripheral || r->options_.identifier == peripheral->identifier()) return r.get();
    return nullptr;
}

// Posting keeps the delegate from being called back inside its own call to the central. The
// delegate is looked up when the call runs, so a report goes to whichever one is set by then. The
// alive token is tested before this is touched, as these calls have no owner to cancel them by.
void SimulatedCentral::report(std::function<void(BleCentralDelegate&)> fn) {
    std::weak_ptr<int> alive = alive_;
    runLoop_->post([this, alive, fn = std::move(fn)] {
        if (alive.expired()) return;
        if (auto d = delegate_.lock()) fn(*d);
    });
}

void SimulatedCentral::setDelegate(std::weak_ptr<BleCentralDelegate> delegate) {
    delegate_ = std::move(delegate);
    report([this](BleCentralDelegate& d) { d.centralManagerDidUpdateState(*this); });
}

// Disconnections are posted before the state change. Leaving the powered-on state also ends the
// scan, which does not resume by itself; requests still pending are kept and answered once the
// adapter is on again.
void SimulatedCentral::setState(BleManagerState state) {
    state_ = state;
    if (!poweredOn()) {
        scanning_ = false;
        for (auto& r : recorders_)
            if (r->connected_) disconnect(*r, BleError{.code = 0, .description = "Bluetooth is not powered on."});
    }
    report([this](BleCentralDelegate& d) { d.centralManagerDidUpdateState(*this); });
    if (poweredOn())
        for (auto& r : recorders_)
            if (r->pending_) answerRequest(*r);
}

void SimulatedCentral::powerOff() { setState(BleManagerState::PoweredOff); }
void SimulatedCentral::powerOn() { setState(BleManagerState::PoweredOn); }

void SimulatedCentral::scanForPeripherals(const std::vector<std::string>& serviceUuids, const BleScanOptions&) {
    if (!poweredOn()) {
        log().warn("simulated central: scan asked for while not powered on; ignored");
        return;
    }
    scanning_ = true;
    scanServices_ = serviceUuids;
    seenThisScan_.clear();
    // Voids discoveries still waiting from an earlier scan, which could otherwise arrive in this
    // one as duplicates.
    ++scanGeneration_;
    announce();
}

void SimulatedCentral::stopScan() {
    scanning_ = false;
    ++scanGeneration_;
}

void SimulatedCentral::announce() {
    if (!scanning_) return;
    int order = 0;
    for (auto& rp : recorders_) {
        VirtualRecorder& r = *rp;
        if (r.away_ || r.connected_ || seenThisScan_.count(r.options_.identifier)) continue;
        // An empty filter lets every recorder through. Otherwise one common service is enough,
        // compared as exact text, so "180A" would not match its 128-bit form.
        if (!scanServices_.empty()) {
            const auto& ad = r.options_.advertisedServices;
            const bool match = std::any_of(scanServices_.begin(), scanServices_.end(), [&](const std::string& s) {
                return std::find(ad.begin(), ad.end(), s) != ad.end();
            });
            if (!match) continue;
        }
        // Marked when the report is scheduled, not when it is delivered, so another announce()
        // within the delay does not post it twice.
        seenThisScan_.insert(r.options_.identifier);
        const std::uint64_t generation = scanGeneration_;
        std::weak_ptr<int> alive = alive_;
        VirtualRecorder* rec = &r;
        // Discoveries are spaced out: the first recorder of this pass is reported after 40 ms, the
        // second after 80 ms.
        runLoop_->postAfter(kDiscoveryDelay * (++order), rec, [this, alive, rec, generation] {
            if (alive.expired() || !scanning_ || generation != scanGeneration_) return;
            if (auto d = delegate_.lock()) d->didDiscoverPeripheral(rec->peripheral_, rec->advertisement(), rec->options_.rssi);
        });
    }
}

void SimulatedCentral::connectPeripheral(const BlePeripheralPtr& peripheral, const BleConnectOptions&) {
    VirtualRecorder* r = recorderOf(peripheral);
    if (!r) {
        log().warn("simulated central: connect to an unknown peripheral ignored");
        return;
    }
    if (r->connected_) return;
    // Set before answerRequest(), which returns without posting anything if the recorder is away
    // or the adapter is off. The flag is what lets the return or the power-on pick the request up
    // later.
    r->pending_ = true;
    static_cast<VirtualRecorder::Peripheral&>(*r->peripheral_).setState(BlePeripheralState::Connecting);
    answerRequest(*r);
}

void SimulatedCentral::answerRequest(VirtualRecorder& r) {
    if (!r.pending_ || r.away_ || !poweredOn()) return;  // waits for the recorder or the adapter
    // Each call outdates the answer posted before it, so repeated requests produce one answer,
    // timed from the latest.
    const std::uint64_t generation = ++r.requestGeneration_;
    VirtualRecorder* rec = &r;
    runLoop_->postAfter(r.options_.connectLatency, rec, [this, rec, generation] {
        // Conditions may have changed during the latency. If the recorder has gone away meanwhile,
        // the request simply stays pending and its return schedules a new answer.
        if (generation != rec->requestGeneration_ || !rec->pending_ || rec->away_ || !poweredOn()) return;
        auto& handle = static_cast<VirtualRecorder::Peripheral&>(*rec->peripheral_);
        // Read when the latency ends, so setConnectAnswer() still affects a request already
        // waiting.
        switch (rec->options_.connectAnswer) {
            case ConnectAnswer::Ignore: return;  // the request stays pending
            case ConnectAnswer::Refuse: {
                rec->pending_ = false;
                handle.setState(BlePeripheralState::Disconnected);
                const BlePeripheralPtr p = rec->peripheral_;
                if (auto d = delegate_.lock())
                    d->didFailToConnectPeripheral(p, BleError{.code = 14, .description = "Peer removed pairing information."});
                return;
            }
            case ConnectAnswer::Accept: break;
        }
        // Flags and handle are updated before the delegate hears of it, because its callback may
        // start discovery at once and discoverServices() ignores a recorder that is not connected.
        rec->pending_ = false;
        rec->connected_ = true;
        ++rec->connections_;
        handle.setState(BlePeripheralState::Connected);
        const BlePeripheralPtr p = rec->peripheral_;
        if (auto d = delegate_.lock()) d->didConnectPeripheral(p);
    });
}

// All state is settled here and only the report is posted, so the handle already reads
// Disconnected when the delegate is told. The report holds its own handle and does not need the
// recorder to exist by then.
void SimulatedCentral::disconnect(VirtualRecorder& r, std::optional<BleError> error) {
    r.connected_ = false;
    r.pending_ = false;
    ++r.requestGeneration_;
    r.stopStreaming();
    static_cast<VirtualRecorder::Peripheral&>(*r.peripheral_).setState(BlePeripheralState::Disconnected);
    const BlePeripheralPtr p = r.peripheral_;
    report([p, error](BleCentralDelegate& d) { d.didDisconnectPeripheral(p, error); });
}

void SimulatedCentral::cancelPeripheralConnection(const BlePeripheralPtr& peripheral) {
    VirtualRecorder* r = recorderOf(peripheral);
    if (!r) return;
    if (r->connected_) {
        // No error marks a disconnection that was asked for, while a dropped link carries code 6.
        disconnect(*r, std::nullopt);
    } else if (r->pending_) {  // a withdrawn request is not reported
        r->pending_ = false;
        // Voids an answer already on its way, even if a new request sets pending_ again before it
        // is due.
        ++r->requestGeneration_;
        static_cast<VirtualRecorder::Peripheral&>(*r->peripheral_).setState(BlePeripheralState::Disconnected);
    }
}

void SimulatedCentral::discoverServices(const BlePeripheralPtr& peripheral) {
    VirtualRecorder* r = recorderOf(peripheral);
    if (!r || !r->connected_) return;
    const BlePeripheralPtr p = r->peripheral_;
    report([p](BleCentralDelegate& d) {
        d.didDiscoverServices(p, {BleService{kDeviceInformationService}, BleService{kRecorderService}}, std::nullopt);
    });
}

void SimulatedCentral::discoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service) {
    VirtualRecorder* r = recorderOf(peripheral);
    if (!r || !r->connected_) return;
    // A service not offered here leaves the list empty, and that is still reported without an
    // error, so the client is not left waiting.
    std::vector<BleCharacteristic> cs;
    if (service.uuid == kRecorderService)
        cs = {{kRecorderService, kControlCharacteristic}, {kRecorderService, kDataCharacteristic}};
    else if (service.uuid == kDeviceInformationService)
        cs = {{kDeviceInformationService, kManufacturerNameCharacteristic}};
    const BlePeripheralPtr p = r->peripheral_;
    report([p, service, cs](BleCentralDelegate& d) { d.didDiscoverCharacteristics(p, service, cs, std::nullopt); });
}

void SimulatedCentral::discoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic) {
    VirtualRecorder* r = recorderOf(peripheral);
    if (!r || !r->connected_) return;
    std::vector<BleDescriptor> ds;
    // Only the data characteristic has a descriptor; others get an empty list.
    if (characteristic.uuid == kDataCharacteristic) ds = {{characteristic.uuid, kClientConfigurationDescriptor}};
    const BlePeripheralPtr p = r->peripheral_;
    report([p, characteristic, ds](BleCentralDelegate& d) { d.didDiscoverDescriptors(p, characteristic, ds, std::nullopt); });
}

// The delegate gets no confirmation: the first sign of a subscription is data, one frame interval
// later. Unsubscribing keeps the connection, and a later subscription continues the signal where
// it stopped.
void SimulatedCentral::setNotifyValue(bool enabled, const BlePeripheralPtr& peripheral,
                                      const BleCharacteristic& characteristic) {
    VirtualRecorder* r = recorderOf(peripheral);
    if (!r || !r->connected_ || characteristic.uuid != kDataCharacteristic) return;
    if (enabled)
        r->startStreaming();
    else
        r->stopStreaming();
}

}  // namespace zq::linksim
