#pragma once
// RecordReplay: a record replayed offline through the kit's whole pipeline, the one way the
// tool's analyze, the Python module, the printed report, the EDF+ export, the benchmarks and
// the fuzz targets run a record's frames through a processor of their own.
//
// A replay holds a ZqBleProcessor in a fresh engine context (or one the caller lends) with its
// own frame and motion queues, user defaults in memory (so no training zone and no stored
// summary is read or touched; a caller may give a store instead) and the wearer's profile (the
// kit's default body profile unless given). Every result it delivers is counted in the replay's
// tally (ResultTally: the last result, heart-rate range, time per motion state, rhythm events)
// and then handed to the result observer, if any. What else a caller needs of the processor
// (a block or beat observer, a record sink, a recording) it sets on processor() directly.
//
//   zq::RecordReplay replay;
//   replay.onResult([&](const zq::ZQResult& r) { write(r, replay.blockEndSeconds()); });
//   const zq::RecordReadReport read = replay.run(path);
//   use(replay.tally());
//
// Threading: a replay belongs to one thread at a time; replays run side by side on different
// threads with exactly the results of one alone. Not copyable.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "zqecg/pipeline/EngineContext.h"
#include "zqecg/pipeline/ResultTally.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/storage/RecordFileReader.h"

namespace zq {

class RecordReplay {
public:
    struct Options {
        // The wearer, read each time the processor creates its adaptor (none: the kit's default
        // body profile).
        std::function<ProfileTexts()> profile{};
        // Where the processor reads its heart-rate zone and writes the last-record summary
        // (none: a fresh store in memory).
        std::shared_ptr<KeyValueStore> userDefaults{};
        // The engine context to run in; it must outlive the replay (none: a fresh one).
        EngineContext* context = nullptr;
        // False: decoding alone; the processor only shows its blocks to the block observer.
        bool analysis = true;
    };

    // A profile source that always gives texts.
    static std::function<ProfileTexts()> fixedProfile(ProfileTexts texts);
    // The kit's default body profile as texts.
    static ProfileTexts defaultProfile();

    RecordReplay() : RecordReplay(Options{}) {}
    explicit RecordReplay(Options options);
    RecordReplay(const RecordReplay&) = delete;
    RecordReplay& operator=(const RecordReplay&) = delete;
    ~RecordReplay();

    // Called with each result after it is counted (a result observer may read the tally, the
    // processor and blockEndSeconds()).
    using ResultObserver = std::function<void(const ZQResult& result)>;
    void onResult(ResultObserver observer) { onResult_ = std::move(observer); }

    // One notification (normally a device frame) into the processor.
    void feed(std::span<const std::uint8_t> notification) { processor_.processBleData(notification); }
    // Every frame the reader gives, in order; returns its report. Throws as the reader does
    // (NotARecordFile for a file without a frame in step).
    RecordReadReport run(RecordFileReader& reader);
    // The record file at path, read through the record-file reader.
    RecordReadReport run(const std::filesystem::path& path);

    ZqBleProcessor& processor() { return processor_; }
    const ZqBleProcessor& processor() const { return processor_; }
    KeyValueStore& userDefaults() const { return *userDefaults_; }
    const ResultTally& tally() const { return tally_; }
    // Where in the record the block processed last ends, in seconds.
    double blockEndSeconds() const { return zq::blockEndSeconds(processor_.currentOffset()); }

private:
    std::shared_ptr<ZqBleQueues> queues_;
    ZqBleProcessor processor_;
    std::shared_ptr<KeyValueStore> userDefaults_;
    std::shared_ptr<ZqBleDelegate> delegate_;
    ResultTally tally_;
    ResultObserver onResult_;
};

}  // namespace zq
