#include "zqecg/sdk/ZQEcgKit.h"

#include <system_error>

#include "zqecg/pipeline/Frames.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/profile/ConFunc.h"
#include "zqecg/profile/UserModelProfile.h"
#include "zqecg/profile/ZQUserManager.h"
#include "zqecg/storage/RecordName.h"
#include "zqecg/storage/ZqFileManager.h"
#include "zqecg/upload/ZQOSSProcessor.h"
#include "zqecg/profile/ZqUserModel.h"

namespace zq {
namespace {

// What initWithAppID runs once a profile is taken: the upload module's retry of pending reports
// unless the host installed its own (an empty one included).
struct RetryHook {
    std::mutex mutex;
    bool hostInstalled = false;
    ZQEcgKit::PendingReportRetry retry;
};

RetryHook& retryHook() {
    static RetryHook h;
    return h;
}

}  // namespace

ZQEcgKit::ZQEcgKit(Collaborators c)
    : manager_(std::move(c.manager)),
      userDefaults_(std::move(c.userDefaults)),
      directories_(std::move(c.directories)),
      clock_(std::move(c.clock)) {
    if (!userDefaults_ || !directories_ || !clock_ || !manager_) {
        const Platform p = Platform::installed();
        if (!userDefaults_) userDefaults_ = p.userDefaults;
        if (!directories_) directories_ = p.directories;
        if (!clock_) clock_ = p.clock;
        if (!manager_) {
            ZqBLEManager::Collaborators mc;
            mc.central = p.bleCentral;
            mc.runLoop = p.runLoop;
            mc.userDefaults = userDefaults_;
            mc.fileManager = std::make_shared<ZqFileManager>(directories_, clock_);
            mc.profileSource = userModelProfileSource();
            manager_ = ZqBLEManager::create(std::move(mc));
        }
    }
    bleDelegate_ = std::make_shared<ZqBleManagerDelegate>();
    // centralManagerDidUpdateState and fetchZqEcgDeviceModel are not implemented.
    bleDelegate_->receiveData = [this](std::span<const std::uint8_t> data) { receiveData(data); };
    bleDelegate_->fetchCalResult = [this](const ZQResult& r) { fetchCalResult(r); };
    bleDelegate_->streamStalled = [this](const ZQStreamStall& s) { streamStalled(s); };
    manager_->setDelegate(bleDelegate_);
}

std::shared_ptr<ZQEcgKit> ZQEcgKit::create(Collaborators collaborators) {
    return std::shared_ptr<ZQEcgKit>(new ZQEcgKit(std::move(collaborators)));
}

std::shared_ptr<ZQEcgKit> ZQEcgKit::sharedInstance() {
    static std::once_flag once;
    static std::shared_ptr<ZQEcgKit> instance;
    std::call_once(once, [] {
        const Platform p = Platform::installed();
        instance = create({.manager = ZqBLEManager::ShareInstance(), .userDefaults = p.userDefaults,
                           .directories = p.directories, .clock = p.clock});
        // The shared kit hands finished records to the shared uploader (reports labelled with the
        // user model's app identifier and name).
        upload::useSharedUploader(*ZqFileManager::ShareInstance(), [] {
            const ZqUserModel& user = ZqUserModel::sharedInstance();
            return ZQUploadIdentity{user.appId(), user.name()};
        });
    });
    return instance;
}

void ZQEcgKit::setPendingReportRetry(PendingReportRetry retry) {
    auto& h = retryHook();
    std::lock_guard lock(h.mutex);
    h.hostInstalled = true;
    h.retry = std::move(retry);
}

void ZQEcgKit::useDefaultPendingReportRetry() {
    auto& h = retryHook();
    std::lock_guard lock(h.mutex);
    h.hostInstalled = false;
    h.retry = nullptr;
}

void ZQEcgKit::initWithAppID(const std::string& appID, const std::string& userName,
                             const std::optional<ZQUserConfig>& userConfig) {
    if (!ZQUserManager::shareInstance().applyUserProfile(appID, userName, userConfig)) return;
    PendingReportRetry retry;
    {
        auto& h = retryHook();
        std::lock_guard lock(h.mutex);
        // Whatever the order of this call and sharedInstance's first one.
        retry = h.hostInstalled ? h.retry : PendingReportRetry([] { upload::startPendingRetry(); });
    }
    if (retry) retry();  // outside the lock: the retry may register itself anew
}

void ZQEcgKit::scanForPeripherals(ZqBLEManager::SearchBlock searchBlock) {
    manager_->scanForPeripherals([searchBlock = std::move(searchBlock)](const std::optional<ZqEcgDeviceModel>& m,
                                                                        const std::optional<ZqBleError>& e) {
        if (searchBlock) searchBlock(m, e);
    });
}

void ZQEcgKit::stopScan() { manager_->stopScan(); }

void ZQEcgKit::connectPeripheral(const BlePeripheralPtr& peripheral, ZqBLEManager::Block success,
                                 ZqBLEManager::Block disConnect, ZqBLEManager::Block failConnect) {
    auto wrap = [](ZqBLEManager::Block b) -> ZqBLEManager::Block {
        return [b = std::move(b)] {
            if (b) b();
        };
    };
    manager_->connectPeripheral(peripheral, wrap(std::move(success)), wrap(std::move(disConnect)),
                                wrap(std::move(failConnect)));
}

void ZQEcgKit::cancelPeripheral() { manager_->cancelPeripheral(); }

void ZQEcgKit::startRecordWithFileName(const std::string& name) {
    recordCount_ = 0;
    const auto stored = userDefaults_->objectForKey(userdefaults::kLastRecordFile);
    bool exists = false;
    if (checkRecordName(name).ok()) {
        std::error_code ec;
        exists = std::filesystem::exists(recordFilePath(directories_->documentsDirectory(), name), ec);
    }
    if (exists) {
        // The recording continues an earlier record of this name: its start time stays.
        std::string start = "0";
        if (stored && stored->is_object() && stored->contains(userdefaults::summary::kStartTime)) {
            const auto& v = (*stored)[userdefaults::summary::kStartTime];
            start = v.is_string() ? v.get<std::string>() : v.dump();
        }
        recordStartTime_ = start;
    } else {
        recordStartTime_ = ConFunc::getNowTimeTimestamp3(*clock_);
        const std::string start = recordStartTime_;
        updateLastRecordSummary(*userDefaults_,
                                [&](nlohmann::json& s) { s[userdefaults::summary::kStartTime] = start; });
    }
    manager_->startRecordWithFileName(name);
    // The clinical figures of this recording: from the processor's next block on (what the layer
    // still holds of earlier samples is not the recording's).
    recordClinical_ = clinical::BeatSummary();
    clinicalCounting_ = true;
    countFrom_ = manager_->hasBleProcessor()
                     ? static_cast<std::int64_t>(manager_->bleProcessor().currentOffset()) *
                           static_cast<std::int64_t>(kBlockEcgSamples)
                     : 0;
}

void ZQEcgKit::endRedcord() {
    if (recordStartTime_ == kNoRecording) return;
    recordStartTime_ = kNoRecording;
    const std::string count = std::to_string(recordCount_);
    updateLastRecordSummary(*userDefaults_, [&](nlohmann::json& s) { s[userdefaults::summary::kRecordCount] = count; });
    manager_->endRedcording();
    if (!clinicalCounting_) return;
    // The layer's last seconds belong to the recording: taken in before its figures are final;
    // then the layer starts afresh for what follows.
    if (clinicalEnabled_ && manager_->hasBleProcessor()) {
        ZqBleProcessor& p = manager_->bleProcessor();
        if (p.clinicalAnalysisEnabled()) {
            p.finishClinicalAnalysis();
            p.setClinicalAnalysisEnabled(false);
        }
    }
    recordClinical_.finish();
    clinicalCounting_ = false;
    if (clinicalEnabled_) syncClinical();
}

void ZQEcgKit::setClinicalAnalysisEnabled(bool enabled) {
    clinicalEnabled_ = enabled;
    syncClinical();
}

void ZQEcgKit::syncClinical() {
    if (!clinicalEnabled_) {
        if (manager_->hasBleProcessor() && manager_->bleProcessor().clinicalAnalysisEnabled()) {
            ZqBleProcessor& p = manager_->bleProcessor();
            p.setClinicalAnalysisEnabled(false);
            p.setClinicalObservers({}, {});
        }
        return;
    }
    // A processor the manager made since (after a loss, for another recorder) starts without it.
    if (!manager_->hasBleProcessor()) return;  // made with the next notification; set up then
    ZqBleProcessor& p = manager_->bleProcessor();
    if (p.clinicalAnalysisEnabled()) return;
    clinicalBase_ = static_cast<std::int64_t>(p.currentOffset()) * static_cast<std::int64_t>(kBlockEcgSamples);
    // A processor made during a recording: all of its stream is the recording's.
    if (clinicalCounting_) countFrom_ = clinicalBase_;
    p.setClinicalAnalysisEnabled(true);
    const std::int64_t base = clinicalBase_;
    // The manager (and its processor) may outlive the facade: the observers hold it weakly.
    const std::weak_ptr<ZQEcgKit> weak = weak_from_this();
    p.setClinicalObservers(
        [weak, base](const clinical::ClinicalBeat& b) {
            const auto self = weak.lock();
            if (!self) return;
            clinical::ClinicalBeat beat = b;
            beat.r += base;
            beat.engineR += base;
            self->clinicalBeat(beat);
        },
        [weak, base](const clinical::SecondQuality& q) {
            const auto self = weak.lock();
            if (self && self->clinicalCounting_ && q.second * 200 + base >= self->countFrom_)  // 200 Hz
                self->recordClinical_.add(q);
        });
}

void ZQEcgKit::clinicalBeat(const clinical::ClinicalBeat& beat) {
    if (clinicalCounting_ && beat.r >= countFrom_) recordClinical_.add(beat);
    if (auto d = delegate_.lock(); d && d->fetchZqClinicalBeat) d->fetchZqClinicalBeat(beat);
}

std::optional<ZQLastFileInfo> ZQEcgKit::lastFileInfo() {
    const ZQLastFileInfo info = readLastFileInfo(*userDefaults_, directories_->documentsDirectory());
    std::error_code ec;
    if (info.filePath.empty() || !std::filesystem::exists(info.filePath, ec)) return std::nullopt;
    std::lock_guard lock(lastFileInfoMutex_);
    lastFileInfo_ = info;  // the one record, refilled whole under the lock
    return lastFileInfo_;
}

void ZQEcgKit::receiveData(std::span<const std::uint8_t> data) {
    if (auto d = delegate_.lock(); d && d->fetchZqOriginalData) d->fetchZqOriginalData(data);
    // The manager hands the notification to its processor next (making one if it has none).
    if (clinicalEnabled_) {
        manager_->bleProcessor();
        syncClinical();
    }
}

void ZQEcgKit::fetchCalResult(const ZQResult& result) {
    if (auto d = delegate_.lock(); d && d->fetchZqCalResult) d->fetchZqCalResult(result);
    recordCount_ = result.recordTime;
}

void ZQEcgKit::streamStalled(const ZQStreamStall& stall) {
    if (auto d = delegate_.lock(); d && d->ecgKitStreamStalled) d->ecgKitStreamStalled(stall);
}

}  // namespace zq
