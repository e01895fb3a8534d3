#pragma once
// ZqBleProcessor: turns the recorder's notification stream into processing blocks and
// results. processBleData is the entry point: it counts stream time, appends the notification
// to the record file while recording, reassembles device frames (keeping the last five back),
// tracks the lowest battery level, and cuts a 320-byte processing block every 5 or 6 frames,
// handing it to processData. processData runs each block through the engines (ECG, motion, MET
// batches), classifies and smooths the heart rate, updates the run statistics, builds the
// block's device packet and, once the start gate is open (a heart rate, or more than 5 s of
// stream), delivers a ZQResult to the delegate.
//
// Only notifications that are whole device frames (a multiple of 64 bytes) are decoded, so one
// odd-length notification cannot shift every later frame. The recorder's 45-byte notifications
// are ignored silently; any other length is counted (oddLengthNotificationCount) and logged
// once per length. Either way the notification still counts stream time and still goes to the
// record file while recording.
//
// Calling back in: a host may call the processor from inside any callback it makes (the
// delegate's fetchCalResult, the block and beat observers, the profile source, the record sink,
// the endRecord hook), and may replace or drop the delegate, an observer or the sink, or
// destroy the processor there. Every such call is safe:
//   - a notification or block list fed while one is being processed is queued, and processed
//     in the order given as soon as the current block (or notification) is done: blocks never
//     interleave and the stream keeps its order. Fed from an endRecord hook that the host
//     called outside processing, it is processed at once;
//   - startRecord and endRecord take effect at once, except from inside a block's processing
//     (the beat observer, the profile source): then, and behind anything already queued, they
//     wait until the block is done. A queued endRecord keeps a copy of its hook, which then
//     runs after the callback has returned;
//   - a processor destroyed from a callback touches nothing of itself afterwards, and the calls
//     queued for it are dropped.
//
// Engines: a processor runs the signal engines in its own engine context (EngineContext), or in
// one the host lends it (EngineContext::defaultContext() for the facade's shared engines), and
// selects it around each of its calls; the host's callbacks run in the host's context. So
// several processors, fed in any order or on different threads, give exactly the results each
// gives alone.
//
// Threading: a processor and the queues it uses belong to one thread at a time (the kit's main
// queue, or a worker); nothing here is locked. Processors with their own contexts and queues
// may run on different threads.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zqecg/pipeline/BlockUnpack.h"
#include "zqecg/pipeline/ByteQueue.h"
#include "zqecg/pipeline/ClinicalStage.h"
#include "zqecg/pipeline/EngineContext.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ZQAlgorithmAdaptor.h"
#include "zqecg/pipeline/ZQDevicePacket.h"
#include "zqecg/pipeline/ZQMotionAnalyserAccGryData.h"
#include "zqecg/pipeline/ZQResult.h"
#include "zqecg/pipeline/ZqBleQueues.h"
#include "zqecg/stats/ZQCalcResult.h"
#include "zqecg/pipeline/TrainingZoneReader.h"
#include "zqecg/stats/ZQHRMotionstatistics.h"

namespace zq {

// Where results go: the Bluetooth manager's delegate (the SDK facade implements it). An empty
// member is an operation the delegate does not implement.
struct ZqBleDelegate {
    std::function<void(const ZQResult& result)> fetchCalResult;
};

// One beat the ECG engine found: the 0-based ECG sample index (200 Hz, from the processor's
// first block) of the sample in which it ended, and the engine's full record for it.
struct EcgBeat {
    std::int64_t sampleIndex = 0;
    EcgEngineOutput output{};
};

// The wearer's body profile as the user model keeps it: texts, each possibly absent.
struct ProfileTexts {
    std::optional<std::string> height;
    std::optional<std::string> weight;
    std::optional<std::string> age;
};

class ZqBleProcessor {
public:
    // Called with every processing block before it is processed (for tools and views that
    // look at the blocks themselves).
    using BlockObserver = std::function<void(const ProcessingBlock& block)>;

    // queues: the manager-owned frame and motion queues (they outlive the processor); none
    // gives the processor fresh ones of its own.
    // context: the engine context to run in (it must outlive the processor); none gives the
    // processor a fresh one of its own.
    explicit ZqBleProcessor(std::shared_ptr<ZqBleQueues> queues, EngineContext* context = nullptr);
    ZqBleProcessor(const ZqBleProcessor&) = delete;
    ZqBleProcessor& operator=(const ZqBleProcessor&) = delete;
    ~ZqBleProcessor();

    // One notification of the recorder's data characteristic, whatever its length.
    void processBleData(std::span<const std::uint8_t> notification);
    // An absent notification: only advances the stream time.
    void processBleData(std::nullptr_t);

    // The block pipeline: every block of the list (zero or one from the decoder) in order.
    void processData(std::span<const ProcessingBlock> blocks);

    // Removes up to length bytes from the front of source and returns them in order; a length
    // of 0 or less returns nothing and leaves the source unchanged.
    static std::vector<std::uint8_t> getDataWithLength(int length, ByteQueue& source);

    void setBlockObserver(BlockObserver observer);
    // Called with every beat the ECG engine reports, as the block that holds it is processed
    // (the engine's decisions are the same with or without an observer).
    using BeatObserver = std::function<void(const EcgBeat& beat)>;
    void setBeatObserver(BeatObserver observer);
    void setRecordSink(std::shared_ptr<RecordDataSink> sink) { recordSink_ = std::move(sink); }
    // The clinical layer beside the engine (signal quality, false-beat guard, beat classes; see
    // the README): off by default, so that a host gets exactly the described results unless it
    // asks. It reads the engine's detections and changes no result. Its beats and seconds go to
    // the observers (about 7 s after their samples, as the blocks are processed); the summary
    // sums them since it was switched on. Switching it off drops what it held.
    using ClinicalBeatObserver = std::function<void(const clinical::ClinicalBeat& beat)>;
    using ClinicalSecondObserver = std::function<void(const clinical::SecondQuality& second)>;
    void setClinicalAnalysisEnabled(bool enabled);
    bool clinicalAnalysisEnabled() const { return clinical_ != nullptr; }
    void setClinicalObservers(ClinicalBeatObserver beats, ClinicalSecondObserver seconds);
    // End of the stream (the file's end, the recording's): the layer's last seconds and beats go
    // to the observers and into the summary, which stays; the layer then takes no more blocks
    // until it is switched off and on again.
    void finishClinicalAnalysis();
    // Beats by class, burden, couplets, runs and coverage so far (all zero while off).
    clinical::BeatCounts clinicalSummary() const { return clinical_ ? clinical_->summary() : clinical::BeatCounts{}; }
    // With analysis off, processData only shows blocks to the observer (decoding alone).
    void setAnalysisEnabled(bool enabled) { analysisEnabled_ = enabled; }
    bool analysisEnabled() const { return analysisEnabled_; }

    // Results go to this delegate (held weakly, as the Bluetooth manager holds its delegate).
    void setDelegate(std::weak_ptr<ZqBleDelegate> delegate) { delegate_ = std::move(delegate); }
    // The wearer's profile, read when an adaptor is created (default: no profile).
    void setProfileSource(std::function<ProfileTexts()> source) { profileSource_ = std::move(source); }
    // Where the heart-rate zone keys are read (default: the installed platform's defaults).
    void setUserDefaults(std::shared_ptr<KeyValueStore> store) { userDefaults_ = std::move(store); }

    // Recording: startRecord lets the decoder write the record file and makes recordTime count;
    // nothing else changes (statistics, packet and engines go on).
    void startRecord();
    // Ends the recording: drops the run (packet, statistics, adaptor, beforeTime; the next
    // gated block starts fresh ones; the block counter, smoothing state, battery, stream time
    // and MET state go on), stores the record sink's file name and the last device packet's
    // "minhr", "maxhr", "avghr" and "realWalkDis" (its step count; all 0 without a packet) in
    // the last-record summary "ZQLASTRECORDFILE" of the user defaults, keeping the summary's
    // other keys (one read-modify-write), then tells the record sink to end the record (the
    // upload hand-over) and last hands the packet to the hook, if one is given. Whatever the
    // sink or the hook calls finds the processor between runs.
    using EndRecordHook = std::function<void(const std::optional<ZQDevicePacket>& lastPacket)>;
    void endRecord(const EndRecordHook& hook = {});

    // A new connection of the recorder link (or a new stream from wherever the host takes its
    // notifications): call it before the connection's first notification. The lowest battery
    // level starts afresh with the new stream's first frame, so a recharged recorder reports its
    // new level. Unless sameRecorder
    // (the same recorder back after a loss, whose stream simply continues), what is left of the
    // previous stream is dropped: the frames held back in the frame queue, the motion bytes and
    // the ECG bytes not yet in a block, so the new stream's first block holds only its own
    // samples. Recording, the run, the statistics and the engines go on. A host that feeds the
    // processor itself (not through ZqBLEManager, which calls this) must call it between
    // connections; without it the next stream starts behind the old one's bytes and the
    // battery level can only fall.
    void beginConnection(bool sameRecorder = false);

    // The start gate: once the stream has run for more than 5 s or a heart rate exists, every
    // notification fed while recording is stored (before that, none is). True when the next
    // notification is past it.
    bool pastStartGate() const { return totalTime_ > 5.0f || heartRate_ > 0; }

    // Decoder state.
    int currentBattery() const { return currentBattery_; }
    void setCurrentBattery(int v) { currentBattery_ = v; }
    float totalTime() const { return totalTime_; }
    void setTotalTime(float v) { totalTime_ = v; }
    bool isRecording() const { return isRecording_; }
    void setIsRecording(bool v) { isRecording_ = v; }
    int heartRate() const { return heartRate_; }
    void setHeartRate(int v) { heartRate_ = v; }
    const ByteQueue& ecgData() const { return ecgData_; }
    // Notifications left undecoded because they were not whole frames (45-byte ones excepted).
    long long oddLengthNotificationCount() const { return oddLengthNotificationCount_; }
    ZqBleQueues& queues() { return *queues_; }
    EngineContext& engineContext() const { return *context_; }

    // Block pipeline state.
    const std::optional<ZQDevicePacket>& devicePacket() const { return devicePacket_; }
    ZQHRMotionstatistics* hrMotionStatistics() const { return hrMotionStatistics_.get(); }
    bool limitHr() const { return limitHr_; }
    void setLimitHr(bool v) { limitHr_ = v; }
    const ZQCalcResult& lastCalcResult() const { return lastCalcResult_; }
    int currentOffset() const { return currentOffset_; }
    int drupRRCount() const { return drupRRCount_; }
    int hrOverSpeedCount() const { return hrOverSpeedCount_; }
    int hrNormalCount() const { return hrNormalCount_; }
    int hrSlightlySpeedCount() const { return hrSlightlySpeedCount_; }
    const std::vector<int>& currentHeartRateArray() const { return currentHeartRateArray_; }
    int normalrhythmia() const { return normalrhythmia_; }
    int allorhythmia() const { return allorhythmia_; }
    ZQAlgorithmAdaptor* adaptor() const { return adaptor_.get(); }
    int lastRRInterval() const { return lastRRInterval_; }
    int beforeTime() const { return beforeTime_; }
    int indexPos() const { return indexPos_; }
    double rhythm() const { return rhythm_; }
    const std::vector<ZQMotionAnalyserAccGryData>& metsAccGryDataArray() const { return metsAccGryDataArray_; }
    int getMets() const { return getMets_; }
    // The ECG engine's output for the last processed block: heart rate, RR interval (samples,
    // 0 when no beat ended in the block) and the event code of that beat.
    const int (&lastEcgOutput() const)[3] { return ecgOutput_; }

    // The integer value of a profile text: its leading decimal number, 0 when it has none.
    static int integerValue(const std::string& text);

private:
    friend struct ZqBleProcessorTestAccess;
    class Flag;

    // The work behind the entry points. Each returns false when a callback destroyed the
    // processor meanwhile; the caller must then return without touching it.
    bool decodeNotification(std::span<const std::uint8_t> notification);
    bool processBlocks(std::span<const ProcessingBlock> blocks);
    bool takeFrame();
    bool processBlock(const ProcessingBlock& block);
    bool ensureAdaptor();
    bool deliver(const ZQResult& result);
    void startRecordNow();
    bool endRecordNow(const EndRecordHook& hook);
    void noteOddLength(std::size_t length);

    // Runs an entry point's work, the outermost one with the destruction flag set up; then the
    // calls queued meanwhile.
    template <class Work>
    void enter(Work&& work);
    // Runs the queued calls in order; false when one of them destroyed the processor.
    bool runPending();
    // Whether a call must wait in the queue: busy, or earlier calls are still waiting.
    bool mustWait(bool busy) const;
    void queue(std::function<bool()> call);
    // Calls host code; false when the host destroyed the processor from inside it.
    template <class Call>
    bool callOut(Call&& call);
    void classifyHeartRate(int h);
    void updateRRChange(int r);
    int smoothHeartRate(int h);
    // The block's result, or none while the start gate is closed.
    std::optional<ZQResult> motionAndResultStage(int g);

    // First, so that it outlives everything that may refer to its engines.
    std::unique_ptr<EngineContext> ownContext_;
    EngineContext* context_;

    std::shared_ptr<ZqBleQueues> queues_;
    std::shared_ptr<RecordDataSink> recordSink_;
    // Shared, so that a call in progress keeps its observer even if it is replaced meanwhile.
    std::shared_ptr<const BlockObserver> blockObserver_;
    std::shared_ptr<const BeatObserver> beatObserver_;
    bool analysisEnabled_ = true;
    std::unique_ptr<ClinicalStage> clinical_;
    std::shared_ptr<const ClinicalBeatObserver> clinicalBeatObserver_;
    std::shared_ptr<const ClinicalSecondObserver> clinicalSecondObserver_;
    bool clinicalOut();  // hands the clinical stage's outputs to the observers

    std::weak_ptr<ZqBleDelegate> delegate_;
    std::function<ProfileTexts()> profileSource_;
    std::shared_ptr<KeyValueStore> userDefaults_;

    // In the order the processor declares its state.
    std::optional<ZQDevicePacket> devicePacket_;
    std::unique_ptr<ZQHRMotionstatistics> hrMotionStatistics_;
    TrainingZoneReader trainingZone_;  // the run's, made with hrMotionStatistics_
    bool limitHr_ = false;
    ZQCalcResult lastCalcResult_;
    int currentOffset_ = 0;
    int currentBattery_ = 0;
    int drupRRCount_ = 0;
    int hrOverSpeedCount_ = 0;
    int hrNormalCount_ = 0;
    int hrSlightlySpeedCount_ = 0;
    std::vector<int> currentHeartRateArray_;
    int normalrhythmia_ = 0;
    std::unique_ptr<ZQAlgorithmAdaptor> adaptor_;
    int lastRRInterval_ = 0;
    int beforeTime_ = 0;
    int heartRate_ = 0;
    int indexPos_ = 0;
    ByteQueue ecgData_;
    double rhythm_ = 0;
    int allorhythmia_ = 0;
    float totalTime_ = 0;
    bool isRecording_ = false;
    std::vector<ZQMotionAnalyserAccGryData> metsAccGryDataArray_;
    int getMets_ = 0;

    // The block being processed (arrays lent to the adaptor for this block only).
    UnpackedBlock unpacked_;
    int ecgOutput_[3] = {};
    double accOutput_[6] = {};

    // After beginConnection: frames of the previous connection still queued, and whether the
    // lowest battery level starts again once they are taken.
    std::size_t framesOfPreviousConnection_ = 0;
    bool batteryRestart_ = false;

    // Notifications that were not whole frames, and the lengths already logged.
    long long oddLengthNotificationCount_ = 0;
    std::set<std::size_t> loggedOddLengths_;

    // Calling back in (see the top of this header).
    bool decoding_ = false;       // a notification or a block list is being processed
    bool blockInFlight_ = false;  // a block is being processed (until its result is delivered)
    bool runningPending_ = false;
    std::deque<std::function<bool()>> pending_;  // calls made from callbacks, oldest first
    bool* destroyed_ = nullptr;  // the outermost call's flag; the destructor raises it
};

}  // namespace zq
