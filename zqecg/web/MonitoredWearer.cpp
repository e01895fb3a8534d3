/*
 * Keeps one ECG recorder found, connected and streaming, and turns what its kit reports into
 * messages handed to a sink. start() installs the delegate, scans and begins a one-second tick; a
 * scan hit with the right address leads to connectTo(), and each successful connection attaches
 * the beat observer. From then on notifications, results and beats arrive as callbacks that emit
 * messages. The tick is what brings a failed or lost connection back to searching. State is shared
 * without locks, so every call has to come on the run loop.
 */
#include "zqecg/web/MonitoredWearer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "zqecg/display/RecordFrames.h"
#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/link/ZqBLEManager.h"
#include "zqecg/pipeline/ResultNames.h"
#include "zqecg/platform/Log.h"
#include "zqecg/profile/UserModelProfile.h"
#include "zqecg/sdk/ZQEcgKit.h"
#include "zqecg/storage/LastRecordSummary.h"
#include "zqecg/storage/RecordName.h"
#include "zqecg/storage/ZqFileManager.h"
#include "zqecg/web/StreamMessages.h"

namespace zq::web {
namespace {

// Limits only the wait for a first connection; once one has succeeded, tick() goes by the
// manager's current peripheral instead.
constexpr std::chrono::seconds kConnectGiveUp{45};
constexpr std::chrono::milliseconds kWearerTick{1000};

// Ignores case, so "aa:0f" matches "AA:0F". The size check must come first because std::equal
// reads as many characters from b as a has. The casts keep toupper defined for negative char
// values.
bool sameAddress(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::shared_ptr<MonitoredWearer> MonitoredWearer::create(WearerOptions options, std::shared_ptr<BleCentral> central,
                                                         const Platform& platform, Sink sink) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required: weak_from_this() in the other methods gives an empty pointer without it.
    return std::shared_ptr<MonitoredWearer>(new MonitoredWearer(std::move(options), std::move(central), platform, std::move(sink)));
}

MonitoredWearer::MonitoredWearer(WearerOptions options, std::shared_ptr<BleCentral> central, const Platform& platform,
                                 Sink sink)
    : options_(std::move(options)), platform_(platform), sink_(std::move(sink)) {
    // Each wearer records into the documents directory through a file manager of its own.
    auto files = std::make_shared<ZqFileManager>(platform_.directories, platform_.clock);
    auto manager = ZqBLEManager::create({.central = std::move(central),
                                         .runLoop = platform_.runLoop,
                                         .userDefaults = platform_.userDefaults,
                                         .fileManager = files,
                                         .profileSource = userModelProfileSource()});
    kit_ = ZQEcgKit::create({.manager = manager,
                             .userDefaults = platform_.userDefaults,
                             .directories = platform_.directories,
                             .clock = platform_.clock});
    // Values of a default result, so that describe() and currentState() have something to give
    // before the first real result.
    values_ = resultValues(ZQResult{});
    kit_->setClinicalAnalysisEnabled(options_.clinical);
    // From here on, whether af_ holds a value is the test for the rhythm option.
    if (options_.rhythm) af_.emplace();
}

// The address of tickOwner_ is the key under which the ticks are posted, so this cancels this
// wearer's ticks and no others.
MonitoredWearer::~MonitoredWearer() { platform_.runLoop->cancelAll(&tickOwner_); }

void MonitoredWearer::start() {
    // The wearer owns the kit and the delegate, so a shared pointer captured in their callbacks
    // would form a cycle and the destructor would never run. Each callback locks the weak pointer
    // and does nothing once the wearer is gone.
    std::weak_ptr<MonitoredWearer> weak = weak_from_this();
    delegate_ = std::make_shared<ZQEcgDelegate>();
    delegate_->fetchZqOriginalData = [weak](std::span<const std::uint8_t> n) {
        if (auto self = weak.lock()) self->onNotification(n);
    };
    delegate_->fetchZqCalResult = [weak](const ZQResult& r) {
        if (auto self = weak.lock()) self->onResult(r);
    };
    delegate_->ecgKitStreamStalled = [weak](const ZQStreamStall& s) {
        auto self = weak.lock();
        if (!self || self->shutDown_) return;
        if (s.resumed) {
            self->setLink("connected");
            self->linkEvent("stream resumed");
        } else {
            self->setLink("stalled");
            self->linkEvent("stream stalled");
        }
    };
    if (options_.clinical)
        delegate_->fetchZqClinicalBeat = [weak](const clinical::ClinicalBeat& b) {
            if (auto self = weak.lock()) self->onClinicalBeat(b);
        };
    // The delegate goes in before the search starts, so it is in place for whatever the connection
    // brings.
    kit_->setDelegate(delegate_);
    search();
    platform_.runLoop->postAfter(kWearerTick, &tickOwner_, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void MonitoredWearer::search() {
    // Lets the scan callback accept a match again; connectTo() sets the flag, so further sightings
    // of the same recorder do not start a second connection.
    connecting_ = false;
    setLink("searching");
    std::weak_ptr<MonitoredWearer> weak = weak_from_this();
    kit_->scanForPeripherals([weak](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>&) {
        auto self = weak.lock();
        if (!self || self->shutDown_ || self->connecting_ || !m || !m->peripheral) return;
        if (sameAddress(m->peripheral->identifier(), self->options_.address)) self->connectTo(m->peripheral);
    });
}

void MonitoredWearer::connectTo(const BlePeripheralPtr& peripheral) {
    // Stays true after the link is up and is cleared only by search(). It therefore means that a
    // recorder has been picked, not that an attempt is still pending, and tick() relies on that.
    connecting_ = true;
    connectStarted_ = std::chrono::steady_clock::now();
    setLink("connecting");
    std::weak_ptr<MonitoredWearer> weak = weak_from_this();
    kit_->connectPeripheral(
        peripheral,
        [weak] {
            auto self = weak.lock();
            if (!self || self->shutDown_) return;
            // The wording depends on everConnected_, so the event is sent before the flag is set;
            // otherwise the first connection would be told as a reconnection.
            self->linkEvent(self->everConnected_ ? "reconnected" : "connected");
            self->everConnected_ = true;
            self->setLink("connected");
            // The observer sits on the processor, and a loss can bring a new processor, so it is
            // attached at every connection.
            self->watchBeats();
        },
        [weak] {
            auto self = weak.lock();
            if (!self || self->shutDown_) return;
            self->setLink("lost");
            self->linkEvent("link lost");
        },
        [weak] {
            auto self = weak.lock();
            // Only reports. connecting_ stays set, and a later tick decides when to search again.
            if (self && !self->shutDown_) self->linkEvent("connection failed");
        });
}

void MonitoredWearer::watchBeats() {
    std::weak_ptr<MonitoredWearer> weak = weak_from_this();
    kit_->bleManager().bleProcessor().setBeatObserver([weak](const EcgBeat& b) {
        auto self = weak.lock();
        if (!self) return;
        const int event = b.output[kOutEvent];
        // Without the clinical layer the AF monitor hears the engine's beats (and its classes).
        std::optional<bool> af;
        // With the clinical layer on, onClinicalBeat() feeds the monitor instead; feeding it here
        // too would count each beat twice.
        if (self->af_ && !self->options_.clinical) {
            // Taking off the detection delay gives the time of the beat itself, not of its
            // detection: index 1000 with a delay of 50 at 200 samples a second gives 4.75 s.
            self->af_->addBeat({static_cast<double>(b.sampleIndex - b.output[kOutDetectionDelay]) / kSampleRate,
                                clinical::beatClassOfEngine(b.output[kOutBeatClass]), false, false});
            af = self->af_->afOpen();
        }
        // RR in samples of 5 ms.
        self->emit(beatMessage(self->options_.id, b.sampleIndex, b.output[kOutHeartRate], b.output[kOutRRInterval] * 5,
                               b.output[kOutBeatClass], event, af));
        // A rhythm event is told once when it starts, and again while it lasts every 10 s. The
        // engine's first beat, before it has a heart rate, carries a code that means nothing yet.
        if (event != 0 && b.output[kOutHeartRate] > 0 && (event != self->lastEvent_ || b.sampleIndex - self->lastEventSample_ > 2000)) {
            // For an event told at sample 1000 and still lasting, a beat at 3000 is not yet past
            // the 2000-sample gap, but one at 3001 is told.
            self->lastEventSample_ = b.sampleIndex;
            self->emit(eventMessage(self->options_.id, "rhythm", event, rhythmEventName(event), b.sampleIndex));
        }
        // Updated on every beat, also with 0, so an event that stops and comes back counts as a
        // new start and is told without waiting for the 10 s.
        self->lastEvent_ = event;
    });
}

void MonitoredWearer::onClinicalBeat(const clinical::ClinicalBeat& b) {
    // A beat of a processor made after a loss starts its clock again: so does the AF monitor's.
    std::optional<bool> af;
    // Artefacts are kept from the AF monitor but still go to the counts below; af then stays empty
    // in the message.
    if (af_ && b.cls != clinical::BeatClass::Artefact) {
        af_->addBeat({static_cast<double>(b.r) / kSampleRate, b.cls, b.quality == clinical::QualityLevel::Unreadable, false});
        af = af_->afOpen();
    }
    // Added before the burdens are read, so the message already includes this beat. The counts run
    // on across reconnections.
    clinicalCounts_.add(b);
    const clinical::BeatCounts& c = clinicalCounts_.record();
    emit(clinicalBeatMessage(options_.id, b.r, b.engineR, clinical::beatClassLetter(b.cls), af, c.vebBurden(),
                             c.svebBurden(), c.beats()));
}

void MonitoredWearer::tick() {
    if (shutDown_) return;
    const auto now = std::chrono::steady_clock::now();
    // search() clears connecting_, so this branch runs once for a loss and not again on every
    // tick.
    if (connecting_ && everConnected_ && !kit_->bleManager().currentPeripheral()) {
        // The kit's reconnection ran out (30 s): look for the recorder again.
        linkEvent("did not come back; searching");
        search();
    } else if (connecting_ && !everConnected_ && now - connectStarted_ > kConnectGiveUp) {
        linkEvent("connection timed out; searching");
        // The pending attempt is dropped before the new scan, which may find the same recorder
        // again.
        kit_->cancelPeripheral();
        search();
    }
    std::weak_ptr<MonitoredWearer> weak = weak_from_this();
    // Each post runs once, so the tick posts its successor; the early return after shutdown ends
    // the chain.
    platform_.runLoop->postAfter(kWearerTick, &tickOwner_, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void MonitoredWearer::shutdown() {
    if (shutDown_) return;
    // The recording is ended first, while the link and the delegate are still in place.
    if (!recording_.empty()) {
        nlohmann::json ignored;
        stopRecording(ignored);
    }
    // Set before the link is cancelled, so the callbacks that check it do not report this
    // deliberate disconnect as a lost link.
    shutDown_ = true;
    platform_.runLoop->cancelAll(&tickOwner_);
    kit_->stopScan();
    kit_->cancelPeripheral();
    kit_->setDelegate({});
}

std::optional<std::string> MonitoredWearer::startRecording(const std::string& name) {
    if (const Status named = checkRecordName(name); !named.ok()) return "the record name " + named.message();
    if (!recording_.empty()) return "a recording runs already (" + recording_ + ")";
    // A stalled stream still has its link, so a recording may start and wait for the data to
    // resume.
    if (linkState_ != "connected" && linkState_ != "stalled") return "the recorder is not connected";
    std::error_code ec;
    if (std::filesystem::exists(recordFilePath(platform_.directories->documentsDirectory(), name), ec))
        return "a record of that name exists already";
    kit_->startRecordWithFileName(name);
    // A non-empty name is the only mark that a recording runs; stopRecording() and shutdown() test
    // it.
    recording_ = name;
    log().info("web monitor: {} records {}", options_.name, name);
    emit(recordingMessage(options_.id, recording_));
    return std::nullopt;
}

std::optional<std::string> MonitoredWearer::stopRecording(nlohmann::json& summary) {
    if (recording_.empty()) return std::string("no recording runs");
    // Must come before the summary is read back, since ending the recording is what writes it.
    kit_->endRedcord();
    if (!platform_.userDefaults->synchronize()) log().error("web monitor: the last-record summary could not be saved");
    const ZQLastFileInfo info = readLastFileInfo(*platform_.userDefaults, platform_.directories->documentsDirectory());
    summary = {{"name", recording_}, {"filePath", info.filePath},     {"start", info.recordStartTime},
               {"duration", info.recordDuration}, {"minHR", info.minHR}, {"avgHR", info.avgHR},
               {"maxHR", info.maxHR},            {"steps", info.totalStepNum}};
    // Cleared only after the summary has taken the name; the message that follows carries an empty
    // name, which tells viewers that no recording runs.
    recording_.clear();
    emit(recordingMessage(options_.id, recording_));
    return std::nullopt;
}

void MonitoredWearer::setLink(const std::string& state) {
    // Repeated states send nothing, so callers may set the state without checking it first.
    if (state == linkState_) return;
    linkState_ = state;
    emit(linkMessage(options_.id, state));
}

void MonitoredWearer::linkEvent(const std::string& what) {
    log().info("web monitor: {}: {}", options_.name, what);
    // Link events carry code 0 and are placed at the count of samples received so far.
    emit(eventMessage(options_.id, "link", 0, what, samplesReceived()));
}

void MonitoredWearer::emit(std::string message, bool droppable) {
    if (sink_) sink_(std::make_shared<const std::string>(std::move(message)), droppable);
}

void MonitoredWearer::onNotification(std::span<const std::uint8_t> data) {
    // Frames of another size are neither sent nor counted, which keeps the sample position at
    // exactly twelve per accepted frame.
    if (data.size() != 64) return;
    // Uses frames_ before it is incremented, so the slot matches the frame's number: frame 1030
    // goes to slot 6 and overwrites frame 6.
    entries_[static_cast<std::size_t>(frames_) % kEntryRing] = std::chrono::steady_clock::now();
    const FrameEcg ecg = frameEcg(data.first<64>());
    emit(ecgMessage(options_.id, frames_ * 12, ecg), true);
    ++frames_;
}

void MonitoredWearer::onResult(const ZQResult& r) {
    values_ = resultValues(r);
    emit(valuesMessage(options_.id, values_));
}

nlohmann::json MonitoredWearer::describe() const {
    nlohmann::json d{{"id", options_.id},     {"name", options_.name}, {"address", options_.address},
                     {"link", linkState_},    {"recording", nullptr},  {"values", values_},
                     {"samples", samplesReceived()}};
    if (!recording_.empty()) d["recording"] = recording_;
    return d;
}

std::vector<std::string> MonitoredWearer::currentState() const {
    return {linkMessage(options_.id, linkState_), valuesMessage(options_.id, values_),
            recordingMessage(options_.id, recording_)};
}

std::optional<MonitoredWearer::SteadyTime> MonitoredWearer::entryTimeOfSample(std::int64_t sample) const {
    const std::int64_t frame = sample / 12;
    // The negative test is needed because -5 / 12 rounds to frame 0. With 3000 frames received,
    // frame 1976 is the oldest still held; sample 30000 lies in frame 2500, slot 452.
    if (sample < 0 || frame >= frames_ || frames_ - frame > static_cast<std::int64_t>(kEntryRing)) return std::nullopt;
    return entries_[static_cast<std::size_t>(frame) % kEntryRing];
}

}  // namespace zq::web
