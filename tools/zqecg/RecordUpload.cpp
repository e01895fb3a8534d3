/*
 * Gives the tool's commands one shared uploader and works out a record's figures by replaying it.
 * A finished recording is located by its name, sent while the caller waits, and its outcome
 * printed. The retry hook, installed during static initialisation, reaches the same uploader as
 * new records do. Whichever call comes first builds that uploader and fixes its identity.
 */
#include "RecordUpload.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/Clock.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/profile/UserModelProfile.h"
#include "zqecg/profile/ZqUserModel.h"
#include "zqecg/sdk/ZQEcgKit.h"
#include "zqecg/storage/RecordFileReader.h"
#include "zqecg/storage/RecordName.h"
#include "zqecg/storage/RecordReplay.h"

namespace zq::tool {
namespace recordupload {

// The processor's record sink while a record is replayed for its figures: nothing is written.
class NoRecordFile final : public RecordDataSink {
public:
    explicit NoRecordFile(std::string name) : name_(std::move(name)) {}
    void writeData(std::span<const std::uint8_t>) override {}
    std::string fileName() override { return name_; }

private:
    std::string name_;
};

struct ToolUploader {
    std::once_flag once;
    std::unique_ptr<ZQOSSProcessor> processor;  // joined at exit
};

ToolUploader& state() {
    // A local static is built on the first call, so it does not depend on the initialisation order
    // of other files.
    static ToolUploader u;
    return u;
}

// The demo initialises the kit: its retry of pending uploads and reports runs on the tool's
// uploader.
const bool retryInstalled = [] {
    // Only the lambda is stored here. The uploader is built when the lambda is called, so the
    // platform and the user model are not touched during static initialisation.
    ZQEcgKit::setPendingReportRetry([] { toolUploader().uploadHistoryList(); });
    return true;
}();

}  // namespace recordupload

ZQUploadIdentity toolUploadIdentity(const std::string& user) {
    const ZqUserModel& model = ZqUserModel::sharedInstance();
    // A variable that is set but empty counts as unset, and the user model's identifier is used.
    const char* app = std::getenv("ZQ_APP_ID");
    return ZQUploadIdentity{app && *app ? std::string(app) : model.appId(), user.empty() ? model.name() : user};
}

void warnWithoutAppId(const ZQUploadIdentity& who) {
    if (who.appId.empty())
        std::fprintf(stderr, "zqecg: warning: no app identifier is set ($ZQ_APP_ID); the report's secureKey is empty "
                             "and the service may refuse it\n");
}

ZQOSSProcessor& toolUploader(const ZQUploadIdentity& who) {
    auto& u = recordupload::state();
    // If the setup throws, call_once leaves the flag unset and the next call tries again.
    std::call_once(u.once, [&u, who] {
        const Platform p = Platform::installed();
        u.processor = std::make_unique<ZQOSSProcessor>(
            ZQOSSProcessor::Services{p.userDefaults, p.directories, std::make_shared<SystemClock>(), nullptr, p.worker});
        // The identity is captured by value, as the provider stays in use after the caller's
        // reference has gone.
        u.processor->setIdentityProvider([who] { return who; });
    });
    return *u.processor;
}

ZQLastFileInfo figuresFromRecord(const std::filesystem::path& file) {
    // A recording replayed with the user model's profile, its summary kept in memory.
    RecordReplay replay({.profile = userModelProfileSource()});
    ZqBleProcessor& processor = replay.processor();
    // The sink goes in before startRecord, so that the replay has a record name but no file to
    // write.
    processor.setRecordSink(std::make_shared<recordupload::NoRecordFile>(file.stem().string()));
    processor.startRecord();
    const RecordReadReport report = replay.run(file);
    // The record is ended before its summary is read from the replay's user defaults below.
    processor.endRecord();
    if (report.frames == 0)
        throw std::runtime_error(file.string() + ": not a record file: no whole frame in " +
                                 std::to_string(report.bytesRead) + " bytes");

    const std::int64_t seconds = wholeSecondsOfFrames(report.frames);
    struct stat st {};
    const std::int64_t end = ::stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    nlohmann::json summary = replay.userDefaults().objectForKey(userdefaults::kLastRecordFile).value_or(nlohmann::json::object());
    // A file modified at 1000 s with 30 s of frames starts at 970000 ms. When stat fails, end is 0
    // and the clamp keeps the start at 0 instead of a negative time.
    summary[userdefaults::summary::kStartTime] = std::to_string(std::max<std::int64_t>(0, end - seconds) * 1000);
    summary[userdefaults::summary::kRecordCount] = std::to_string(seconds);
    ZQLastFileInfo info = lastFileInfoFromSummary(summary, file.parent_path());
    info.filePath = file.string();
    return info;
}

void uploadFinishedRecord(const std::string& recordName) {
    const Platform p = Platform::installed();
    if (!ZQUploadSettings::load(*p.directories).complete()) return;
    // The name is checked before it becomes part of a path. This and the other early returns are
    // silent.
    if (!checkRecordName(recordName).ok()) return;
    const std::filesystem::path path = recordFilePath(p.directories->documentsDirectory(), recordName);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0) return;

    const ZQUploadIdentity who = toolUploadIdentity();
    warnWithoutAppId(who);
    ZQOSSProcessor& up = toolUploader(who);
    up.waitUntilIdle();  // a retry the start queued goes first
    std::string why;
    const auto outcome = up.uploadRecordNow(path, recordName, &why);
    // Done for every outcome and before the report, since the messages below point the user to a
    // later retry from the pending lists.
    if (!p.userDefaults->synchronize())
        std::fprintf(stderr, "zqecg: the pending lists could not be written to the user defaults\n");
    switch (outcome) {
        case ZQOSSProcessor::Outcome::Accepted:
            std::fprintf(stderr, "zqecg: %s uploaded: stored and reported; the service accepted it\n", path.c_str());
            break;
        case ZQOSSProcessor::Outcome::ReportPending:
            std::fprintf(stderr, "zqecg: %s stored; the report is pending: %s (zqecg pending --retry)\n", path.c_str(),
                         why.c_str());
            break;
        case ZQOSSProcessor::Outcome::UploadPending:
            std::fprintf(stderr, "zqecg: %s not uploaded; the upload is pending: %s (zqecg pending --retry)\n",
                         path.c_str(), why.c_str());
            break;
    }
}

}  // namespace zq::tool
