#include "zqecg/pipeline/ZqBleProcessor.h"

#include <climits>
#include <cmath>
#include <numeric>

#include "zqecg/pipeline/EngineLogSinks.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/platform/UserDefaultsKeys.h"

namespace zq {
namespace {

constexpr int kDefaultHeight = 160;  // cm, when the profile has no height
constexpr int kDefaultWeight = 60;   // kg
constexpr int kDefaultAge = 20;      // years
constexpr std::size_t kSmoothingWindow = 5;
constexpr std::size_t kMetBatchThreshold = 50;  // more motion records than this: one MET batch

// x truncated toward zero into an int, saturating instead of overflowing.
std::int32_t trunc32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(x);
}

// A 32-bit pattern read as a signed 32-bit value (two's complement).
std::int32_t wrap32(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

constexpr std::size_t kIgnoredNotificationBytes = 45;  // recorders send these now and then
constexpr std::size_t kFrameBufferLimit = 959;          // more than this buffered: drop
constexpr std::size_t kFramesKeptBack = 320;            // the last five frames stay buffered
constexpr std::size_t kLoggedOddLengthsLimit = 32;      // distinct odd lengths logged one by one

}  // namespace

// Sets one of the processor's flags for a scope and puts the old value back, unless a callback
// destroyed the processor meanwhile. Used only inside enter(), where the flag pointer is set.
class ZqBleProcessor::Flag {
public:
    Flag(ZqBleProcessor& p, bool& flag) : flag_(flag), old_(flag), destroyed_(p.destroyed_) { flag_ = true; }
    ~Flag() {
        if (!*destroyed_) flag_ = old_;
    }
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

private:
    bool& flag_;
    bool old_;
    const bool* destroyed_;
};

ZqBleProcessor::ZqBleProcessor(std::shared_ptr<ZqBleQueues> queues, EngineContext* context)
    : ownContext_(context != nullptr ? nullptr : std::make_unique<EngineContext>()),
      context_(context != nullptr ? context : ownContext_.get()),
      queues_(std::move(queues)) {
    if (!queues_) queues_ = std::make_shared<ZqBleQueues>();
}

ZqBleProcessor::~ZqBleProcessor() {
    if (destroyed_) *destroyed_ = true;  // a call in progress further up the stack stops there
}

template <class Work>
void ZqBleProcessor::enter(Work&& work) {
    // Held by reference only by the scope's bookkeeping: safe if a callback destroys the
    // processor (its context then drops out of the scopes).
    EngineScope engines(*context_);
    if (destroyed_) {
        // Called in from a callback and allowed to run now: the outermost call's flag serves.
        work();
        return;
    }
    bool destroyed = false;
    destroyed_ = &destroyed;
    struct Leave {
        ZqBleProcessor& p;
        const bool& destroyed;
        ~Leave() {
            if (!destroyed) p.destroyed_ = nullptr;
        }
    } leave{*this, destroyed};
    if (!work()) return;
    runPending();
}

bool ZqBleProcessor::runPending() {
    if (runningPending_) return true;  // the loop further up the stack takes them
    Flag running(*this, runningPending_);
    while (!pending_.empty()) {
        // Taken off the queue first: the call owns its arguments while it runs, whatever
        // happens to the processor.
        std::function<bool()> call = std::move(pending_.front());
        pending_.pop_front();
        if (!call()) return false;
    }
    return true;
}

template <class Call>
bool ZqBleProcessor::callOut(Call&& call) {
    bool* destroyed = destroyed_;
    EngineScope host(*context_, EngineScope::Outside{});
    std::forward<Call>(call)();
    return !*destroyed;  // only the flag is read: the processor may be gone
}

bool ZqBleProcessor::mustWait(bool busy) const { return busy || !pending_.empty(); }

void ZqBleProcessor::queue(std::function<bool()> call) {
    pending_.push_back(std::move(call));
    // Inside a call the queue runs at its next safe point; outside one (a call that threw left
    // the queue behind) it runs now.
    if (!destroyed_) enter([] { return true; });
}

void ZqBleProcessor::setBlockObserver(BlockObserver observer) {
    blockObserver_ = observer ? std::make_shared<const BlockObserver>(std::move(observer)) : nullptr;
}

void ZqBleProcessor::setBeatObserver(BeatObserver observer) {
    beatObserver_ = observer ? std::make_shared<const BeatObserver>(std::move(observer)) : nullptr;
}

void ZqBleProcessor::setClinicalAnalysisEnabled(bool enabled) {
    if (!enabled) clinical_.reset();
    else if (!clinical_) clinical_ = std::make_unique<ClinicalStage>();
}

void ZqBleProcessor::setClinicalObservers(ClinicalBeatObserver beats, ClinicalSecondObserver seconds) {
    clinicalBeatObserver_ = beats ? std::make_shared<const ClinicalBeatObserver>(std::move(beats)) : nullptr;
    clinicalSecondObserver_ = seconds ? std::make_shared<const ClinicalSecondObserver>(std::move(seconds)) : nullptr;
}

void ZqBleProcessor::finishClinicalAnalysis() {
    if (!clinical_) return;
    clinical_->finish();
    enter([this] { return clinicalOut(); });
}

bool ZqBleProcessor::clinicalOut() {
    if (!clinical_) return true;
    const auto seconds = clinical_->takeSeconds();
    const auto beats = clinical_->takeBeats();
    for (const auto& q : seconds)
        if (auto observer = clinicalSecondObserver_) {  // kept for the call; it may clear itself
            if (!callOut([&] { (*observer)(q); })) return false;
        }
    for (const auto& b : beats)
        if (auto observer = clinicalBeatObserver_) {
            if (!callOut([&] { (*observer)(b); })) return false;
        }
    return true;
}

void ZqBleProcessor::processBleData(std::nullptr_t) {
    if (mustWait(decoding_)) {
        queue([this] {
            totalTime_ = totalTime_ + 0.04f;
            return true;
        });
        return;
    }
    totalTime_ = totalTime_ + 0.04f;  // single precision, as the record gate expects
}

void ZqBleProcessor::processBleData(std::span<const std::uint8_t> n) {
    if (mustWait(decoding_)) {
        queue([this, bytes = std::vector<std::uint8_t>(n.begin(), n.end())] { return decodeNotification(bytes); });
        return;
    }
    enter([&] { return decodeNotification(n); });
}

void ZqBleProcessor::processData(std::span<const ProcessingBlock> blocks) {
    if (blocks.empty()) return;
    if (mustWait(decoding_)) {
        queue([this, copy = std::vector<ProcessingBlock>(blocks.begin(), blocks.end())] {
            Flag decoding(*this, decoding_);
            return processBlocks(copy);
        });
        return;
    }
    enter([&] {
        Flag decoding(*this, decoding_);
        return processBlocks(blocks);
    });
}

bool ZqBleProcessor::decodeNotification(std::span<const std::uint8_t> n) {
    Flag decoding(*this, decoding_);
    totalTime_ = totalTime_ + 0.04f;

    // The record file gets every notification once 5 s have passed or a heart rate exists,
    // before and regardless of the length checks below.
    if (pastStartGate() && isRecording_ && recordSink_) {
        auto sink = recordSink_;  // kept for the call: the sink may be replaced from inside it
        if (!callOut([&] { sink->writeData(n); })) return false;
    }

    if (n.size() == kIgnoredNotificationBytes) return true;
    // Only whole frames enter the frame buffer, so the front of the buffer is always the start
    // of a frame: a notification of any other length would shift every later frame.
    if (n.empty() || n.size() % kDeviceFrameBytes != 0) {
        noteOddLength(n.size());
        return true;
    }
    ByteQueue& dataBuffer = queues_->dataBuffer;
    if (dataBuffer.size() > kFrameBufferLimit) return true;

    dataBuffer.append(n);
    while (dataBuffer.size() > kFramesKeptBack)
        if (!takeFrame()) return false;
    return true;
}

void ZqBleProcessor::beginConnection(bool sameRecorder) {
    auto begin = [this, sameRecorder] {
        // The lowest level starts again with the new stream's first frame; frames of the old
        // stream still held back are taken at the old level.
        batteryRestart_ = true;
        if (sameRecorder) {
            framesOfPreviousConnection_ = queues_->dataBuffer.size() / kDeviceFrameBytes;
            return;
        }
        framesOfPreviousConnection_ = 0;
        currentBattery_ = 0;
        queues_->dataBuffer.clear();
        queues_->accData.clear();
        ecgData_.clear();
    };
    // From a callback, after what is being processed: a block never loses bytes midway.
    if (mustWait(decoding_)) {
        queue([begin] {
            begin();
            return true;
        });
        return;
    }
    begin();
}

void ZqBleProcessor::noteOddLength(std::size_t length) {
    ++oddLengthNotificationCount_;
    if (loggedOddLengths_.size() >= kLoggedOddLengthsLimit || !loggedOddLengths_.insert(length).second) return;
    log().warn("processor: a {}-byte notification is not whole {}-byte frames and is left out of the frame "
               "stream; further ones of this length are only counted",
               length, kDeviceFrameBytes);
    if (loggedOddLengths_.size() == kLoggedOddLengthsLimit)
        log().warn("processor: {} different odd notification lengths seen; further new ones are only counted",
                   kLoggedOddLengthsLimit);
}

bool ZqBleProcessor::takeFrame() {
    ByteQueue& dataBuffer = queues_->dataBuffer;
    ByteQueue& accData = queues_->accData;

    int b = dataBuffer.front();
    if (framesOfPreviousConnection_ > 0) {
        --framesOfPreviousConnection_;
    } else if (batteryRestart_) {
        batteryRestart_ = false;
        currentBattery_ = 0;
    }
    if (currentBattery_ > b || currentBattery_ == 0) currentBattery_ = b;

    dataBuffer.drop(kFrameHeaderBytes);
    dataBuffer.moveTo(ecgData_, kFrameEcgBytes);
    dataBuffer.moveTo(accData, kFrameMotionBytes);

    // Zero or one block per frame taken; processData is called either way.
    ProcessingBlock block;
    std::size_t count = 0;
    if (accData.size() >= kBlockMotionBytes + 1 && ecgData_.size() >= kBlockEcgBytes + 1) {
        ecgData_.take(kBlockEcgBytes, block.data());
        accData.take(kBlockMotionBytes, block.data() + kBlockEcgBytes);
        count = 1;
    }
    return processBlocks(std::span<const ProcessingBlock>(&block, count));
}

bool ZqBleProcessor::processBlocks(std::span<const ProcessingBlock> blocks) {
    for (const ProcessingBlock& block : blocks) {
        if (auto observer = blockObserver_) {
            if (!callOut([&] { (*observer)(block); })) return false;
        }
        if (analysisEnabled_ && !processBlock(block)) return false;
        // Between blocks: calls made from the callbacks of this one run now.
        if (!runPending()) return false;
    }
    return true;
}

int ZqBleProcessor::integerValue(const std::string& text) {
    // ASCII only: the C library's character classes follow the host's locale.
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) break;  // saturate below
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool ZqBleProcessor::processBlock(const ProcessingBlock& block) {
    // Until the result goes out, record calls from callbacks wait for the block to finish.
    Flag inFlight(*this, blockInFlight_);
    currentOffset_ = currentOffset_ + 1;

    // Fresh, zeroed arrays for this block; the motion records go to the MET batch.
    unpacked_ = UnpackedBlock{};
    std::fill(std::begin(ecgOutput_), std::end(ecgOutput_), 0);
    std::fill(std::begin(accOutput_), std::end(accOutput_), 0.0);
    unpackBlock(block, indexPos_, unpacked_);
    metsAccGryDataArray_.insert(metsAccGryDataArray_.end(), unpacked_.records.begin(), unpacked_.records.end());

    if (!ensureAdaptor()) return false;

    adaptor_->setEcgInputData(unpacked_.ecgInput);
    adaptor_->setEcgOutputData(ecgOutput_);
    if (beatObserver_ || clinical_) {
        EcgEngineOutput perSample[kBlockEcgSamples];
        adaptor_->ecgProcess(perSample);
        if (clinical_) {
            clinical_->block(std::span<const int>(unpacked_.ecgInput, kBlockEcgSamples), perSample);
            if (!clinicalOut()) return false;
        }
        for (std::size_t j = 0; j < kBlockEcgSamples && beatObserver_; ++j) {
            if (perSample[j][kOutRRInterval] <= 0) continue;
            auto observer = beatObserver_;  // kept for the call; it may clear itself
            if (!observer) break;
            auto index = static_cast<std::int64_t>(currentOffset_ - 1) * static_cast<std::int64_t>(kBlockEcgSamples) +
                         static_cast<std::int64_t>(j);
            if (!callOut([&] { (*observer)(EcgBeat{index, perSample[j]}); })) return false;
        }
    } else {
        adaptor_->ecgProcess();
    }
    int h = ecgOutput_[0];  // heart rate after the block
    int r = ecgOutput_[1];  // RR interval (samples) of the last beat that ended in the block, or 0

    classifyHeartRate(h);
    updateRRChange(r);
    int g = smoothHeartRate(h);
    heartRate_ = g;

    std::optional<ZQResult> result = motionAndResultStage(g);

    // The lent arrays are the adaptor's for this block only; done with before the result goes
    // out, since the delegate may end the recording (and drop the adaptor) from inside it.
    adaptor_->setEcgInputData(nullptr);
    adaptor_->setEcgOutputData(nullptr);
    adaptor_->setAccInputData(nullptr);
    adaptor_->setAccOutputData(nullptr);
    adaptor_->setGayXData(nullptr);
    adaptor_->setGayYData(nullptr);
    adaptor_->setGayZData(nullptr);

    return result ? deliver(*result) : true;
}

bool ZqBleProcessor::deliver(const ZQResult& result) {
    auto delegate = delegate_.lock();  // held for the call: the host may drop it meanwhile
    if (!delegate || !delegate->fetchCalResult) return true;
    auto fetch = delegate->fetchCalResult;  // the host may reassign it from inside the call
    blockInFlight_ = false;                 // the block is done: record calls act at once
    return callOut([&] { fetch(result); });
}

bool ZqBleProcessor::ensureAdaptor() {
    if (adaptor_) return true;
    ProfileTexts profile;
    if (profileSource_) {
        auto source = profileSource_;  // kept for the call; it may be replaced from inside it
        if (!callOut([&] { profile = source(); })) return false;
    }
    auto adaptor = std::make_unique<ZQAlgorithmAdaptor>(false, 20);
    ZQAlgorithmAdaptor::reInitWithEnableStepReCal(false, 20);
    int height = profile.height ? integerValue(*profile.height) : kDefaultHeight;
    int weight = profile.weight ? integerValue(*profile.weight) : kDefaultWeight;
    adaptor->setPersonInfo(height, weight);
    adaptor->reset();
    int age = profile.age ? integerValue(*profile.age) : kDefaultAge;
    adaptor->setAge(age);
    adaptor_ = std::move(adaptor);
    return true;
}

void ZqBleProcessor::classifyHeartRate(int h) {
    if (h >= 120 || (h >= 0 && h <= 49)) {
        ++hrOverSpeedCount_;
    } else if (h >= 60 && h <= 100) {
        ++hrNormalCount_;
    } else {
        ++hrSlightlySpeedCount_;
    }
}

void ZqBleProcessor::updateRRChange(int r) {
    if (r == 0) return;
    if (drupRRCount_ != 2) {
        ++drupRRCount_;
        return;
    }
    // Milliseconds at 200 samples per second, and the change in per cent, both in 32-bit
    // integer arithmetic: products and differences wrap as 32-bit two's complement (done in
    // unsigned, so a wild interval is defined behaviour), the quotient truncates toward zero.
    const std::int32_t m = wrap32(5u * static_cast<std::uint32_t>(r));
    std::int32_t change = 0;
    if (lastRRInterval_ != 0) {
        const std::int32_t scaled =
            wrap32((static_cast<std::uint32_t>(m) - static_cast<std::uint32_t>(lastRRInterval_)) * 100u);
        // INT32_MIN / -1 is the one quotient that does not fit: it wraps to itself.
        change = (lastRRInterval_ == -1 && scaled == INT32_MIN) ? INT32_MIN : scaled / lastRRInterval_;
    }
    rhythm_ = change;
    if (rhythm_ >= 12) {
        ++allorhythmia_;
    } else {
        ++normalrhythmia_;
    }
    lastRRInterval_ = m;
}

int ZqBleProcessor::smoothHeartRate(int h) {
    std::vector<int>& w = currentHeartRateArray_;
    auto mean = [&w] {
        long long sum = std::accumulate(w.begin(), w.end(), 0LL);
        return static_cast<int>(sum / static_cast<long long>(w.size()));  // truncated toward zero
    };
    if (h > 0 || (h == 0 && w.size() == kSmoothingWindow)) {
        if (w.size() >= kSmoothingWindow) {
            w.erase(w.begin());
            w.push_back(h);
            return mean();
        }
        w.push_back(h);
        return w.size() == kSmoothingWindow ? mean() : 0;
    }
    return h;
}

std::optional<ZQResult> ZqBleProcessor::motionAndResultStage(int g) {
    ZQAlgorithmAdaptor& a = *adaptor_;
    double* slot = accOutput_;

    a.setAccInputData(unpacked_.accInput);
    a.setAccOutputData(accOutput_);
    a.accProcess();
    a.setGayXData(unpacked_.gyroX);
    a.setGayYData(unpacked_.gyroY);
    a.setGayZData(unpacked_.gyroZ);
    a.setEquipInfo(1);

    if (metsAccGryDataArray_.size() > kMetBatchThreshold) {
        a.calcMETs(metsAccGryDataArray_);
        metsAccGryDataArray_.clear();
    }

    ZQCalcResult c = a.getCalcInfo();
    lastCalcResult_ = c;
    slot[0] = c.motionState;
    slot[4] = static_cast<double>(c.totalEnergy);
    slot[1] = c.stepFrequence * 60.0;

    double m = a.getMinuteMets();
    if (m == -1) {
        slot[3] = c.mets >= 1.0 ? c.mets : 1.0;
    } else {
        if (getMets_ == 0) getMets_ = 1;
        slot[3] = a.getMinuteMets();
    }

    // Start gate: a heart rate, or more than 5 s of stream.
    if (!(g > 0 || totalTime_ > 5.0f)) return std::nullopt;

    if (!hrMotionStatistics_) {
        if (!userDefaults_) userDefaults_ = Platform::installed().userDefaults;
        hrMotionStatistics_ = std::make_unique<ZQHRMotionstatistics>(statisticsEngineLog());
        trainingZone_ = TrainingZoneReader(userDefaults_);
    }
    ZQHRMotionstatistics& s = *hrMotionStatistics_;
    s.HRMotionStatiWithHeartRate(g, slot[1], slot[3], slot[4], slot[0], 0, limitHr_, c, trainingZone_.read());
    if (getMets_ == 1) {
        s.resetMetsWithMETs(slot[3], 0);
        getMets_ = 2;
    }

    ZQDevicePacketFields f{
        .offSet = currentOffset_,
        .Data = unpacked_.ecgInput,
        .HeartRate = g,
        .Maxhr = s.maxHR,
        .Minhr = s.minHR,
        .AverHR = trunc32(s.averHR),
        .Maxmotionhr = s.maxmotionhr,
        .Minmotionhr = s.minmotionhr,
        .averMotionhr = trunc32(s.avermotionhr),
        .Maxstatichr = s.maxstatichr,
        .Minstatichr = s.minstatichr,
        .Averstatichr = trunc32(s.averstatichr),
        .AbnStates = 0,
        .ActivityTag = static_cast<std::int16_t>(trunc32(slot[0])),
        .Lietime = s.lieTime,
        .Stationtime = s.stationTime,
        .Steptime = s.stepTime,
        .Runtime = s.runTime,
        .Motiontime = trunc32(s.motiontime),
        .Topmotiontime = trunc32(s.topmotionhrtime),
        .Lowmotiontime = trunc32(s.lowmotionhrtime),
        .Timeproportion = s.timeproportion,
        .Intensity = slot[3],
        .MaxMET = s.maxMET,
        .MinMET = s.minMET,
        .AverMET = s.averMET,
        .TotleMET = static_cast<float>(s.totalMET),
        .Energy = static_cast<float>(slot[4]),
        .Totalenergy = s.totalenergy,
        .StepRate = trunc32(slot[1]),
        .Stepnum = trunc32(s.stepCount),
        .AccData = unpacked_.accInput,
        .Metsltoet3 = s.metsltoet3,
        .Metsltoet5 = s.metsltoet5,
        .Metsltoet8 = s.metsltoet8,
        .Metsgt8 = s.metsgt8,
        .WalkDis = s.walkDis,
        .RealWalkDis = s.realWalkDis,
    };
    if (devicePacket_)
        devicePacket_ = ZQDevicePacket::DevicePacketWithoffSet(f, devicePacket_->hrbuffer, devicePacket_->metbuffer);
    else
        devicePacket_ = ZQDevicePacket::DevicePacketWithoffSet(f);
    const ZQDevicePacket& p = *devicePacket_;

    ZQResult result;
    result.heartRate = p.heartRate;
    result.stepFrequence = p.stepRate;
    result.mets = std::round(p.intensity * 100.0) / 100.0;  // two decimals, halves away from zero
    result.totalStep = p.stepnum;
    result.rrInterval = lastRRInterval_;
    result.rhythm = static_cast<float>(rhythm_);
    result.turnCount = c.turnCount;
    result.totalEnergy = static_cast<double>(p.totalenergy);
    result.motionState = p.activityTag;
    result.battery = currentBattery_;
    // Whole seconds counted by the statistics; while no recording runs, beforeTime follows
    // them, so a recording's time counts from its start.
    int seconds = p.motiontime + p.topmotionhrtime + p.lowmotionhrtime;
    if (isRecording_) {
        result.recordTime = seconds - beforeTime_;
    } else {
        result.recordTime = 0;
        beforeTime_ = seconds;
    }
    return result;
}

void ZqBleProcessor::startRecord() {
    if (mustWait(blockInFlight_)) {
        queue([this] {
            startRecordNow();
            return true;
        });
        return;
    }
    startRecordNow();
}

void ZqBleProcessor::startRecordNow() { isRecording_ = true; }

void ZqBleProcessor::endRecord(const EndRecordHook& hook) {
    if (mustWait(blockInFlight_)) {
        queue([this, hook] { return endRecordNow(hook); });
        return;
    }
    enter([&] { return endRecordNow(hook); });
}

bool ZqBleProcessor::endRecordNow(const EndRecordHook& hook) {
    // The run is dropped before anything is called, so whatever the sink or the hook calls
    // finds the processor between runs.
    isRecording_ = false;
    std::optional<ZQDevicePacket> lastPacket = std::move(devicePacket_);
    devicePacket_.reset();
    hrMotionStatistics_.reset();
    adaptor_.reset();
    beforeTime_ = 0;

    // The last packet's figures, 0 when no block has passed the start gate in this run.
    const int minhr = lastPacket ? lastPacket->minhr : 0;
    const int maxhr = lastPacket ? lastPacket->maxhr : 0;
    const int avghr = lastPacket ? lastPacket->averhr : 0;
    const int steps = lastPacket ? lastPacket->stepnum : 0;
    std::shared_ptr<RecordDataSink> sink = recordSink_;  // kept alive across the calls below
    std::string fileName;
    if (sink && !callOut([&] { fileName = sink->fileName(); })) return false;

    if (!userDefaults_) userDefaults_ = Platform::installed().userDefaults;
    namespace key = userdefaults::summary;
    userDefaults_->updateObject(userdefaults::kLastRecordFile, [&](std::optional<nlohmann::json>& value) {
        if (!value || !value->is_object()) {
            if (value) log().error("ZqBleProcessor: the stored last-record summary is not a dictionary; starting a new one");
            value = nlohmann::json::object();
        }
        // Decimal texts whatever the host's numeric locale.
        (*value)[key::kFileName] = fileName;
        (*value)[key::kMinHr] = std::to_string(minhr);
        (*value)[key::kMaxHr] = std::to_string(maxhr);
        (*value)[key::kAvgHr] = std::to_string(avghr);
        (*value)[key::kRealWalkDis] = std::to_string(steps);
    });

    if (sink && !callOut([&] { sink->endRecord(); })) return false;
    if (!hook) return true;
    return callOut([&] { hook(lastPacket); });
}

std::vector<std::uint8_t> ZqBleProcessor::getDataWithLength(int length, ByteQueue& source) {
    if (length <= 0) return {};
    std::vector<std::uint8_t> out(std::min<std::size_t>(static_cast<std::size_t>(length), source.size()));
    source.take(out.size(), out.data());
    return out;
}

}  // namespace zq
