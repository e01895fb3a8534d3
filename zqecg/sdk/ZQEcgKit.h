#pragma once
// ZQEcgKit: the application's entry point. The application initialises the kit with its app
// identifier and the user's profile, sets its delegate, scans, connects, starts and ends
// recordings and asks for the last record's summary. The facade is the Bluetooth manager's
// delegate: it passes every raw notification and every block result on to the application's
// ZQEcgDelegate (held weakly), and keeps the running recording's start time and length.
//
// Collaborators come from the installed Platform when the facade is made (sharedInstance on
// first use; create for a facade of one's own, as tests do on the manual run loop).
//
// The clinical layer (signal quality, false-beat guard, beat classes; see the README, "Beat
// analysis beyond the engine") is off by default, so that an application gets exactly the
// described results unless it asks: setClinicalAnalysisEnabled(true) runs it beside the engine
// in every processor the facade's manager makes, and it changes no engine result, result record,
// record file or summary. clinicalSummary gives its figures for the running or last recording.
//
// Threading: the application calls the facade on the kit's main thread (the run loop's),
// where its callbacks arrive too. lastFileInfo may also be called from other threads (the
// uploader's); initWithAppID and setPendingReportRetry from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "zqecg/clinical/BeatSummary.h"
#include "zqecg/link/ZqBLEManager.h"
#include "zqecg/pipeline/ZQResult.h"
#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/Clock.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/profile/ZQUserConfig.h"
#include "zqecg/storage/LastRecordSummary.h"

namespace zq {

// The application's callbacks; an empty member is an operation it does not implement.
struct ZQEcgDelegate {
    // Every notification of the data characteristic, unchanged, before the pipeline sees it.
    std::function<void(std::span<const std::uint8_t> data)> fetchZqOriginalData;
    // One result per processed block.
    std::function<void(const ZQResult& result)> fetchZqCalResult;
    // The connection's notifications stopped for 3 s (resumed false), and once more when they
    // come back (resumed true).
    std::function<void(const ZQStreamStall& stall)> ecgKitStreamStalled;
    // With the clinical layer on: every beat it decides (class, guarded R position; a detection
    // the guard drops comes as an Artefact), about 7 s after its samples. Positions are samples
    // of the current processor's stream, as the engine's beats count them.
    std::function<void(const clinical::ClinicalBeat& beat)> fetchZqClinicalBeat;
};

class ZQEcgKit final : public std::enable_shared_from_this<ZQEcgKit> {
public:
    static constexpr const char* kNoRecording = "--";

    // What a facade works with; empty members are made from the installed Platform (a manager
    // with its own file manager, the shared user model as the profile).
    struct Collaborators {
        std::shared_ptr<ZqBLEManager> manager;
        std::shared_ptr<KeyValueStore> userDefaults;
        std::shared_ptr<AppDirectories> directories;
        std::shared_ptr<Clock> clock;
    };

    static std::shared_ptr<ZQEcgKit> create(Collaborators collaborators = {});
    // The process's facade on the shared Bluetooth manager; created once, thread-safe.
    static std::shared_ptr<ZQEcgKit> sharedInstance();

    // Checks and stores the user profile (ZQUserManager::applyUserProfile); when it was taken,
    // runs the pending-report retry, whether or not sharedInstance was called before.
    static void initWithAppID(const std::string& appID, const std::string& userName,
                              const std::optional<ZQUserConfig>& userConfig);
    // What initWithAppID runs after a profile was taken. By default the shared uploader's retry
    // of pending uploads and reports (upload::startPendingRetry); a host installs its own here
    // (empty: nothing), and useDefaultPendingReportRetry goes back to the default.
    using PendingReportRetry = std::function<void()>;
    static void setPendingReportRetry(PendingReportRetry retry);
    static void useDefaultPendingReportRetry();

    void scanForPeripherals(ZqBLEManager::SearchBlock searchBlock);
    void stopScan();
    void connectPeripheral(const BlePeripheralPtr& peripheral, ZqBLEManager::Block success,
                           ZqBLEManager::Block disConnect, ZqBLEManager::Block failConnect);
    void cancelPeripheral();

    // Starts a recording under name (the file is NAME.bin in documents). A record file of that
    // name that exists already continues, keeping the summary's start time.
    void startRecordWithFileName(const std::string& name);
    // Ends the running recording; without one, nothing happens.
    void endRedcord();
    // The last record's summary, or none when its record file does not exist.
    std::optional<ZQLastFileInfo> lastFileInfo();

    void setDelegate(std::weak_ptr<ZQEcgDelegate> delegate) { delegate_ = std::move(delegate); }
    std::weak_ptr<ZQEcgDelegate> delegate() const { return delegate_; }

    std::string recordStartTime() const { return recordStartTime_; }
    std::int64_t recordCount() const { return recordCount_; }

    // After a stall of this many seconds the link is cancelled and reconnected (none: the
    // stall is only reported).
    void setStallReconnectSeconds(std::optional<double> seconds) { manager_->setStallReconnectSeconds(seconds); }
    ZqBLEManager& bleManager() { return *manager_; }

    // The clinical layer beside the engine (off by default). Switched on, it starts with the
    // next notification; switched off, its beats stop and the summary keeps what it had.
    void setClinicalAnalysisEnabled(bool enabled);
    bool clinicalAnalysisEnabled() const { return clinicalEnabled_; }
    // The clinical layer's figures (beats by class, VEB and SVEB burden, couplets, runs,
    // coverage) of the running recording since its start, or of the last one once it has
    // ended (endRedcord takes in the layer's last seconds first). All zero with the layer off.
    clinical::BeatCounts clinicalSummary() const { return recordClinical_.record(); }

    ZQEcgKit(const ZQEcgKit&) = delete;
    ZQEcgKit& operator=(const ZQEcgKit&) = delete;

private:
    explicit ZQEcgKit(Collaborators collaborators);
    void receiveData(std::span<const std::uint8_t> data);
    void fetchCalResult(const ZQResult& result);
    void streamStalled(const ZQStreamStall& stall);
    void syncClinical();  // the current processor runs the layer exactly when it is asked
    void clinicalBeat(const clinical::ClinicalBeat& beat);

    std::shared_ptr<ZqBLEManager> manager_;
    std::shared_ptr<KeyValueStore> userDefaults_;
    std::shared_ptr<AppDirectories> directories_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ZqBleManagerDelegate> bleDelegate_;  // what the manager calls
    std::weak_ptr<ZQEcgDelegate> delegate_;

    std::string recordStartTime_ = kNoRecording;
    std::int64_t recordCount_ = 0;

    // The clinical layer: the processor's layer counts its samples from when it was switched on
    // there (clinicalBase_ of the processor's stream); the recording's figures take what comes
    // from countFrom_ on.
    bool clinicalEnabled_ = false;
    bool clinicalCounting_ = false;
    std::int64_t clinicalBase_ = 0;
    std::int64_t countFrom_ = 0;
    clinical::BeatSummary recordClinical_;

    std::mutex lastFileInfoMutex_;  // the uploader asks from its own thread
    std::optional<ZQLastFileInfo> lastFileInfo_;
};

}  // namespace zq
